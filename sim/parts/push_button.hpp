#pragma once
// A push button that closes a line to ground (the Nucleo-64's user button
// B1 on PC13: active low, the pull-up is on the board, not in the button).
// Pressed, the contact pulls the line low; released, it lets go and the
// pull-up brings the line back high. A button wired to the supply instead
// (to_supply) drives the line high while closed, and a pull-down holds it
// low while open.
//
// Contact bounce (optional): for `bounce` after the contact makes and after
// it breaks, it chatters open and closed before it settles. The chatter is
// the same for every press: the contact changes at 0, 10, 25, 45, 60 and
// 80 % of the bounce time and settles at 100 %, so a press gives four
// falling edges and a release four rising ones. With bounce = 0 each press
// gives one edge each way. The board's RC filter, if any, is not modelled.
#include <cstdint>
#include <vector>

#include "core/line.hpp"
#include "core/scheduler.hpp"

namespace tw {

class PushButton {
public:
    struct Config {
        Picoseconds bounce = 0;
        bool to_supply = false;  // closes the line to VDD, not to ground
    };
    PushButton(Scheduler& sched, Line& line, Config config);
    PushButton(Scheduler& sched, Line& line) : PushButton(sched, line, Config{}) {}
    ~PushButton();
    PushButton(const PushButton&) = delete;
    PushButton& operator=(const PushButton&) = delete;

    // Pressed at `at` and held for `duration` (both in core cycles).
    void press(Picoseconds at, Picoseconds duration);
    // The finger now (a user at the board): pressed and held until let go,
    // or let go. Nothing happens if the button is already so.
    void hold(bool down);

    bool pressed() const noexcept { return pressed_; }        // the finger's state
    bool contact_closed() const noexcept { return closed_; }  // the contact's, bouncing
    std::uint64_t presses() const noexcept { return presses_; }

private:
    void set_pressed(bool down);
    void set_contact(bool closed);

    Scheduler& sched_;
    Line& line_;
    Config config_;
    bool pressed_ = false, closed_ = false;
    std::uint64_t presses_ = 0;
    std::vector<Scheduler::Handle> events_;
};

}  // namespace tw
