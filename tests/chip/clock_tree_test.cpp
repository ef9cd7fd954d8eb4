// The clock tree against RM0383 6.2 and 6.3: SYSCLK from each source, the
// PLL formula f = src / M * N / P, the AHB/APB prescalers, the timer clocks
// (x1 with the APB prescaler at 1, else x2; TIMPRE: HCLK up to /4, else x4),
// the limits, and the flash wait-state table of each supply range. Register
// images are built from the manual's bit positions here.
#include "chip/clock_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/param_names.hpp"

namespace tw::stm32f411 {
namespace {

// RCC_PLLCFGR: PLLM 5:0, PLLN 14:6, PLLP 17:16 (00 /2, 01 /4, 10 /6, 11 /8),
// PLLSRC 22 (1 HSE), PLLQ 27:24.
constexpr std::uint32_t pllcfgr(unsigned m, unsigned n, unsigned p, bool hse, unsigned q) {
    // The P field holds p / 2 - 1, so divisors 2, 4, 6 and 8 become 0, 1, 2 and 3. Nothing is
    // masked, so each argument must fit its field. For example, pllcfgr(4, 100, 2, true, 4) gives
    // 0x04401904.
    return m | (n << 6) | (((p / 2) - 1) << 16) | ((hse ? 1u : 0u) << 22) | (q << 24);
}
// RCC_CFGR: HPRE 7:4, PPRE1 12:10, PPRE2 15:13.
constexpr std::uint32_t cfgr(unsigned hpre, unsigned ppre1, unsigned ppre2) {
    // The arguments are field codes, not divisors: cfgr(0, 4, 0) gives 0x1000, which divides APB1
    // by 2. The clock source bits stay zero because the source is passed separately in
    // ClockInputs.
    return (hpre << 4) | (ppre1 << 10) | (ppre2 << 13);
}
// The cast truncates, so a product just under a whole number loses 1 Hz. The values here tolerate
// that: 30.001 MHz stays above the 30 MHz step either way.
constexpr std::uint64_t MHz(double v) {
    return static_cast<std::uint64_t>(v * 1e6);
}

struct TreeCase {
    // Becomes the googletest name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    ClockInputs in;
    std::uint64_t sysclk, hclk, pclk1, pclk2, tim_apb1, tim_apb2;
    // An empty list means that no warning at all may appear, since the test compares the number of
    // lines as well.
    std::vector<std::string> warnings;  // a part of each line expected, in order
};

// The supply voltage is not set here and keeps the default of ClockInputs. The expected latency
// warning shows that default to be 3.3 V.
ClockInputs inputs(SysclkSource src, std::uint32_t pll, std::uint32_t cf, unsigned vos,
                   unsigned latency, bool timpre = false, std::uint64_t hse = 8'000'000) {
    ClockInputs in;
    in.sysclk = src;
    in.pllcfgr = pll;
    in.cfgr = cf;
    in.vos = vos;
    // The PLL counts as on only when it drives SYSCLK. The HSI and HSE rows can therefore carry
    // any PLL register value without drawing PLL warnings.
    in.pll_on = src == SysclkSource::Pll;
    in.latency = latency;
    in.timpre = timpre;
    in.hse_hz = hse;
    return in;
}

const std::uint32_t kReset = 0x24003010u;  // RM0383 6.3.2 reset value: M 16, N 192, P 2, Q 4
const auto Hsi = SysclkSource::Hsi, Hse = SysclkSource::Hse, Pll = SysclkSource::Pll;

class ClockTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ClockTree, ClocksAndLimits) {
    const auto& c = GetParam();
    const Clocks k = compute(c.in);
    EXPECT_EQ(k.sysclk, c.sysclk);
    EXPECT_EQ(k.hclk, c.hclk);
    EXPECT_EQ(k.pclk1, c.pclk1);
    EXPECT_EQ(k.pclk2, c.pclk2);
    EXPECT_EQ(k.tim_apb1, c.tim_apb1);
    EXPECT_EQ(k.tim_apb2, c.tim_apb2);
    // The SysTick reference follows HCLK, not SYSCLK. In the Prescalers row HCLK is 50 MHz, so
    // 6.25 MHz is expected although SYSCLK runs at 100 MHz.
    EXPECT_EQ(k.systick_ref, c.hclk / 8);
    const auto w = limits_passed(c.in, k, c.in.pll_on);
    // This has to be fatal, because the loop below indexes the expected list by the position in
    // the actual one. The conditional keeps front() from being called on an empty list.
    ASSERT_EQ(w.size(), c.warnings.size()) << (w.empty() ? "" : w.front());
    for (std::size_t i = 0; i < w.size(); ++i) {
        EXPECT_NE(w[i].find(c.warnings[i]), std::string::npos) << w[i];
    }
}

// Several rows sit exactly on a limit and expect no warning: Pll100FromHse has SYSCLK at 100 MHz
// and PCLK1 at 50 MHz, so the limits are inclusive. The prescalers chain: in the Prescalers row
// 100 MHz becomes HCLK 50, then PCLK1 50 / 4 = 12.5 with its timers at twice that, 25. In the
// Timpre row PCLK2 is 100 / 8 = 12.5 and its timers run at four times that, 50. Where one setting
// breaks several limits, as in VcoOutputTooHigh, the warnings must come in the listed order.
INSTANTIATE_TEST_SUITE_P(
    Configurations, ClockTree,
    ::testing::Values(
        TreeCase{"ResetHsi16",
                 inputs(Hsi, kReset, 0, 2, 0),
                 MHz(16),
                 MHz(16),
                 MHz(16),
                 MHz(16),
                 MHz(16),
                 MHz(16),
                 {}},
        TreeCase{"HseBypass8",
                 inputs(Hse, kReset, 0, 2, 0),
                 MHz(8),
                 MHz(8),
                 MHz(8),
                 MHz(8),
                 MHz(8),
                 MHz(8),
                 {}},
        // 8 / 4 * 100 / 2 = 100; APB1 /2 (PPRE1 100): 50, its timers x2.
        TreeCase{"Pll100FromHse",
                 inputs(Pll, pllcfgr(4, 100, 2, true, 4), cfgr(0, 4, 0), 3, 3),
                 MHz(100),
                 MHz(100),
                 MHz(50),
                 MHz(100),
                 MHz(100),
                 MHz(100),
                 {}},
        TreeCase{"Pll100TwoWaitStates",
                 inputs(Pll, pllcfgr(4, 100, 2, true, 4), cfgr(0, 4, 0), 3, 2),
                 MHz(100),
                 MHz(100),
                 MHz(50),
                 MHz(100),
                 MHz(100),
                 MHz(100),
                 {"LATENCY = 2 wait states is too few for HCLK 100 MHz at VDD 3.3 V: 3 needed"}},
        // 16 / 16 * 336 / 4 = 84 in scale 2, APB1 /2 = 42, timers 84.
        TreeCase{"Pll84FromHsiScale2",
                 inputs(Pll, pllcfgr(16, 336, 4, false, 7), cfgr(0, 4, 0), 2, 2),
                 MHz(84),
                 MHz(84),
                 MHz(42),
                 MHz(84),
                 MHz(84),
                 MHz(84),
                 {}},
        TreeCase{"Pll84InScale3",
                 inputs(Pll, pllcfgr(16, 336, 4, false, 7), cfgr(0, 4, 0), 1, 2),
                 MHz(84),
                 MHz(84),
                 MHz(42),
                 MHz(84),
                 MHz(84),
                 MHz(84),
                 {"HCLK 84 MHz is above the 64 MHz of voltage scale 3"}},
        // AHB /2 (HPRE 1000), APB1 /4 (101), APB2 /2 (100).
        TreeCase{"Prescalers",
                 inputs(Pll, pllcfgr(4, 100, 2, true, 4), cfgr(8, 5, 4), 3, 3),
                 MHz(100),
                 MHz(50),
                 MHz(12.5),
                 MHz(25),
                 MHz(25),
                 MHz(50),
                 {}},
        // TIMPRE: APB1 /4 gives the timers HCLK; APB2 /8 gives 4 x PCLK2.
        TreeCase{"Timpre",
                 inputs(Pll, pllcfgr(4, 100, 2, true, 4), cfgr(0, 5, 6), 3, 3, true),
                 MHz(100),
                 MHz(100),
                 MHz(25),
                 MHz(12.5),
                 MHz(100),
                 MHz(50),
                 {}},
        TreeCase{"Apb1Undivided",
                 inputs(Pll, pllcfgr(4, 100, 2, true, 4), cfgr(0, 0, 0), 3, 3),
                 MHz(100),
                 MHz(100),
                 MHz(100),
                 MHz(100),
                 MHz(100),
                 MHz(100),
                 {"PCLK1 (APB1) 100 MHz is above its 50 MHz limit"}},
        // 8 / 4 * 200 / 2 = 200: SYSCLK, PCLK2 over; the wait-state table ends at 100.
        TreeCase{"Sysclk200",
                 inputs(Pll, pllcfgr(4, 200, 2, true, 9), cfgr(0, 5, 0), 3, 7),
                 MHz(200),
                 MHz(200),
                 MHz(50),
                 MHz(200),
                 MHz(100),
                 MHz(200),
                 {"SYSCLK 200 MHz is above its 100 MHz limit",
                  "PCLK2 (APB2) 200 MHz is above its 100 MHz limit"}},
        // 16 / 2 = 8 MHz into the VCO; 8 * 50 = 400 VCO, /8 = 50.
        TreeCase{"VcoInputTooHigh",
                 inputs(Pll, pllcfgr(2, 50, 8, false, 9), cfgr(0, 0, 0), 3, 1),
                 MHz(50),
                 MHz(50),
                 MHz(50),
                 MHz(50),
                 MHz(50),
                 MHz(50),
                 {"PLL VCO input 8 MHz (source / PLLM 2) is outside 1..2 MHz"}},
        // 8 / 4 * 432 = 864 VCO, /8 = 108.
        TreeCase{"VcoOutputTooHigh",
                 inputs(Pll, pllcfgr(4, 432, 8, true, 15), cfgr(0, 4, 0), 3, 3),
                 MHz(108),
                 MHz(108),
                 MHz(54),
                 MHz(108),
                 MHz(108),
                 MHz(108),
                 {"PLL VCO output 864 MHz is outside 100..432 MHz",
                  "SYSCLK 108 MHz is above its 100 MHz limit",
                  "PCLK1 (APB1) 54 MHz is above its 50 MHz limit",
                  "PCLK2 (APB2) 108 MHz is above its 100 MHz limit"}},
        // PLLN below 50: 2 MHz x 40 = 80 VCO, under 100.
        TreeCase{"PllnTooLow",
                 inputs(Pll, pllcfgr(4, 40, 2, true, 4), cfgr(0, 0, 0), 3, 2),
                 MHz(40),
                 MHz(40),
                 MHz(40),
                 MHz(40),
                 MHz(40),
                 MHz(40),
                 {"PLLN = 40: the multiplier must be 50..432",
                  "PLL VCO output 80 MHz is outside 100..432 MHz"}}),
    [](const auto& info) { return std::string(info.param.name); });

// HPRE and PPRE codes (RM0383 6.3.3): there is no /32 on AHB.
TEST(ClockTreeFields, PrescalerCodes) {
    // Codes below 8 leave the clock undivided. Codes 8 to 11 double from 2 to 16, but code 12
    // jumps to 64, so a plain shift by the code would be wrong from there on.
    const unsigned ahb[16] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 8, 16, 64, 128, 256, 512};
    for (unsigned code = 0; code < 16; ++code) {
        EXPECT_EQ(ahb_divider(code), ahb[code]) << code;
    }
    // Codes 0 to 3 do not divide; from 4 on the divisor is 2 << (code - 4), so code 7 gives 16.
    const unsigned apb[8] = {1, 1, 1, 1, 2, 4, 8, 16};
    for (unsigned code = 0; code < 8; ++code) {
        EXPECT_EQ(apb_divider(code), apb[code]) << code;
    }
    // pllp takes a whole register value and picks out bits 17:16 itself, hence the shifted
    // arguments. The divisor is twice the code plus one: 0 gives 2 and 3 gives 8.
    EXPECT_EQ(pllp(0u << 16), 2u);
    EXPECT_EQ(pllp(3u << 16), 8u);
}

