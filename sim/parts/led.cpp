#include "parts/led.hpp"

namespace tw {

Led::Led(Scheduler& sched, Line& line, bool active_high)
    : sched_(sched), line_(line), active_high_(active_high) {
    line_.on_change([this](bool) { update(); });
    on_ = line_.level() == active_high_;
    lit_since_ = sched_.now();
}

bool Led::on() const {
    return on_;
}

Picoseconds Led::on_time() const {
    return on_time_ + (on_ ? sched_.now() - lit_since_ : 0);
}

void Led::update() {
    const bool lit = line_.level() == active_high_;
    if (lit == on_) {
        return;
    }
    const Picoseconds now = sched_.now();
    if (on_) {
        on_time_ += now - lit_since_;
    } else {
        ++turned_on_;
    }
    ++toggles_;
    lit_since_ = now;
    on_ = lit;
    for (auto& l : listeners_) {
        l(on_);
    }
}

}  // namespace tw
