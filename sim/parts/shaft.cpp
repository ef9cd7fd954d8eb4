#include "parts/shaft.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace tw {

Shaft::Shaft(Scheduler& sched, std::int64_t units_per_rev)
    : sched_(sched), units_per_rev_(units_per_rev) {
    if (units_per_rev_ <= 0) {
        throw std::invalid_argument("shaft: units per revolution must be positive");
    }
    law_.t0 = sched_.now();
}

Shaft::~Shaft() {
    sched_.cancel(event_);
}

std::int64_t Shaft::units_for(std::int64_t microsteps_per_rev, std::int64_t counts_per_rev) {
    return std::lcm(microsteps_per_rev, counts_per_rev);
}

double Shaft::units_per_cycle_from_rpm(double rpm) const noexcept {
    return rpm / 60.0 * static_cast<double>(units_per_rev_) / static_cast<double>(kTicksPerSecond);
}

double Shaft::rpm_from_units_per_cycle(double v) const noexcept {
    return v * static_cast<double>(kTicksPerSecond) * 60.0 / static_cast<double>(units_per_rev_);
}

double Shaft::displacement(std::int64_t ref, double t) const noexcept {
    // A law holds until t1; the next one takes over from its end point.
    if (law_.t1 != kNever && t > static_cast<double>(law_.t1)) {
        t = static_cast<double>(law_.t1);
    }
    const double dt = t - static_cast<double>(law_.t0);
    return static_cast<double>(law_.base - ref) + law_.off + law_.v * dt + 0.5 * law_.a * dt * dt;
}

double Shaft::position_units() const noexcept {
    return static_cast<double>(law_.base) +
           displacement(law_.base, static_cast<double>(sched_.now()));
}

double Shaft::revolutions() const noexcept {
    return position_units() / static_cast<double>(units_per_rev_);
}

double Shaft::rpm_now() const noexcept {
    const double dt = static_cast<double>(sched_.now() - law_.t0);
    return rpm_from_units_per_cycle(law_.v + law_.a * dt);
}

std::optional<double> Shaft::crossing(std::int64_t ref, double level, bool up,
                                      double from) const noexcept {
    const double t0 = static_cast<double>(law_.t0);
    const double dt_from = from - t0;
    const double c = static_cast<double>(law_.base - ref) + law_.off - level;
    const double v = law_.v;
    const double ha = 0.5 * law_.a;
    // A root this close before `from` is taken as `from` (times near 1e12 ps
    // carry about 1e-4 ps of rounding).
    constexpr double kEps = 1.0;  // picoseconds
    // A root counts only with the slope of the asked direction, at or after
    // r0. The slope 2 ha r + v is monotonic in r (also as rounded): when it
    // has the wrong sign at r0 and the acceleration does not turn it, no
    // root can count, and the quadratic need not be solved. (The shaft that
    // turns one way asks this of the other direction at every edge.)
    const double r0 = dt_from - kEps;
    const double slope0 = 2.0 * ha * r0 + v;
    if (up ? (ha <= 0.0 && slope0 <= 0.0) : (ha >= 0.0 && slope0 >= 0.0)) {
        return std::nullopt;
    }
    double roots[2];
    int n = 0;
    if (ha == 0.0) {
        if (v == 0.0) {
            return std::nullopt;
        }
        roots[n++] = -c / v;
    } else {
        const double disc = v * v - 4.0 * ha * c;
        if (disc < 0.0) {
            return std::nullopt;
        }
        const double sq = std::sqrt(disc);
        const double q = -0.5 * (v + std::copysign(sq, v));
        if (q != 0.0) {
            roots[n++] = q / ha;
            roots[n++] = c / q;
        } else {
            roots[n++] = 0.0;  // v = 0 and c = 0: touching at t0
        }
        if (n == 2 && roots[1] < roots[0]) {
            std::swap(roots[0], roots[1]);
        }
    }
    for (int i = 0; i < n; ++i) {
        const double r = roots[i];
        if (r < dt_from - kEps) {
            continue;
        }
        const double slope = 2.0 * ha * r + v;
        if (up ? slope <= 0.0 : slope >= 0.0) {
            continue;
        }
        const double t = t0 + std::max(r, dt_from);
        if (law_.t1 != kNever && t > static_cast<double>(law_.t1)) {
            return std::nullopt;
        }
        return t;
    }
    return std::nullopt;
}

