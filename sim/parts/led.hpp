#pragma once
// An LED from a line to ground through its resistor (the Nucleo-64's user
// LED LD2 on PA5: active high). It lights while the line is high (a pin
// left floating reads low: dark; an internal pull-up alone, which would
// light it faintly through the resistor, counts as lit).
#include <cstdint>
#include <functional>
#include <vector>

#include "core/line.hpp"
#include "core/scheduler.hpp"

namespace tw {

class Led {
public:
    Led(Scheduler& sched, Line& line, bool active_high = true);
    Led(const Led&) = delete;
    Led& operator=(const Led&) = delete;

    bool on() const;
    // Times it went from dark to lit since the start, and changes of
    // either way.
    std::uint64_t turned_on() const noexcept { return turned_on_; }
    std::uint64_t toggles() const noexcept { return toggles_; }
    // Time lit, up to now.
    Picoseconds on_time() const;
    // Called with the new state on every change, at its cycle.
    void on_change(std::function<void(bool)> listener) {
        listeners_.push_back(std::move(listener));
    }

private:
    void update();

    Scheduler& sched_;
    Line& line_;
    bool active_high_ = true;
    bool on_ = false;
    Picoseconds lit_since_ = 0;
    Picoseconds on_time_ = 0;
    std::uint64_t turned_on_ = 0, toggles_ = 0;
    std::vector<std::function<void(bool)>> listeners_;
};

}  // namespace tw
