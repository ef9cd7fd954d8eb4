#pragma once
// GPIO port (STM32F4 GPIOx): MODER, OTYPER, OSPEEDR, PUPDR, IDR, ODR, BSRR,
// LCKR (not modelled), AFRL, AFRH. Besides the registers the port owns its
// 16 pin levels and the alternate-function routing: a peripheral signal
// reaches a pin, or a pin reaches a peripheral input, only while the pin's
// MODER field is 10 (alternate function) and its AFR field selects the
// signal's AF number.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/line.hpp"
#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"
#include "core/scheduler.hpp"
#include "chip/stm32f411.hpp"

namespace tw {

enum class PinMode : std::uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };

// Register map (RM0383 8.4); fields of pin 0 (the others every `stride`
// bits, Field::at) and each register's fields pin by pin.
namespace gpio_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
using reg::Numbered;
inline constexpr Feature kSpeed{"the output speed (OSPEEDR)", "edges are instantaneous", false};
inline constexpr const Feature* kFeatures[] = {&kSpeed};
inline constexpr Field MODE{"MODER0", 0, 2}, OT{"OT0", 0, 1}, OSPEED{"OSPEEDR0", 0, 2},
    PUPD{"PUPDR0", 0, 2}, ID{"IDR0", 0, 1, Access::ro}, OD{"ODR0", 0, 1},
    BS{"BS0", 0, 1, Access::wo}, BR{"BR0", 16, 1, Access::wo}, AFSEL{"AFRL0", 0, 4};
// Pins 0..15 as 16-bit masks in BSRR.
inline constexpr Field BS_ALL{"BS", 0, 16, Access::wo}, BR_ALL{"BR", 16, 16, Access::wo};
inline constexpr Numbered<16> kModerNames{"MODER"}, kOtNames{"OT"}, kOspeedrNames{"OSPEEDR"},
    kPupdrNames{"PUPDR"}, kIdrNames{"IDR"}, kOdrNames{"ODR"}, kBsNames{"BS"}, kBrNames{"BR"},
    kLckNames{"LCK"};
inline constexpr Numbered<8> kAfrlNames{"AFRL"}, kAfrhNames{"AFRH", 8};
inline constexpr auto kModerFields = reg::repeated(kModerNames, 2, Access::rw);
inline constexpr auto kOtyperFields = reg::repeated(kOtNames, 1, Access::rw);
inline constexpr auto kOspeedrFields = reg::repeated(kOspeedrNames, 2, Access::rw);
inline constexpr auto kPupdrFields = reg::repeated(kPupdrNames, 2, Access::rw);
inline constexpr auto kIdrFields = reg::repeated(kIdrNames, 1, Access::ro);
inline constexpr auto kOdrFields = reg::repeated(kOdrNames, 1, Access::rw);
inline constexpr auto kBsFields = reg::repeated(kBsNames, 1, Access::wo);
inline constexpr auto kBrFields = reg::repeated(kBrNames, 1, Access::wo, 16);
inline constexpr auto kBsrrFields = [] {
    std::array<Field, 32> f{};
    for (std::size_t i = 0; i < 16; ++i) {
        f[i] = kBsFields[i];
        f[16 + i] = kBrFields[i];
    }
    return f;
}();
inline constexpr auto kLckrFields = [] {
    std::array<Field, 17> f{};
    const auto pins = reg::repeated(kLckNames, 1, Access::rw);
    for (std::size_t i = 0; i < 16; ++i) {
        f[i] = pins[i];
    }
    f[16] = Field{"LCKK", 16};
    return f;
}();
inline constexpr auto kAfrlFields = reg::repeated(kAfrlNames, 4, Access::rw);
inline constexpr auto kAfrhFields = reg::repeated(kAfrhNames, 4, Access::rw);
inline constexpr reg::Register MODER{"MODER", 0x00, 0, kModerFields, "port mode register"},
    OTYPER{"OTYPER", 0x04, 0, kOtyperFields, "port output type register"},
    OSPEEDR{"OSPEEDR", 0x08, 0, kOspeedrFields, "port output speed register"},
    PUPDR{"PUPDR", 0x0C, 0, kPupdrFields, "port pull-up/pull-down register"},
    IDR{"IDR", 0x10, 0, kIdrFields, "port input data register"},
    ODR{"ODR", 0x14, 0, kOdrFields, "port output data register"},
    BSRR{"BSRR", 0x18, 0, kBsrrFields, "port bit set/reset register"},
    LCKR{.name = "LCKR",
         .offset = 0x1C,
         .fields = kLckrFields,
         .description = "port configuration lock register",
         .modelled = false},
    AFRL{"AFRL", 0x20, 0, kAfrlFields, "alternate function low register"},
    AFRH{"AFRH", 0x24, 0, kAfrhFields, "alternate function high register"};
