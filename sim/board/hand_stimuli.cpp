/*
 * Turns one typed command line into an action on the simulated board and a one-line answer. The
 * line is split into words, the first picks a stimulus, and the rest are checked before the board
 * is touched. A refusal leaves the board as it was and says why; a success carries the simulated
 * time. An empty command or an unknown first word gives no result at all, which lets a caller tell
 * a foreign command from a bad value.
 */
#include "board/hand_stimuli.hpp"

#include <fmt/format.h>

#include <sstream>
#include <vector>

#include "core/bounds.hpp"
#include "core/i2c_bus.hpp"
#include "parts/encoder.hpp"
#include "parts/push_button.hpp"

namespace tw {

namespace {

// Splits on runs of white space: "button  click 0.2" gives three words, and a blank command gives
// an empty list.
std::vector<std::string> words(std::string_view s) {
    std::istringstream in{std::string(s)};
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// A number as the options read it, within `bounds`: the value, or nothing
// and in `why` the options' words for what is wrong with it.
std::optional<double> bounded(const std::string& w, const Bounds& bounds, std::string* why) {
    auto v = read_number(w, why);
    if (v) {
        *why = out_of_bounds(*v, w, bounds);
        // An empty text from out_of_bounds means the value is within range. Otherwise the value is
        // dropped, so a caller needs to test only the optional.
        if (!why->empty()) {
            v.reset();
        }
    }
    return v;
}

HandStimulus refused(std::string text) {
    return {false, std::move(text)};
}

HandStimulus done(Board& b, std::string text) {
    // The stamp is the scheduler's present time to the microsecond, as in "1.500000 s: ...".
    return {true, fmt::format("{:.6f} s: {}", to_seconds(b.scheduler().now()), text)};
}

}  // namespace

std::string hand_stimuli_help(std::string_view p) {
    return fmt::format(
        "{0}button press|release|click [S]  B1 held, let go, or pressed for S seconds "
        "(0.1)\n"
        "{0}encoder-rpm N              the encoder's shaft at N rpm (decoupled from the "
        "motor)\n"
        "{0}sda-low S                  SDA held low on the display bus for S seconds\n"
        "{0}reset-pin                  NRST pressed: the chip reboots what flash holds\n"
        "{0}expander present|absent|nack  the LCD's port expander",
        p);
}

std::optional<HandStimulus> hand_stimulus(Board& b, std::string_view command,
                                          const std::string& by) {
    const auto w = words(command);
    // Covers empty and blank commands, and makes w[0] below valid.
    if (w.empty()) {
        return std::nullopt;
    }
    const std::string& k = w[0];
    const std::size_t n = w.size();
    if (k == "button") {
        if (!b.has_button()) {
            return refused("the board has no user button");
        }
        const std::string name = b.button_label();
        // The pin and the level a press puts on it, taken from the button's wiring: high when it
        // connects to the supply, low otherwise.
        const std::string where = [&] {
            for (const auto& bt : b.description().buttons) {
                if (bt.name == name) {
                    return fmt::format("{} {}", pin_name(bt.pin), bt.to_supply ? "high" : "low");
                }
            }
            return std::string();
        }();
        // The released level is the opposite of the pressed one: "PC13 low" gives "PC13 high".
        // This relies on the text being a pin name, one space and the level.
        const std::string idle = where.substr(0, where.find(' ')) +
                                 (where.ends_with("low") ? " high" : " low");
        const std::string how = n >= 2 ? w[1] : "";
        if (how == "press" && n == 2) {
            b.press_button(std::nullopt, by);
            return done(b, fmt::format("{} held down ({})", name, where));
        }
        if (how == "release" && n == 2) {
            b.release_button();
            return done(b, fmt::format("{} let go ({})", name, idle));
        }
        // A matching how means there are at least two words, so n is 2 (the default of 0.1 s) or 3
        // (a duration to check).
        if (how == "click" && n <= 3) {
            std::string why;
            const auto s = n == 3 ? bounded(w[2], kDurationBounds, &why) : 0.1;
            if (!s) {
                return refused("button click: " + why);
            }
            b.press_button(from_seconds(*s), by);
            return done(b, fmt::format("{} pressed for {:g} s ({})", name, *s, where));
        }
        return refused("button press, button release or button click [SECONDS]");
    }
    if (k == "encoder-rpm") {
        if (!b.has_encoder()) {
            return refused("the board has no encoder");
        }
        // The speed limit is one count per cycle of kResetClockHz: that clock over the counts per
        // revolution is revolutions per second, and 60 makes it per minute. With 1000 counts and a
        // 16 MHz clock it would be 960,000 rpm. A negative speed is accepted down to the same
        // limit.
        const double max_rpm = 60.0 * static_cast<double>(kResetClockHz) /
                               static_cast<double>(b.description().encoder->counts_per_rev);
        if (n != 2) {
            return refused("encoder-rpm N: a speed in rpm");
        }
        std::string why;
        const auto v = bounded(w[1], Bounds{-max_rpm, max_rpm, " rpm"}, &why);
        if (!v) {
            return refused("encoder-rpm: " + why);
        }
        b.turn_encoder(*v, by);
        return done(b, fmt::format("encoder shaft at {:g} rpm", *v));
    }
    if (k == "sda-low") {
        if (n != 2) {
            return refused("sda-low SECONDS: how long SDA is held low");
        }
        std::string why;
        const auto s = bounded(w[1], kDurationBounds, &why);
        if (!s) {
            return refused("sda-low: " + why);
        }
        // Must come before i2c_bus() is used below.
        if (!b.has_i2c_bus()) {
            return refused("the board has no I2C bus");
        }
        // A second hold is refused because the release scheduled for the first one would end it
        // early.
        if (b.i2c_bus().sda_held_low()) {
            return refused("sda-low: SDA is held low already");
        }
        Board* board = &b;
        // The end is passed as an absolute simulated time, while the release is scheduled as a
        // delay from now. The event keeps a plain pointer, so the board must stay at the same
        // address until it fires.
        b.inject_sda_low(true, to_seconds(b.scheduler().now()) + *s);
        b.scheduler().after(from_seconds(*s), [board] { board->inject_sda_low(false); });
        return done(b, fmt::format("SDA held low for {:g} s", *s));
    }
    if (k == "reset-pin") {
        if (n != 1) {
            return refused("reset-pin takes no value");
        }
        b.press_reset(by);
        return done(b, "NRST pressed: the core and the chip reset at the next instruction");
    }
    if (k == "expander") {
        if (!b.has_expander()) {
            return refused("the board has no port expander");
        }
        // Extra words, like a lone "expander", leave how empty and lead to the refusal below.
        const std::string how = n == 2 ? w[1] : "";
        if (how == "present") {
            b.set_expander_presence(Pcf8574::Presence::Present);
        } else if (how == "absent") {
            b.set_expander_presence(Pcf8574::Presence::Absent);
        } else if (how == "nack") {
            b.set_expander_presence(Pcf8574::Presence::NotAcknowledging);
        } else {
            return refused("expander present, expander absent or expander nack");
        }
        return done(b, "expander " + how);
    }
    return std::nullopt;
}

}  // namespace tw
