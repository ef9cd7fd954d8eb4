#pragma once
// Simulated time: everything on the board is counted in cycles of the
// 16 MHz core clock (HSI, no PLL, all bus prescalers 1).
#include <cstdint>
#include <limits>

namespace tw {

using Cycles = std::uint64_t;

inline constexpr std::uint32_t kCoreClockHz = 16'000'000;
inline constexpr Cycles kNever = std::numeric_limits<Cycles>::max();
// Longest simulated run the board takes (seconds): every time an option or a
// scenario gives is checked against it before it is converted to cycles.
inline constexpr double kMaxRunSeconds = 1e6;

constexpr double to_seconds(Cycles c) noexcept {
    return static_cast<double>(c) / kCoreClockHz;
}
constexpr Cycles from_seconds(double s) noexcept {
    return static_cast<Cycles>(s * kCoreClockHz + 0.5);
}
constexpr Cycles from_us(double us) noexcept {
    return static_cast<Cycles>(us * 16.0 + 0.5);
}
constexpr Cycles from_ms(double ms) noexcept {
    return static_cast<Cycles>(ms * 16000.0 + 0.5);
}

}  // namespace tw
