// General-purpose timer (TIM2 32-bit / TIM3 16-bit) against the reference
// manual: time base and preloads, PWM outputs to the cycle, rc_w0 status
// flags, the update interrupt line, and the encoder interface.
#include "chip/timer.hpp"
#include "support/unit_clock.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "support/irq_sink.hpp"
#include "support/param_names.hpp"

namespace tw {
namespace {

// Register offsets and bits (RM0383, TIMx register map)
constexpr std::uint32_t CR1 = 0x00, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18,
                        CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C, CCR1 = 0x34,
                        CCR3 = 0x3C, DCR = 0x48;
constexpr std::uint32_t CEN = 1, UDIS = 2, URS = 4, OPM = 8, DIR = 0x10, ARPE = 0x80;
// UIF, UIE and UG share the value 1 but belong to different registers: the flag is in SR, the
// interrupt enable in DIER and the software update request in EGR.
constexpr std::uint32_t UIF = 1, CC1IF = 2, UIE = 1, UG = 1;
// These values are placed for channel 1, with the mode field starting at bit 4. The second channel
// of the same CCMR register uses the same pattern shifted left by 8, as the four-channel test
// does.
constexpr std::uint32_t OC1M_PWM1 = 6u << 4, OC1M_PWM2 = 7u << 4, OC1M_FORCE_LOW = 4u << 4,
                        OC1M_FORCE_HIGH = 5u << 4, OC1PE = 1u << 3;
// CCER gives each channel its own group of four bits, so CC2P is CC1P shifted left by 4.
constexpr std::uint32_t CC1E = 1, CC1P = 2, CC2P = 0x20;

using Edge = std::pair<Picoseconds, std::optional<bool>>;

// Both timers run on one scheduler, so their times can be compared directly. The scheduler,
// diagnostics and interrupt sink are declared before the timers because members are built in
// declaration order and the timers receive them in their constructors; destruction then runs in
// reverse.
class TimerTest : public ::testing::Test {
protected:
    Scheduler sched;
    Diagnostics diag;
    test::FakeIrqSink irqs{sched};
    GpTimer tim2{"TIM2", 32, 28, diag, sched, irqs};
    GpTimer tim3{"TIM3", 16, 29, diag, sched, irqs};
    // Times below are periods of the timers' kernel clock.
    TimerTest() {
        // With this clock one unit of scheduler time is one timer clock, so the tests can write
        // expected times as plain sums of counts. A timer with PSC 0 advances by one count per
        // unit.
        tim2.set_clock(testing_support::kUnitClock);
        tim3.set_clock(testing_support::kUnitClock);
    }

