// Stepper motor drive on the shipped image: TIM2 channel 1 in PWM mode 1 on
// PA0 (STEP), PA1 (DIR), the prescaler ramp of stepper_motor_start, the
// shaft the motor turns, and the core's cycle costs in the ramp's wait loop
// and in the two interrupt handlers that preempt it.
//
// Timer facts used below (RM0383 13.3, 13.4): with the counter running on
// the 16 MHz timer clock and prescaler value P in force, one counter period
// of ARR + 1 = 11 counts lasts 11 * (P + 1) clocks; PSC is preloaded, so a
// written value takes effect at the next update event, which EGR.UG
// generates at once (RM0383 13.4.6); in PWM mode 1 the
// output is high while CNT < CCR1 (here 5 of the 11 counts) and follows that
// comparison even while the counter is stopped.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.hpp"
#include "memory_map.hpp"
#include "chip/gpio.hpp"
#include "chip/timer.hpp"
#include "core/nvic.hpp"
#include "core/thumb_timing.hpp"
#include "parts/encoder.hpp"
#include "parts/hd44780.hpp"
#include "parts/stepper.hpp"
#include "support/param_names.hpp"

namespace tw {
namespace {

using test::accesses_are;
using test::board_at_main;
using test::kCycle;
using test::Kind;

// RM0383 memory map and register offsets.
using test::kGpioa;
using test::kGpioaAfrl;
using test::kGpioaModer;
using test::kGpioaOdr;
using test::kRcc;
using test::kRccAhb1enr;
using test::kRccApb1enr;
using test::kTim2;
using test::kTim2Arr;
using test::kTim2Ccer;
using test::kTim2Ccmr1;
using test::kTim2Ccr1;
using test::kTim2Cr1;
using test::kTim2Egr;
using test::kTim2Psc;
constexpr int kTim3Exception = exc::FirstIrq + 29;

constexpr int kStep = 0, kDir = 1;  // PA0, PA1

// The drive's figures: ramp from prescaler 40000 down to bound + 1, 100
// wait passes per value, 11 counts per STEP period.
constexpr std::uint32_t kStartPrescaler = 40000u;
constexpr std::uint32_t kBound = 1400u;
constexpr std::uint32_t kLastPrescaler = kBound + 1u;
constexpr std::uint64_t kRampWrites = kStartPrescaler - kBound;  // 38 600
constexpr std::uint64_t kWaitPasses = kRampWrites * 100u;        // 3 860 000
constexpr CoreCycles kCounts = 11;
constexpr CoreCycles period_for(std::uint32_t psc) {
    return kCounts * (CoreCycles{psc} + 1);
}
constexpr CoreCycles kFinalPeriod = period_for(kLastPrescaler);  // 15 422 clocks, 963.875 us
constexpr double kFinalRateHz =
    static_cast<double>(test::kHsiHz) / static_cast<double>(kFinalPeriod);  // 1037.479 Hz
constexpr double kSlowRateHz =
    static_cast<double>(test::kHsiHz) / static_cast<double>(period_for(kStartPrescaler));

// Shaft: 200 full steps and 1440 encoder counts a revolution.
constexpr double kStepsPerRev = 200.0, kCountsPerRev = 1440.0;
constexpr double kFinalRpm = kFinalRateHz / kStepsPerRev * 60.0;  // 311.24 rpm

// Cortex-M4 costs of the wait loop of stepper_motor_start as the image has
// it (one pass: ldr, adds, str, ldr, cmp, bls):
//   ldr [sp] 2, adds 1, str [sp] 2, ldr [sp] 1 (pipelined behind the str),
//   cmp 1, bls 1 + 2 (taken: pipeline refill)                    = 10
// Per prescaler value: str PSC 2, str pass 1, ldr pass 1, cmp 1, bhi 1 (not
// taken) = 6; 99 passes of 10 and a last one of 8 (bls falls through);
// subs 1, cmp 1, bne 1 + 2                                       = 1009
constexpr CoreCycles kPassCycles = 10;
constexpr CoreCycles kPerValueCycles = 6 + 99 * kPassCycles + 8 + 5;
static_assert(kPerValueCycles == 1009);
// SysTick_Handler: entry 12; push {r4} 2, cpsid 1, ldr literal 2, ldrd 3,
// adds 1, adc 1, strd 3, cpsie 1, ldr r4, [sp], #4 2, bx lr 1; exit 10.
constexpr CoreCycles kSysTickCycles = 12 + (2 + 1 + 2 + 3 + 1 + 1 + 3 + 1 + 2 + 1) + 10;
static_assert(kSysTickCycles == 39);
// TIM3_IRQHandler opening a measurement (dir == 0): entry 12;
//   ldr literal 2, ldr SR 1, cbnz 1 + 2                              6
//   stmdb 6 registers 7, ldr literal 2, ldrd 3, bl 1 + 2             15
//   millis: cpsid 1, ldr 2, ldr 1, ldrd 3, strd 3, cpsie 1, ldrd 3,
//           bx lr 1 + 2                                              17
//   add 1, orrs 1, mov 1, ldr literal 2, mov 1, beq 1 (not taken)    7
//   strd 3, movs 1, movs 1, strd 3, ldr literal 2, mov 1, str 2,
//   ldr SR 1 (pipelined), bic 1, str 2, ldmia 6 registers with pc 7 24
// exit 10.
constexpr CoreCycles kTim3OpeningCycles = 12 + 6 + 15 + 17 + 7 + 24 + 10;
static_assert(kTim3OpeningCycles == 91);

// ---------------------------------------------------------------- recording

struct Change {
    CoreCycles t;
    bool level;
};

// Everything the STEP/DIR lines and TIM2 do, with the times they do it (in
// cycles of the image's 16 MHz clock, as every time in this file).
CoreCycles cycles_of(Picoseconds t) {
    return t / kCycle;
}

struct Recorder {
    std::vector<Change> step, dir;
    std::vector<CoreCycles> updates;

