#pragma once
// The common I2C backpack of a character LCD: a PCF8574 whose outputs drive
// the HD44780 directly.
//   P0 RS, P1 RW, P2 E, P3 backlight (high = lit, through a transistor),
//   P4..P7 DB4..DB7; DB0..DB3 are not connected and read high (the
//   controller's pull-ups).
// When the controller drives its data lines (RW = 1, E = 1) it pulls low the
// expander's P4..P7 where it puts out a 0; where the expander was written 1
// (weak high) the pin follows the controller, so an expander read shows what
// the controller puts out at that moment: in 4-bit mode, with RS = 0, the
// busy flag and address counter bits 6..4 during the first E pulse, bits
// 3..0 during the second. A pin the expander drives low (written 0) stays low.
#include <functional>
#include <vector>

#include "parts/hd44780.hpp"
#include "parts/pcf8574.hpp"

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
