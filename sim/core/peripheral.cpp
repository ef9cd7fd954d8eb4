#include "core/peripheral.hpp"

#include <fmt/format.h>

namespace tw {

std::uint32_t Peripheral::unmodelled(std::uint32_t offset, bool is_write) {
    diag_.warn(
        "unmodelled-register",
        fmt::format("{} of {} offset 0x{:02X}: register not modelled ({})",
                    is_write ? "write" : "read", name(), offset, is_write ? "ignored" : "reads 0"));
    return 0;
}

}  // namespace tw