    // Logs the time and level of each change on one channel. The timer also reports the present
    // level at registration, so the log starts with one entry and back() is valid straight away.
    // The callback holds its own shared_ptr, which keeps the vector alive as long as the callback
    // exists. An empty optional means the timer does not drive the output.
    std::shared_ptr<std::vector<Edge>> recorder(GpTimer& t, int ch) {
        auto v = std::make_shared<std::vector<Edge>>();
        t.on_output(ch, [this, v](std::optional<bool> l) { v->push_back({sched.now(), l}); });
        return v;
    }
    // Logs the time of each update event from registration onwards. Unlike the output recorder it
    // gets no initial entry, so the UG issued by pwm1() does not appear when this is called after
    // it.
    std::shared_ptr<std::vector<Picoseconds>> updates(GpTimer& t) {
        auto v = std::make_shared<std::vector<Picoseconds>>();
        t.on_update([this, v] { v->push_back(sched.now()); });
        return v;
    }
    // Moves the shared scheduler forward before reading, so successive calls need rising times,
    // and both timers advance together.
    std::uint32_t cnt_at(GpTimer& t, Picoseconds when) {
        sched.run_until(when);
        return t.read(CNT, 4);
    }
    // PWM mode 1 on channel 1 with its output enabled; counter not started.
    void pwm1(GpTimer& t, std::uint32_t psc, std::uint32_t arr, std::uint32_t ccr) {
        t.write(PSC, 4, psc);
        t.write(EGR, 4, UG);  // load PSC now, as a set-up would
        // The UG above also raised UIF. Clearing it here means that flags seen later come from
        // counting. The event itself stays in update_count(), which therefore starts at 1 after
        // this helper.
        t.write(SR, 4, 0);
        t.write(ARR, 4, arr);
        // CCR1 is written while its preload is still off, so the value is active at once. A test
        // that wants preloading sets OC1PE afterwards and still begins with this value in force.
        t.write(CCR1, 4, ccr);
        t.write(CCMR1, 4, OC1M_PWM1);
        t.write(CCER, 4, CC1E);
    }
};

// ---------------------------------------------------------------- time base

TEST_F(TimerTest, CounterStartsOneClockAfterCen) {
    // Starting at time 100 rather than 0 shows that the one-clock delay is measured from the CEN
    // write: written at 100, count 0 lasts until 101, and the first increment is seen at 102.
    tim2.write(ARR, 4, 1000);
    sched.run_until(100);
    tim2.write(CR1, 4, CEN);
    EXPECT_EQ(tim2.read(CNT, 4), 0u);
    EXPECT_EQ(cnt_at(tim2, 101), 0u);  // counting starts here
    EXPECT_EQ(cnt_at(tim2, 102), 1u);
    EXPECT_EQ(cnt_at(tim2, 111), 10u);
}

TEST_F(TimerTest, ZeroArrBlocksTheCounter) {
    tim2.write(ARR, 4, 0);
    tim2.write(CR1, 4, CEN);
    sched.run_until(10'000);
    EXPECT_EQ(tim2.read(CNT, 4), 0u);
    // A blocked counter must leave nothing in the scheduler, so an idle timer costs no events
    // however long time runs on.
    EXPECT_EQ(sched.pending_count(), 0u);
    tim2.write(ARR, 4, 9);  // ARPE = 0: acts at once, the counter runs
    // CEN was set long before, so there is no second start delay: five clocks after the ARR write
    // the count is 5.
    EXPECT_EQ(cnt_at(tim2, 10'005), 5u);
}

// Raw register values, so the timer divides by psc + 1 and counts arr + 1 steps per period. The
// test's edge list needs 0 < ccr <= arr; outside that range the output has no edges, which
// TimerPwmExtremes covers.
struct PwmCase {
    std::uint32_t psc, arr, ccr;
};

class TimerPwm : public TimerTest, public ::testing::WithParamInterface<PwmCase> {};

// Worked case PSC 3, ARR 10, CCR 5: the period is 4 * 11 = 44 clocks and the high time 4 * 5 = 20.
// With CEN written at 1000 counting starts at 1001, so the output falls at 1021 and rises again at
// 1045 together with the first update.
TEST_P(TimerPwm, PeriodAndHighTimeToTheCycle) {
    const auto [psc, arr, ccr] = GetParam();
    pwm1(tim2, psc, arr, ccr);
    auto out = recorder(tim2, 1);
    auto ups = updates(tim2);
    ASSERT_EQ(out->back().second, std::optional<bool>(true));  // CNT 0 < CCR1
    const Picoseconds t0 = 1000;
    sched.run_until(t0);
    tim2.write(CR1, 4, CEN);
    const Picoseconds period = Picoseconds{psc + 1} * (arr + 1);
    const Picoseconds high = Picoseconds{psc + 1} * ccr;
    // The end time is exactly that of the fourth update. run_until() includes events due at its
    // end time, so this update and its rising edge are part of the logs.
    sched.run_until(t0 + 1 + 4 * period);
    ASSERT_EQ(ups->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*ups)[i], t0 + 1 + (i + 1) * period) << "update " << i;
    }
    // Recorded: initial value, then falling/rising pairs from the start.
    std::vector<Edge> expect{{0, true}};
    for (Picoseconds p = 0; p < 4; ++p) {
        const Picoseconds start = t0 + 1 + p * period;
        expect.push_back({start + high, false});
        expect.push_back({start + period, true});
    }
    EXPECT_EQ(std::vector<Edge>(out->begin(), out->end()), expect);
}

// The set includes both narrow pulses: {1, 99, 1} is high for a single count and {7, 4, 4} is low
// for a single count.
INSTANTIATE_TEST_SUITE_P(Cases, TimerPwm,
                         ::testing::Values(PwmCase{0, 10, 5}, PwmCase{3, 10, 5}, PwmCase{1, 99, 1},
                                           PwmCase{7, 4, 4}, PwmCase{1399, 10, 5}),
                         [](const auto& info) {
                             const auto& c = info.param;
                             return fmt::format("psc{}_arr{}_ccr{}", c.psc, c.arr, c.ccr);
                         });

// Guards the cost of the simulation. A period here is 1400 * 11 = 15400 clocks, yet the timer may
// wake the scheduler just twice in it, at the compare match and at the overflow, instead of once
// per clock or per count.
TEST_F(TimerTest, TwoSchedulerEventsPerPwmPeriod) {
    pwm1(tim2, 1399, 10, 5);
    sched.run_until(50);
    tim2.write(CR1, 4, CEN);
    const Picoseconds period = 1400 * 11;
    // The baseline is taken after CEN is set, so events from the set-up cannot affect the total.
    const Picoseconds before = tim2.events_fired();
    sched.run_until(50 + 1 + 1000 * period);
    const Picoseconds events = tim2.events_fired() - before;
    std::cout << "[ figures  ] TIM2 PWM: " << events << " scheduler events in 1000 periods\n";
    EXPECT_EQ(events, 2000u);
}

// PSC writes wait in the preload register until an update. The value 7 is replaced before the
// update arrives and so never divides anything. The first update comes at 201 + 11 = 212 with the
// old prescaler, the second 11 * 40001 clocks later.
TEST_F(TimerTest, PrescalerIsPreloadedOnlyLastWriteCounts) {
    pwm1(tim2, 0, 10, 5);
    auto ups = updates(tim2);
    auto out = recorder(tim2, 1);
    const Picoseconds t0 = 200;
    sched.run_until(t0);
    tim2.write(CR1, 4, CEN);
    sched.run_until(t0 + 3);
    tim2.write(PSC, 4, 7);
    sched.run_until(t0 + 5);
    tim2.write(PSC, 4, 40000);
    EXPECT_EQ(tim2.active_prescaler(), 0u);
    EXPECT_EQ(tim2.read(PSC, 4), 40000u);    // the preload register reads back
    EXPECT_EQ(tim2.psc_writes().count, 3u);  // one in the set-up, two here
    EXPECT_EQ(tim2.psc_writes().last, 40000u);
    sched.run_until(t0 + 1 + 11 + 11 * 40001);
    ASSERT_EQ(ups->size(), 2u);
    EXPECT_EQ((*ups)[0], t0 + 12);  // first period unchanged
    EXPECT_EQ((*ups)[1], t0 + 12 + 11 * 40001);
    EXPECT_EQ(tim2.active_prescaler(), 40000u);
    // Second period: high 5 * 40001 after the first update.
    EXPECT_EQ((*out)[3], Edge(t0 + 12 + 5 * 40001, false));
}

// Both times are absolute and include the one-clock start delay, because the test sets CEN at time
// 0.
struct ArrCase {
    bool arpe;
    Picoseconds first_update, second_update;
};

class TimerArr : public TimerTest, public ::testing::WithParamInterface<ArrCase> {};

// Without ARPE the new limit of 30 cuts the running period to 31 counts, giving updates at 32 and
// 63. With ARPE the running period keeps its 101 counts and ends at 102; the next one takes 31 and
// ends at 133.
TEST_P(TimerArr, ArrWriteMidPeriod) {
    const auto c = GetParam();
    tim2.write(ARR, 4, 100);  // ARPE = 0: active at once
    auto ups = updates(tim2);
    // ARPE is set after the first ARR write. Set earlier, the value 100 would itself have waited
    // for an update.
    tim2.write(CR1, 4, CEN | (c.arpe ? ARPE : 0));  // at 0: counts from 1
    sched.run_until(20);                            // CNT = 19
    tim2.write(ARR, 4, 30);
    // arr() returns the limit in force, while a register read returns the last value written; the
    // two differ as long as a preloaded value is waiting.
    EXPECT_EQ(tim2.arr(), c.arpe ? 100u : 30u);
    EXPECT_EQ(tim2.read(ARR, 4), 30u);
    sched.run_until(500);
    ASSERT_GE(ups->size(), 2u);
    EXPECT_EQ((*ups)[0], c.first_update);
    EXPECT_EQ((*ups)[1], c.second_update);
}

INSTANTIATE_TEST_SUITE_P(Preload, TimerArr,
                         ::testing::Values(ArrCase{false, 1 + 31, 1 + 31 + 31},
                                           ArrCase{true, 1 + 101, 1 + 101 + 31}),
                         [](const auto& info) {
                             return std::string(info.param.arpe ? "arpe" : "no_arpe");
                         });

TEST_F(TimerTest, CounterWidthTim3SixteenTim2ThirtyTwo) {
    // Bits above the counter's width are dropped, so on TIM3 0x12345 becomes 0x2345.
    tim3.write(ARR, 4, 0x12345);
    tim2.write(ARR, 4, 0x12345);
    EXPECT_EQ(tim3.read(ARR, 4), 0x2345u);
    EXPECT_EQ(tim2.read(ARR, 4), 0x12345u);
    tim3.write(CNT, 4, 0xABCDE);
    EXPECT_EQ(tim3.read(CNT, 4), 0xBCDEu);

    // Full-range counters: TIM3 rolls over at 0xFFFF, TIM2 at 0xFFFFFFFF.
    auto up3 = updates(tim3);
    auto up2 = updates(tim2);
    tim3.write(ARR, 4, 0xFFFF);
    tim2.write(ARR, 4, 0xFFFFFFFFu);
    // Both counters start two counts below 0x10000. TIM3 goes 0xFFFE, 0xFFFF, 0 with one update,
    // while TIM2 carries into bit 16 and has none.
    tim3.write(CNT, 4, 0xFFFE);
    tim2.write(CNT, 4, 0xFFFE);
    tim3.write(CR1, 4, CEN);
    tim2.write(CR1, 4, CEN);
    sched.run_until(sched.now() + 3);  // start + 2 counts
    EXPECT_EQ(up3->size(), 1u);
    EXPECT_EQ(tim3.read(CNT, 4), 0u);
    EXPECT_EQ(up2->size(), 0u);
    EXPECT_EQ(tim2.read(CNT, 4), 0x10000u);
}

// The overflow happens when the count passes the limit itself, not whenever it lies above it. With
// CNT at 50 and ARR lowered to 30, the counter runs through 0xFFFF and back to 0 at time 65537
// without an update, and then needs 31 more counts, so the first update is at 65568.
TEST_F(TimerTest, CounterAboveLoweredArrRunsToTheTopWithoutUpdate) {
    tim3.write(ARR, 4, 100);
    auto ups = updates(tim3);
    tim3.write(CR1, 4, CEN);
    sched.run_until(51);  // CNT = 50
    tim3.write(ARR, 4, 30);
    sched.run_until(51 + (0x10000 - 50) - 1);
    EXPECT_EQ(tim3.read(CNT, 4), 0xFFFFu);
    EXPECT_TRUE(ups->empty());
    sched.run_until(51 + (0x10000 - 50) + 31);
    ASSERT_EQ(ups->size(), 1u);
    EXPECT_EQ((*ups)[0], 51u + (0x10000 - 50) + 31);
}

TEST_F(TimerTest, DisablingHoldsTheCount) {
    tim2.write(ARR, 4, 1000);
    tim2.write(CR1, 4, CEN);
    sched.run_until(101);
    tim2.write(CR1, 4, 0);
    EXPECT_EQ(tim2.read(CNT, 4), 100u);
    sched.run_until(5000);
    EXPECT_EQ(tim2.read(CNT, 4), 100u);
    EXPECT_FALSE(tim2.enabled());
}

TEST_F(TimerTest, OnePulseModeStopsAtTheUpdate) {
    tim2.write(ARR, 4, 9);
    tim2.write(CR1, 4, CEN | OPM);
    // Far longer than the ten-count period, so a counter that failed to stop would show many
    // updates instead of one.
    sched.run_until(1000);
    EXPECT_FALSE(tim2.enabled());
    EXPECT_EQ(tim2.update_count(), 1u);
    EXPECT_EQ(tim2.read(CNT, 4), 0u);
}

// ---------------------------------------------------------------- UG

struct UgCase {
    // Bits set in CR1 in addition to CEN.
    std::uint32_t cr1;
    // loads tells whether UG causes an update event that activates the preloads; uif tells whether
    // it sets the flag. URS separates the two: the event takes place but leaves UIF clear.
    bool loads, uif;
};

class TimerUg : public TimerTest, public ::testing::WithParamInterface<UgCase> {};

TEST_P(TimerUg, ReinitialisesCounterLoadsPreloadsAndFlags) {
    const auto c = GetParam();
    tim2.write(ARR, 4, 1000);
    tim2.write(PSC, 4, 3);
    tim2.write(CR1, 4, CEN | c.cr1);
    sched.run_until(1 + 50);  // PSC not active yet: one count per clock
    ASSERT_EQ(tim2.read(CNT, 4), 50u);
    tim2.write(EGR, 4, UG);
    EXPECT_EQ(tim2.read(CNT, 4), 0u);  // counter reinitialised in every case
    EXPECT_EQ(tim2.active_prescaler(), c.loads ? 3u : 0u);
    EXPECT_EQ(tim2.read(SR, 4) & UIF, c.uif ? UIF : 0u);
    // The update count follows events and not the flag, so the URS case counts one even though UIF
    // stays 0.
    EXPECT_EQ(tim2.update_count(), c.loads ? 1u : 0u);
    EXPECT_EQ(tim2.read(EGR, 4), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cr1, TimerUg,
                         ::testing::Values(UgCase{0, true, true}, UgCase{URS, true, false},
                                           UgCase{UDIS, false, false}),
                         [](const auto& info) {
                             const auto c = info.param.cr1;
                             return std::string(c == 0      ? "plain"
                                                : c == URS  ? "urs"
                                                : c == UDIS ? "udis"
                                                            : "cr1_" + std::to_string(c));
                         });

// UG on a running counter does not bring back the start delay of CEN: restarted at 60, it
// overflows 100 clocks later at 160, then at 260 and 360, which with the UG makes four updates by
// 400.
TEST_F(TimerTest, UgRestartsTheCountAtTheWrite) {
    tim2.write(ARR, 4, 99);
    auto ups = updates(tim2);
    tim2.write(CR1, 4, CEN);
    sched.run_until(60);
    tim2.write(EGR, 4, UG);
    sched.run_until(400);
    ASSERT_EQ(ups->size(), 4u);
    EXPECT_EQ((*ups)[0], 60u);  // the UG itself
    EXPECT_EQ((*ups)[1], 160u);
    EXPECT_EQ((*ups)[2], 260u);
}

// ---------------------------------------------------------------- outputs

struct OutCase {
    std::uint32_t ccmr1, ccer, ccr;
    // An empty value means the timer leaves the output undriven, which differs from driving it
    // low.
    std::optional<bool> level;  // with CNT = 0, counter stopped
};

class TimerOutputStopped : public TimerTest, public ::testing::WithParamInterface<OutCase> {};

// CCER is written last, at time 77, with mode and compare value already in place, so that single
// write must turn the output on at its final level. In the undriven cases the level never changes
// from the one at registration, so the time check is skipped.
TEST_P(TimerOutputStopped, FollowsRegisterWritesAtOnce) {
    const auto c = GetParam();
    auto out = recorder(tim2, 1);
    tim2.write(ARR, 4, 10);
    tim2.write(CCR1, 4, c.ccr);
    tim2.write(CCMR1, 4, c.ccmr1);
    sched.run_until(77);
    tim2.write(CCER, 4, c.ccer);
    EXPECT_EQ(tim2.output(1), c.level);
    EXPECT_EQ(out->back().second, c.level);
    if (c.level) {
        EXPECT_EQ(out->back().first, 77u);  // at the cycle of the write
    }
}

// CNT is 0, so CCR 5 makes the comparison CNT < CCR true and CCR 0 makes it false. The forced
// modes are paired with the CCR value that would give the opposite level in PWM mode 1, which
// shows that they ignore the comparison.
INSTANTIATE_TEST_SUITE_P(
    Modes, TimerOutputStopped,
    ::testing::Values(OutCase{OC1M_PWM1, CC1E, 5, true}, OutCase{OC1M_PWM1, CC1E, 0, false},
                      OutCase{OC1M_PWM1, CC1E | CC1P, 5, false},
                      OutCase{OC1M_PWM1, CC1E | CC1P, 0, true}, OutCase{OC1M_PWM2, CC1E, 5, false},
                      OutCase{OC1M_PWM2, CC1E, 0, true}, OutCase{OC1M_FORCE_LOW, CC1E, 5, false},
                      OutCase{OC1M_FORCE_HIGH, CC1E, 0, true},
                      OutCase{OC1M_PWM1, 0, 5, std::nullopt},
                      OutCase{OC1M_PWM1 | 1u /*CC1S input*/, CC1E, 5, std::nullopt}),
    [](const auto& info) {
        const auto& c = info.param;
        return fmt::format("ccmr1_0x{:02X}_ccer_0x{:X}_ccr{}", c.ccmr1, c.ccer, c.ccr);
    });

// The comparison is evaluated again on writes to either CCR1 or CNT, with no counting needed: 4 <
// 5 is high, 4 < 4 is low at 10, and 3 < 4 is high at 20.
TEST_F(TimerTest, CcrWriteWhileStoppedMovesTheOutput) {
    auto out = recorder(tim2, 1);
    tim2.write(ARR, 4, 10);
    tim2.write(CCMR1, 4, OC1M_PWM1);
    tim2.write(CCER, 4, CC1E);
    tim2.write(CNT, 4, 4);
    tim2.write(CCR1, 4, 5);
    EXPECT_EQ(tim2.output(1), std::optional<bool>(true));
    sched.run_until(10);
    tim2.write(CCR1, 4, 4);  // CNT 4 < 4 no longer holds
    EXPECT_EQ(out->back(), Edge(10, false));
    sched.run_until(20);
    tim2.write(CNT, 4, 3);
    EXPECT_EQ(out->back(), Edge(20, true));
}

struct ExtremeCase {
    std::uint32_t ccr, ccer;
    bool level;
};

class TimerPwmExtremes : public TimerTest, public ::testing::WithParamInterface<ExtremeCase> {};

// With ARR 10 the count never reaches a CCR of 11 or more, so the output stays active, and with
// CCR 0 it never becomes active. The log must also stay free of pulses of zero width at the
// overflow.
TEST_P(TimerPwmExtremes, NoEdgesOverManyPeriods) {
    const auto c = GetParam();
    pwm1(tim2, 0, 10, c.ccr);
    tim2.write(CCER, 4, c.ccer);
    auto out = recorder(tim2, 1);
    tim2.write(CR1, 4, CEN);
    sched.run_until(11 * 20);
    ASSERT_EQ(out->size(), 1u);  // just the value at registration
    EXPECT_EQ(out->front().second, std::optional<bool>(c.level));
    // Overflows come at 1 + 11 * k. The 19th is at 210 and the 20th would be at 221, just after
    // the run ends at 220.
    EXPECT_EQ(tim2.update_count(), 1u + 19u);  // the set-up's UG, then 19 overflows
}

INSTANTIATE_TEST_SUITE_P(Ccr, TimerPwmExtremes,
                         ::testing::Values(ExtremeCase{11, CC1E, true},
                                           ExtremeCase{0xFFFF, CC1E, true},
                                           ExtremeCase{0, CC1E, false},
                                           ExtremeCase{11, CC1E | CC1P, false},
                                           ExtremeCase{0, CC1E | CC1P, true}),
                         [](const auto& info) {
                             const auto& c = info.param;
                             return fmt::format("ccr{}_ccer_0x{:X}", c.ccr, c.ccer);
                         });

TEST_F(TimerTest, PolarityInvertsEveryEdge) {
    pwm1(tim2, 0, 10, 5);
    tim2.write(CCER, 4, CC1E | CC1P);
    auto out = recorder(tim2, 1);
    tim2.write(CR1, 4, CEN);
    sched.run_until(1 + 22);
    const std::vector<Edge> expect{{0, false}, {6, true}, {12, false}, {17, true}, {23, false}};
    EXPECT_EQ(std::vector<Edge>(out->begin(), out->end()), expect);
}

// The value 5 was active before OC1PE was set, so the first fall is still at 6 although 8 is
// written at 3. The update at 12 activates 8, which moves the next fall to 12 + 8 = 20.
TEST_F(TimerTest, CcrPreloadWithOcpe) {
    pwm1(tim2, 0, 10, 5);
    tim2.write(CCMR1, 4, OC1M_PWM1 | OC1PE);
    auto out = recorder(tim2, 1);
    tim2.write(CR1, 4, CEN);
    sched.run_until(3);
    tim2.write(CCR1, 4, 8);
    // ccr() returns the value used for comparison; the register read on the next line returns the
    // preload.
    EXPECT_EQ(tim2.ccr(1), 5u);
    EXPECT_EQ(tim2.read(CCR1, 4), 8u);
    sched.run_until(1 + 22);
    const std::vector<Edge> expect{{0, true}, {6, false}, {12, true}, {20, false}, {23, true}};
    EXPECT_EQ(std::vector<Edge>(out->begin(), out->end()), expect);
}

TEST_F(TimerTest, FourChannelsIndependent) {
    tim3.write(ARR, 4, 9);
    tim3.write(CCMR1, 4, OC1M_PWM1 | (OC1M_PWM1 << 8));
    tim3.write(CCMR2, 4, OC1M_PWM1 | (OC1M_PWM2 << 8));
    for (std::uint32_t i = 0; i < 4; ++i) {
        // The four compare registers lie four bytes apart, and get 2, 4, 6 and 8.
        tim3.write(CCR1 + 4 * i, 4, 2 + 2 * i);
    }
    // One enable bit in each of the four channel groups.
    tim3.write(CCER, 4, 0x1111);
    std::vector<std::shared_ptr<std::vector<Edge>>> outs;
    for (int ch = 1; ch <= 4; ++ch) {
        outs.push_back(recorder(tim3, ch));
    }
    tim3.write(CR1, 4, CEN);
    sched.run_until(1 + 10);
    for (int i = 0; i < 3; ++i) {
        // Counting starts at 1, so channels 1 to 3 fall at 3, 5 and 7. All rise at the update at
        // 11.
        const Picoseconds fall = 1 + 2 + 2 * static_cast<Picoseconds>(i);
        const std::vector<Edge> expect{{0, true}, {fall, false}, {11, true}};
        EXPECT_EQ(std::vector<Edge>(outs[i]->begin(), outs[i]->end()), expect) << "ch " << i + 1;
    }
    // Mode 2 is the inverse: channel 4 is low while the count is below 8, rises at 1 + 8 = 9 and
    // drops at the update.
    const std::vector<Edge> expect4{{0, false}, {9, true}, {11, false}};  // PWM mode 2
    EXPECT_EQ(std::vector<Edge>(outs[3]->begin(), outs[3]->end()), expect4);
    EXPECT_EQ(tim3.read(CCR3, 4), 6u);
}

// ---------------------------------------------------------------- flags, IRQ

TEST_F(TimerTest, StatusFlagsAreWriteZeroToClear) {
    pwm1(tim2, 0, 10, 5);
    tim2.write(CR1, 4, CEN);
    sched.run_until(1 + 11);  // update at 12 and compare match at 6
    ASSERT_EQ(tim2.read(SR, 4) & (UIF | CC1IF), UIF | CC1IF);
    tim2.write(SR, 4, 0xFFFFFFFFu);  // 1s leave every flag
    EXPECT_EQ(tim2.read(SR, 4) & (UIF | CC1IF), UIF | CC1IF);
    tim2.write(SR, 4, ~UIF);  // clears UIF only
    EXPECT_EQ(tim2.read(SR, 4) & (UIF | CC1IF), CC1IF);
    sched.run_until(1 + 22);  // both set again
    tim2.write(SR, 4, UIF);   // "SR = UIF" keeps UIF and clears all the others
    EXPECT_EQ(tim2.read(SR, 4) & (UIF | CC1IF), UIF);
    tim2.write(SR, 2, 0);  // halfword write of 0 clears all
    EXPECT_EQ(tim2.read(SR, 4), 0u);
}

TEST_F(TimerTest, ReadModifyWriteOfSrCanLoseAFlag) {
    pwm1(tim2, 0, 10, 5);
    tim2.write(CR1, 4, CEN);
    sched.run_until(8);  // match at 6 set CC1IF, no update yet
    const std::uint32_t seen = tim2.read(SR, 4);
    ASSERT_EQ(seen & (UIF | CC1IF), CC1IF);
    sched.run_until(13);                    // the update arrives in between
    // The value was read before the update at 12, so its UIF bit is 0, and writing 0 clears the
    // flag that was set meanwhile. Writing ~CC1IF instead would have kept it, since no stale bits
    // are involved.
    tim2.write(SR, 4, seen & ~CC1IF);       // "clear CC1IF" the unsafe way
    EXPECT_EQ(tim2.read(SR, 4) & UIF, 0u);  // UIF lost
}

TEST_F(TimerTest, IrqLineIsUifAndUie) {
    tim3.write(ARR, 4, 99);
    tim3.write(DIER, 4, UIE);
    tim3.write(CR1, 4, CEN);
    EXPECT_TRUE(irqs.changes.empty());
    sched.run_until(1000);
    // Nine updates have happened by 1000, from 101 to 901, but the flag was never cleared in
    // between, so the line rose once.
    ASSERT_EQ(irqs.changes.size(), 1u);
    EXPECT_EQ(irqs.changes[0].time, 101u);  // at the update itself
    EXPECT_EQ(irqs.changes[0].irq, 29);
    EXPECT_TRUE(irqs.changes[0].level);
    tim3.write(SR, 4, ~UIF);
    EXPECT_FALSE(irqs.level[29]);
    sched.run_until(1101);
    EXPECT_TRUE(irqs.level[29]);
    tim3.write(DIER, 4, 0);  // enable off: line drops with UIF still set
    EXPECT_FALSE(irqs.level[29]);
    EXPECT_EQ(tim3.read(SR, 4) & UIF, UIF);
    tim3.write(DIER, 4, UIE);
    EXPECT_TRUE(irqs.level[29]);
    // The five are: up at 101, down at the clear, up at 1001, then down and up again as the enable
    // is switched off and on at 1101.
    EXPECT_EQ(irqs.changes.size(), 5u);  // one call per change, no repeats
}

// ---------------------------------------------------------------- encoder

class TimerEncoder : public TimerTest {
protected:
    // ARR 1440 gives 1441 positions, 0 to 1440. CEN is set last, so counting begins with both
    // input mappings and the encoder mode in place and both inputs low.
    void SetUp() override {
        tim3.write(ARR, 4, 1440);
        tim3.write(CCMR1, 4, 0x0101);  // CC1S = CC2S = 01
        tim3.write(SMCR, 4, 3);
        tim3.write(CR1, 4, CEN);
    }
    // One step of the forward quadrature sequence 00 -> 10 -> 11 -> 01 (TI1, TI2).
    void forward(int n) { step(n, true); }
    void backward(int n) { step(n, false); }
    // phase_ is the position in the four-step sequence, and adding 3 modulo 4 steps back without
    // going negative. Neighbouring phases differ in exactly one input, so each step makes one
    // edge. From phase 0 a backward step leads to phase 3, where TI1 stays low and TI2 rises. The
    // position is kept between calls, so sequences can be split or reversed freely.
    void step(int n, bool fwd) {
        for (int k = 0; k < n; ++k) {
            const int s = (phase_ + (fwd ? 1 : 3)) % 4;
            phase_ = s;
            const bool a = s == 1 || s == 2, b = s == 2 || s == 3;
            if (a != ti1_) {
                ti1_ = a;
                tim3.set_input(1, a);
            } else {
                ti2_ = b;
                tim3.set_input(2, b);
            }
        }
    }
    // These three mirror the levels last given to TIM3 by step(). A test that calls set_input()
    // itself leaves them out of step and should not mix in forward() or backward().
    int phase_ = 0;
    bool ti1_ = false, ti2_ = false;
};

struct EncCase {
    int input;    // which input has the edge
    bool rising;  // edge direction
    bool other;   // level of the other input
    int delta;    // expected count change
};

class TimerEncoderTable : public TimerEncoder, public ::testing::WithParamInterface<EncCase> {};

TEST_P(TimerEncoderTable, Mode3CountsEveryEdgeByTheOtherLevel) {
    const auto c = GetParam();
    tim3.write(CR1, 4, 0);
    const int other = c.input == 1 ? 2 : 1;
    tim3.set_input(other, c.other);
    // The input is first put at the opposite level while the counter is off, so the one edge that
    // can count is the call after CEN is set again. Starting from 100 keeps a step down clear of
    // the wrap.
    tim3.set_input(c.input, !c.rising);
    tim3.write(CNT, 4, 100);
    tim3.write(CR1, 4, CEN);
    tim3.set_input(c.input, c.rising);
    EXPECT_EQ(static_cast<int>(tim3.read(CNT, 4)), 100 + c.delta);
    EXPECT_EQ((tim3.read(CR1, 4) & DIR) != 0, c.delta < 0);
}

// Looking at the levels after the edge, a TI1 edge counts up when the two inputs differ, and a TI2
// edge counts up when they are equal.
INSTANTIATE_TEST_SUITE_P(Edges, TimerEncoderTable,
                         ::testing::Values(EncCase{1, true, true, -1}, EncCase{1, true, false, +1},
                                           EncCase{1, false, true, +1},
                                           EncCase{1, false, false, -1}, EncCase{2, true, true, +1},
                                           EncCase{2, true, false, -1}, EncCase{2, false, true, -1},
                                           EncCase{2, false, false, +1}),
                         [](const auto& info) {
                             const auto& c = info.param;
                             return fmt::format("ti{}_{}_other_{}", c.input,
                                                c.rising ? "rising" : "falling",
                                                tw::test::level_name(c.other));
                         });

TEST_F(TimerEncoder, WrapsUpEvery1441CountsWithUpdate) {
    std::vector<int> at;
    int edges = 0;
    // The callback reads the loop variable by reference, and the loop sets it before each step, so
    // the log holds the step number, counted from 1, on which each wrap happened.
    tim3.on_update([&] { at.push_back(edges); });
    for (edges = 1; edges <= 3 * 1441; ++edges) {
        forward(1);
    }
    EXPECT_EQ(at, (std::vector<int>{1441, 2882, 4323}));
    EXPECT_EQ(tim3.read(CNT, 4), 0u);
    EXPECT_EQ(tim3.read(SR, 4) & UIF, UIF);
    EXPECT_EQ(tim3.read(CR1, 4) & DIR, 0u);
}

// The first step down from 0 wraps at once to 1440. Another 1440 steps bring the count back to 0
// at step 1441, so the next wrap is at step 1442.
TEST_F(TimerEncoder, WrapsDownFromZeroToArr) {
    std::vector<int> at;
    int edges = 0;
    tim3.on_update([&] { at.push_back(edges); });
    for (edges = 1; edges <= 2 * 1441; ++edges) {
        backward(1);
    }
    EXPECT_EQ(at, (std::vector<int>{1, 1442}));
    EXPECT_EQ(tim3.read(CNT, 4), 0u);  // 2 * 1441 steps down from 0
    EXPECT_EQ(tim3.read(CR1, 4) & DIR, DIR);
    backward(1);
    EXPECT_EQ(tim3.read(CNT, 4), 1440u);
}

// Reaching ARR is not yet an update; the step beyond it, which wraps the count to 0, raises the
// line.
TEST_F(TimerEncoder, UpdateInterruptOnWrap) {
    tim3.write(DIER, 4, UIE);
    forward(1440);
    EXPECT_FALSE(irqs.level[29]);
    forward(1);
    EXPECT_TRUE(irqs.level[29]);
}

TEST_F(TimerEncoder, InvertedInputPolarityReversesDirection) {
    // Polarity is changed with the counter off, so the change of the inverted input's effective
    // level cannot alter the count.
    tim3.write(CR1, 4, 0);
    tim3.write(CCER, 4, CC1P);  // TI1FP1 = NOT TI1
    tim3.write(CNT, 4, 500);
    tim3.write(CR1, 4, CEN);
    forward(4);
    EXPECT_EQ(tim3.read(CNT, 4), 496u);
    tim3.write(CR1, 4, 0);
    tim3.write(CCER, 4, CC1P | CC2P);  // both inverted: forward again
    tim3.write(CR1, 4, CEN);
    forward(8);
    EXPECT_EQ(tim3.read(CNT, 4), 504u);
}

TEST_F(TimerEncoder, CountsOnlyWhileEnabled) {
    forward(10);
    tim3.write(CR1, 4, 0);
    forward(10);
    EXPECT_EQ(tim3.read(CNT, 4), 10u);
    tim3.write(CR1, 4, CEN);
    backward(3);
    EXPECT_EQ(tim3.read(CNT, 4), 7u);
    EXPECT_EQ(sched.pending_count(), 0u);  // nothing scheduled in encoder mode
}

struct ModeCase {
    std::uint32_t sms;
    std::uint32_t after_one_cycle;  // from 100, four forward edges
};

class TimerEncoderModes : public TimerEncoder, public ::testing::WithParamInterface<ModeCase> {};

// Four forward steps contain two edges on each input. The modes that count on one input therefore
// advance by 2, and mode 3, which counts on both, by 4.
TEST_P(TimerEncoderModes, SingleInputModesCountHalfTheEdges) {
    const auto c = GetParam();
    tim3.write(CR1, 4, 0);
    tim3.write(SMCR, 4, c.sms);
    tim3.write(CNT, 4, 100);
    tim3.write(CR1, 4, CEN);
    forward(4);
    EXPECT_EQ(tim3.read(CNT, 4), c.after_one_cycle);
    backward(1);  // 00 -> 01: TI2 rises with TI1 low, down; DIR follows it in every mode
    EXPECT_EQ(tim3.read(CR1, 4) & DIR, DIR);
}

INSTANTIATE_TEST_SUITE_P(Sms, TimerEncoderModes,
                         ::testing::Values(ModeCase{1, 102}, ModeCase{2, 102}, ModeCase{3, 104}),
                         [](const auto& info) { return "sms" + std::to_string(info.param.sms); });

TEST_F(TimerEncoder, DirIsReadOnlyInEncoderMode) {
    // Direction follows the input edges here, so the written DIR bit is dropped.
    tim3.write(CR1, 4, CEN | DIR);
    EXPECT_EQ(tim3.read(CR1, 4) & DIR, 0u);
}

// ---------------------------------------------------------------- reporting

TEST_F(TimerTest, UnmodelledFeaturesWarnOnce) {
    tim2.write(ARR, 4, 10);
    tim2.write(SMCR, 4, 5);  // gated mode
    tim2.write(CR1, 4, CEN);
    tim2.write(CR1, 4, CEN | UDIS);
    // CR1 is written twice with the unsupported mode selected, yet the warning is reported once.
    EXPECT_EQ(diag.count("timer-unmodelled"), 1u);
    sched.run_until(1000);
    // A running counter would stand at 9 here, since 999 clocks are 90 periods of 11 plus 9, so
    // reading 0 does mean it was held.
    EXPECT_EQ(tim2.read(CNT, 4), 0u);   // no trigger: the counter is held
    EXPECT_EQ(tim2.read(SMCR, 4), 5u);  // the bits are kept
    tim2.read(DCR, 4);
    EXPECT_EQ(diag.count("unmodelled-register"), 1u);
}

TEST_F(TimerTest, ResetRestoresRegistersAndReleasesOutputs) {
    pwm1(tim2, 0, 10, 5);
    tim2.write(DIER, 4, UIE);
    tim2.write(CR1, 4, CEN);
    sched.run_until(100);
    ASSERT_TRUE(irqs.level[28]);
    // The reset comes while the counter is running and its interrupt is pending. It must therefore
    // also lower the interrupt line, release the output and cancel the events it had scheduled,
    // which the last check confirms.
    tim2.reset();
    EXPECT_FALSE(irqs.level[28]);
    EXPECT_EQ(tim2.output(1), std::nullopt);
    EXPECT_EQ(tim2.read(CR1, 4), 0u);
    EXPECT_EQ(tim2.read(ARR, 4), 0xFFFFFFFFu) << "all ones of the 32-bit counter";
    tim3.write(ARR, 4, 1234);
    tim3.reset();
    EXPECT_EQ(tim3.read(ARR, 4), 0xFFFFu) << "all ones of the 16-bit counter";
    EXPECT_EQ(tim2.update_count(), 0u);
    EXPECT_EQ(sched.pending_count(), 0u);
}

}  // namespace
}  // namespace tw