// RM0383 table "Number of wait states according to CPU clock (HCLK)
// frequency": the step points of each supply range.
struct LatencyCase {
    double vdd;
    // Fractional, so that a row can lie just above a step, such as 64.001.
    double mhz;
    unsigned ws;
};

class FlashLatency : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(FlashLatency, FewestWaitStates) {
    const auto c = GetParam();
    EXPECT_EQ(min_latency(MHz(c.mhz), c.vdd), c.ws) << c.mhz << " MHz at " << c.vdd << " V";
}

// Each step includes its upper end: at 3.3 V, 30 MHz needs no wait state and 30.001 MHz needs one.
// The lower ranges have narrower steps, and their rows probe just past a multiple of the width. At
// 2.5 V the step is 24 MHz, so 97 is just over 4 x 24 = 96 and needs 4. At 2.2 V it is 18 MHz, so
// 72.5 is just over 72 and needs 4. At 1.8 V it is 16 MHz, so 96.5 is just over 96 and needs 6.
INSTANTIATE_TEST_SUITE_P(
    SupplyRanges, FlashLatency,
    ::testing::Values(LatencyCase{3.3, 16, 0}, LatencyCase{3.3, 30, 0}, LatencyCase{3.3, 30.001, 1},
                      LatencyCase{3.3, 64, 1}, LatencyCase{3.3, 64.001, 2}, LatencyCase{3.3, 90, 2},
                      LatencyCase{3.3, 90.001, 3}, LatencyCase{3.3, 100, 3},
                      LatencyCase{2.5, 24, 0}, LatencyCase{2.5, 97, 4}, LatencyCase{2.2, 72.5, 4},
                      LatencyCase{2.2, 100, 5}, LatencyCase{1.8, 16, 0}, LatencyCase{1.8, 17, 1},
                      LatencyCase{1.8, 96.5, 6}),
    [](const auto& info) {
        // Values such as 2.5 and 30.001 put a decimal point into the text, which googletest does
        // not accept in a test name, so the text goes through case_name first.
        return tw::test::case_name(fmt::format("{}V_{}MHz", info.param.vdd, info.param.mhz));
    });

TEST(ClockTreeFields, VoltageScalesBoundHclk) {
    // The code rises as the scale number falls, so a larger VOS value permits a faster HCLK. The
    // Pll84InScale3 row passes 1 and is held to this 64 MHz.
    EXPECT_EQ(max_hclk_for_vos(1), MHz(64));   // VOS 01: scale 3
    EXPECT_EQ(max_hclk_for_vos(2), MHz(84));   // VOS 10: scale 2
    EXPECT_EQ(max_hclk_for_vos(3), MHz(100));  // VOS 11: scale 1
    // This is the inverse of min_latency and must agree with the rows above, where 100 MHz at 3.3
    // V needs 3 wait states and 64 MHz needs 1.
    EXPECT_EQ(max_hclk_for_latency(3, 3.3), MHz(100));
    EXPECT_EQ(max_hclk_for_latency(1, 3.3), MHz(64));
}

}  // namespace
}  // namespace tw::stm32f411