    void attach(Board& b) {
        Scheduler& s = b.scheduler();
        b.gpioa().on_change(kStep, [this, &s](bool l) { step.push_back({cycles_of(s.now()), l}); });
        b.gpioa().on_change(kDir, [this, &s](bool l) { dir.push_back({cycles_of(s.now()), l}); });
        b.tim2().on_update([this, &s] { updates.push_back(cycles_of(s.now())); });
    }
    std::vector<CoreCycles> rises(CoreCycles from = 0, CoreCycles to = kNever) const {
        std::vector<CoreCycles> r;
        for (const auto& c : step) {
            if (c.level && c.t >= from && c.t < to) {
                r.push_back(c.t);
            }
        }
        return r;
    }
    // Update events at or after `from` (the counter's own, once it runs,
    // leaving out the one EGR.UG makes in stepper_init).
    std::vector<CoreCycles> updates_from(CoreCycles from) const {
        std::vector<CoreCycles> r;
        for (const CoreCycles t : updates) {
            if (t >= from) {
                r.push_back(t);
            }
        }
        return r;
    }
    std::vector<CoreCycles> falls(CoreCycles from = 0, CoreCycles to = kNever) const {
        std::vector<CoreCycles> r;
        for (const auto& c : step) {
            if (!c.level && c.t >= from && c.t < to) {
                r.push_back(c.t);
            }
        }
        return r;
    }
};

struct PscWrite {
    CoreCycles t;
    std::uint32_t value;
};

std::vector<PscWrite> psc_writes_in(const std::vector<Access>& trace) {
    std::vector<PscWrite> w;
    for (const auto& a : trace) {
        if (a.write && a.addr == kTim2Psc) {
            w.push_back({cycles_of(a.time), a.value});
        }
    }
    return w;
}

// Runs the thread from the entry of a function (the core stopped on its
// first instruction) until it returns to its caller.
std::optional<CoreCycles> run_to_return(Machine& m, Picoseconds budget) {
    const std::uint32_t back = m.reg(14) & ~1u;
    m.add_breakpoint(back);
    const EndReason r = m.run_until(m.now() + budget);
    m.clear_breakpoints();
    if (r != EndReason::Breakpoint || m.current_exception() != 0) {
        return std::nullopt;
    }
    return m.cycles();
}

// ---------------------------------------------------------------- one run of the real main
//
// The application's own sequence is run, not a hand-made one: DIR is set by
// main before the start (the order under test), and the SysTick and TIM3
// interrupts preempt the ramp as they do in the product, which is what the
// ramp's length and the cycle figures depend on. The run is shared by the
// tests that look at the ramp (it takes about 2.5 s of simulated time).

struct RampRun {
    std::unique_ptr<Board> board;
    Recorder rec;
    bool ok = false;
    CoreCycles entry = 0, ret = 0;  // stepper_motor_start called, returned
    CoreCycles cen = 0;             // the CR1 write that set CEN
    CoreCycles cc1e = 0;            // the CCER write that set CC1E
    CoreCycles odr_dir = 0;         // the ODR write that set DIR
    std::vector<PscWrite> psc;  // all PSC writes from main on
    GpTimer::PscWrites psc_at_entry{}, psc_at_return{};
    std::uint64_t systicks = 0, tim3_irqs = 0;  // taken during the ramp
    bool dir_high_at_entry = false, running_at_entry = false;
    std::int64_t count_at_entry = 0;  // encoder, at the start of the ramp
    std::vector<Board::DisplayChange> display;

