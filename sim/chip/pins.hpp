#pragma once
// How a block's signal reaches the package: through the alternate-function
// table, on every pin whose AF selects it. An output goes to each such pin
// (the port puts it on the pin while MODER = AF and AFR selects that AF); an
// input sees the OR of what those pins deliver (a pin not routed delivers
// low), so a signal routed to one pin sees that pin.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip/gpio.hpp"

namespace tw {

struct AfPin {
    GpioPort* port;  // not owned
    int pin;
    unsigned af;
};

class SignalPins {
public:
    SignalPins() = default;
    explicit SignalPins(std::vector<AfPin> pins) : pins_(std::move(pins)) {}

    const std::vector<AfPin>& pins() const noexcept { return pins_; }
    bool empty() const noexcept { return pins_.empty(); }

    // The block drives the signal (level) or lets go of it (nullopt).
    void drive(std::optional<bool> level) const {
        for (const auto& p : pins_) {
            p.port->set_af_output(p.pin, p.af, level);
        }
    }
    // The block listens to the signal: `sink` is called once now with what
    // it sees, then on every change.
    void listen(std::function<void(bool)> sink) const;
    // Some pin carries the signal now.
    bool routed() const noexcept {
        for (const auto& p : pins_) {
            if (p.port->routed(p.pin, p.af)) {
                return true;
            }
        }
        return false;
    }
    // Names ("PB8") of the pins that carry the signal as push-pull outputs.
    std::vector<std::string> routed_push_pull() const;
    // Called with nothing when MODER, OTYPER, PUPDR or AFR of one of the
    // pins changes.
    void on_config_change(std::function<void()> listener) const;

private:
    std::vector<AfPin> pins_;
};

}  // namespace tw
