#include "parts/lcd_backpack.hpp"

namespace tw {

namespace {
constexpr std::uint8_t kRs = 1u << 0, kRw = 1u << 1, kE = 1u << 2, kBacklight = 1u << 3;
}

LcdBackpack::LcdBackpack(Pcf8574& expander, Hd44780& lcd) : expander_(expander), lcd_(lcd) {
    expander_.on_output([this](std::uint8_t p) { apply(p); });
    // Taken whenever the expander looks at its pins, so the busy flag is
    // seen as it is at that moment, not as it was when E rose.
    expander_.add_driver([this] {
        const auto out = lcd_.data_out();
        return out ? static_cast<std::uint8_t>(~*out & 0xF0) : std::uint8_t{0};
    });
    apply(expander_.outputs());
}

void LcdBackpack::on_backlight(std::function<void(bool)> listener) {
    backlight_listeners_.push_back(std::move(listener));
}

void LcdBackpack::apply(std::uint8_t p) {
    const auto db = static_cast<std::uint8_t>((p & 0xF0) | 0x0F);
    lcd_.set_inputs(db, (p & kRs) != 0, (p & kRw) != 0, (p & kE) != 0);
    const bool lit = (p & kBacklight) != 0;
    if (lit != backlight_) {
        backlight_ = lit;
        for (auto& l : backlight_listeners_) {
            l(lit);
        }
    }
}

}  // namespace tw
