#include "parts/stepper.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace tw {

StepperDriver::StepperDriver(Scheduler& sched, Diagnostics& diag, Line& step, Line& dir,
                             Shaft* shaft, Config config)
    : sched_(sched), diag_(diag), step_(step), dir_(dir), shaft_(shaft), config_(config) {
    const unsigned m = config_.microsteps;
    if (m == 0 || m > 32 || (m & (m - 1)) != 0 || config_.steps_per_rev == 0) {
        throw std::invalid_argument("stepper: microsteps must be 1, 2, 4, 8, 16 or 32");
    }
    if (shaft_ != nullptr) {
        if (shaft_->units_per_rev() % microsteps_per_rev() != 0) {
            throw std::invalid_argument(
                "stepper: the shaft's units per revolution must be a multiple of the steps");
        }
        units_per_microstep_ = shaft_->units_per_rev() / microsteps_per_rev();
    }
    step_level_ = step_.level();
    last_dir_ = dir_.level();
    step_.on_change([this](bool level) { on_step(level); });
    dir_.on_change([this](bool level) { on_dir(level); });
}

bool StepperDriver::shorter(Picoseconds width, std::uint32_t min_ns) const noexcept {
    return width < from_ns(min_ns);
}

double StepperDriver::step_rate() const noexcept {
    return last_period_ == 0
               ? 0.0
               : static_cast<double>(kTicksPerSecond) / static_cast<double>(last_period_);
}

void StepperDriver::on_dir(bool /*level*/) {
    const Picoseconds now = sched_.now();
    if (have_rise_ && shorter(now - last_rise_, config_.dir_hold_ns)) {
        ++dir_violations_;
        diag_.warn("dir-setup",
                   fmt::format("DIR changed {:.0f} ns after a STEP rising edge (hold time {} ns)",
                               (now - last_rise_) / 1000.0, config_.dir_hold_ns));
    }
    have_dir_change_ = true;
    last_dir_change_ = now;
}

void StepperDriver::on_step(bool level) {
    if (level == step_level_) {
        return;
    }
    step_level_ = level;
    const Picoseconds now = sched_.now();
    if (!level) {
        if (have_rise_ && shorter(now - last_rise_, config_.min_high_ns)) {
            ++short_pulses_;
            diag_.warn("step-pulse-width",
                       fmt::format("STEP high for {:.1f} ns (minimum {} ns)",
                                   (now - last_rise_) / 1000.0, config_.min_high_ns));
        }
        have_fall_ = true;
        last_fall_ = now;
        return;
    }

    bool take = true;
    if (have_fall_ && shorter(now - last_fall_, config_.min_low_ns)) {
        ++short_pulses_;
        take = config_.count_short_pulses;
        diag_.warn("step-pulse-width",
                   fmt::format("STEP low for {:.1f} ns (minimum {} ns)",
                               (now - last_fall_) / 1000.0, config_.min_low_ns));
    }
    if (!dir_.driven_by_far_side()) {
        ++steps_without_dir_;
        if (!dir_warned_) {
            dir_warned_ = true;
            diag_.warn(
                "step-without-dir",
                fmt::format("STEP rising edge while nothing drives the DIR line {}", dir_.name()));
        }
    } else {
        dir_warned_ = false;
    }
    if (have_dir_change_ && shorter(now - last_dir_change_, config_.dir_setup_ns)) {
        ++dir_violations_;
        diag_.warn(
            "dir-setup",
            fmt::format("DIR changed {:.0f} ns before a STEP rising edge (set-up time {} ns)",
                        (now - last_dir_change_) / 1000.0, config_.dir_setup_ns));
    }
    if (have_rise_) {
        last_period_ = now - last_rise_;
    }
    have_rise_ = true;
    last_rise_ = now;
    if (edges_.size() < config_.record_limit) {
        edges_.push_back(now);
    }
    if (!take) {
        return;
    }
    const bool cw = dir_.level();
    last_dir_ = cw;
    steps_ += cw ? 1 : -1;
    ++total_steps_;
    if (shaft_ != nullptr) {
        // The rotor needs rotor_move_time to settle on a step from rest; when
        // the steps come faster it is still moving when the next one comes,
        // and turns smoothly at the step rate.
        const Picoseconds move = last_period_ != 0 && last_period_ < config_.rotor_move_time
                                     ? last_period_
                                     : config_.rotor_move_time;
        shaft_->move_by(cw ? units_per_microstep_ : -units_per_microstep_, move);
    }
}

}  // namespace tw