    // After the ramp.
    std::uint64_t psc_count_later = 0;
    std::int64_t count_a = 0, count_b = 0;  // encoder counts over kIntervalPeriods
    CoreCycles t_a = 0, t_b = 0;
    double rpm_now_mean = 0, rpm_now_max = 0, rpm_now_min = 1e9;
    std::vector<float> measured_ms;  // `time` at a few moments
    std::uint32_t active_psc_later = 0;
};

constexpr std::uint64_t kIntervalPeriods = 1037;  // about 1 s of steps

const RampRun& ramp_run() {
    static const RampRun run = [] {
        RampRun r;
        r.board = board_at_main();
        Board& b = *r.board;
        Machine& m = b.machine();
        r.rec.attach(b);
        if (!m.run_to("stepper_motor_start", from_seconds(2))) {
            return r;
        }
        r.entry = m.cycles();
        r.psc_at_entry = b.tim2().psc_writes();
        r.dir_high_at_entry = b.gpioa().level(kDir);
        r.count_at_entry = b.encoder().count();
        r.running_at_entry = b.tim2().enabled();
        const auto ticks0 = m.exceptions_taken(exc::SysTick);
        const auto tim3_0 = m.exceptions_taken(kTim3Exception);
        const auto back = run_to_return(m, from_seconds(4));
        if (!back) {
            return r;
        }
        r.ret = *back;
        r.psc_at_return = b.tim2().psc_writes();
        r.systicks = m.exceptions_taken(exc::SysTick) - ticks0;
        r.tim3_irqs = m.exceptions_taken(kTim3Exception) - tim3_0;
        for (const auto& a : m.bus().trace()) {
            if (a.write && a.addr == kTim2Cr1 && (a.value & 1u) && r.cen == 0) {
                r.cen = cycles_of(a.time);
            }
            if (a.write && a.addr == kTim2Ccer && (a.value & 1u) && r.cc1e == 0) {
                r.cc1e = cycles_of(a.time);
            }
            if (a.write && a.addr == kGpioaOdr && (a.value & 2u) && r.odr_dir == 0) {
                r.odr_dir = cycles_of(a.time);
            }
        }
        r.psc = psc_writes_in(m.bus().trace());
        m.bus().clear_trace();

        // The motor at its final rate: encoder counts over a whole number of
        // STEP periods, both ends at the same phase of the period (half a
        // period after a STEP edge).
        b.run_until(r.ret * kCycle + from_ms(300));
        const auto rises = r.rec.rises(r.ret);
        if (rises.empty()) {
            return r;
        }
        CoreCycles t = rises.back() + kFinalPeriod / 2;
        while (t <= m.cycles()) {
            t += kFinalPeriod;
        }
        b.run_until(t * kCycle);
        r.t_a = m.cycles();
        r.count_a = b.encoder().count();
        b.run_until((t + kIntervalPeriods * kFinalPeriod) * kCycle);
        r.t_b = m.cycles();
        r.count_b = b.encoder().count();

        // The shaft's speed at every cycle of one STEP period.
        const CoreCycles s0 = m.cycles() + 1000;
        double sum = 0;
        for (CoreCycles k = 0; k < kFinalPeriod; ++k) {
            b.scheduler().at((s0 + k) * kCycle, [&r, &b, &sum] {
                const double v = b.encoder().rpm_now();
                sum += v;
                r.rpm_now_max = std::max(r.rpm_now_max, v);
                r.rpm_now_min = std::min(r.rpm_now_min, v);
            });
        }
        b.run_until((s0 + kFinalPeriod + 1) * kCycle);
        r.rpm_now_mean = sum / static_cast<double>(kFinalPeriod);

        // The firmware's measured period, a few times well after the ramp.
        for (int k = 0; k < 4; ++k) {
            b.run_until(r.ret * kCycle + from_ms(1600 + 400 * k));
            r.measured_ms.push_back(m.read_f32(m.symbol("time")));
        }
        r.psc_count_later = b.tim2().psc_writes().count;
        r.active_psc_later = b.tim2().active_prescaler();
        r.display = b.display_history();
        r.ok = true;
        return r;
    }();
    return run;
}

// ---------------------------------------------------------------- set-up

TEST(StepperInit, AccessesInOrderThenPinsAndTimerState) {
    auto b = board_at_main();
    auto& m = b->machine();
    Recorder rec;
    rec.attach(*b);
    EXPECT_EQ(m.read_u32(m.symbol("frequency_step")), 0u) << "zero-initialised RAM";
    const auto r = m.call("stepper_init", {kBound});
    ASSERT_TRUE(r.returned);
    // The ramp bound is a RAM variable, not in the peripheral trace.
    EXPECT_EQ(m.read_u32(m.symbol("frequency_step")), kBound);
    EXPECT_TRUE(accesses_are(m.bus().trace(),
                             {{kRccAhb1enr, Kind::Set, 0x1, "RCC AHB1ENR GPIOAEN"},
                              {kGpioaModer, Kind::Set, 0x2, "MODER0 upper bit"},
                              {kGpioaModer, Kind::Clear, 0x1, "MODER0 lower bit"},
                              {kGpioaModer, Kind::Set, 0x4, "MODER1 lower bit"},
                              {kGpioaAfrl, Kind::Set, 0x1, "AFRL AF1 on PA0"},
                              {kRccApb1enr, Kind::Set, 0x1, "RCC APB1ENR TIM2EN"},
                              {kTim2Cr1, Kind::Clear, 0x1, "TIM2 CR1 CEN"},
                              {kTim2Ccmr1, Kind::Set, 0x60, "TIM2 CCMR1 OC1M = PWM mode 1"},
                              {kTim2Psc, Kind::Store, kStartPrescaler, "TIM2 PSC"},
                              {kTim2Arr, Kind::Store, 10, "TIM2 ARR"},
                              {kTim2Ccr1, Kind::Store, 5, "TIM2 CCR1"},
                              {kTim2Egr, Kind::Store, 0x1, "TIM2 EGR UG"}}));

    EXPECT_EQ(b->gpioa().mode(kStep), PinMode::Alternate);
    EXPECT_EQ(b->gpioa().af(kStep), 1u);
    EXPECT_EQ(b->gpioa().mode(kDir), PinMode::Output);
    EXPECT_FALSE(b->gpioa().level(kDir)) << "DIR low: counter-clockwise";

    auto& t = b->tim2();
    EXPECT_FALSE(t.enabled());
    EXPECT_EQ(t.prescaler_preload(), kStartPrescaler);
    EXPECT_EQ(t.active_prescaler(), kStartPrescaler) << "loaded by the update UG generates";
    EXPECT_EQ(t.update_count(), 1u);
    ASSERT_EQ(rec.updates.size(), 1u);
    EXPECT_EQ(t.arr(), 10u);
    EXPECT_EQ(t.ccr(1), 5u);
    EXPECT_EQ(t.psc_writes().count, 1u);

    // With the counter stopped at 0, CCR1 = 5 makes the PWM comparison
    // CNT < CCR1 true: OC1REF is high. The channel output (CC1E) stays off
    // until the motor starts, so STEP stays low and the motor, whose DIR is
    // still low, takes no step at set-up.
    EXPECT_EQ(m.bus().read(kTim2Ccer, 4) & 0x1u, 0u) << "CCER CC1E clear";
    EXPECT_FALSE(b->gpioa().level(kStep));
    EXPECT_TRUE(rec.rises().empty());
    EXPECT_EQ(b->stepper().total_steps(), 0u);

    // Stopped: the counter stays at 0 and nothing happens on the pins.
    b->run_for(from_ms(30));  // longer than a STEP period at prescaler 40000
    EXPECT_EQ(t.counter(), 0u);
    EXPECT_EQ(t.update_count(), 1u) << "no update but the generated one";
    EXPECT_TRUE(rec.step.empty());
    EXPECT_EQ(b->stepper().total_steps(), 0u);
}

// ---------------------------------------------------------------- the ramp in main

TEST(StepperRamp, DirectionIsSetBeforeTheCounterStarts) {
    const auto& r = ramp_run();
    ASSERT_TRUE(r.ok);
    Board& b = *r.board;
    EXPECT_TRUE(r.dir_high_at_entry);
    EXPECT_FALSE(r.running_at_entry) << "the counter does not run before stepper_motor_start";
    ASSERT_GT(r.cen, 0u);
    ASSERT_GT(r.odr_dir, 0u);
    EXPECT_LT(r.odr_dir, r.cen);
    ASSERT_EQ(r.rec.dir.size(), 1u) << "DIR changes once, low to high";
    EXPECT_TRUE(r.rec.dir[0].level);
    // STEP's first rising edge since reset: when stepper_motor_start enables
    // the channel output (OC1REF is already high with CNT = 0 < CCR1), just
    // before the counter starts, and after DIR went high.
    const auto rises = r.rec.rises(0);
    ASSERT_FALSE(rises.empty());
    ASSERT_GT(r.cc1e, 0u);
    EXPECT_EQ(rises.front(), r.cc1e);
    EXPECT_GT(r.cc1e, r.rec.dir[0].t);
    EXPECT_LT(r.cc1e, r.cen);
    EXPECT_GE(r.cc1e, r.entry);
    EXPECT_EQ(r.rec.rises(0, r.cen).size(), 1u);
    EXPECT_EQ(b.stepper().dir_timing_violations(), 0u);
    EXPECT_EQ(b.stepper().steps_without_dir(), 0u);
    EXPECT_EQ(b.stepper().short_pulses(), 0u);
    EXPECT_TRUE(b.stepper().clockwise());
    // Every step the motor took is clockwise.
    EXPECT_EQ(b.stepper().steps(), static_cast<std::int64_t>(b.stepper().total_steps()));
}

TEST(StepperRamp, FirstPeriodRunsOnTheStartPrescaler) {
    const auto& r = ramp_run();
    ASSERT_TRUE(r.ok);
    // The update EGR.UG generated in stepper_init, before the ramp.
    ASSERT_FALSE(r.rec.updates.empty());
    EXPECT_LT(r.rec.updates.front(), r.entry);
    const auto u = r.rec.updates_from(r.cen);
    ASSERT_GE(u.size(), 3u);
    // The counter starts one timer clock after the CEN write; the first
    // period of 11 counts already runs with prescaler 40000, loaded by UG:
    // 5 counts high, 6 low.
    EXPECT_EQ(u[0] - (r.cen + 1), period_for(kStartPrescaler));
    const auto falls = r.rec.falls(r.cen);
    ASSERT_GE(falls.size(), 2u);
    EXPECT_EQ(falls[0] - (r.cen + 1), 5u * 40001u) << "high while CNT < 5";
    EXPECT_EQ(u[0] - falls[0], 6u * 40001u);
    // STEP rises at each update event, falls 5 prescaled counts later.
    const auto rises = r.rec.rises(r.cen);
    ASSERT_GE(rises.size(), 2u);
    EXPECT_EQ(rises[0], u[0]);
    EXPECT_EQ(rises[1], u[1]);
    EXPECT_EQ(11u * (falls[1] - u[0]), 5u * (u[1] - u[0])) << "5 of the second period's 11 counts";
}

// Every STEP high and every low time, from the first pulse on, is at least
// the minimum the driver's datasheet asks for (the board's driver model
// counts a shorter one as a short pulse and warns "step-pulse-width").
class StepperPulseWidths : public ::testing::TestWithParam<const char*> {};

TEST_P(StepperPulseWidths, EveryHighAndLowTimeMeetsTheDriversMinimum) {
    BoardOptions opt;
    opt.driver = GetParam();
    auto b = board_at_main(opt);
    Recorder rec;
    rec.attach(*b);
    b->run_until(from_seconds(3.0));  // past the ramp's end
    const auto& cfg = b->stepper().config();
    ASSERT_GT(rec.step.size(), 300u) << "the ramp's pulses";
    ASSERT_TRUE(rec.step.front().level) << "STEP starts low";
    for (std::size_t k = 1; k < rec.step.size(); ++k) {
        const Picoseconds width = (rec.step[k].t - rec.step[k - 1].t) * kCycle;
        const std::uint32_t min_ns = rec.step[k - 1].level ? cfg.min_high_ns : cfg.min_low_ns;
        ASSERT_GE(width, from_ns(min_ns))
            << (rec.step[k - 1].level ? "high" : "low") << " time of pulse " << k / 2 << " at cycle "
            << rec.step[k - 1].t;
    }
    EXPECT_EQ(b->stepper().short_pulses(), 0u);
    EXPECT_EQ(b->diag().count("step-pulse-width"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, StepperPulseWidths,
                         ::testing::Values("tmc2209", "drv8825", "a4988"),
                         [](const auto& info) { return std::string(info.param); });

TEST(StepperRamp, WritesEveryPrescalerFrom40000DownTo1401AndReturnsAfterTheLast) {
    const auto& r = ramp_run();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.psc_at_entry.count, 1u) << "the one of stepper_init";
    EXPECT_EQ(r.psc_at_return.count - r.psc_at_entry.count, kRampWrites);
    EXPECT_EQ(r.psc_at_return.last, kLastPrescaler);
    EXPECT_EQ(r.psc_count_later, r.psc_at_return.count) << "nothing written after the ramp";
    // The trace: 40000 (stepper_init), then 40000, 39999, ..., 1401.
    ASSERT_EQ(r.psc.size(), kRampWrites + 1);
    EXPECT_LT(r.psc[0].t, r.entry);
    for (std::size_t k = 1; k < r.psc.size(); ++k) {
        ASSERT_EQ(r.psc[k].value, kStartPrescaler + 1 - k) << "write " << k;
        ASSERT_GT(r.psc[k].t, r.psc[k - 1].t);
    }
    EXPECT_GE(r.psc[1].t, r.cen) << "CEN is set before the first ramp value";
    // Returns only after the last write, and the display loop starts then.
    const CoreCycles last = cycles_of(r.psc_at_return.last_time);
    EXPECT_EQ(r.psc.back().t, last);
    EXPECT_LT(last, r.ret);
    EXPECT_GE(r.ret - last, 100u * kPassCycles) << "and after its wait";
    bool label_during_ramp = false, label_after = false;
    for (const auto& d : r.display) {
        const bool label = d.row0.find("Current RPM") != std::string::npos;
        (cycles_of(d.time) < r.ret ? label_during_ramp : label_after) |= label;
    }
    EXPECT_FALSE(label_during_ramp);
    EXPECT_TRUE(label_after);
}

// Each STEP period is 11 * (P + 1) where P is the value last written before
// the update event that started it (the end of the previous period).
TEST(StepperRamp, EveryPeriodUsesTheValueWrittenLastBeforeThePreviousPeriodEnded) {
    const auto& r = ramp_run();
    ASSERT_TRUE(r.ok);
    const auto u = r.rec.updates_from(r.cen);
    ASSERT_GT(u.size(), 250u);
    std::size_t checked = 0;
    std::uint32_t previous = kStartPrescaler + 1;
    for (std::size_t k = 0; k + 1 < u.size(); ++k) {
        // Last PSC write strictly before u[k].
        const auto it = std::lower_bound(r.psc.begin(), r.psc.end(), u[k],
                                         [](const PscWrite& w, CoreCycles t) { return w.t < t; });
        ASSERT_NE(it, r.psc.begin());
        const std::uint32_t p = std::prev(it)->value;
        ASSERT_EQ(u[k + 1] - u[k], period_for(p)) << "period " << k + 1;
        if (k > 0) {
            EXPECT_LE(p, previous) << "the period in force never grows";
        }
        previous = p;
        ++checked;
    }
    EXPECT_EQ(previous, kLastPrescaler) << "the last value is in force at the end";
    // The rising edges are the update events, one for one.
    const auto rises = r.rec.rises(r.cen);
    ASSERT_EQ(rises.size(), u.size());
    EXPECT_TRUE(std::equal(rises.begin(), rises.end(), u.begin()));
    // During the ramp the period falls by about 11 clocks per wait elapsed.
    // A period near the start lasts about 27 ms, some 430 waits of about
    // 63 us: each period is far shorter than the one before.
    EXPECT_LT(u[2] - u[1], u[1] - u[0] - 11u * 400u);
    EXPECT_LT(u[3] - u[2], u[2] - u[1] - 11u * 400u);
    RecordProperty("periods_checked", static_cast<int>(checked));
}

TEST(StepperRamp, FinalRateAndRampLength) {
    const auto& r = ramp_run();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.active_psc_later, kLastPrescaler);
    const auto after = r.rec.rises(r.ret + cycles_of(from_ms(5)), r.ret + cycles_of(from_ms(300)));
    ASSERT_GT(after.size(), 100u);
    for (std::size_t k = 1; k < after.size(); ++k) {
        ASSERT_EQ(after[k] - after[k - 1], kFinalPeriod);
    }
    const double rate = 16e6 * static_cast<double>(after.size() - 1) /
                        static_cast<double>(after.back() - after.front());
    EXPECT_NEAR(rate, 1037.48, 0.005);
    EXPECT_NEAR(r.board->stepper().step_rate(), 1037.48, 0.005);

    const double seconds = to_seconds((r.ret - r.entry) * kCycle);
    const auto pulses = r.rec.rises(r.entry, r.ret).size();
    EXPECT_GE(seconds, 2.2);
    EXPECT_LE(seconds, 2.7);
    EXPECT_GE(pulses, 280u);
    EXPECT_LE(pulses, 340u);
    RecordProperty("ramp_seconds", fmt::format("{:.6f}", seconds));
    RecordProperty("ramp_step_pulses", static_cast<int>(pulses));
    std::printf(
        "ramp: %.6f s (%llu cycles), %zu STEP pulses, %llu SysTick and %llu TIM3 "
        "interrupts\n",
        seconds, static_cast<unsigned long long>(r.ret - r.entry), pulses,
        static_cast<unsigned long long>(r.systicks), static_cast<unsigned long long>(r.tim3_irqs));
}

// ---------------------------------------------------------------- the shaft

TEST(StepperShaft, TurnsAtTheFinalStepRateAndTheFirmwareMeasuresIt) {
    const auto& r = ramp_run();
    ASSERT_TRUE(r.ok);
    // No step before the ramp: the shaft has not moved.
    EXPECT_EQ(r.count_at_entry, 0);
    // 1037.48 steps/s / 200 = 5.1874 rev/s = 311.24 rpm; a step is 7.2
    // counts. Between two instants at the same phase, kIntervalPeriods steps.
    const double expected_counts =
        static_cast<double>(kIntervalPeriods) * kCountsPerRev / kStepsPerRev;
    const auto counts = static_cast<double>(r.count_b - r.count_a);
    EXPECT_NEAR(counts, expected_counts, 1.0);
    const double rpm = counts / kCountsPerRev / to_seconds((r.t_b - r.t_a) * kCycle) * 60.0;
    EXPECT_NEAR(rpm, kFinalRpm, 0.05);
    EXPECT_NEAR(kFinalRpm, 311.24, 0.005);

    // The shaft's true speed, averaged over every cycle of one STEP period
    // (the rotor moves in steps, so the mean over a period is what counts).
    EXPECT_NEAR(r.rpm_now_mean, kFinalRpm, 0.05);

    // One TIM3 wrap is 1441 counts: 1441 / (1440 * 5.1874) s = 192.9 ms,
    // timed with the 1 ms tick.
    ASSERT_EQ(r.measured_ms.size(), 4u);
    for (const float ms : r.measured_ms) {
        EXPECT_TRUE(ms == 192.0f || ms == 193.0f) << ms;
    }
    std::printf(
        "shaft: %.0f counts in %.6f s = %.4f rpm; rpm_now mean %.4f (%.4f .. %.4f); "
        "time = %.0f %.0f %.0f %.0f ms\n",
        counts, to_seconds(r.t_b - r.t_a), rpm, r.rpm_now_mean, r.rpm_now_min, r.rpm_now_max,
        r.measured_ms[0], r.measured_ms[1], r.measured_ms[2], r.measured_ms[3]);
}

// ---------------------------------------------------------------- a bound at or above the start

class StepperNoRamp : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(StepperNoRamp, WritesNothingReturnsAtOnceAndStaysAtTheSlowRate) {
    auto b = board_at_main();
    auto& m = b->machine();
    Recorder rec;
    rec.attach(*b);
    ASSERT_TRUE(m.call("stepper_init", {GetParam()}).returned);
    ASSERT_TRUE(m.call("stepper_motor_clockwise").returned);
    m.bus().clear_trace();
    const auto r = m.call("stepper_motor_start", {}, from_ms(1));
    ASSERT_TRUE(r.returned);
    EXPECT_LE(cycles_of(r.end - r.start), 20u) << "a few cycles";
    EXPECT_TRUE(psc_writes_in(m.bus().trace()).empty());
    EXPECT_EQ(b->tim2().psc_writes().count, 1u) << "only the one of stepper_init";
    EXPECT_TRUE(b->tim2().enabled());

