#pragma once
// The functions of an image, from its symbol table: each function symbol
// with its address range, one name per address (the strong, global one
// where weak aliases share it, as the default handler's do), found by any
// address inside it.
#include <cstdint>
#include <string>
#include <vector>

#include "core/elf_image.hpp"

namespace tw {

struct FunctionInfo {
    std::string symbol;     // as in the file (mangled for C++)
    std::string name;       // demangled, without its parameter list ("stepper_init")
    std::uint32_t start = 0;  // address of its first instruction (Thumb bit clear)
    std::uint32_t size = 0;
};

class FunctionMap {
public:
    explicit FunctionMap(const ElfImage& image);

    // The function holding `addr`, or -1 (no symbol covers it).
    int find(std::uint32_t addr) const noexcept;
    const FunctionInfo& at(int i) const { return functions_.at(static_cast<std::size_t>(i)); }
    std::size_t size() const noexcept { return functions_.size(); }

private:
    std::vector<FunctionInfo> functions_;  // by start address
};

}  // namespace tw
