#pragma once
// The STM32F411 clock tree (RM0383 6.2) as a function of the register
// fields that decide it: which oscillator drives SYSCLK, the main PLL, the
// AHB and APB prescalers, the timer clocks, the SysTick reference, and the
// limits the manual and the datasheet set on them. It holds no state: RCC
// hands it the fields and the ready flags, and gets back every clock and
// every limit that is passed.
#include <cstdint>
#include <string>
#include <vector>

namespace tw::stm32f411 {

inline constexpr std::uint64_t kHsiHz = 16'000'000;
inline constexpr std::uint64_t kLsiHz = 32'000;
inline constexpr std::uint64_t kLseHz = 32'768;
// The Nucleo-F411RE feeds the on-board debugger's 8 MHz clock to OSC_IN
// (HSE in bypass mode).
inline constexpr std::uint64_t kNucleoHseHz = 8'000'000;

// Limits (STM32F411xC/E datasheet, general operating conditions; RM0383
// 6.2 and 6.3.2).
inline constexpr std::uint64_t kMaxSysclkHz = 100'000'000;
inline constexpr std::uint64_t kMaxPclk1Hz = 50'000'000;
inline constexpr std::uint64_t kMaxPclk2Hz = 100'000'000;
inline constexpr std::uint64_t kMinVcoInHz = 1'000'000, kMaxVcoInHz = 2'000'000;
inline constexpr std::uint64_t kMinVcoOutHz = 100'000'000, kMaxVcoOutHz = 432'000'000;
inline constexpr std::uint64_t kMinHseCrystalHz = 4'000'000, kMaxHseCrystalHz = 26'000'000;
inline constexpr std::uint64_t kMaxHseBypassHz = 50'000'000;

enum class SysclkSource : std::uint8_t { Hsi = 0, Hse = 1, Pll = 2 };

// The fields that decide the tree (raw register images where a whole
// register matters).
struct ClockInputs {
    std::uint32_t pllcfgr = 0x24003010u;      // RCC_PLLCFGR
    std::uint32_t cfgr = 0;                   // RCC_CFGR (SWS is not read: `sysclk` is)
    bool timpre = false;                      // RCC_DCKCFGR.TIMPRE
    SysclkSource sysclk = SysclkSource::Hsi;  // the source in use (SWS)
    std::uint64_t hse_hz = kNucleoHseHz;
    bool hse_bypass = true;
    unsigned vos = 2;      // PWR_CR.VOS: 1 scale 3, 2 scale 2, 3 scale 1 (0 reserved)
    bool pll_on = false;   // the regulator applies VOS only with the PLL on
    unsigned latency = 0;  // FLASH_ACR.LATENCY
    double vdd = 3.3;      // supply voltage (the Nucleo's 3.3 V)
};

struct Clocks {
    std::uint64_t sysclk = kHsiHz, hclk = kHsiHz, pclk1 = kHsiHz, pclk2 = kHsiHz;
    std::uint64_t tim_apb1 = kHsiHz, tim_apb2 = kHsiHz;       // TIMxCLK of the timers on APB1, APB2
    std::uint64_t systick_ref = kHsiHz / 8;                   // HCLK / 8
    std::uint64_t pll_in = 0, vco = 0, pll_p = 0, pll_q = 0;  // main PLL (0: no input)
    unsigned ahb_div = 1, apb1_div = 1, apb2_div = 1;
};

// Field decoders (RM0383 6.3.2, 6.3.3).
unsigned pllm(std::uint32_t pllcfgr) noexcept;
unsigned plln(std::uint32_t pllcfgr) noexcept;
unsigned pllp(std::uint32_t pllcfgr) noexcept;  // 2, 4, 6 or 8
unsigned pllq(std::uint32_t pllcfgr) noexcept;
bool pll_from_hse(std::uint32_t pllcfgr) noexcept;
unsigned ahb_divider(unsigned hpre) noexcept;  // HPRE field: 1 .. 512
unsigned apb_divider(unsigned ppre) noexcept;  // PPRE1/2 field: 1 .. 16

Clocks compute(const ClockInputs& in) noexcept;

// The highest HCLK that `latency` wait states allow at `vdd` (RM0383 table
// "Number of wait states according to CPU clock (HCLK) frequency"), and the
// fewest wait states that `hclk` needs there.
std::uint64_t max_hclk_for_latency(unsigned latency, double vdd) noexcept;
unsigned min_latency(std::uint64_t hclk, double vdd) noexcept;
// The highest HCLK of a voltage scale (PWR_CR.VOS value).
std::uint64_t max_hclk_for_vos(unsigned vos) noexcept;

// Every limit the configuration passes, one line each (what, the value, the
// limit). `pll_used`: the PLL drives SYSCLK or is on.
std::vector<std::string> limits_passed(const ClockInputs& in, const Clocks& c, bool pll_used);

}  // namespace tw::stm32f411