    b->run_for(from_ms(120));  // four periods at prescaler 40000
    EXPECT_EQ(b->tim2().active_prescaler(), kStartPrescaler) << "loaded by UG in stepper_init";
    const auto& u = rec.updates;
    ASSERT_GE(u.size(), 4u);
    EXPECT_EQ(b->tim2().prescaler_preload(), kStartPrescaler);
    // The CEN write, then 11 clocks at prescaler 0 from the clock after it.
    const auto& tr = m.bus().trace();
    const auto cen = std::find_if(tr.begin(), tr.end(), [](const Access& a) {
        return a.write && a.addr == kTim2Cr1 && (a.value & 1u) != 0;
    });
    ASSERT_NE(cen, tr.end());
    // u[0] is the update UG generated in stepper_init; the counter's first
    // period runs on 40000 from the clock after CEN.
    EXPECT_LT(u[0], cycles_of(cen->time));
    EXPECT_EQ(u[1] - cycles_of(cen->time), period_for(kStartPrescaler) + 1);
    for (std::size_t k = 2; k < u.size(); ++k) {
        EXPECT_EQ(u[k] - u[k - 1], period_for(kStartPrescaler));
    }
    EXPECT_NEAR(b->stepper().step_rate(), 36.36, 0.005);
    EXPECT_NEAR(kSlowRateHz, 36.363, 0.0005);
}

INSTANTIATE_TEST_SUITE_P(Bounds, StepperNoRamp,
                         ::testing::Values(40000u, 40001u, 50000u, 0xFFFFFFFFu),
                         [](const auto& info) { return "bound" + std::to_string(info.param); });

TEST(StepperBound, JustBelowTheStartWritesOneValueAndWaitsOnce) {
    auto b = board_at_main();
    auto& m = b->machine();
    ASSERT_TRUE(m.call("stepper_init", {39999u}).returned);
    m.bus().clear_trace();
    const auto r = m.call("stepper_motor_start", {}, from_ms(1));
    ASSERT_TRUE(r.returned);
    const auto w = psc_writes_in(m.bus().trace());
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].value, kStartPrescaler);
    EXPECT_GE(r.end - r.start, 100u * kPassCycles * kCycle) << "100 passes were made";
}

