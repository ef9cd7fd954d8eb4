#pragma once
// Base addresses of the STM32F411's blocks that the board tests look at
// (RM0383 table 1, memory map).
#include <cstdint>

#include "core/time.hpp"

namespace tw::test {

// One cycle of the reset clock (HSI 16 MHz, the image's only clock), in
// board time.
inline constexpr Cycles kCycle = kResetClockPeriod;
static_assert(kCycle == 62'500, "16 MHz is 62.5 ns");

inline constexpr std::uint32_t kTim2 = 0x40000000u;
inline constexpr std::uint32_t kTim3 = 0x40000400u;
inline constexpr std::uint32_t kUsart2 = 0x40004400u;
inline constexpr std::uint32_t kI2c1 = 0x40005400u;
inline constexpr std::uint32_t kGpioa = 0x40020000u;
inline constexpr std::uint32_t kGpioB = 0x40020400u;
inline constexpr std::uint32_t kRcc = 0x40023800u;

}  // namespace tw::test
