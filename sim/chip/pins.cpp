#include "chip/pins.hpp"

#include <fmt/format.h>

namespace tw {

void SignalPins::listen(std::function<void(bool)> sink) const {
    struct State {
        std::vector<bool> seen;
        bool level = false;
        bool connecting = true;  // each pin reports once when connected
        std::function<void(bool)> sink;
    };
    auto st = std::make_shared<State>();
    st->seen.assign(pins_.size(), false);
    st->sink = std::move(sink);
    for (std::size_t i = 0; i < pins_.size(); ++i) {
        const auto& p = pins_[i];
        p.port->connect_af_input(p.pin, p.af, [st, i](bool level) {
            st->seen[i] = level;
            bool any = false;
            for (const bool s : st->seen) {
                any = any || s;
            }
            if (st->connecting || any == st->level) {
                st->level = any;
                return;
            }
            st->level = any;
            st->sink(any);
        });
    }
    st->connecting = false;
    // The sink hears the combined level once, as a single pin would give it.
    st->sink(st->level);
}

std::vector<std::string> SignalPins::routed_push_pull() const {
    std::vector<std::string> out;
    for (const auto& p : pins_) {
        if (p.port->routed(p.pin, p.af) && !p.port->open_drain(p.pin)) {
            out.push_back(fmt::format("P{}{}", p.port->letter(), p.pin));
        }
    }
    return out;
}

void SignalPins::on_config_change(std::function<void()> listener) const {
    for (const auto& p : pins_) {
        const int pin = p.pin;
        p.port->on_config_change([pin, listener](int changed) {
            if (changed == pin) {
                listener();
            }
        });
    }
}

}  // namespace tw
