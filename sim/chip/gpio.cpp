#include "chip/gpio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace tw {

using namespace gpio_reg;

std::string GpioPort::PinLine::name() const {
    return fmt::format("P{}{}", port_->letter(), pin_);
}

const reg::Behaviour<GpioPort>& GpioPort::behaviour() {
    static constexpr reg::Hook<GpioPort> kHooks[] = {
        {.reg = &MODER, .write = &GpioPort::wrote_config},
        {.reg = &OTYPER, .write = &GpioPort::wrote_config},
        {.reg = &OSPEEDR, .write = &GpioPort::wrote_config},
        {.reg = &PUPDR, .write = &GpioPort::wrote_config},
        {.reg = &IDR, .read = &GpioPort::read_idr},
        {.reg = &ODR, .write = &GpioPort::wrote_config},
        {.reg = &BSRR, .write = &GpioPort::wrote_bsrr},
        {.reg = &AFRL, .write = &GpioPort::wrote_config},
        {.reg = &AFRH, .write = &GpioPort::wrote_config},
    };
    static constexpr reg::Behaviour<GpioPort> kBehaviour{kHooks};
    return kBehaviour;
}

GpioPort::GpioPort(char letter, ResetValues rv, Diagnostics& diag, Scheduler& sched)
    : Peripheral(diag),
      letter_(letter),
      name_(fmt::format("GPIO{}", letter)),
      sched_(sched),
      regs_(*this, diag, kMap, behaviour()) {
    regs_.set_reset(MODER, rv.moder);
    regs_.set_reset(OSPEEDR, rv.ospeedr);
    regs_.set_reset(PUPDR, rv.pupdr);
    for (int p = 0; p < 16; ++p) {
        lines_.emplace_back(*this, p);
    }
    reset();
}

void GpioPort::reset() {
    regs_.reset();
    config_seen_ = {regs_[MODER], regs_[OTYPER], regs_[PUPDR], regs_[AFRL], regs_[AFRH]};
    decode_config();
    update_pins();
}

// Analog pins read 0 (the Schmitt trigger is off).
std::uint32_t GpioPort::read_idr(std::uint32_t, unsigned) {
    return levels_ & ~pins_at(regs_[MODER], static_cast<unsigned>(PinMode::Analog));
}

// Set has priority over reset when both bits are written.
void GpioPort::wrote_bsrr(const reg::Write& w) {
    regs_[ODR] = ((regs_[ODR] & ~BR_ALL.get(w.written)) | BS_ALL.get(w.written)) &
                 reg::implemented(ODR.fields);
    wrote_config(reg::Write{});
}

// After a write of the set-up or of ODR: the pins follow, and the parts
// that watch a pin's set-up hear of each pin whose MODER, OTYPER, PUPDR or
// AFR field changed.
void GpioPort::wrote_config(const reg::Write&) {
    const std::uint32_t after[] = {regs_[MODER], regs_[OTYPER], regs_[PUPDR], regs_[AFRL],
                                   regs_[AFRH]};
    decode_config();
    update_pins();
    for (int p = 0; p < 16; ++p) {
        bool changed = false;
        changed |= ((config_seen_[0] ^ after[0]) >> (2 * p) & 3u) != 0;
        changed |= ((config_seen_[1] ^ after[1]) >> p & 1u) != 0;
        changed |= ((config_seen_[2] ^ after[2]) >> (2 * p) & 3u) != 0;
        changed |= p < 8 ? ((config_seen_[3] ^ after[3]) >> (4 * p) & 0xFu) != 0
                         : ((config_seen_[4] ^ after[4]) >> (4 * (p - 8)) & 0xFu) != 0;
        if (changed) {
            for (auto& l : config_listeners_) {
                l(p);
            }
        }
    }
    std::copy(std::begin(after), std::end(after), config_seen_.begin());
}

std::optional<bool> GpioPort::chip_drive(int pin) const {
    std::optional<bool> out;
    switch (mode(pin)) {
        case PinMode::Output:
            out = OD.at(static_cast<unsigned>(pin), 1).test(regs_[ODR]);
            break;
        case PinMode::Alternate:
            out = af_out_[pin][af(pin)];
            break;
        default:
            return std::nullopt;
    }
    if (out && open_drain(pin) && *out) {
        return std::nullopt;  // open drain releases the line for a 1
    }
    return out;
}

bool GpioPort::undriven(int pin) const {
    return !chip_drive(pin) && !external_[pin] && PUPD.at(static_cast<unsigned>(pin), 2).get(regs_[PUPDR]) == 0 &&
           !external_pull_[pin];
}

void GpioPort::on_floating_change(int pin, std::function<void(bool)> listener) {
    float_listeners_[pin].push_back(std::move(listener));
}

// MODER and PUPDR hold two bits a pin: the pins whose field is `value`, one
// bit a pin.
std::uint32_t GpioPort::pins_at(std::uint32_t reg, unsigned value) noexcept {
    const std::uint32_t lo = (value & 1u) != 0 ? reg : ~reg;
    const std::uint32_t hi = (value & 2u) != 0 ? reg >> 1 : ~(reg >> 1);
    std::uint32_t x = lo & hi & 0x55555555u;  // one bit at 2p for pin p
    x = (x | (x >> 1)) & 0x33333333u;
    x = (x | (x >> 2)) & 0x0F0F0F0Fu;
    x = (x | (x >> 4)) & 0x00FF00FFu;
    x = (x | (x >> 8)) & 0x0000FFFFu;
    return x;
}