inline constexpr reg::Register kRegisters[] = {MODER, OTYPER, OSPEEDR, PUPDR, IDR,
                                               ODR,   BSRR,   LCKR,    AFRL,  AFRH};
inline constexpr reg::BlockMap kMap{"gpio-unmodelled", kRegisters, kFeatures};
}  // namespace gpio_reg

class GpioPort final : public Peripheral {
public:
    // Reset values of MODER, OSPEEDR and PUPDR differ per port (debug pins).
    using ResetValues = stm32f411::GpioReset;
    static ResetValues port_a_reset() { return stm32f411::gpio_reset('A'); }
    static ResetValues port_b_reset() { return stm32f411::gpio_reset('B'); }

    GpioPort(char letter, ResetValues rv, Diagnostics& diag, Scheduler& sched);
    GpioPort(const GpioPort&) = delete;
    GpioPort& operator=(const GpioPort&) = delete;

    std::string_view name() const override { return name_; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    // IDR changes only when a line does (an event or a write); no read has
    // an effect.
    bool read_repeats(std::uint32_t) const override { return true; }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    void reset() override;
    const reg::BankCore* registers() const noexcept override { return &regs_; }

    // ---- configuration as the registers hold it
    PinMode mode(int pin) const noexcept {
        return static_cast<PinMode>(gpio_reg::MODE.at(pin, 2).get(regs_[gpio_reg::MODER]));
    }
    unsigned af(int pin) const noexcept {
        return pin < 8 ? gpio_reg::AFSEL.at(pin, 4).get(regs_[gpio_reg::AFRL])
                       : gpio_reg::AFSEL.at(pin - 8, 4).get(regs_[gpio_reg::AFRH]);
    }
    bool open_drain(int pin) const noexcept {
        return gpio_reg::OT.at(pin, 1).test(regs_[gpio_reg::OTYPER]);
    }
    bool routed(int pin, unsigned af_number) const noexcept {
        return mode(pin) == PinMode::Alternate && af(pin) == af_number;
    }

    // ---- board side: the parts wired to the pins
    // Level on the pin, as a probe sees it.
    bool level(int pin) const noexcept { return ((levels_ >> pin) & 1u) != 0; }
    // An external part drives the pin (true/false) or releases it (nullopt).
    void drive(int pin, std::optional<bool> level);
    // A pull-up (true) or pull-down (false) resistor on the board, or none.
    void set_external_pull(int pin, std::optional<bool> up);
    // Called with the new level each time the pin's level changes.
    void on_change(int pin, std::function<void(bool)> listener);
    // Nothing drives the pin and no resistor (PUPDR or on the board) pulls
    // it: its level is undefined (it reads low here).
    bool floating(int pin) const { return undriven(pin); }
    // Called with the new state each time the pin starts or stops floating.
    void on_floating_change(int pin, std::function<void(bool)> listener);
    // Called with the pin number whenever MODER, OTYPER, PUPDR or AFR of a
    // pin changes (for parts that check how a pin is set up).
    void on_config_change(std::function<void(int)> listener);

    // ---- chip side: on-chip peripherals with alternate functions
    // A peripheral output signal for (pin, af): its level, or nullopt when
    // the peripheral does not drive it. It reaches the pin only when routed.
    void set_af_output(int pin, unsigned af_number, std::optional<bool> level);
    // A peripheral input for (pin, af). The sink is told the level it sees:
    // the pin level while routed, low while not. It is called on every
    // change of that level, and once when connected.
    void connect_af_input(int pin, unsigned af_number, std::function<void(bool)> sink);

    char letter() const noexcept { return letter_; }

    // The pin as a line, for the parts on the board: a part's driver and
    // pull resistor on it, its level, and whether the chip drives it.
    Line& line(int pin) { return lines_.at(pin); }

private:
    class PinLine final : public Line {
    public:
        PinLine(GpioPort& port, int pin) : port_(&port), pin_(pin) {}
        std::string name() const override;
        bool level() const override { return port_->level(pin_); }
        void drive(std::optional<bool> level) override { port_->drive(pin_, level); }
        void set_pull(std::optional<bool> up) override { port_->set_external_pull(pin_, up); }
        void on_change(std::function<void(bool)> listener) override {
            port_->on_change(pin_, std::move(listener));
        }
        bool driven_by_far_side() const override { return port_->chip_drive(pin_).has_value(); }

    private:
        GpioPort* port_;
        int pin_;
    };

    struct AfInput {
        int pin;
        unsigned af;
        std::function<void(bool)> sink;
        bool last;
    };
    struct PinState {
        std::uint32_t levels = 0, floating = 0, fights = 0;
    };
    static void set_bit(std::uint32_t& mask, int pin, bool on) noexcept {
        mask = on ? (mask | (1u << pin)) : (mask & ~(1u << pin));
    }
    static std::uint32_t pins_at(std::uint32_t reg, unsigned value) noexcept;
    static const reg::Behaviour<GpioPort>& behaviour();
    std::uint32_t read_idr(std::uint32_t stored, unsigned);
    void wrote_bsrr(const reg::Write& w);
    void wrote_config(const reg::Write& w);
    void decode_config() noexcept;
    PinState pin_state() const noexcept;
    void update_pins();
    std::optional<bool> chip_drive(int pin) const;
    bool undriven(int pin) const;

    char letter_;
    std::string name_;
    Scheduler& sched_;
    reg::Bank<GpioPort> regs_;

    std::uint32_t levels_ = 0;
    std::uint32_t contention_ = 0;  // pins where chip and a part drive opposite levels
    std::array<std::optional<bool>, 16> external_{};
    std::array<std::optional<bool>, 16> external_pull_{};
    // The same as masks, one bit a pin: a part drives it, and high; a
    // resistor on the board pulls it, and up.
    std::uint32_t ext_on_ = 0, ext_high_ = 0, ext_pull_on_ = 0, ext_pull_high_ = 0;
    // MODER and PUPDR as pin masks, and the levels the selected alternate
    // functions drive (decode_config()).
    std::uint32_t out_pins_ = 0, alt_pins_ = 0, pull_up_ = 0, pull_down_ = 0, no_pull_ = 0;
    std::uint32_t af_on_ = 0, af_high_ = 0;
    // MODER, OTYPER, PUPDR, AFRL, AFRH when the set-up listeners last heard.
    std::array<std::uint32_t, 5> config_seen_{};
    // MODER, AFRL, AFRH when the inputs last looked at their pins.
    std::array<std::uint32_t, 3> routing_seen_{};
    bool routing_known_ = false;
    std::array<std::array<std::optional<bool>, 16>, 16> af_out_{};  // [pin][af]
    std::array<std::vector<std::function<void(bool)>>, 16> listeners_{};
    std::array<std::vector<std::function<void(bool)>>, 16> float_listeners_{};
    std::uint32_t floating_ = 0;
    std::vector<std::function<void(int)>> config_listeners_;
    std::vector<AfInput> af_inputs_;
    bool in_update_ = false;
    bool update_again_ = false;
    std::vector<PinLine> lines_;
};

}  // namespace tw
