#pragma once
// Internal to the core: the error check every Unicorn call goes through,
// and the Thumb bit of xPSR. Not part of the board's interface.
#include <unicorn/unicorn.h>

#include <fmt/format.h>
#include <stdexcept>

namespace tw {

inline constexpr std::uint32_t kXpsrT = 1u << 24;  // xPSR Thumb bit
inline constexpr std::uint32_t kXpsrGe = 0xFu << 16;  // APSR GE[3:0], the SIMD flags

inline void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(fmt::format("unicorn: {}: {}", what, uc_strerror(err)));
    }
}

}  // namespace tw