// ---------------------------------------------------------------- cycle model

// Address of the first instruction of the innermost loop of a function: the
// target of the shortest backward 16-bit conditional branch before its first
// `bx lr`.
std::uint32_t innermost_loop(Machine& m, const std::string& fn) {
    const std::uint32_t start = m.symbol(fn) & ~1u;
    const auto code = m.read_memory(start, 0x100);
    std::uint32_t best = 0, best_dist = ~0u;
    for (std::size_t i = 0; i + 1 < code.size();) {
        const auto hw = static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
        if (hw == 0x4770u) {  // bx lr
            break;
        }
        if (is_wide(hw)) {
            i += 4;
            continue;
        }
        if ((hw & 0xF000u) == 0xD000u && (hw & 0x0F00u) < 0x0E00u && (hw & 0x80u)) {
            const auto off = static_cast<std::int32_t>(static_cast<std::int8_t>(hw & 0xFFu)) * 2;
            const auto dist = static_cast<std::uint32_t>(-off);
            if (dist < best_dist) {
                best_dist = dist;
                best = static_cast<std::uint32_t>(static_cast<std::int64_t>(start + i) + 4 + off);
            }
        }
        i += 2;
    }
    return best;
}

std::uint64_t all_exceptions(Machine& m) {
    return m.exceptions_taken(exc::SysTick) + m.exceptions_taken(kTim3Exception);
}

