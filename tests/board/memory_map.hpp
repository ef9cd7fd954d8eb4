#pragma once
// The STM32F411 addresses and figures the board tests look at, stated from
// RM0383 (table 1, memory map, and each block's register map) and the
// Cortex-M4 manuals, never taken from the board's own tables.
#include <cstdint>

#include "core/time.hpp"

namespace tw::test {

// One cycle of the reset clock (HSI 16 MHz, the image's only clock), in
// board time.
inline constexpr Picoseconds kCycle = kResetClockPeriod;
static_assert(kCycle == 62'500, "16 MHz is 62.5 ns");

// Block base addresses (RM0383 table 1).
inline constexpr std::uint32_t kTim2 = 0x40000000u;
inline constexpr std::uint32_t kTim3 = 0x40000400u;
inline constexpr std::uint32_t kUsart2 = 0x40004400u;
inline constexpr std::uint32_t kI2c1 = 0x40005400u;
inline constexpr std::uint32_t kGpioa = 0x40020000u;
inline constexpr std::uint32_t kGpioB = 0x40020400u;
inline constexpr std::uint32_t kRcc = 0x40023800u;

// Registers (base + offset from each block's register map).
inline constexpr std::uint32_t kRccAhb1enr = kRcc + 0x30u;
inline constexpr std::uint32_t kRccApb1enr = kRcc + 0x40u;
inline constexpr std::uint32_t kGpioaModer = kGpioa + 0x00u;
inline constexpr std::uint32_t kGpioaOdr = kGpioa + 0x14u;
inline constexpr std::uint32_t kGpioaAfrl = kGpioa + 0x20u;
inline constexpr std::uint32_t kUsart2Dr = kUsart2 + 0x04u;
inline constexpr std::uint32_t kUsart2Brr = kUsart2 + 0x08u;
inline constexpr std::uint32_t kUsart2Cr1 = kUsart2 + 0x0Cu;
inline constexpr std::uint32_t kTim2Cr1 = kTim2 + 0x00u;
inline constexpr std::uint32_t kTim2Egr = kTim2 + 0x14u;
inline constexpr std::uint32_t kTim2Ccmr1 = kTim2 + 0x18u;
inline constexpr std::uint32_t kTim2Ccer = kTim2 + 0x20u;
inline constexpr std::uint32_t kTim2Psc = kTim2 + 0x28u;
inline constexpr std::uint32_t kTim2Arr = kTim2 + 0x2Cu;
inline constexpr std::uint32_t kTim2Ccr1 = kTim2 + 0x34u;
inline constexpr std::uint32_t kTim3Arr = kTim3 + 0x2Cu;
inline constexpr std::uint32_t kI2c1Cr1 = kI2c1 + 0x00u;
inline constexpr std::uint32_t kI2c1Dr = kI2c1 + 0x10u;

// Cortex-M4 system control space (ARMv7-M B3.2, B3.3, B3.4).
inline constexpr std::uint32_t kSysTickCtrl = 0xE000E010u;
inline constexpr std::uint32_t kSysTickLoad = 0xE000E014u;
inline constexpr std::uint32_t kSysTickVal = 0xE000E018u;
inline constexpr std::uint32_t kNvicIser0 = 0xE000E100u;
inline constexpr std::uint32_t kShprSysTick = 0xE000ED23u;  // SHPR3 byte 3: PRI_15
inline constexpr std::uint32_t kCpacr = 0xE000ED88u;

// The clock after reset: the 16 MHz HSI drives the core, AHB and both APBs.
inline constexpr std::uint32_t kHsiHz = 16'000'000u;

// Free RAM below the stack reserve, for arguments the tests pass by address.
inline constexpr std::uint32_t kScratch = 0x2001E000u;

}  // namespace tw::test
