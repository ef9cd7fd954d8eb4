#pragma once
// The common I2C backpack of a character LCD: a PCF8574 whose outputs drive
// the HD44780 directly.
//   P0 RS, P1 RW, P2 E, P3 backlight (high = lit, through a transistor),
//   P4..P7 DB4..DB7; DB0..DB3 are not connected and read high (the
//   controller's pull-ups).
// When the controller drives its data lines (RW = 1, E = 1) the expander's
// quasi-bidirectional P4..P7 follow them, so an expander read shows what the
// controller put out.
#include <functional>
#include <vector>

#include "hd44780.hpp"
#include "pcf8574.hpp"

namespace tw {

class LcdBackpack {
public:
    // Wires the parts (not owned; they must outlive the backpack) and puts
    // the expander's present outputs on the controller.
    LcdBackpack(Pcf8574& expander, Hd44780& lcd);
    LcdBackpack(const LcdBackpack&) = delete;
    LcdBackpack& operator=(const LcdBackpack&) = delete;

    bool backlight() const noexcept { return backlight_; }
    void on_backlight(std::function<void(bool)> listener);

private:
    void apply(std::uint8_t p);

    Pcf8574& expander_;
    Hd44780& lcd_;
    bool backlight_ = false;
    std::vector<std::function<void(bool)>> backlight_listeners_;
};

}  // namespace tw
