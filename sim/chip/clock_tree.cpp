/*
 * Works out the chip's clock frequencies from register fields and lists the limits they pass.
 * compute() decodes the PLL, picks SYSCLK, then divides down in order to HCLK, the APB clocks and
 * the timer clocks. Its result goes into limits_passed() together with the same inputs, because
 * the PLL fields are decoded again there for the messages. Nothing is kept between calls.
 */
#include "chip/clock_tree.hpp"

#include <array>
#include <fmt/format.h>

namespace tw::stm32f411 {

namespace {
double mhz(std::uint64_t hz) {
    return static_cast<double>(hz) / 1e6;
}

// RM0383 table "Number of wait states according to CPU clock (HCLK)
// frequency": the highest HCLK (MHz) for 0, 1, 2 ... wait states in each
// supply range (the last entry of a row reaches the 100 MHz limit).
struct LatencyRow {
    double vdd_min;
    std::array<unsigned, 7> max_mhz;  // 0 ends the row
};
constexpr LatencyRow kLatency[] = {
    {2.7, {30, 64, 90, 100, 0, 0, 0}},
    {2.4, {24, 48, 72, 96, 100, 0, 0}},
    {2.1, {18, 36, 54, 72, 90, 100, 0}},
    {1.71, {16, 32, 48, 64, 80, 96, 100}},
};
// The rows run from the highest supply range down, so the first match is the right one: 2.5 V
// takes the 2.4 V row. Below 1.71 V the last row is used.
const LatencyRow& latency_row(double vdd) {
    for (const auto& r : kLatency) {
        if (vdd >= r.vdd_min) {
            return r;
        }
    }
    return kLatency[std::size(kLatency) - 1];
}
}  // namespace

unsigned pllm(std::uint32_t v) noexcept {
    return v & 0x3Fu;
}
unsigned plln(std::uint32_t v) noexcept {
    return (v >> 6) & 0x1FFu;
}
unsigned pllp(std::uint32_t v) noexcept {
    // The two-bit field counts in steps of two, 0 giving 2 and 3 giving 8, so compute() can divide
    // by it without a check.
    return 2u * (((v >> 16) & 3u) + 1u);
}
unsigned pllq(std::uint32_t v) noexcept {
    return (v >> 24) & 0xFu;
}
bool pll_from_hse(std::uint32_t v) noexcept {
    return ((v >> 22) & 1u) != 0;
}

unsigned ahb_divider(unsigned hpre) noexcept {
    // 0xxx: 1; 1000: 2, 1001: 4, 1010: 8, 1011: 16, 1100: 64 ... 1111: 512
    // (there is no 32).
    if ((hpre & 8u) == 0) {
        return 1;
    }
    const unsigned k = hpre & 7u;
    // From k = 4 on the shift starts at 4 to skip 32: k = 3 gives 16, k = 4 gives 64.
    return k < 4 ? 2u << k : 4u << k;
}

unsigned apb_divider(unsigned ppre) noexcept {
    // A clear bit 2 means no division; 101 gives 2 << 1 = 4.
    return (ppre & 4u) == 0 ? 1u : 2u << (ppre & 3u);
}

Clocks compute(const ClockInputs& in) noexcept {
    Clocks c;
    const std::uint64_t src = pll_from_hse(in.pllcfgr) ? in.hse_hz : kHsiHz;
    const unsigned m = pllm(in.pllcfgr), n = plln(in.pllcfgr), q = pllq(in.pllcfgr);
    // PLLM of 0 or 1 leaves the PLL clocks at 0 and avoids a division by zero. The default pllcfgr
    // 0x24003010 has M 16, N 192, P 2 and Q 4 on HSI: 1 MHz in, VCO at 192 MHz, 96 MHz and 48 MHz
    // out.
    if (m >= 2) {
        c.pll_in = src / m;
        // Multiplying first keeps the rounding of src / m from being scaled up by n.
        c.vco = src * n / m;
        c.pll_p = c.vco / pllp(in.pllcfgr);
        c.pll_q = q >= 2 ? c.vco / q : 0;
    }
    switch (in.sysclk) {
        case SysclkSource::Hsi:
            c.sysclk = kHsiHz;
            break;
        case SysclkSource::Hse:
            c.sysclk = in.hse_hz;
            break;
        case SysclkSource::Pll:
            c.sysclk = c.pll_p;
            break;
    }
    c.ahb_div = ahb_divider((in.cfgr >> 4) & 0xFu);
    c.apb1_div = apb_divider((in.cfgr >> 10) & 7u);
    c.apb2_div = apb_divider((in.cfgr >> 13) & 7u);
    c.hclk = c.sysclk / c.ahb_div;
    c.pclk1 = c.hclk / c.apb1_div;
    c.pclk2 = c.hclk / c.apb2_div;
    // RM0383 6.2: the timer clock is PCLK with the APB prescaler at 1, else
    // twice PCLK; with TIMPRE, HCLK up to an APB prescaler of 4, else 4x PCLK.
    auto timer_clock = [&](unsigned div, std::uint64_t pclk) {
        // With HCLK at 100 MHz and a divider of 8, PCLK is 12.5 MHz: the timers get 25 MHz without
        // TIMPRE and 50 MHz with it.
        if (!in.timpre) {
            return div == 1 ? pclk : 2 * pclk;
        }
        return div <= 4 ? c.hclk : 4 * pclk;
    };
    c.tim_apb1 = timer_clock(c.apb1_div, c.pclk1);
    c.tim_apb2 = timer_clock(c.apb2_div, c.pclk2);
    c.systick_ref = c.hclk / 8;
    return c;
}

std::uint64_t max_hclk_for_latency(unsigned latency, double vdd) noexcept {
    const auto& row = latency_row(vdd);
    unsigned best = 0;
    for (unsigned ws = 0; ws < row.max_mhz.size() && row.max_mhz[ws] != 0; ++ws) {
        // A latency beyond the end of the row keeps the last entry, so the answer tops out at 100
        // MHz.
        if (ws <= latency) {
            best = row.max_mhz[ws];
        }
    }
    return std::uint64_t{best} * 1'000'000u;
}

unsigned min_latency(std::uint64_t hclk, double vdd) noexcept {
    const auto& row = latency_row(vdd);
    unsigned ws = 0;
    // At 3.3 V, 84 MHz passes 30 and 64 but not 90, which gives 2. The walk stops at the row's
    // last entry, so a clock above 100 MHz gets that entry's count.
    while (ws + 1 < row.max_mhz.size() && row.max_mhz[ws + 1] != 0 &&
           hclk > std::uint64_t{row.max_mhz[ws]} * 1'000'000u) {
        ++ws;
    }
    return ws;
}

std::uint64_t max_hclk_for_vos(unsigned vos) noexcept {
    switch (vos) {
        case 3:
            return 100'000'000;  // scale 1
        case 2:
            return 84'000'000;  // scale 2
        default:
            return 64'000'000;  // scale 3 (and the reserved 00)
    }
}

std::vector<std::string> limits_passed(const ClockInputs& in, const Clocks& c, bool pll_used) {
    std::vector<std::string> out;
    auto over = [&](std::string_view what, std::uint64_t hz, std::uint64_t max) {
        if (hz > max) {
            out.push_back(
                fmt::format("{} {:g} MHz is above its {:g} MHz limit", what, mhz(hz), mhz(max)));
        }
    };
    if (pll_used) {
        const unsigned m = pllm(in.pllcfgr), n = plln(in.pllcfgr), q = pllq(in.pllcfgr);
        if (m < 2) {
            out.push_back(fmt::format("PLLM = {}: the divider must be 2..63", m));
        } else if (c.pll_in < kMinVcoInHz || c.pll_in > kMaxVcoInHz) {
            out.push_back(
                fmt::format("PLL VCO input {:g} MHz (source / PLLM {}) is outside "
                            "1..2 MHz",
                            mhz(c.pll_in), m));
        }
        if (n < 50 || n > 432) {
            out.push_back(fmt::format("PLLN = {}: the multiplier must be 50..432", n));
        }
        // With PLLM below 2 the VCO figure is 0 and PLLM has its own line already, so no second
        // one is added.
        if (m >= 2 && (c.vco < kMinVcoOutHz || c.vco > kMaxVcoOutHz)) {
            out.push_back(
                fmt::format("PLL VCO output {:g} MHz is outside 100..432 MHz", mhz(c.vco)));
        }
        if (q < 2) {
            out.push_back(fmt::format("PLLQ = {}: the divider must be 2..15", q));
        }
    }
    if (in.hse_bypass) {
        over("HSE (bypass)", in.hse_hz, kMaxHseBypassHz);
    } else if (in.hse_hz < kMinHseCrystalHz || in.hse_hz > kMaxHseCrystalHz) {
        out.push_back(fmt::format("HSE crystal {:g} MHz is outside 4..26 MHz", mhz(in.hse_hz)));
    }
    over("SYSCLK", c.sysclk, kMaxSysclkHz);
    over("PCLK1 (APB1)", c.pclk1, kMaxPclk1Hz);
    over("PCLK2 (APB2)", c.pclk2, kMaxPclk2Hz);
    // The regulator runs at the VOS scale only with the PLL on; with it off,
    // scale 3.
    const unsigned vos = in.pll_on ? in.vos : 1u;
    const std::uint64_t vmax = max_hclk_for_vos(vos);
    // HCLK cannot exceed SYSCLK, so above 100 MHz the SYSCLK line has already reported it.
    if (c.hclk > vmax && c.hclk <= kMaxSysclkHz) {
        out.push_back(fmt::format("HCLK {:g} MHz is above the {:g} MHz of voltage scale {}{}",
                                  mhz(c.hclk), mhz(vmax), 4 - vos,
                                  in.pll_on ? " (PWR_CR.VOS)" : " (the PLL is off)"));
    }
    const unsigned need = min_latency(c.hclk, in.vdd);
    if (in.latency < need) {
        out.push_back(
            fmt::format("FLASH_ACR.LATENCY = {} wait states is too few for HCLK {:g} MHz "
                        "at VDD {:g} V: {} needed",
                        in.latency, mhz(c.hclk), in.vdd, need));
    }
    return out;
}

}  // namespace tw::stm32f411
