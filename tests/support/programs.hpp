#pragma once
// Access to the small ARM test programs built beside the tests.
#include <string>

#include "core/elf_image.hpp"
#include "core/machine.hpp"

namespace tw::test {

inline std::string program_path(const std::string& name) {
    return std::string(TARNWICK_TEST_PROGRAMS) + "/" + name + ".elf";
}

// Reads the program's event log (log_buf[0..log_len)).
inline std::vector<std::uint32_t> event_log(Machine& m) {
    const std::uint32_t n = m.read_u32(m.symbol("log_len"));
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < n && i < 32; ++i) {
        out.push_back(m.read_u32(m.symbol("log_buf") + 4 * i));
    }
    return out;
}

}  // namespace tw::test
