/*
 * Works out the voltage and source resistance that analog parts present at a given simulated time.
 * A time in picoseconds goes to a piecewise-linear lookup, whose result is either the voltage
 * itself or a wiper position that the potentiometer turns into volts and ohms. Bad profiles,
 * resistances and positions throw when they are set, so the lookups check none of them again.
 */
#include "parts/analog_sources.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace tw {

PiecewiseLinear::PiecewiseLinear(std::vector<Point> points) : points_(std::move(points)) {
    if (points_.empty()) {
        throw std::invalid_argument("a profile needs at least one point");
    }
    for (std::size_t i = 1; i < points_.size(); ++i) {
        // The negated comparison rejects equal times and NaN as well; strictly rising times also
        // keep the divisor in at() above zero.
        if (!(points_[i].time_s > points_[i - 1].time_s)) {
            throw std::invalid_argument(
                fmt::format("profile times must increase ({} s after {} s)", points_[i].time_s,
                            points_[i - 1].time_s));
        }
    }
}

double PiecewiseLinear::at(Picoseconds t) const noexcept {
    // A default-constructed profile has no points, as in a potentiometer built with a fixed
    // position.
    if (points_.empty()) {
        return 0.0;
    }
    const double s = to_seconds(t);
    if (s <= points_.front().time_s) {
        return points_.front().value;
    }
    for (std::size_t i = 1; i < points_.size(); ++i) {
        const Point& a = points_[i - 1];
        const Point& b = points_[i];
        if (s < b.time_s) {
            // Points (1 s, 0) and (3 s, 2) read at 1.5 s give 0 + 2 * 0.5 / 2 = 0.5.
            return a.value + (b.value - a.value) * (s - a.time_s) / (b.time_s - a.time_s);
        }
    }
    return points_.back().value;
}

std::string FixedVoltage::describe() const {
    return fmt::format("{:.3f} V", volts_);
}

std::string VoltageProfile::describe() const {
    return fmt::format("voltage profile of {} points", profile_.points().size());
}

namespace {
void check_position(double p) {
    if (!(p >= 0.0 && p <= 1.0)) {
        throw std::invalid_argument(
            fmt::format("a potentiometer's wiper is between 0 and 1, not {}", p));
    }
}
void check_config(const Potentiometer::Config& c) {
    if (!(c.ohms > 0.0) || !std::isfinite(c.ohms)) {
        throw std::invalid_argument(fmt::format("potentiometer of {} ohm", c.ohms));
    }
}
}  // namespace

Potentiometer::Potentiometer(Config config, double position)
    : config_(config), position_(position) {
    check_config(config_);
    check_position(position);
}

Potentiometer::Potentiometer(Config config, std::vector<PiecewiseLinear::Point> travel)
    : config_(config), travel_(std::move(travel)), fixed_(false) {
    check_config(config_);
    // Interpolation stays between neighbouring values, so points within 0..1 keep the whole travel
    // there.
    for (const auto& p : travel_.points()) {
        check_position(p.value);
    }
}

void Potentiometer::turn_to(double position) {
    // Checked first, so a throw leaves the position and any running profile unchanged.
    check_position(position);
    fixed_ = true;
    position_ = position;
}

double Potentiometer::position(Picoseconds t) const noexcept {
    if (fixed_ || travel_.points().empty()) {
        return position_;
    }
    return travel_.at(t);
}

double Potentiometer::volts(Picoseconds t) const {
    return config_.supply_volts * position(t);
}

double Potentiometer::ohms(Picoseconds t) const {
    const double p = position(t);
    // 10 kOhm gives 2500 ohm at p = 0.5 and 0 ohm at either end.
    return config_.ohms * p * (1.0 - p);
}

std::string Potentiometer::describe() const {
    return fmt::format("{:g} kOhm potentiometer", config_.ohms / 1e3);
}

}  // namespace tw
