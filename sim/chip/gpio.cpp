#include "gpio.hpp"

#include <fmt/format.h>

#include <bit>

namespace tw {

namespace {
using namespace gpio_reg;
constexpr std::uint32_t kModer = MODER.offset, kOtyper = OTYPER.offset, kOspeedr = OSPEEDR.offset,
                        kPupdr = PUPDR.offset, kIdr = IDR.offset, kOdr = ODR.offset,
                        kBsrr = BSRR.offset, kLckr = LCKR.offset, kAfrl = AFRL.offset,
                        kAfrh = AFRH.offset;
}  // namespace

std::string GpioPort::PinLine::name() const {
    return fmt::format("P{}{}", port_->letter(), pin_);
}

GpioPort::GpioPort(char letter, ResetValues rv, Diagnostics& diag, Scheduler& sched)
    : Peripheral(diag),
      letter_(letter),
      name_(fmt::format("GPIO{}", letter)),
      rv_(rv),
      sched_(sched) {
    for (int p = 0; p < 16; ++p) {
        lines_.emplace_back(*this, p);
    }
    reset();
}

void GpioPort::reset() {
    moder_ = rv_.moder;
    ospeedr_ = rv_.ospeedr;
    pupdr_ = rv_.pupdr;
    otyper_ = odr_ = afrl_ = afrh_ = 0;
    decode_config();
    update_pins();
}

std::uint32_t GpioPort::read(std::uint32_t offset, unsigned size) {
    std::uint32_t v = 0;
    switch (offset & ~3u) {
        case kModer:
            v = moder_;
            break;
        case kOtyper:
            v = otyper_;
            break;
        case kOspeedr:
            v = ospeedr_;
            break;
        case kPupdr:
            v = pupdr_;
            break;
        case kIdr: {
            // Analog pins read 0 (the Schmitt trigger is off).
            v = levels_;
            for (int p = 0; p < 16; ++p) {
                if (mode(p) == PinMode::Analog) {
                    v &= ~(1u << p);
                }
            }
            break;
        }
        case kOdr:
            v = odr_;
            break;
        case kBsrr:
            v = reg::read_value(BSRR.fields, 0xFFFFFFFFu);
            break;  // write-only, reads 0
        case kAfrl:
            v = afrl_;
            break;
        case kAfrh:
            v = afrh_;
            break;
        case kLckr:
        default:
            return unmodelled(offset, false);
    }
    return lane(v, offset, size);
}

void GpioPort::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t before_cfg[] = {moder_, otyper_, pupdr_, afrl_, afrh_};
    switch (offset & ~3u) {
        case kModer:
            moder_ = merge(moder_, offset, size, value);
            break;
        case kOtyper:
            otyper_ = reg::apply_write(OTYPER.fields, otyper_, merge(otyper_, offset, size, value));
            break;
        case kOspeedr:
            ospeedr_ = merge(ospeedr_, offset, size, value);
            break;
        case kPupdr:
            pupdr_ = merge(pupdr_, offset, size, value);
            break;
        case kIdr:
            return;  // read-only
        case kOdr:
            odr_ = reg::apply_write(ODR.fields, odr_, merge(odr_, offset, size, value));
            break;
        case kBsrr: {
            const std::uint32_t v = merge(0, offset, size, value);
            // Set has priority over reset when both bits are written.
            odr_ = ((odr_ & ~BR.get(v)) | BS.get(v)) & reg::implemented(ODR.fields);
            break;
        }
        case kAfrl:
            afrl_ = merge(afrl_, offset, size, value);
            break;
        case kAfrh:
            afrh_ = merge(afrh_, offset, size, value);
            break;
        default:
            unmodelled(offset, true);
            return;
    }
    const std::uint32_t after_cfg[] = {moder_, otyper_, pupdr_, afrl_, afrh_};
    decode_config();
    update_pins();
    for (int p = 0; p < 16; ++p) {
        bool changed = false;
        changed |= ((before_cfg[0] ^ after_cfg[0]) >> (2 * p) & 3u) != 0;
        changed |= ((before_cfg[1] ^ after_cfg[1]) >> p & 1u) != 0;
        changed |= ((before_cfg[2] ^ after_cfg[2]) >> (2 * p) & 3u) != 0;
        changed |= p < 8 ? ((before_cfg[3] ^ after_cfg[3]) >> (4 * p) & 0xFu) != 0
                         : ((before_cfg[4] ^ after_cfg[4]) >> (4 * (p - 8)) & 0xFu) != 0;
        if (changed) {
            for (auto& l : config_listeners_) {
                l(p);
            }
        }
    }
}

std::optional<bool> GpioPort::chip_drive(int pin) const {
    std::optional<bool> out;
    switch (mode(pin)) {
        case PinMode::Output:
            out = ((odr_ >> pin) & 1u) != 0;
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
    return !chip_drive(pin) && !external_[pin] && ((pupdr_ >> (2 * pin)) & 3u) == 0 &&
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
    out_pins_ = pins_at(moder_, 1);
    alt_pins_ = pins_at(moder_, 2);
    pull_up_ = pins_at(pupdr_, 1);
    pull_down_ = pins_at(pupdr_, 2);
    no_pull_ = pins_at(pupdr_, 0);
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
    std::uint32_t chip_high = (out_pins_ & odr_) | af_high_;
    // Open drain releases the line for a 1.
    const std::uint32_t released = chip_high & otyper_;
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
        const bool routing_same = routing_known_ && moder_ == routing_seen_[0] &&
                                  afrl_ == routing_seen_[1] && afrh_ == routing_seen_[2];
        routing_seen_ = {moder_, afrl_, afrh_};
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
