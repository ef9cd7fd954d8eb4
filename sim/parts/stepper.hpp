#pragma once
// A STEP/DIR stepper driver with its motor, on two pins of a port.
//
// Each rising edge on STEP moves the motor one (micro)step: clockwise
// (positive) while DIR is high, counter-clockwise while it is low. 200 full
// steps a revolution by default; microstepping 1, 2, 4, 8, 16 or 32.
//
// Timing rules from the driver's datasheet, reported as warnings:
//   - "step-pulse-width": STEP high or low for less than the minimum pulse
//     duration. DRV8825-class drivers: 1.9 us high and 1.9 us low; A4988-class:
//     1 us each. What a driver does with a shorter pulse is not specified; by
//     default the model still takes the step (count_short_pulses).
//   - "dir-setup": DIR changed less than the set-up time before a STEP rising
//     edge, or less than the hold time after one (DRV8825: 650 ns each;
//     A4988: 200 ns each). The step goes the way DIR reads at the edge.
//   - "step-without-dir": a STEP rising edge while nothing at the far side
//     drives the DIR line (the driver's DIR input is then left to whatever
//     the line floats to). Reported once until DIR is driven again.
// Defaults are the DRV8825 figures.
#include <cstdint>
#include <vector>

#include "core/line.hpp"
#include "core/diagnostics.hpp"
#include "core/scheduler.hpp"
#include "parts/shaft.hpp"

namespace tw {

class StepperDriver {
public:
    struct Config {
        unsigned steps_per_rev = 200;  // full steps
        unsigned microsteps = 1;       // 1, 2, 4, 8, 16, 32
        std::uint32_t min_high_ns = 1900;
        std::uint32_t min_low_ns = 1900;
        std::uint32_t dir_setup_ns = 650;
        std::uint32_t dir_hold_ns = 650;
        bool count_short_pulses = true;
        // Time the rotor takes to move one step from rest (see
        // Shaft::move_by); steps that come faster are each moved over the
        // step period, as the rotor runs smoothly at speed.
        Picoseconds rotor_move_time = from_ms(1.5);
        // Rising-edge times kept for inspection (0: none).
        std::size_t record_limit = 4096;

        static Config drv8825() { return Config{}; }
        // Trinamic TMC22xx-class: STEP high and low at least about 100 ns
        // (tCLK + 20 ns with the input filter), DIR set-up and hold 20 ns.
        static Config tmc2209() {
            Config c;
            c.min_high_ns = c.min_low_ns = 100;
            c.dir_setup_ns = c.dir_hold_ns = 20;
            return c;
        }
        static Config a4988() {
            Config c;
            c.min_high_ns = c.min_low_ns = 1000;
            c.dir_setup_ns = c.dir_hold_ns = 200;
            return c;
        }
    };

    // shaft: the motor's shaft, or nullptr for a driver whose motor is not
    // coupled to anything modelled (steps are still counted).
    StepperDriver(Scheduler& sched, Diagnostics& diag, Line& step, Line& dir, Shaft* shaft,
                  Config config);
    StepperDriver(Scheduler& sched, Diagnostics& diag, Line& step, Line& dir, Shaft* shaft)
        : StepperDriver(sched, diag, step, dir, shaft, Config{}) {}

    const Config& config() const noexcept { return config_; }
    // The shaft the motor turns from now on (nullptr: none modelled).
    void set_shaft(Shaft* shaft) noexcept { shaft_ = shaft; }
    unsigned microsteps_per_rev() const noexcept {
        return config_.steps_per_rev * config_.microsteps;
    }

    // Net (micro)steps, clockwise positive, and all steps taken.
    std::int64_t steps() const noexcept { return steps_; }
    std::uint64_t total_steps() const noexcept { return total_steps_; }
    // Direction of the last step (true: clockwise).
    bool clockwise() const noexcept { return last_dir_; }
    // Time between the last two STEP rising edges (0 before the second).
    Picoseconds last_period() const noexcept { return last_period_; }
    Picoseconds last_step_time() const noexcept { return last_rise_; }
    // Step rate from last_period(), in Hz (0 before the second edge).
    double step_rate() const noexcept;
    std::uint64_t short_pulses() const noexcept { return short_pulses_; }
    std::uint64_t dir_timing_violations() const noexcept { return dir_violations_; }
    std::uint64_t steps_without_dir() const noexcept { return steps_without_dir_; }
    // STEP rising-edge times, the first record_limit of them.
    const std::vector<Picoseconds>& rising_edges() const noexcept { return edges_; }

private:
    void on_step(bool level);
    void on_dir(bool level);
    bool shorter(Picoseconds width, std::uint32_t min_ns) const noexcept;

    Scheduler& sched_;
    Diagnostics& diag_;
    Line& step_;
    Line& dir_;
    Shaft* shaft_;
    Config config_;
    std::int64_t units_per_microstep_ = 1;

    bool step_level_ = false;
    bool have_rise_ = false, have_fall_ = false, have_dir_change_ = false;
    Picoseconds last_rise_ = 0, last_fall_ = 0, last_dir_change_ = 0;
    bool last_dir_ = false;
    bool dir_warned_ = false;

    std::int64_t steps_ = 0;
    std::uint64_t total_steps_ = 0, short_pulses_ = 0, dir_violations_ = 0, steps_without_dir_ = 0;
    Picoseconds last_period_ = 0;
    std::vector<Picoseconds> edges_;
};

}  // namespace tw