// Cycles of one handler call, from the start of the exception entry to the
// first instruction of the interrupted code: stops at the handler's first
// instruction (the 12 entry cycles are already counted there) and runs to
// the stacked return address. nullopt if another exception chained on.
std::optional<CoreCycles> handler_call(Machine& m, const std::string& handler, int exception) {
    if (!m.run_to(handler, from_seconds(1)) || m.current_exception() != exception) {
        return std::nullopt;
    }
    const CoreCycles t0 = m.cycles();
    const auto before = all_exceptions(m);
    const std::uint32_t back = m.read_u32(m.reg(13) + 24) & ~1u;  // stacked PC
    m.add_breakpoint(back);
    const EndReason r = m.run_until(m.now() + from_ms(1));
    m.clear_breakpoints();
    if (r != EndReason::Breakpoint || m.current_exception() != 0 || all_exceptions(m) != before) {
        return std::nullopt;
    }
    return m.cycles() - t0 + 12;
}

TEST(StepperCycles, WaitPassAndHandlersCostWhatTheCortexM4TimingGives) {
    // The encoder turned fast and decoupled from the motor, so that TIM3
    // interrupts come every 20 ms during the ramp.
    BoardOptions o;
    o.encoder_rpm = 3000.0;
    auto b = board_at_main(o);
    auto& m = b->machine();
    test::run_to(*b, "stepper_motor_start");
    b->run_for(from_ms(1));

    // One pass of the counted wait, between two arrivals at its first
    // instruction with no interrupt in between.
    const std::uint32_t loop = innermost_loop(m, "stepper_motor_start");
    ASSERT_NE(loop, 0u);
    std::vector<CoreCycles> passes;
    for (int k = 0; k < 20 && passes.size() < 5; ++k) {
        m.add_breakpoint(loop);
        ASSERT_EQ(m.run_for(from_ms(1)), EndReason::Breakpoint);
        m.clear_breakpoints();
        const CoreCycles t0 = m.cycles();
        const auto before = all_exceptions(m);
        m.run_for(kCycle);  // one block: the loop body, then back at its head
        if (m.pc() == loop && all_exceptions(m) == before) {
            passes.push_back(m.cycles() - t0);
        }
        b->run_for(from_us(37 + 11 * k));
    }
    ASSERT_EQ(passes.size(), 5u);
    for (const CoreCycles c : passes) {
        EXPECT_EQ(c, kPassCycles);
    }

    std::vector<CoreCycles> ticks;
    for (int k = 0; k < 8 && ticks.size() < 5; ++k) {
        if (const auto c = handler_call(m, "SysTick_Handler", exc::SysTick)) {
            ticks.push_back(*c);
        }
    }
    ASSERT_EQ(ticks.size(), 5u);
    for (const CoreCycles c : ticks) {
        EXPECT_EQ(c, kSysTickCycles);
    }

    std::vector<CoreCycles> opening, closing;
    for (int k = 0; k < 12 && (opening.size() < 3 || closing.size() < 3); ++k) {
        if (const auto c = handler_call(m, "TIM3_IRQHandler", kTim3Exception)) {
            // `dir` is 1 while a measurement is open: a call that closed one
            // has left it 0.
            const bool closed = m.read_u64(m.symbol("dir")) == 0u;
            (closed ? closing : opening).push_back(*c);
        }
    }
    ASSERT_GE(opening.size(), 3u);
    ASSERT_GE(closing.size(), 3u);
    for (const CoreCycles c : opening) {
        EXPECT_EQ(c, kTim3OpeningCycles);
    }
    // Closing adds the 64-bit subtraction and the library's unsigned 64-bit
    // to float conversion.
    for (const CoreCycles c : closing) {
        EXPECT_GT(c, kTim3OpeningCycles);
        EXPECT_LT(c, kTim3OpeningCycles + 200u);
    }
    std::printf(
        "wait pass %llu cycles; SysTick_Handler %llu cycles per call; "
        "TIM3_IRQHandler %llu (opening) / %llu (closing) cycles per call\n",
        static_cast<unsigned long long>(passes[0]), static_cast<unsigned long long>(ticks[0]),
        static_cast<unsigned long long>(opening[0]), static_cast<unsigned long long>(closing[0]));
}

