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

#include "../core/peripheral.hpp"
#include "../core/scheduler.hpp"

namespace tw {

enum class PinMode : std::uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };

class GpioPort final : public Peripheral {
public:
    // Reset values of MODER, OSPEEDR and PUPDR differ per port (debug pins).
    struct ResetValues {
        std::uint32_t moder = 0, ospeedr = 0, pupdr = 0;
    };
    static ResetValues port_a_reset() { return {0xA8000000u, 0x0C000000u, 0x64000000u}; }
    static ResetValues port_b_reset() { return {0x00000280u, 0x000000C0u, 0x00000100u}; }

    GpioPort(char letter, ResetValues rv, Diagnostics& diag, Scheduler& sched);

    std::string_view name() const override { return name_; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;

    // ---- configuration as the registers hold it
    PinMode mode(int pin) const noexcept {
        return static_cast<PinMode>((moder_ >> (2 * pin)) & 3u);
    }
    unsigned af(int pin) const noexcept {
        return (pin < 8 ? (afrl_ >> (4 * pin)) : (afrh_ >> (4 * (pin - 8)))) & 0xFu;
    }
    bool open_drain(int pin) const noexcept { return ((otyper_ >> pin) & 1u) != 0; }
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

private:
    struct AfInput {
        int pin;
        unsigned af;
        std::function<void(bool)> sink;
        bool last;
    };
    void update_pins();
    std::optional<bool> chip_drive(int pin) const;
    bool resolve(int pin) const;

    char letter_;
    std::string name_;
    ResetValues rv_;
    Scheduler& sched_;

    std::uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, afrl_ = 0, afrh_ = 0;
    std::uint32_t levels_ = 0;
    std::uint32_t contention_ = 0;  // pins where chip and a part drive opposite levels
    std::array<std::optional<bool>, 16> external_{};
    std::array<std::optional<bool>, 16> external_pull_{};
    std::array<std::array<std::optional<bool>, 16>, 16> af_out_{};  // [pin][af]
    std::array<std::vector<std::function<void(bool)>>, 16> listeners_{};
    std::vector<std::function<void(int)>> config_listeners_;
    std::vector<AfInput> af_inputs_;
    bool in_update_ = false;
    bool update_again_ = false;
};

}  // namespace tw