void Shaft::on_motion_change(std::function<void()> listener) {
    listeners_.push_back(std::move(listener));
}

void Shaft::notify() {
    for (auto& l : listeners_) {
        l();
    }
}

void Shaft::set_law(double v, double a, Picoseconds t1) {
    const Picoseconds now = sched_.now();
    const double d = displacement(law_.base, static_cast<double>(now));
    const double whole = std::floor(d);
    law_.base += static_cast<std::int64_t>(whole);
    law_.off = d - whole;
    law_.t0 = now;
    law_.v = v;
    law_.a = a;
    law_.t1 = t1;
}

void Shaft::stop() {
    sched_.cancel(event_);
    drive_ = Drive::None;
    set_law(0.0, 0.0, kNever);
    notify();
}

void Shaft::set_rpm(double rpm) {
    sched_.cancel(event_);
    drive_ = Drive::Speed;
    set_law(units_per_cycle_from_rpm(rpm), 0.0, kNever);
    notify();
}

void Shaft::set_profile(std::vector<ProfilePoint> points) {
    if (points.empty()) {
        throw std::invalid_argument("shaft: a speed profile needs at least one point");
    }
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (points[i].time_s < points[i - 1].time_s) {
            throw std::invalid_argument("shaft: speed profile times must not decrease");
        }
    }
    sched_.cancel(event_);
    drive_ = Drive::Profile;
    profile_ = std::move(points);
    profile_step();
}

void Shaft::profile_step() {
    const Picoseconds now = sched_.now();
    const auto at = [](const ProfilePoint& p) { return from_seconds(p.time_s); };
    // Before the first point: hold its speed until it.
    if (now < at(profile_.front())) {
        set_law(units_per_cycle_from_rpm(profile_.front().rpm), 0.0, at(profile_.front()));
        event_ = sched_.at(at(profile_.front()), [this] { profile_step(); });
        notify();
        return;
    }
    // The last point at or before now.
    std::size_t i = 0;
    for (std::size_t k = 0; k < profile_.size(); ++k) {
        if (at(profile_[k]) <= now) {
            i = k;
        }
    }
    if (i + 1 == profile_.size()) {
        set_law(units_per_cycle_from_rpm(profile_.back().rpm), 0.0, kNever);
        notify();
        return;
    }
    const ProfilePoint& p = profile_[i];
    const ProfilePoint& q = profile_[i + 1];
    const double ta = static_cast<double>(at(p));
    const double tb = static_cast<double>(at(q));
    const double va = units_per_cycle_from_rpm(p.rpm);
    const double vb = units_per_cycle_from_rpm(q.rpm);
    const double a = (vb - va) / (tb - ta);
    const double v_now = va + a * (static_cast<double>(now) - ta);
    set_law(v_now, a, at(q));
    event_ = sched_.at(at(q), [this] { profile_step(); });
    notify();
}

void Shaft::move_by(std::int64_t delta_units, Picoseconds move_time) {
    if (drive_ != Drive::Stepper) {
        // The stepper takes over from where a speed source left the shaft.
        sched_.cancel(event_);
        set_law(0.0, 0.0, kNever);
        commanded_ = law_.base + static_cast<std::int64_t>(std::llround(law_.off));
        drive_ = Drive::Stepper;
    }
    commanded_ += delta_units;
    sched_.cancel(event_);
    if (move_time == 0) {
        move_done();
        return;
    }
    const Picoseconds now = sched_.now();
    const double behind = displacement(commanded_, static_cast<double>(now));
    set_law(-behind / static_cast<double>(move_time), 0.0, now + move_time);
    event_ = sched_.at(now + move_time, [this] { move_done(); });
    notify();
}

void Shaft::move_done() {
    law_ = Motion{sched_.now(), commanded_, 0.0, 0.0, 0.0, kNever};
    notify();
}

}  // namespace tw
