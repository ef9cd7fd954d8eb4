// STEP/DIR driver and motor: steps from STEP rising edges, direction from
// DIR, the driver's timing rules, and the coupling to shaft and encoder.
#include "parts/stepper.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/line.hpp"
#include "parts/encoder.hpp"
#include "parts/shaft.hpp"
#include "support/param_names.hpp"

namespace tw {
namespace {

constexpr int kStep = 0, kDir = 1;

// The driver's STEP and DIR inputs on two wires that the test drives from
// the far side (as a controller's outputs would); the encoder on the same
// shaft drives two more.
struct Rig {
    explicit Rig(StepperDriver::Config cfg = {}, bool dir_driven = true)
        : shaft(s, Shaft::units_for(200 * cfg.microsteps, 1440)),
          driver(s, d, step, dir, &shaft, cfg),
          enc(s, shaft, enc_a, enc_b),
          dir_driven_(dir_driven) {
        step.drive_far(false);
        if (dir_driven_) {
            dir.drive_far(false);
        }
    }
    // A DIR line nobody drives stays released.
    void set(int pin, bool high) {
        if (pin == kStep) {
            step.drive_far(high);
        } else if (dir_driven_) {
            dir.drive_far(high);
        }
    }
    // STEP pulses: `n` of them, high `high` clocks, period `period` clocks,
    // the first rising edge at t0. Returns the time after the last one.
    Picoseconds pulses(Picoseconds t0, int n, Picoseconds high, Picoseconds period) {
        for (int i = 0; i < n; ++i) {
            const Picoseconds r = t0 + static_cast<Picoseconds>(i) * period;
            s.at(r, [this] { set(kStep, true); });
            s.at(r + high, [this] { set(kStep, false); });
        }
        return t0 + static_cast<Picoseconds>(n) * period;
    }
    Scheduler s;
    Diagnostics d;
    Wire step{"STEP"}, dir{"DIR"}, enc_a{"A"}, enc_b{"B"};
    Shaft shaft;
    StepperDriver driver;
    QuadratureEncoder enc;
    bool dir_driven_;
};

TEST(StepperDriverModel, OneStepPerRisingEdge) {
    Rig r;
    r.set(kDir, true);
    const Picoseconds end = r.pulses(from_us(10), 10, from_us(5), from_us(20));
    r.s.run_until(end);
    EXPECT_EQ(r.driver.steps(), 10);
    EXPECT_EQ(r.driver.total_steps(), 10u);
    ASSERT_EQ(r.driver.rising_edges().size(), 10u);
    EXPECT_EQ(r.driver.rising_edges()[3], from_us(70));
    EXPECT_EQ(r.driver.last_period(), from_us(20));
    EXPECT_DOUBLE_EQ(r.driver.step_rate(), 50000.0);
    EXPECT_EQ(r.d.total(), 0u);
}

TEST(StepperDriverModel, DirSetsTheDirection) {
    Rig r;
    r.set(kDir, true);
    Picoseconds t = r.pulses(from_us(10), 3, from_us(5), from_us(20));
    r.s.at(t, [&] { r.set(kDir, false); });
    t = r.pulses(t + from_us(10), 5, from_us(5), from_us(20));
    r.s.run_until(t);
    EXPECT_EQ(r.driver.steps(), 3 - 5);
    EXPECT_EQ(r.driver.total_steps(), 8u);
    EXPECT_FALSE(r.driver.clockwise());
}

TEST(StepperDriverModel, StepWithoutDirOutputIsReportedOnce) {
    Rig r({}, false);
    const Picoseconds end = r.pulses(from_us(10), 4, from_us(5), from_us(20));
    r.s.run_until(end);
    EXPECT_EQ(r.d.count("step-without-dir"), 1u);
    EXPECT_EQ(r.driver.steps_without_dir(), 4u);
    EXPECT_EQ(r.driver.steps(), -4);  // DIR floats low: counter-clockwise
}

struct DirTimingCase {
    StepperDriver::Config cfg;
    double dir_offset_ns;  // DIR change relative to the STEP rising edge
    bool violation;
};

class StepperDirTiming : public ::testing::TestWithParam<DirTimingCase> {};

TEST_P(StepperDirTiming, SetUpAndHold) {
    const auto c = GetParam();
    Rig r(c.cfg);
    const Picoseconds rise = from_us(100);
    const auto offset = static_cast<std::int64_t>(c.dir_offset_ns * 1000.0);  // ps
    r.s.at(static_cast<Picoseconds>(static_cast<std::int64_t>(rise) + offset),
           [&] { r.set(kDir, true); });
    r.pulses(rise, 1, from_us(5), from_us(20));
    r.s.run_until(from_us(200));
    EXPECT_EQ(r.d.count("dir-setup"), c.violation ? 1u : 0u);
    EXPECT_EQ(r.driver.steps(), c.dir_offset_ns <= 0 ? 1 : -1);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, StepperDirTiming,
    ::testing::Values(DirTimingCase{StepperDriver::Config::drv8825(), -1000, false},
                      DirTimingCase{StepperDriver::Config::drv8825(), -250, true},
                      DirTimingCase{StepperDriver::Config::drv8825(), +250, true},  // hold
                      DirTimingCase{StepperDriver::Config::drv8825(), +1000, false},
                      DirTimingCase{StepperDriver::Config::a4988(), -250, false},
                      DirTimingCase{StepperDriver::Config::a4988(), -125, true},
                      DirTimingCase{StepperDriver::Config::a4988(), +125, true}),
    [](const auto& info) {
        const auto& c = info.param;
        return fmt::format("setup{}ns_offset_{}ns", c.cfg.dir_setup_ns,
                           tw::test::signed_name(static_cast<std::int64_t>(c.dir_offset_ns)));
    });

struct PulseCase {
    StepperDriver::Config cfg;
    Picoseconds high, period;  // clocks of a 16 MHz timer
    std::uint64_t warnings;  // for two pulses
};

class StepperPulseWidth : public ::testing::TestWithParam<PulseCase> {};

TEST_P(StepperPulseWidth, MinimumHighAndLow) {
    const auto c = GetParam();
    Rig r(c.cfg);
    r.set(kDir, true);
    r.pulses(from_us(10), 2, c.high * kResetClockPeriod, c.period * kResetClockPeriod);
    r.s.run_until(from_us(100));
    EXPECT_EQ(r.d.count("step-pulse-width"), c.warnings);
    EXPECT_EQ(r.driver.steps(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, StepperPulseWidth,
    ::testing::Values(
        // 16 MHz timer, 11 clocks a period, high 5: 0.3125 us high, 0.375 us low
        PulseCase{StepperDriver::Config::drv8825(), 5, 11, 3},  // 2 highs + 1 low
        PulseCase{StepperDriver::Config::a4988(), 5, 11, 3},
        PulseCase{StepperDriver::Config::drv8825(), 32, 64, 0},  // 2 us each
        PulseCase{StepperDriver::Config::drv8825(), 30, 64, 2},  // 1.875 us high
        PulseCase{StepperDriver::Config::a4988(), 16, 32, 0}),
    [](const auto& info) {
        const auto& c = info.param;
        return fmt::format("min{}ns_high{}_period{}", c.cfg.min_high_ns, c.high, c.period);
    });  // 1 us each

TEST(StepperDriverModel, ShortPulsesCanBeDropped) {
    auto cfg = StepperDriver::Config::drv8825();
    cfg.count_short_pulses = false;
    Rig r(cfg);
    r.set(kDir, true);
    r.pulses(from_us(10), 2, 5 * kResetClockPeriod,
             11 * kResetClockPeriod);  // the second rise follows 0.375 us of low
    r.s.run_until(from_us(100));
    EXPECT_EQ(r.driver.steps(), 1);
}

TEST(StepperDriverModel, TwoHundredStepsAreExactlyOneEncoderRevolution) {
    Rig r;
    r.set(kDir, true);
    Picoseconds t = r.pulses(from_us(10), 1, from_us(5), from_us(1000));
    r.s.run_until(t + from_ms(2));  // the rotor has settled
    // One full step is 1.8 degrees, 7.2 counts: 7 or 8 edges.
    EXPECT_TRUE(r.enc.count() == 7 || r.enc.count() == 8) << r.enc.count();
    t = r.pulses(r.s.now(), 4, from_us(5), from_us(1000));
    r.s.run_until(t + from_ms(2));
    EXPECT_EQ(r.enc.count(), 36);  // 5 steps = 36 counts exactly
    t = r.pulses(r.s.now(), 195, from_us(5), from_us(1000));
    r.s.run_until(t + from_ms(2));
    EXPECT_EQ(r.enc.count(), 1440);
    EXPECT_EQ(r.enc.edges(), 1440u);
    EXPECT_DOUBLE_EQ(r.shaft.revolutions(), 1.0);
}

TEST(StepperDriverModel, SlowStepsSnapWithinTheRotorMoveTime) {
    auto cfg = StepperDriver::Config::drv8825();
    cfg.rotor_move_time = from_us(100);
    Rig r(cfg);
    r.set(kDir, true);
    std::vector<Picoseconds> edges;
    r.enc_a.on_change([&](bool) { edges.push_back(r.s.now()); });
    r.enc_b.on_change([&](bool) { edges.push_back(r.s.now()); });
    r.pulses(from_us(10), 5, from_us(5), from_us(1000));
    r.s.run_until(from_ms(6));
    ASSERT_EQ(edges.size(), 36u);
    // Each step's edges lie within the 100 us the rotor takes to move.
    for (Picoseconds e : edges) {
        const Picoseconds since = (e - from_us(10)) % from_us(1000);
        EXPECT_LE(since, from_us(100));
    }
}

TEST(StepperDriverModel, FastStepsTurnTheRotorSmoothly) {
    // Steps every 1 ms, faster than the 1.5 ms the rotor needs to settle:
    // each step is moved over the step period, so the encoder edges come
    // evenly, 7.2 a millisecond.
    Rig r;
    r.set(kDir, true);
    std::vector<Picoseconds> edges;
    r.enc_a.on_change([&](bool) { edges.push_back(r.s.now()); });
    r.enc_b.on_change([&](bool) { edges.push_back(r.s.now()); });
    r.pulses(from_us(10), 100, from_us(5), from_us(1000));
    r.s.run_until(from_ms(120));
    ASSERT_EQ(edges.size(), 720u);
    const double gap = 1000.0 / 7.2;  // us between edges at speed
    for (std::size_t i = 20; i + 20 < edges.size(); ++i) {
        EXPECT_NEAR(to_seconds(edges[i] - edges[i - 1]) * 1e6, gap, 2.0) << i;
    }
}

TEST(StepperDriverModel, FastStepTrainSettlesOnTheExactCount) {
    Rig r;
    r.set(kDir, true);
    // 50 kHz, faster than the rotor's 100 us move: the rotor lags, then
    // catches up.
    const Picoseconds t = r.pulses(from_us(10), 1000, from_us(5), from_us(20));
    r.s.run_until(t + from_ms(1));
    EXPECT_EQ(r.enc.count(), 7200);
    // and back
    r.set(kDir, false);
    const Picoseconds t2 = r.pulses(r.s.now() + from_us(10), 1000, from_us(5), from_us(20));
    r.s.run_until(t2 + from_ms(1));
    EXPECT_EQ(r.enc.count(), 0);
    EXPECT_EQ(r.enc.edges(), 14400u);
}

TEST(StepperDriverModel, MicrostepsDivideTheStep) {
    auto cfg = StepperDriver::Config::drv8825();
    cfg.microsteps = 16;
    Rig r(cfg);
    r.set(kDir, true);
    const Picoseconds t = r.pulses(from_us(10), 3200, from_us(5), from_us(20));
    r.s.run_until(t + from_ms(1));
    EXPECT_EQ(r.driver.steps(), 3200);
    EXPECT_EQ(r.enc.count(), 1440);
}

TEST(StepperDriverModel, RejectsUnsupportedMicrostepping) {
    Scheduler s;
    Diagnostics d;
    Wire step, dir;
    auto cfg = StepperDriver::Config::drv8825();
    cfg.microsteps = 3;
    EXPECT_THROW(StepperDriver(s, d, step, dir, nullptr, cfg), std::invalid_argument);
}

}  // namespace
}  // namespace tw
