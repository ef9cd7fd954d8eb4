#include "parts/push_button.hpp"

#include <array>

namespace tw {

namespace {
// Times, in per mille of the bounce time, at which the bouncing contact
// changes; it ends in the new state at 1000.
constexpr std::array<Picoseconds, 7> kChatter{0, 100, 250, 450, 600, 800, 1000};
}  // namespace

PushButton::PushButton(Scheduler& sched, Line& line, Config config)
    : sched_(sched), line_(line), config_(config) {
    line_.drive(std::nullopt);
}

PushButton::~PushButton() {
    for (auto& h : events_) {
        sched_.cancel(h);
    }
}

void PushButton::press(Picoseconds at, Picoseconds duration) {
    events_.push_back(sched_.at(at, [this] { set_pressed(true); }));
    events_.push_back(sched_.at(at + duration, [this] { set_pressed(false); }));
}

void PushButton::hold(bool down) {
    if (down != pressed_) {
        set_pressed(down);
    }
}

void PushButton::set_pressed(bool down) {
    pressed_ = down;
    if (down) {
        ++presses_;
    }
    if (config_.bounce == 0) {
        set_contact(down);
        return;
    }
    const Picoseconds t0 = sched_.now();
    for (std::size_t k = 0; k < kChatter.size(); ++k) {
        // the contact alternates, starting with the new state and ending in it
        const bool closed = (k % 2 == 0) == down;
        const Picoseconds t = t0 + config_.bounce * kChatter[k] / 1000;
        if (t == t0) {
            set_contact(closed);
        } else {
            events_.push_back(sched_.at(t, [this, closed] { set_contact(closed); }));
        }
    }
}

void PushButton::set_contact(bool closed) {
    if (closed == closed_) {
        return;
    }
    closed_ = closed;
    line_.drive(closed ? std::optional<bool>(config_.to_supply) : std::nullopt);
}

}  // namespace tw
