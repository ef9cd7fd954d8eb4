// The input side of TIM2..TIM5 against RM0383 chapter 13: the digital input
// filter (ICxF, CKD), input capture (CCxS routing, CCxP / CCxNP edges, the
// ICxPSC prescaler, CCxIF / CCxOF, the capture interrupt), PWM input with
// the slave reset mode, gated and trigger modes with one-pulse mode, and
// what is left out warning once.
#include <gtest/gtest.h>

#include <map>

#include <functional>
#include <ostream>
#include <string>

#include "chip/stm32f411.hpp"
#include "chip/timer.hpp"
#include "support/irq_sink.hpp"
#include "support/unit_clock.hpp"

namespace tw {
namespace {

// RM0383 13.4: offsets and bits.
constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14,
                        CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C,
                        CCR1 = 0x34, CCR2 = 0x38, CCR3 = 0x3C, CCR4 = 0x40;
constexpr std::uint32_t CEN = 1u << 0, URS = 1u << 2, OPM = 1u << 3;
constexpr std::uint32_t UIF = 1u << 0, TIF = 1u << 6;
constexpr std::uint32_t CCxIF(int ch) {
    return 1u << ch;  // CC1IF bit 1 .. CC4IF bit 4
}
constexpr std::uint32_t CCxOF(int ch) {
    return 1u << (8 + ch);  // CC1OF bit 9 .. CC4OF bit 12
}
// CCMRx input fields of channel ch (1..4): CCxS bits 1:0, ICxPSC 3:2, ICxF 7:4,
// channel 2 / 4 eight bits up.
constexpr std::uint32_t ccmr_reg(int ch) {
    return ch <= 2 ? CCMR1 : CCMR2;
}
constexpr std::uint32_t ic(int ch, std::uint32_t ccs, std::uint32_t psc = 0, std::uint32_t f = 0) {
    return (ccs | (psc << 2) | (f << 4)) << (ch % 2 == 0 ? 8 : 0);
}
// CCER of channel ch: CCxE bit 0, CCxP bit 1, CCxNP bit 3, four bits a channel.
constexpr std::uint32_t cc(int ch, bool e, bool p = false, bool np = false) {
    return ((e ? 1u : 0u) | (p ? 2u : 0u) | (np ? 8u : 0u)) << (4 * (ch - 1));
}
constexpr std::uint32_t ccr_reg(int ch) {
    return CCR1 + 4u * static_cast<std::uint32_t>(ch - 1);
}
// SMCR: SMS bits 2:0, TS bits 6:4.
constexpr std::uint32_t smcr(std::uint32_t sms, std::uint32_t ts) {
    return sms | (ts << 4);
}
constexpr std::uint32_t SMS_RESET = 4, SMS_GATED = 5, SMS_TRIGGER = 6, TS_TI1FP1 = 5, TS_TI2FP2 = 6,
                        TS_TI1F_ED = 4;

class TimerInputs : public ::testing::Test {
protected:
    Scheduler sched;
    Diagnostics diag;
    test::FakeIrqSink irqs{sched};
    GpTimer tim2{"TIM2", 32, 28, diag, sched, irqs};
    GpTimer tim5{"TIM5", 32, 50, diag, sched, irqs};
    // Times below are periods of the timers' kernel clock.
    TimerInputs() {
        tim2.set_clock(testing_support::kUnitClock);
        tim5.set_clock(testing_support::kUnitClock);
    }