// One prescaler value costs 1009 cycles: the difference between a ramp of
// two values and a ramp of one, on a board with no interrupt running.
TEST(StepperCycles, OnePrescalerValueCosts1009Cycles) {
    auto cost = [](std::uint32_t bound) {
        auto b = board_at_main();
        auto& m = b->machine();
        EXPECT_TRUE(m.call("stepper_init", {bound}).returned);
        const auto r = m.call("stepper_motor_start", {}, from_ms(10));
        EXPECT_TRUE(r.returned);
        return cycles_of(r.end - r.start);
    };
    EXPECT_EQ(cost(39998u) - cost(39999u), kPerValueCycles);
    EXPECT_EQ(cost(39990u) - cost(39999u), 9 * kPerValueCycles);
}

// The whole ramp of the real image: its thread cycles are the 38 600
// values at 1009 cycles each, plus the function's entry and exit, and the
// rest is interrupt time.
TEST(StepperCycles, RampOfTheImageIsTheWaitLoopPlusInterrupts) {
    const auto& r = ramp_run();
    ASSERT_TRUE(r.ok);
    const CoreCycles total = r.ret - r.entry;
    const CoreCycles thread = kRampWrites * kPerValueCycles;
    const CoreCycles irq_low = r.systicks * kSysTickCycles + r.tim3_irqs * kTim3OpeningCycles;
    const CoreCycles irq_high = irq_low + r.tim3_irqs * 200u;
    // Entry and exit blocks of stepper_motor_start: 11 + 5 + 4 + 2 - 2.
    constexpr CoreCycles kFrame = 20;
    EXPECT_GE(total, thread + irq_low);
    EXPECT_LE(total, thread + irq_high + kFrame);
    const double per_pass = static_cast<double>(total - irq_low) / static_cast<double>(kWaitPasses);
    EXPECT_NEAR(per_pass, 10.09, 0.01) << "10 a pass and 9 a value";
    // Between two ramp writes with no interrupt in between: one value.
    std::size_t plain = 0;
    for (std::size_t k = 2; k < r.psc.size(); ++k) {
        const CoreCycles d = r.psc[k].t - r.psc[k - 1].t;
        ASSERT_GE(d, kPerValueCycles);
        plain += d == kPerValueCycles;
    }
    EXPECT_GT(plain, r.psc.size() * 9 / 10);
    std::printf(
        "ramp cycles %llu: %llu SysTick + %llu TIM3 interrupts, %.4f cycles per pass "
        "without the SysTick and TIM3 time, %zu of %zu values without interrupt\n",
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(r.systicks),
        static_cast<unsigned long long>(r.tim3_irqs), per_pass, plain, r.psc.size() - 2);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

TEST(StepperExtras, CounterClockwiseDropsDirAndStopHoldsStepLow) {
    auto b = test::board_at_main();
    auto& m = b->machine();
    ASSERT_TRUE(m.call("stepper_init", {39990u}).returned);  // a short ramp
    ASSERT_TRUE(m.call("stepper_motor_clockwise").returned);
    EXPECT_TRUE(b->gpioa().level(1));
    ASSERT_TRUE(m.call("stepper_motor_start", {}, from_ms(50)).returned);
    b->run_for(from_ms(100));
    EXPECT_TRUE(b->tim2().enabled());
    const auto steps = b->stepper().total_steps();
    ASSERT_GT(steps, 1u);
    // Reverse: DIR low, the other pins of port A as they were.
    const std::uint32_t moder = b->gpioa().read(0x00, 4);
    ASSERT_TRUE(m.call("stepper_motor_counter_clockwise").returned);
    EXPECT_FALSE(b->gpioa().level(1));
    EXPECT_EQ(b->gpioa().read(0x00, 4), moder);
    b->run_for(from_ms(60));
    EXPECT_FALSE(b->stepper().clockwise()) << "steps now go the other way";
    // Stop: counter stopped and STEP held low, whatever phase it was in.
    ASSERT_TRUE(m.call("stepper_motor_stop").returned);
    EXPECT_FALSE(b->tim2().enabled());
    EXPECT_FALSE(b->gpioa().level(0));
    const auto stopped_at = b->stepper().total_steps();
    b->run_for(from_ms(200));
    EXPECT_EQ(b->stepper().total_steps(), stopped_at);
    EXPECT_FALSE(b->gpioa().level(0));
    EXPECT_EQ(b->diag().total(), 0u);
}

}  // namespace
}  // namespace tw
