#pragma once
// The motor shaft: where it is and how it moves, in simulated time.
//
// Position is counted in "units": a fixed whole fraction of a revolution
// chosen so that every motor (micro)step and every encoder count is a whole
// number of units (units_for(): the least common multiple; 200 steps and
// 1440 counts a revolution give 7200 units, 36 a step and 5 a count). Rest
// positions of a stepper are therefore exact integers and nothing drifts:
// 200 full steps are exactly one revolution, exactly 1440 counts.
//
// The shaft's motion is one law at a time, from t0 on:
//     p(t) = base + off + v (t - t0) + a/2 (t - t0)^2      [units]
// valid until t1 (kNever: open-ended). `base` is an integer and `off` a
// small fraction, so positions keep full precision however far the shaft
// has turned. Listeners are told each time the law changes; parts that
// follow the shaft (the encoder) then work out their next event from it.
//
// Two kinds of drive, one at a time:
//   - a speed source: a constant speed (rpm, the sign is the direction), or a
//     piecewise-linear speed profile of (time s, rpm) points, held at the
//     first value before the first point and at the last after the last;
//   - the stepper: move_by() sets a new commanded position; the rotor goes
//     there from wherever it is at constant speed, arriving move_time later
//     (a simple stand-in for the rotor's step response; a step that comes
//     while the previous move is under way re-aims the move, so at step
//     rates above 1/move_time the rotor lags by a bounded amount). At the end
//     of a move the rotor rests exactly on the commanded position.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/scheduler.hpp"

namespace tw {

class Shaft {
public:
    struct ProfilePoint {
        double time_s = 0;  // simulated time, seconds since power-up
        double rpm = 0;
    };
    struct Motion {
        Picoseconds t0 = 0;
        std::int64_t base = 0;
        double off = 0;  // units
        double v = 0;    // units per cycle
        double a = 0;    // units per cycle^2
        Picoseconds t1 = kNever;
    };
    enum class Drive : std::uint8_t { None, Speed, Profile, Stepper };

    Shaft(Scheduler& sched, std::int64_t units_per_rev);
    ~Shaft();
    Shaft(const Shaft&) = delete;
    Shaft& operator=(const Shaft&) = delete;

    // Units per revolution that suit both a motor and an encoder.
    static std::int64_t units_for(std::int64_t microsteps_per_rev, std::int64_t counts_per_rev);

    std::int64_t units_per_rev() const noexcept { return units_per_rev_; }
    Drive drive() const noexcept { return drive_; }

    // ---- speed sources (take over from any other drive, from now on)
    void set_rpm(double rpm);
    void set_profile(std::vector<ProfilePoint> points);
    // Stops the shaft where it is (no drive).
    void stop();

    // ---- stepper drive
    void move_by(std::int64_t delta_units, Picoseconds move_time);
    std::int64_t commanded() const noexcept { return commanded_; }

    // ---- where it is
    const Motion& motion() const noexcept { return law_; }
    // Position minus `ref` units at time t (t within the law in force).
    double displacement(std::int64_t ref, double t) const noexcept;
    double position_units() const noexcept;
    double revolutions() const noexcept;
    // True speed at the present instant.
    double rpm_now() const noexcept;
    double units_per_cycle_from_rpm(double rpm) const noexcept;
    double rpm_from_units_per_cycle(double v) const noexcept;

    // Earliest time >= from (in cycles, fractional) at which the position
    // reaches ref + level under the law in force, crossing it upward
    // (up = true) or downward; nullopt if not before the law ends.
    std::optional<double> crossing(std::int64_t ref, double level, bool up,
                                   double from) const noexcept;

    // Called after each change of the law (at the time of the change).
    void on_motion_change(std::function<void()> listener);

private:
    // Installs a new law from now, starting at the present position.
    void set_law(double v, double a, Picoseconds t1);
    void notify();
    void profile_step();
    void move_done();

    Scheduler& sched_;
    std::int64_t units_per_rev_;
    Drive drive_ = Drive::None;
    Motion law_;
    std::int64_t commanded_ = 0;
    std::vector<ProfilePoint> profile_;
    Scheduler::Handle event_;
    std::vector<std::function<void()>> listeners_;
};

}  // namespace tw