    // Free-running at the timer clock from cycle 0: CNT = t - 1.
    void run_free(GpTimer& t) {
        t.write(ARR, 4, 0xFFFFFFFFu);
        t.write(CR1, 4, CEN);
    }
    void edge(GpTimer& t, int ch, bool level, Picoseconds at) {
        sched.run_until(at);
        t.set_input(ch, level);
    }
    // A pulse on TIx: high at `at` for `width` cycles.
    void pulse(GpTimer& t, int ch, Picoseconds at, Picoseconds width) {
        edge(t, ch, true, at);
        edge(t, ch, false, at + width);
    }
};

// ---------------------------------------------------------------- filter

struct FilterCase {
    const char* name;
    std::uint32_t icf, ckd;
    Picoseconds period;  // sampling period in timer clocks (RM0383: fSAMPLING)
    unsigned n;     // consecutive samples (N)
};
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class TimerInputFilter : public TimerInputs, public ::testing::WithParamInterface<FilterCase> {};

// An edge at a sampling instant (seen by the next sample) passes after N
// samples, N x period cycles later; a pulse one cycle shorter never passes.
TEST_P(TimerInputFilter, AnEdgePassesAfterNSamplesAndAShorterPulseNever) {
    const auto c = GetParam();
    // TIM2 filtered, TIM5 unfiltered as the reference clock; IC1 captures
    // rising edges of TI1 on both.
    tim2.write(CR1, 4, c.ckd << 8);
    tim2.write(CCMR1, 4, ic(1, 1, 0, c.icf));
    tim2.write(CCER, 4, cc(1, true));
    tim5.write(CCMR1, 4, ic(1, 1));
    tim5.write(CCER, 4, cc(1, true));
    tim2.write(ARR, 4, 0xFFFFFFFFu);
    tim5.write(ARR, 4, 0xFFFFFFFFu);
    tim2.write(CR1, 4, CEN | (c.ckd << 8));
    tim5.write(CR1, 4, CEN);

    const Picoseconds pass = c.n * c.period;
    const Picoseconds t1 = 1000 * c.period;
    edge(tim2, 1, true, t1);
    tim5.set_input(1, true);
    edge(tim2, 1, false, t1 + pass - 1);  // too short
    sched.run_until(t1 + 2 * pass + 10);
    EXPECT_EQ(tim2.read(SR, 4) & CCxIF(1), 0u) << "a pulse of " << pass - 1 << " cycles passed";
    tim5.set_input(1, false);

    const Picoseconds t2 = 2000 * c.period;
    edge(tim2, 1, true, t2);
    tim5.set_input(1, true);
    edge(tim2, 1, false, t2 + pass);  // just long enough
    sched.run_until(t2 + 2 * pass + 10);
    ASSERT_NE(tim2.read(SR, 4) & CCxIF(1), 0u) << "a pulse of " << pass << " cycles was lost";
    EXPECT_EQ(tim2.read(CCR1, 4) - tim5.read(CCR1, 4), pass);
}

// RM0383 13.4.7, IC1F: fSAMPLING and N; fDTS = fCK_INT / 1, 2, 4 for CKD = 00, 01, 10.
INSTANTIATE_TEST_SUITE_P(
    Rm0383, TimerInputFilter,
    ::testing::Values(
        FilterCase{"Fckint_N2", 0x1, 0, 1, 2}, FilterCase{"Fckint_N4", 0x2, 0, 1, 4},
        FilterCase{"Fckint_N8", 0x3, 0, 1, 8}, FilterCase{"Fdts2_N6", 0x4, 0, 2, 6},
        FilterCase{"Fdts2_N8", 0x5, 0, 2, 8}, FilterCase{"Fdts4_N6", 0x6, 0, 4, 6},
        FilterCase{"Fdts4_N8", 0x7, 0, 4, 8}, FilterCase{"Fdts8_N6", 0x8, 0, 8, 6},
        FilterCase{"Fdts8_N8", 0x9, 0, 8, 8}, FilterCase{"Fdts16_N5", 0xA, 0, 16, 5},
        FilterCase{"Fdts16_N6", 0xB, 0, 16, 6}, FilterCase{"Fdts16_N8", 0xC, 0, 16, 8},
        FilterCase{"Fdts32_N5", 0xD, 0, 32, 5}, FilterCase{"Fdts32_N6", 0xE, 0, 32, 6},
        FilterCase{"Fdts32_N8", 0xF, 0, 32, 8}, FilterCase{"Ckd2_Fdts32_N8", 0xF, 1, 64, 8},
        FilterCase{"Ckd4_Fdts8_N6", 0x8, 2, 32, 6},
        FilterCase{"Ckd4_FckintIgnoresCkd", 0x3, 2, 1, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimerInputs, WithoutAFilterTheEdgeActsAtItsCycle) {
    tim2.write(CCMR1, 4, ic(1, 1));
    tim2.write(CCER, 4, cc(1, true));
    run_free(tim2);
    const auto events = sched.pending_count();
    edge(tim2, 1, true, 5001);
    EXPECT_EQ(tim2.read(CCR1, 4), 5000u);      // CNT = t - 1
    EXPECT_EQ(sched.pending_count(), events);  // and no event was needed
}

TEST_F(TimerInputs, EncoderFasterThanTheFilterCountsNothing) {
    // Encoder mode 3, IC1F = IC2F = 1111 (fDTS / 32, N = 8: at least 225
    // cycles of a steady level); each line changes every 133 cycles (10 000
    // rpm on a 1440-count encoder at 16 MHz: an edge of A or B every 66.7),
    // then every 300.
    tim2.write(CCMR1, 4, ic(1, 1, 0, 0xF) | ic(2, 1, 0, 0xF));
    tim2.write(SMCR, 4, 3);
    tim2.write(ARR, 4, 0xFFFF);
    tim2.write(CR1, 4, CEN);
    bool a = false, b = false;
    Picoseconds t = 1000;
    for (int k = 0; k < 400; ++k, t += k % 3 == 0 ? 66 : 67) {
        sched.run_until(t);
        if (k % 2 == 0) {
            a = !a;
            tim2.set_input(1, a);
        } else {
            b = !b;
            tim2.set_input(2, b);
        }
    }
    t += 1000;
    sched.run_until(t);
    EXPECT_EQ(tim2.read(CNT, 4), 0u);
    for (int k = 0; k < 8; ++k, t += 150) {  // A leads B: up
        sched.run_until(t);
        if (k % 2 == 0) {
            a = !a;
            tim2.set_input(1, a);
        } else {
            b = !b;
            tim2.set_input(2, b);
        }
    }
    sched.run_until(t + 1000);
    EXPECT_EQ(tim2.read(CNT, 4), 8u);
}

TEST_F(TimerInputs, InEncoderModeCaptureCountsEncoderStepsThroughItsPrescaler) {
    // The encoder counts TI1FP1 / TI2FP2 before the capture prescaler; IC1
    // with IC1PSC = 01 latches CNT on every second rising edge of TI1.
    tim2.write(CCMR1, 4, ic(1, 1, 1) | ic(2, 1));
    tim2.write(CCER, 4, cc(1, true));
    tim2.write(SMCR, 4, 3);
    tim2.write(ARR, 4, 0xFFFF);
    tim2.write(CR1, 4, CEN);
    std::vector<std::uint32_t> captured;
    bool a = false, b = false;
    for (int k = 0; k < 16; ++k) {  // A leads B: counts up, A rises at 0, 4, 8, 12
        sched.run_until(1000 + 100 * static_cast<Picoseconds>(k));
        if (k % 2 == 0) {
            a = !a;
            tim2.set_input(1, a);
        } else {
            b = !b;
            tim2.set_input(2, b);
        }
        if ((tim2.read(SR, 4) & CCxIF(1)) != 0) {
            captured.push_back(tim2.read(CCR1, 4));
        }
    }
    EXPECT_EQ(tim2.read(CNT, 4), 16u);  // every edge counted, whatever IC1PSC says
    EXPECT_EQ(captured, (std::vector<std::uint32_t>{5, 13}));  // after A's 2nd and 4th rise
}

TEST_F(TimerInputs, AFilterSettingWrittenMidValidationRestartsTheCount) {
    tim2.write(CCMR1, 4, ic(1, 1, 0, 0x3));  // fCK_INT, N = 8
    tim2.write(CCER, 4, cc(1, true));
    run_free(tim2);
    edge(tim2, 1, true, 1001);  // would pass at 1008
    sched.run_until(1005);
    tim2.write(CCMR1, 4, ic(1, 1, 0, 0x2));  // N = 4, counted from here: 1009
    sched.run_until(1008);
    EXPECT_EQ(tim2.read(SR, 4) & CCxIF(1), 0u);
    sched.run_until(1009);
    EXPECT_EQ(tim2.read(CCR1, 4), 1008u);
}

// ---------------------------------------------------------------- capture

struct CaptureCase {
    const char* name;
    int channel;
    std::uint32_t ccs;  // 01 own input, 10 the neighbour's
    bool p, np;         // CCxP, CCxNP
    int input;          // TIx that is toggled
    unsigned captures;  // of the 3 pulses given
    bool last_on_fall;  // the last capture is at the last falling edge
};
void PrintTo(const CaptureCase& c, std::ostream* os) {
    *os << c.name;
}

class TimerCapture : public TimerInputs, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(TimerCapture, SelectedInputAndEdgeLatchCnt) {
    const auto c = GetParam();
    tim2.write(ccmr_reg(c.channel), 4, ic(c.channel, c.ccs));
    tim2.write(CCER, 4, cc(c.channel, true, c.p, c.np));
    run_free(tim2);
    unsigned seen = 0;
    std::uint32_t last = 0;
    for (Picoseconds k = 0; k < 3; ++k) {
        const Picoseconds rise = 1001 + 1000 * k, fall = rise + 400;
        for (const auto& [t, level] : {std::pair{rise, true}, std::pair{fall, false}}) {
            edge(tim2, c.input, level, t);
            if ((tim2.read(SR, 4) & CCxIF(c.channel)) != 0) {
                ++seen;
                last = tim2.read(ccr_reg(c.channel), 4);  // clears CCxIF
                EXPECT_EQ(last, t - 1) << "CCR at the edge at " << t;
            }
        }
    }
    EXPECT_EQ(seen, c.captures);
    if (c.captures > 0) {
        EXPECT_EQ(last, (c.last_on_fall ? 3401u : 3001u) - 1u);
    }
    EXPECT_EQ(tim2.read(SR, 4) & CCxOF(c.channel), 0u);
}

// RM0383 13.4.7 (CCxS) and 13.4.9 (CCxNP/CCxP: 00 rising, 01 falling, 11 both).
INSTANTIATE_TEST_SUITE_P(
    Rm0383, TimerCapture,
    ::testing::Values(CaptureCase{"Ic1OnTi1Rising", 1, 1, false, false, 1, 3, false},
                      CaptureCase{"Ic1OnTi1Falling", 1, 1, true, false, 1, 3, true},
                      CaptureCase{"Ic1OnTi1Both", 1, 1, true, true, 1, 6, true},
                      CaptureCase{"Ic1OnTi2SeesTi2", 1, 2, false, false, 2, 3, false},
                      CaptureCase{"Ic1OnTi2IgnoresTi1", 1, 2, false, false, 1, 0, false},
                      CaptureCase{"Ic1OnTi1IgnoresTi2", 1, 1, false, false, 2, 0, false},
                      CaptureCase{"Ic2OnTi1Falling", 2, 2, true, false, 1, 3, true},
                      CaptureCase{"Ic2OnTi2", 2, 1, false, false, 2, 3, false},
                      CaptureCase{"Ic3OnTi3", 3, 1, false, false, 3, 3, false},
                      CaptureCase{"Ic3OnTi4", 3, 2, false, false, 4, 3, false},
                      CaptureCase{"Ic4OnTi3Both", 4, 2, true, true, 3, 6, true},
                      CaptureCase{"Ic4OnTi4", 4, 1, true, false, 4, 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct PrescalerCase {
    std::uint32_t icpsc;
    unsigned every;
};
void PrintTo(const PrescalerCase& c, std::ostream* os) {
    *os << "ICxPSC" << c.icpsc;
}

class TimerCapturePrescaler : public TimerInputs,
                              public ::testing::WithParamInterface<PrescalerCase> {};

TEST_P(TimerCapturePrescaler, CapturesEveryNthEventAndRestartsWhenDisabled) {
    const auto c = GetParam();
    tim2.write(CCMR1, 4, ic(1, 1, c.icpsc));
    tim2.write(CCER, 4, cc(1, true));
    run_free(tim2);
    std::vector<std::uint32_t> at;
    Picoseconds t = 101;
    auto rises = [&](unsigned n) {
        for (unsigned k = 0; k < n; ++k, t += 100) {
            pulse(tim2, 1, t, 50);
            if ((tim2.read(SR, 4) & CCxIF(1)) != 0) {
                at.push_back(tim2.read(CCR1, 4));
            }
        }
    };
    rises(2 * c.every);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(at[0], 101 + 100 * (c.every - 1) - 1);  // the every-th rising edge
    EXPECT_EQ(at[1], 101 + 100 * (2 * c.every - 1) - 1);
    // Half a count, then CCxE = 0 resets the prescaler: a full count again.
    at.clear();
    rises(c.every - 1);
    tim2.write(CCER, 4, 0);
    tim2.write(CCER, 4, cc(1, true));
    const Picoseconds restart = t;
    rises(c.every);
    ASSERT_EQ(at.size(), 1u) << "captures after the restart";
    EXPECT_EQ(at[0], restart + 100 * (c.every - 1) - 1);
}

INSTANTIATE_TEST_SUITE_P(Rm0383, TimerCapturePrescaler,
                         ::testing::Values(PrescalerCase{0, 1}, PrescalerCase{1, 2},
                                           PrescalerCase{2, 4}, PrescalerCase{3, 8}),
                         [](const auto& info) {
                             return "ICxPSC" + std::to_string(info.param.icpsc);
                         });

TEST_F(TimerInputs, OvercaptureFlagAndTheReadThatClearsCcxif) {
    tim2.write(CCMR1, 4, ic(1, 1));
    tim2.write(CCER, 4, cc(1, true));
    tim2.write(DIER, 4, 1u << 1);  // CC1IE
    run_free(tim2);
    pulse(tim2, 1, 1001, 10);
    EXPECT_TRUE(irqs.level[28]);
    EXPECT_EQ(irqs.changes.back().time, 1001u);  // the request at the capture's cycle
    EXPECT_EQ(tim2.read(SR, 4) & (CCxIF(1) | CCxOF(1)), CCxIF(1));
    pulse(tim2, 1, 2001, 10);  // CC1IF still set: over-capture
    EXPECT_EQ(tim2.read(SR, 4) & (CCxIF(1) | CCxOF(1)), CCxIF(1) | CCxOF(1));
    EXPECT_EQ(tim2.read(CCR1, 4), 2000u);                           // the newer value
    EXPECT_EQ(tim2.read(SR, 4) & (CCxIF(1) | CCxOF(1)), CCxOF(1));  // the read cleared CC1IF
    EXPECT_FALSE(irqs.level[28]);
    tim2.write(SR, 4, ~CCxOF(1));  // rc_w0
    EXPECT_EQ(tim2.read(SR, 4) & CCxOF(1), 0u);
}

TEST_F(TimerInputs, CcrOfAnInputChannelIsReadOnlyAndCaptureNeedsCcxe) {
    tim2.write(CCMR1, 4, ic(1, 1));
    run_free(tim2);
    tim2.write(CCR1, 4, 1234);
    EXPECT_EQ(tim2.read(CCR1, 4), 0u);
    pulse(tim2, 1, 1001, 10);  // CC1E = 0: no capture
    EXPECT_EQ(tim2.read(SR, 4) & CCxIF(1), 0u);
    tim2.write(CCMR1, 4, 0);  // an output again: CCR1 writable
    tim2.write(CCR1, 4, 1234);
    EXPECT_EQ(tim2.read(CCR1, 4), 1234u);
}

// ---------------------------------------------------------------- slave modes

TEST_F(TimerInputs, PwmInputMeasuresPeriodAndHighTime) {
    // RM0383 13.3.6: IC1 on TI1FP1 rising, IC2 on TI1FP2 falling, reset mode
    // on TI1FP1.
    tim2.write(CCMR1, 4, ic(1, 1) | ic(2, 2));
    tim2.write(CCER, 4, cc(1, true) | cc(2, true, true));
    tim2.write(SMCR, 4, smcr(SMS_RESET, TS_TI1FP1));
    run_free(tim2);
    for (Picoseconds k = 0; k < 4; ++k) {
        pulse(tim2, 1, 1000 + 1000 * k, 300);
    }
    edge(tim2, 1, true, 5000);
    EXPECT_EQ(tim2.read(CCR1, 4), 1000u);
    EXPECT_EQ(tim2.read(CCR2, 4), 300u);
    EXPECT_NE(tim2.read(SR, 4) & TIF, 0u);
    EXPECT_NE(tim2.read(SR, 4) & UIF, 0u);  // the reset is an update event (URS = 0)
    sched.run_until(5123);
    EXPECT_EQ(tim2.read(CNT, 4), 123u);  // counting again from 0 at the edge
}

// A period that is not a whole number of timer clocks: the reset acts on a
// clock edge, so CCR1 reads the counts on either side (here 2666 and 2667
// for 2666.67 clocks), as a free-running capture does, and averages to the
// period.
TEST_F(TimerInputs, PwmInputOfAFractionalPeriodAlternatesBetweenTheCountsAroundIt) {
    tim2.set_clock(ClockRate{16'000'000, 3});  // a clock of 3 time units
    tim2.write(CCMR1, 4, ic(1, 1) | ic(2, 2));
    tim2.write(CCER, 4, cc(1, true) | cc(2, true, true));
    tim2.write(SMCR, 4, smcr(SMS_RESET, TS_TI1FP1));
    run_free(tim2);
    std::map<std::uint32_t, int> seen;
    std::uint64_t sum = 0;
    const int n = 30;
    for (std::uint64_t k = 1; k <= n + 1; ++k) {
        pulse(tim2, 1, 1000 + 8000 * k, 3000);  // 8000 / 3 = 2666.67 clocks
        if (k > 1) {
            const std::uint32_t c = tim2.read(CCR1, 4);
            ++seen[c];
            sum += c;
        }
    }
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_GT(seen[2666], 0);
    EXPECT_GT(seen[2667], 0);
    EXPECT_NEAR(static_cast<double>(sum) / n, 8000.0 / 3, 0.05);
}

TEST_F(TimerInputs, ResetModeWithUrsSetsNoUif) {
    tim2.write(SMCR, 4, smcr(SMS_RESET, TS_TI1F_ED));  // every edge of TI1F
    tim2.write(ARR, 4, 0xFFFFFFFFu);
    tim2.write(CR1, 4, CEN | URS);
    edge(tim2, 1, true, 1000);
    sched.run_until(1100);
    EXPECT_EQ(tim2.read(CNT, 4), 100u);
    edge(tim2, 1, false, 1500);  // a falling edge resets too
    sched.run_until(1510);
    EXPECT_EQ(tim2.read(CNT, 4), 10u);
    EXPECT_EQ(tim2.read(SR, 4) & (UIF | TIF), TIF);
}

TEST_F(TimerInputs, GatedModeCountsWhileTrgiIsHigh) {
    tim2.write(SMCR, 4, smcr(SMS_GATED, TS_TI1FP1));
    tim2.write(ARR, 4, 0xFFFFFFFFu);
    tim2.write(CR1, 4, CEN);
    sched.run_until(1000);
    EXPECT_EQ(tim2.read(CNT, 4), 0u);
    pulse(tim2, 1, 1000, 500);
    sched.run_until(1900);
    EXPECT_EQ(tim2.read(CNT, 4), 500u);
    pulse(tim2, 1, 2000, 200);
    sched.run_until(3000);
    EXPECT_EQ(tim2.read(CNT, 4), 700u);
    EXPECT_NE(tim2.read(SR, 4) & TIF, 0u);
    // CC1P inverts TI1FP1: TRGI is high at once with TI1 low.
    tim2.write(CCER, 4, cc(1, false, true));
    sched.run_until(3100);
    EXPECT_EQ(tim2.read(CNT, 4), 800u);
    pulse(tim2, 1, 3200, 100);  // TI1FP1 low from 3200 to 3300
    sched.run_until(3400);
    EXPECT_EQ(tim2.read(CNT, 4), 1000u);
}

TEST_F(TimerInputs, TriggerModeStartsAOnePulse) {
    // RM0383 13.3.15: OPM with PWM mode 2, started by a TI2FP2 rising edge:
    // a pulse CCR1 counts after the trigger, ARR + 1 - CCR1 long, once.
    tim2.write(SMCR, 4, smcr(SMS_TRIGGER, TS_TI2FP2));
    tim2.write(ARR, 4, 299);
    tim2.write(CCR1, 4, 100);
    tim2.write(CCMR1, 4, 7u << 4);  // OC1M = PWM mode 2
    tim2.write(CCER, 4, cc(1, true));
    tim2.write(CR1, 4, OPM);
    std::vector<std::pair<Picoseconds, std::optional<bool>>> out;
    tim2.on_output(1, [&](std::optional<bool> l) { out.emplace_back(sched.now(), l); });
    sched.run_until(5000);
    EXPECT_EQ(tim2.read(CR1, 4) & CEN, 0u);
    edge(tim2, 2, true, 5000);
    EXPECT_EQ(tim2.read(CR1, 4) & CEN, CEN);  // set by the trigger
    sched.run_until(6000);
    EXPECT_EQ(tim2.read(CR1, 4) & CEN, 0u);  // cleared at the update
    const std::vector<std::pair<Picoseconds, std::optional<bool>>> expect{
        {0, false}, {5000 + 1 + 100, true}, {5000 + 1 + 300, false}};
    EXPECT_EQ(out, expect);
    edge(tim2, 2, false, 7000);
    edge(tim2, 2, true, 7100);  // the next trigger: one more pulse
    sched.run_until(8000);
    EXPECT_EQ(out.size(), 5u);
}

TEST_F(TimerInputs, ExternalClockMode1CountsTrgiEdgesThroughThePrescaler) {
    // SMS = 111 on TI2FP2 falling (CC2P): PSC = 1 counts every second edge,
    // ARR = 2 wraps after three counts with an update event.
    tim2.write(CCER, 4, cc(2, false, true));
    tim2.write(SMCR, 4, smcr(7, TS_TI2FP2));
    tim2.write(PSC, 4, 1);
    tim2.write(EGR, 4, 1);  // UG: PSC active
    tim2.write(SR, 4, 0);
    tim2.write(ARR, 4, 2);
    tim2.write(CR1, 4, CEN);
    std::vector<std::uint32_t> cnt;
    for (Picoseconds k = 0; k < 8; ++k) {
        pulse(tim2, 2, 1000 + 100 * k, 50);  // a falling edge at 1050 + 100 k
        cnt.push_back(tim2.read(CNT, 4));
    }
    EXPECT_EQ(cnt, (std::vector<std::uint32_t>{0, 1, 1, 2, 2, 0, 0, 1}));
    EXPECT_EQ(tim2.read(SR, 4) & (UIF | TIF), UIF | TIF);
    EXPECT_EQ(tim2.update_count(), 2u);  // UG and the wrap
    sched.run_until(10'000);
    EXPECT_EQ(tim2.read(CNT, 4), 1u);  // no internal clock
}

// ---------------------------------------------------------------- left out

struct LeftOutCase {
    const char* feature;  // as the timer's declarations name it
    std::function<void(GpTimer&)> setup;
};
void PrintTo(const LeftOutCase& c, std::ostream* os) {
    *os << c.feature;
}

const LeftOutCase kLeftOutCases[] = {
    {"down- and centre-aligned counting", [](GpTimer& t) { t.write(CR1, 4, CEN | (1u << 4)); }},
    {"external clock mode 2", [](GpTimer& t) { t.write(SMCR, 4, 1u << 14), t.write(CR1, 4, CEN); }},
    {"trigger inputs ITR0..ITR3 and ETRF",
     [](GpTimer& t) { t.write(SMCR, 4, smcr(SMS_RESET, 1)), t.write(CR1, 4, CEN); }},
    {"capture from TRC (CCxS = 11)",
     [](GpTimer& t) { t.write(CCMR1, 4, 3), t.write(CCER, 4, cc(1, true)); }},
    {"TI1 from the XOR of CH1..CH3 (TI1S)",
     [](GpTimer& t) { t.write(CR2, 4, 1u << 7), t.write(CR1, 4, CEN); }},
    {"output compare modes 001..011", [](GpTimer& t) { t.write(CCMR2, 4, 3u << 4); }},
    {"output compare fast and clear enables (OCxFE, OCxCE)",
     [](GpTimer& t) { t.write(CCMR1, 4, (6u << 12) | (1u << 10)); }},  // OC2M PWM 1, OC2FE
    {"master mode output TRGO (MMS)", [](GpTimer& t) { t.write(CR2, 4, 2u << 4); }},
    {"the prescaler in encoder mode",
     [](GpTimer& t) {
         t.write(PSC, 4, 3), t.write(EGR, 4, 1), t.write(SMCR, 4, 3);
         t.write(CCMR1, 4, ic(1, 1) | ic(2, 1)), t.write(CR1, 4, CEN);
     }},
    {"DMA requests", [](GpTimer& t) { t.write(DIER, 4, 1u << 9); }},
};

class TimerLeftOut : public TimerInputs, public ::testing::WithParamInterface<LeftOutCase> {};

TEST_P(TimerLeftOut, WarnsOnceNamingTheFeature) {
    const auto& c = GetParam();
    c.setup(tim2);
    c.setup(tim2);
    ASSERT_EQ(diag.count("timer-unmodelled"), 1u);
    EXPECT_NE(diag.warnings().back().message.find(c.feature), std::string::npos)
        << diag.warnings().back().message;
    c.setup(tim5);  // once per timer
    EXPECT_EQ(diag.count("timer-unmodelled"), 2u);
}

INSTANTIATE_TEST_SUITE_P(ChipDescription, TimerLeftOut, ::testing::ValuesIn(kLeftOutCases),
                         [](const auto& info) { return "Feature" + std::to_string(info.index); });

// Every feature the timer's declarations say it reports has a case above
// (and every case is one of them).
TEST(TimerLeftOutList, EveryReportedFeatureOfTheDeclarationsHasACase) {
    unsigned named = 0;
    for (const auto* f : tim_reg::kFeatures) {
        if (!f->reported) {
            continue;
        }
        ++named;
        bool found = false;
        for (const auto& c : kLeftOutCases) {
            found = found || f->what == c.feature;
        }
        EXPECT_TRUE(found) << f->what;
    }
    EXPECT_EQ(named, std::size(kLeftOutCases));
}

}  // namespace
}  // namespace tw
