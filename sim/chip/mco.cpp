#include "chip/mco.hpp"

namespace tw {

ClockOutput::ClockOutput(std::string name, Scheduler& sched, SignalPins pins,
                         std::function<std::uint64_t()> hz)
    : name_(std::move(name)), sched_(sched), pins_(std::move(pins)), source_hz_(std::move(hz)) {
    pins_.on_config_change([this] { update(); });
    pins_.drive(false);
}

ClockOutput::~ClockOutput() {
    sched_.cancel(event_);
}

void ClockOutput::update() {
    const std::uint64_t want = pins_.routed() && source_hz_ ? source_hz_() : 0;
    if (want == hz_) {
        return;
    }
    sched_.cancel(event_);
    hz_ = want;
    level_ = false;
    pins_.drive(false);
    if (hz_ == 0) {
        return;
    }
    // Edges at t0 + k / (2 f), to the picosecond, without drift.
    t0_ = sched_.now();
    k_ = 0;
    edge();
}

void ClockOutput::edge() {
    level_ = !level_;
    pins_.drive(level_);
    ++k_;
    if (k_ == 2 * hz_) {  // a whole second: move the anchor (no overflow)
        t0_ += kTicksPerSecond;
        k_ = 0;
    }
    const Picoseconds next = t0_ + (k_ * kTicksPerSecond + hz_) / (2 * hz_);
    event_ = sched_.at(next, [this] {
        event_ = {};
        edge();
    });
}

}  // namespace tw
