#pragma once
// The STM32F411 on the board: its blocks built from the chip description
// (stm32f411.hpp), each on the bus at its address behind its RCC clock
// gate, each block's signals on the pins of the alternate-function table.
// Blocks without a model are on the bus by name: an access to one is
// reported as "<name> (not modelled)".
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "../core/i2c_bus.hpp"
#include "../core/line.hpp"
#include "../core/machine.hpp"
#include "exti.hpp"
#include "flash_interface.hpp"
#include "gpio.hpp"
#include "mco.hpp"
#include "i2c.hpp"
#include "pins.hpp"
#include "pwr.hpp"
#include "rcc.hpp"
#include "stm32f411.hpp"
#include "syscfg.hpp"
#include "systick.hpp"
#include "timer.hpp"
#include "usart.hpp"

namespace tw {

class Mcu {
public:
    // An I2C bus the board runs on two pins: the I2C block whose SCL and SDA
    // the AF table puts on those pins reaches the bus there. An I2C block
    // with no bus wired runs on one of its own with nothing on it (every
    // address is NACKed), on every pin of its signals.
    struct I2cWiring {
        I2cBus* bus;  // not owned; outlives the chip
        stm32f411::PinId scl, sda;
    };
    // Throws std::invalid_argument for an I2C wiring no block matches.
    // osc: what the board feeds the oscillator pins (HSE, LSE).
    explicit Mcu(Machine& machine, std::vector<I2cWiring> i2c_buses = {},
                 Rcc::Oscillators osc = {});
    ~Mcu();
    Mcu(const Mcu&) = delete;
    Mcu& operator=(const Mcu&) = delete;

    Rcc& rcc() noexcept { return *rcc_; }
    SysTick& systick() noexcept { return *systick_; }
    Exti& exti() noexcept { return *exti_; }
    Syscfg& syscfg() noexcept { return *syscfg_; }
    ClockOutput& mco1() noexcept { return *mco1_; }
    ClockOutput& mco2() noexcept { return *mco2_; }
    Pwr& pwr() noexcept { return *pwr_; }
    FlashInterface& flash_interface() noexcept { return *flash_; }
    // Port 'A', 'B', 'C', 'D', 'E' or 'H'; throws std::out_of_range otherwise.
    GpioPort& gpio(char port);
    // A pin of the package as a line for the parts on the board.
    Line& pin(stm32f411::PinId id) { return gpio(id.port).line(id.pin); }
    // A modelled block by name ("TIM4", "USART1"); throws std::out_of_range.
    GpTimer& timer(std::string_view name);
    Usart& usart(std::string_view name);
    I2cController& i2c(std::string_view name);

    // The pins that carry a signal ("TIM4_CH1"), all of them or only `on`.
    SignalPins signal(std::string_view name, std::optional<stm32f411::PinId> on = {});

    // The clock tree's figures as they changed, each with the time from
    // which it held (the reset clock at power-up is not a change).
    struct ClockChange {
        Picoseconds time;
        stm32f411::Clocks clocks;
    };
    const std::vector<ClockChange>& clock_changes() const noexcept { return clock_changes_; }

private:
    class NotModelled;
    class ResetHold;
    template <typename T>
    struct Named {
        std::string_view name;
        std::unique_ptr<T> model;
    };
    void attach(const stm32f411::Block& b, Peripheral& p);
    void connect_timer_pins(GpTimer& t);
    void connect_exti();
    // What EXTI line 0..15 sees: the pin SYSCFG selects, through its input
    // Schmitt trigger (off, reading low, in analog mode).
    bool exti_input(int line);
    // Every model takes its clock from the tree as it is now.
    void apply_clocks();
    void reset_block(ClockBus bus, unsigned bit);

    Machine& machine_;
    std::vector<ClockChange> clock_changes_;
    std::unique_ptr<Rcc> rcc_;
    std::unique_ptr<SysTick> systick_;
    std::unique_ptr<Exti> exti_;
    std::unique_ptr<Syscfg> syscfg_;
    std::unique_ptr<Pwr> pwr_;
    std::unique_ptr<FlashInterface> flash_;
    // The models behind each RCC enable/reset bit, and the reset holds in
    // front of them on the bus.
    struct Gated {
        ClockBus bus;
        unsigned bit;
        Peripheral* model;
    };
    std::vector<Gated> gated_;
    std::vector<std::unique_ptr<ResetHold>> holds_;
    std::unique_ptr<ClockOutput> mco1_, mco2_;
    std::vector<std::unique_ptr<GpioPort>> ports_;
    std::vector<Named<GpTimer>> timers_;
    std::vector<Named<Usart>> usarts_;
    // The buses of I2C blocks with nothing wired; before the controllers,
    // which they outlive.
    std::vector<std::unique_ptr<I2cBus>> unwired_buses_;
    std::vector<Named<I2cController>> i2cs_;
    std::vector<std::unique_ptr<Peripheral>> unmodelled_;
};

}  // namespace tw