// After every register write and at reset: the set-up as pin masks, and
// what the selected alternate function drives on each AF pin.
void GpioPort::decode_config() noexcept {
    const std::uint32_t moder = regs_[MODER], pupdr = regs_[PUPDR];
    out_pins_ = pins_at(moder, static_cast<unsigned>(PinMode::Output));
    alt_pins_ = pins_at(moder, static_cast<unsigned>(PinMode::Alternate));
    pull_up_ = pins_at(pupdr, 1);
    pull_down_ = pins_at(pupdr, 2);
    no_pull_ = pins_at(pupdr, 0);
    af_on_ = af_high_ = 0;
    for (std::uint32_t a = alt_pins_; a != 0; a &= a - 1) {
        const int p = std::countr_zero(a);
        const std::optional<bool>& v = af_out_[p][af(p)];
        set_bit(af_on_, p, v.has_value());
        set_bit(af_high_, p, v.value_or(false));
    }
}

// Who drives which pin and the level that results, all 16 pins at once as
// bit masks (chip_drive() and undriven() give the same for one pin).
// Contention: the stronger driver is unknowable; a low wins on a wired
// line, which is what an open-drain bus sees. With no driver the pull
// resistor decides (PUPDR first, then one on the board); a floating input
// reads low here.
GpioPort::PinState GpioPort::pin_state() const noexcept {
    std::uint32_t chip_on = out_pins_ | af_on_;
    std::uint32_t chip_high = (out_pins_ & regs_[ODR]) | af_high_;
    // Open drain releases the line for a 1.
    const std::uint32_t released = chip_high & regs_[OTYPER];
    chip_on &= ~released;
    chip_high &= ~released;
    const std::uint32_t free = ~chip_on & ~ext_on_;
    PinState st;
    st.fights = chip_on & ext_on_ & (chip_high ^ ext_high_);
    st.levels = ~st.fights & ((chip_on & chip_high) | (~chip_on & ext_on_ & ext_high_) |
                              (free & (pull_up_ | (~pull_up_ & ~pull_down_ & ext_pull_on_ &
                                                   ext_pull_high_))));
    st.levels &= 0xFFFFu;
    st.floating = free & no_pull_ & ~ext_pull_on_ & 0xFFFFu;
    return st;
}

void GpioPort::update_pins() {
    if (in_update_) {
        update_again_ = true;
        return;
    }
    in_update_ = true;
    do {
        update_again_ = false;
        const PinState st = pin_state();
        // A pin driven by the chip against a part that drives it the other
        // way: a short on a real board. Reported once each time it begins.
        const std::uint32_t new_fights = st.fights & ~contention_;
        contention_ = st.fights;
        for (std::uint32_t f = new_fights; f != 0; f &= f - 1) {
            const int p = std::countr_zero(f);
            diag_.warn("pin-contention",
                       fmt::format("P{}{}: the chip drives {} while a part on the board drives "
                                   "it {}",
                                   letter_, p, *chip_drive(p) ? "high" : "low",
                                   *external_[p] ? "high" : "low"));
        }
        const std::uint32_t changed = st.levels ^ levels_;
        levels_ = st.levels;
        for (std::uint32_t c = changed; c != 0; c &= c - 1) {
            const int p = std::countr_zero(c);
            for (auto& l : listeners_[p]) {
                l(level(p));
            }
        }
        const std::uint32_t float_changed = st.floating ^ floating_;
        floating_ = st.floating;
        for (std::uint32_t c = float_changed; c != 0; c &= c - 1) {
            const int p = std::countr_zero(c);
            for (auto& l : float_listeners_[p]) {
                l(((floating_ >> p) & 1u) != 0);
            }
        }
        // What an input sees depends on its pin's level and routing: with
        // MODER and AFR as at the last look, only the pins that changed
        // level can give an input a new value.
        const std::uint32_t moder = regs_[MODER], afrl = regs_[AFRL], afrh = regs_[AFRH];
        const bool routing_same = routing_known_ && moder == routing_seen_[0] &&
                                  afrl == routing_seen_[1] && afrh == routing_seen_[2];
        routing_seen_ = {moder, afrl, afrh};
        routing_known_ = true;
        if (!routing_same || changed != 0) {
            for (auto& in : af_inputs_) {
                if (routing_same && ((changed >> in.pin) & 1u) == 0) {
                    continue;
                }
                const bool seen = routed(in.pin, in.af) && level(in.pin);
                if (seen != in.last) {
                    in.last = seen;
                    in.sink(seen);
                }
            }
        }
    } while (update_again_);
    in_update_ = false;
}

void GpioPort::drive(int pin, std::optional<bool> level) {
    external_[pin] = level;
    set_bit(ext_on_, pin, level.has_value());
    set_bit(ext_high_, pin, level.value_or(false));
    update_pins();
}

void GpioPort::set_external_pull(int pin, std::optional<bool> up) {
    external_pull_[pin] = up;
    set_bit(ext_pull_on_, pin, up.has_value());
    set_bit(ext_pull_high_, pin, up.value_or(false));
    update_pins();
}

void GpioPort::on_change(int pin, std::function<void(bool)> listener) {
    listeners_[pin].push_back(std::move(listener));
}

void GpioPort::on_config_change(std::function<void(int)> listener) {
    config_listeners_.push_back(std::move(listener));
}

void GpioPort::set_af_output(int pin, unsigned af_number, std::optional<bool> level) {
    if (af_out_[pin][af_number] == level) {
        return;
    }
    af_out_[pin][af_number] = level;
    if (routed(pin, af_number)) {
        set_bit(af_on_, pin, level.has_value());
        set_bit(af_high_, pin, level.value_or(false));
        update_pins();
    }
}

void GpioPort::connect_af_input(int pin, unsigned af_number, std::function<void(bool)> sink) {
    const bool seen = routed(pin, af_number) && level(pin);
    af_inputs_.push_back(AfInput{pin, af_number, std::move(sink), seen});
    af_inputs_.back().sink(seen);
}

}  // namespace tw
