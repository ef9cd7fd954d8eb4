// ADC1 against RM0383 section 11 and the datasheet: conversion time (the
// sampling time plus the resolution's cycles on ADCCLK = PCLK2 / ADCPRE),
// the ideal code of a voltage at each resolution and alignment, the
// regular sequence with EOC per conversion or per group, continuous mode
// and its overrun, the injected group's offset, the analog watchdog, the
// internal channels, and the external trigger's edge.
#include "chip/adc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "chip/gpio.hpp"
#include "core/diagnostics.hpp"
#include "core/scheduler.hpp"
#include "parts/analog_sources.hpp"
#include "support/irq_sink.hpp"
#include "support/unit_clock.hpp"

namespace tw {
namespace {

// RM0383 11.12: offsets and bits.
constexpr std::uint32_t SR = 0x00, CR1 = 0x04, CR2 = 0x08, SMPR2 = 0x10, JOFR1 = 0x14,
                        HTR = 0x24, LTR = 0x28, SQR1 = 0x2C, SQR3 = 0x34, JSQR = 0x38,
                        JDR1 = 0x3C, DR = 0x4C, CCR = 0x304;
constexpr std::uint32_t AWD = 1u << 0, EOC = 1u << 1, JEOC = 1u << 2, OVR = 1u << 5;
constexpr std::uint32_t EOCIE = 1u << 5, SCAN = 1u << 8, AWDSGL = 1u << 9, AWDEN = 1u << 23;
constexpr std::uint32_t ADON = 1u << 0, CONT = 1u << 1, EOCS = 1u << 10, ALIGN = 1u << 11,
                        JSWSTART = 1u << 22, SWSTART = 1u << 30;
constexpr std::uint32_t TSVREFE = 1u << 23;
constexpr std::uint32_t res(unsigned r) {
    return r << 24;
}
constexpr std::uint32_t exten(unsigned e) {
    return e << 28;
}
constexpr std::uint32_t extsel(unsigned s) {
    return s << 24;
}
constexpr int kIrq = 18;
// The ideal code of `v` at `bits` on VREF+ = 3.3 V.
std::uint32_t code(double v, unsigned bits) {
    const double x = std::floor(v / (3.3 / double(1u << bits)) + 0.5);
    return static_cast<std::uint32_t>(std::min(x, double((1u << bits) - 1)));
}

class AdcTest : public ::testing::Test {
protected:
    Scheduler sched;
    Diagnostics diag;
    test::FakeIrqSink irq;
    GpioPort gpioa{'A', GpioPort::port_a_reset(), diag, sched};
    std::vector<FixedVoltage> volts{FixedVoltage(0.5), FixedVoltage(1.65), FixedVoltage(3.3),
                                    FixedVoltage(2.2)};
    Adc adc{"ADC1", diag, sched, irq, kIrq, pins()};

