#include "parts/encoder.hpp"

#include <cmath>
#include <stdexcept>

namespace tw {

namespace {
// Hysteresis, in counts: the count steps up when the shaft is within kTiny
// of the next boundary and down when it is 2 kTiny past the lower one.
constexpr double kTiny = 1e-7;
constexpr double kHorizon = static_cast<double>(from_seconds(kMaxRunSeconds));
}  // namespace

QuadratureEncoder::QuadratureEncoder(Scheduler& sched, Shaft& shaft, Line& a, Line& b,
                                     Config config)
    : sched_(sched), shaft_(shaft), a_(a), b_(b), config_(config) {
    if (config_.counts_per_rev == 0 || shaft_.units_per_rev() % config_.counts_per_rev != 0) {
        throw std::invalid_argument(
            "encoder: the shaft's units per revolution must be a multiple of the counts");
    }
    units_per_count_ = shaft_.units_per_rev() / config_.counts_per_rev;
    const double d = shaft_.displacement(0, static_cast<double>(sched_.now()));
    count_ =
        static_cast<std::int64_t>(std::floor(d / static_cast<double>(units_per_count_) + kTiny));
    const auto [level_a, level_b] = phase(count_);
    a_.drive(level_a);
    b_.drive(level_b);
    shaft_.on_motion_change([this] { service(); });
    service();
}

QuadratureEncoder::~QuadratureEncoder() {
    sched_.cancel(event_);
}

std::pair<bool, bool> QuadratureEncoder::phase(std::int64_t count) noexcept {
    const auto s = static_cast<int>(((count % 4) + 4) % 4);
    return {s == 1 || s == 2, s == 2 || s == 3};
}

void QuadratureEncoder::step(int dir) {
    const auto before = phase(count_);
    count_ += dir;
    ++edges_;
    const auto after = phase(count_);
    if (after.first != before.first) {
        a_.drive(after.first);
    } else {
        b_.drive(after.second);
    }
}

void QuadratureEncoder::service() {
    sched_.cancel(event_);
    const double now = static_cast<double>(sched_.now());
    const double u = static_cast<double>(units_per_count_);
    // Bring the count to where the shaft is (normally a single edge: the one
    // this event was scheduled for).
    for (;;) {
        const double rel = shaft_.displacement(count_ * units_per_count_, now) / u;
        if (rel >= 1.0 - kTiny) {
            step(+1);
        } else if (rel < -2.0 * kTiny) {
            step(-1);
        } else {
            break;
        }
    }
    // The next boundary the shaft reaches under its present motion law.
    const std::int64_t ref = count_ * units_per_count_;
    const auto up = shaft_.crossing(ref, (1.0 - kTiny) * u, true, now);
    const auto down = shaft_.crossing(ref, -2.0 * kTiny * u, false, now);
    std::optional<double> next = up;
    if (down && (!next || *down < *next)) {
        next = down;
    }
    // An edge past the longest run the board takes never comes: a shaft
    // that slow is at rest for the run (and the time would not fit the
    // clock's count).
    if (!next || !(*next < kHorizon)) {
        return;  // at rest, or the boundary lies beyond the present law
    }
    auto when = static_cast<Picoseconds>(std::ceil(*next));
    if (when <= sched_.now()) {
        when = sched_.now() + 1;
    }
    event_ = sched_.at(when, [this] { service(); });
}

}  // namespace tw
