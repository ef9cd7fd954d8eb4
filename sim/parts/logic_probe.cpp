/*
 * Timestamps a line's edges with the scheduler's clock. A falling edge closes a high pulse, the
 * next rising edge pairs it with the period it began, and duty and frequency derive from those
 * results.
 */
#include "parts/logic_probe.hpp"

namespace tw {

LogicProbe::LogicProbe(Scheduler& sched, Line& line) : sched_(sched), level_(line.level()) {
    high_since_ = sched_.now();
    line.on_change([this](bool level) { edge(level); });
}

Picoseconds LogicProbe::high_time() const {
    return high_total_ + (level_ ? sched_.now() - high_since_ : 0);
}

void LogicProbe::edge(bool level) {
    if (level == level_) {
        return;
    }
    const Picoseconds now = sched_.now();
    level_ = level;
    if (!first_) {
        first_ = now;
    }
    last_ = now;
    if (level) {
        ++rising_;
        // Rises at 0 and 10 with a fall at 3 give period 10 and high 3, so a duty of 0.3. The
        // first rise has no predecessor and publishes nothing.
        if (last_rise_ && pulse_) {
            period_ = now - *last_rise_;
            high_ = *pulse_;
        }
        last_rise_ = now;
        pulse_.reset();
        high_since_ = now;
    } else {
        ++falling_;
        high_total_ += now - high_since_;
        if (last_rise_) {
            pulse_ = now - *last_rise_;
        }
    }
}

std::optional<double> LogicProbe::duty() const {
    if (!period_ || !high_ || *period_ == 0) {
        return std::nullopt;
    }
    return static_cast<double>(*high_) / static_cast<double>(*period_);
}

std::optional<double> LogicProbe::frequency_hz() const {
    if (!period_ || *period_ == 0) {
        return std::nullopt;
    }
    return static_cast<double>(kTicksPerSecond) / static_cast<double>(*period_);
}

}  // namespace tw