    std::array<Adc::PinRef, 16> pins() {
        std::array<Adc::PinRef, 16> p{};
        for (int i = 0; i < 8; ++i) {
            p[static_cast<std::size_t>(i)] = {&gpioa, i};
        }
        return p;
    }
    void SetUp() override {
        // 16 MHz: the sampling capacitor charges in real time.
        adc.set_clock(ClockRate::of(kResetClockHz));
        diag.time_source = [this] { return sched.now(); };
        gpioa.write(0x00, 4, gpioa.read(0x00, 4) | 0xFFFFu);  // PA0..PA7 analog
        for (unsigned ch = 0; ch < volts.size(); ++ch) {
            adc.set_source(ch, &volts[ch]);
        }
    }
    std::uint32_t rd(std::uint32_t off) { return adc.read(off, 4); }
    void wr(std::uint32_t off, std::uint32_t v) { adc.write(off, 4, v); }
    // `n` PCLK2 periods.
    void run_for(std::uint64_t n) {
        sched.run_until(sched.now() + testing_support::reset_clocks(n));
    }
    // Regular sequence of `chs`.
    void sequence(const std::vector<unsigned>& chs) {
        std::uint32_t sqr3 = 0;
        for (std::size_t i = 0; i < chs.size(); ++i) {
            sqr3 |= chs[i] << (5 * i);
        }
        wr(SQR3, sqr3);
        wr(SQR1, static_cast<std::uint32_t>(chs.size() - 1) << 20);
    }
    bool warned(const std::string& kind) const {
        for (const auto& w : diag.warnings()) {
            if (w.kind == kind) {
                return true;
            }
        }
        return false;
    }
};

// Tconv = sampling time + resolution cycles (11.6): EOC one ADC clock
// before is clear, at the end set. ADCCLK = PCLK2 / 2 (ADCPRE = 00) or / 8.
TEST_F(AdcTest, ConversionTimeIsSamplingPlusResolutionCycles) {
    struct Case {
        unsigned smp, res, adcpre;
        std::uint64_t pclk;  // PCLK2 periods
    };
    for (const Case c : {Case{0, 0, 0, 2 * (3 + 12)}, Case{7, 1, 0, 2 * (480 + 10)},
                         Case{3, 3, 3, 8 * (56 + 6)}, Case{4, 2, 1, 4 * (84 + 8)}}) {
        SCOPED_TRACE(c.smp * 100 + c.res * 10 + c.adcpre);
        adc.reset();
        wr(CCR, c.adcpre << 16);
        wr(SMPR2, c.smp << 3);  // channel 1
        wr(CR1, res(c.res));
        sequence({1});
        wr(CR2, ADON);
        wr(CR2, ADON | SWSTART);
        EXPECT_EQ(rd(CR2) & SWSTART, 0u) << "SWSTART clears as the conversion starts";
        run_for(c.pclk - 1);
        EXPECT_EQ(rd(SR) & EOC, 0u);
        run_for(1);
        EXPECT_NE(rd(SR) & EOC, 0u);
        EXPECT_EQ(rd(DR), code(1.65, 12 - 2 * c.res));
        EXPECT_EQ(rd(SR) & EOC, 0u) << "a DR read clears EOC";
    }
}

// The code at each resolution, right and left aligned (11.9: 6-bit left
// alignment is on a byte).
TEST_F(AdcTest, CodeResolutionAndAlignment) {
    struct Case {
        unsigned ch, res;
        bool left;
        std::uint32_t want;
    };
    const Case cases[] = {
        {0, 0, false, code(0.5, 12)},     {1, 0, false, 2048},
        {2, 0, false, 4095},              {0, 1, false, code(0.5, 10)},
        {0, 2, false, code(0.5, 8)},      {3, 3, false, code(2.2, 6)},
        {1, 0, true, 2048u << 4},         {3, 1, true, code(2.2, 10) << 6},
        {3, 3, true, code(2.2, 6) << 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ch * 100 + c.res * 10 + c.left);
        adc.reset();
        wr(SMPR2, 07777u);  // 480 cycles: the capacitor settles fully
        wr(CR1, res(c.res));
        sequence({c.ch});
        wr(CR2, ADON | (c.left ? ALIGN : 0u));
        wr(CR2, ADON | (c.left ? ALIGN : 0u) | SWSTART);
        run_for(2000);
        EXPECT_EQ(rd(DR), c.want);
    }
}

// Scan of three channels: with EOCS = 1 each result sets EOC (and the
// program reads each), with EOCS = 0 only the last does.
TEST_F(AdcTest, ScanSetsEocPerConversionOrPerGroup) {
    sequence({2, 0, 1});
    wr(CR1, SCAN);
    wr(CR2, ADON | EOCS);
    wr(CR2, ADON | EOCS | SWSTART);
    std::vector<std::uint32_t> got;
    for (int k = 0; k < 3; ++k) {
        run_for(30);  // 3 + 12 cycles of PCLK2 / 2
        ASSERT_NE(rd(SR) & EOC, 0u) << k;
        got.push_back(rd(DR));
    }
    EXPECT_EQ(got, (std::vector<std::uint32_t>{4095, code(0.5, 12), 2048}));
    wr(SR, 0);
    wr(CR2, ADON | SWSTART);  // EOCS = 0
    run_for(60);
    EXPECT_EQ(rd(SR) & EOC, 0u) << "not after the second of three";
    run_for(30);
    EXPECT_NE(rd(SR) & EOC, 0u);
    EXPECT_EQ(rd(DR), 2048u) << "the last of the group";
}

// Continuous conversions left unread: the next result sets OVR (EOCS = 1),
// DR keeps the unread one, and conversions stop until OVR is cleared.
TEST_F(AdcTest, ContinuousUnreadOverruns) {
    sequence({1});
    wr(CR1, 1u << 26);  // OVRIE
    wr(CR2, ADON | CONT | EOCS);
    wr(CR2, ADON | CONT | EOCS | SWSTART);
    run_for(30);
    volts[1] = FixedVoltage(0.5);
    run_for(30);
    EXPECT_NE(rd(SR) & OVR, 0u);
    EXPECT_TRUE(irq.level[kIrq]);
    EXPECT_TRUE(warned("adc-overrun"));
    const auto conversions = adc.conversions();
    run_for(300);
    EXPECT_EQ(adc.conversions(), conversions) << "the group stopped";
    EXPECT_EQ(rd(DR), 2048u) << "the unread result, not the lost one";
}

// With DMA = 1 each regular result is a request, taken down by the DR
// read; a result already in DR when DMA is set asks for nothing (11.8.1).
TEST_F(AdcTest, DmaRequestPerResult) {
    constexpr std::uint32_t DMA = 1u << 8, DDS = 1u << 9;
    sequence({1});
    wr(CR2, ADON | DMA | DDS);
    wr(CR2, ADON | DMA | DDS | SWSTART);
    run_for(30);
    EXPECT_TRUE(adc.dma_request().active());
    (void)rd(DR);
    EXPECT_FALSE(adc.dma_request().active());
    wr(CR2, ADON | SWSTART);
    run_for(30);
    wr(CR2, ADON | DMA | DDS);
    EXPECT_FALSE(adc.dma_request().active()) << "the result came before DMA was set";
    (void)rd(DR);  // taken by software, else the next result overruns
    wr(CR2, ADON | DMA | DDS | SWSTART);
    run_for(30);
    EXPECT_TRUE(adc.dma_request().active());
}

// Injected: JDRx = code - JOFRx, sign-extended; JEOC at the group's end.
TEST_F(AdcTest, InjectedOffsetIsSigned) {
    wr(JSQR, 0u << 20 | 1u << 15);  // JL = 0: JSQ4 = channel 1
    wr(JOFR1, 2100);
    wr(CR2, ADON);
    wr(CR2, ADON | JSWSTART);
    run_for(30);
    EXPECT_NE(rd(SR) & JEOC, 0u);
    EXPECT_EQ(rd(JDR1), static_cast<std::uint32_t>(2048 - 2100) & 0xFFFFu);
}

// The watchdog on one channel (AWDSGL) with HTR: AWD sets for the channel
// above the threshold only.
TEST_F(AdcTest, AnalogWatchdogOnOneChannel) {
    wr(HTR, 3000);
    wr(LTR, 0);
    sequence({1});
    wr(CR1, AWDEN | AWDSGL | 2u);  // AWDCH = 2
    wr(CR2, ADON | SWSTART);
    run_for(30);
    EXPECT_EQ(rd(SR) & AWD, 0u) << "channel 1 is not watched";
    sequence({2});
    wr(CR2, ADON | SWSTART);
    run_for(30);
    EXPECT_NE(rd(SR) & AWD, 0u);
}

// VREFINT and the temperature sensor need TSVREFE (11.10, 11.11); their
// datasheet typical values: 1.21 V and V25 = 0.76 V at 25 degC.
TEST_F(AdcTest, InternalChannels) {
    wr(0x0C, 7u << 21 | 7u << 24);  // SMP17, SMP18 = 480 cycles
    sequence({17});
    wr(CR2, ADON | SWSTART);
    run_for(2000);
    EXPECT_EQ(rd(DR), 0u);
    EXPECT_TRUE(warned("adc-internal-off"));
    wr(CCR, TSVREFE);
    for (const auto& [ch, v] : {std::pair{17u, 1.21}, std::pair{18u, 0.76}}) {
        sequence({ch});
        wr(CR2, ADON | SWSTART);
        run_for(2000);
        const auto got = static_cast<int>(rd(DR));
        EXPECT_NEAR(got, static_cast<int>(code(v, 12)), 1) << ch;
    }
}

// EXTEN = 01: the rising edge of the selected trigger starts the group; a
// falling edge and another source do not; nothing without ADON.
TEST_F(AdcTest, ExternalTriggerEdge) {
    sequence({1});
    wr(CR2, ADON | exten(1) | extsel(3));
    adc.trigger_input(false, 3, false);
    adc.trigger_input(false, 4, true);
    run_for(100);
    EXPECT_EQ(adc.conversions(), 0u);
    adc.trigger_input(false, 3, true);
    run_for(30);
    EXPECT_EQ(adc.conversions(), 1u);
    adc.trigger_input(false, 3, false);
    run_for(100);
    EXPECT_EQ(adc.conversions(), 1u);
}

// A high-impedance source with the shortest sampling time reads short of
// its voltage (the sampling capacitor has not charged); 480 cycles reach it.
TEST_F(AdcTest, SourceImpedanceAndSampleTime) {
    Potentiometer pot(Potentiometer::Config{}, 0.5);  // 2.5 kOhm, 1.65 V
    Potentiometer big(Potentiometer::Config{.ohms = 400e3, .supply_volts = 3.3}, 0.5);
    adc.set_source(5, &big);
    adc.set_source(6, &pot);
    gpioa.write(0x00, 4, gpioa.read(0x00, 4) | 0xFFFFu);
    wr(CCR, 3u << 16);  // PCLK2 / 8
    for (const auto& [smp, ch, near] :
         {std::tuple{0u, 5u, false}, std::tuple{7u, 5u, true}, std::tuple{0u, 6u, true}}) {
        adc.reset();
        wr(CCR, 3u << 16);
        wr(SMPR2, smp << (3 * ch));
        sequence({ch});
        wr(CR2, ADON | SWSTART);
        run_for(8 * 500);
        const int got = static_cast<int>(rd(DR));
        if (near) {
            EXPECT_NEAR(got, 2048, 2) << smp << " " << ch;
        } else {
            EXPECT_LT(got, 2000) << smp << " " << ch;
        }
    }
}

}  // namespace
}  // namespace tw
