#pragma once
// The STM32F411 on the board: its blocks built from the chip description
// (stm32f411.hpp), each on the bus at its address behind its RCC clock
// gate, each block's signals on the pins of the alternate-function table.
// Blocks without a model are on the bus by name: an access to one is
// reported as "<name> (not modelled)".
//
// Each kind of block is one entry of a table (mcu.cpp): the model that is
// built for it, its register map, and the clock its model counts (the bus
// clock of the block's bus in the chip description, or that bus's timer
// clock). A new kind is a model and its entry; the clock tree reaches it
// through Peripheral::set_clock.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/i2c_bus.hpp"
#include "core/line.hpp"
#include "core/machine.hpp"
#include "chip/adc.hpp"
#include "chip/bus_matrix.hpp"
#include "chip/dma.hpp"
#include "chip/dbgmcu.hpp"
#include "chip/exti.hpp"
#include "chip/flash_interface.hpp"
#include "chip/gpio.hpp"
#include "chip/i2c.hpp"
#include "chip/mco.hpp"
#include "chip/pins.hpp"
#include "chip/pwr.hpp"
#include "chip/rcc.hpp"
#include "chip/spi.hpp"
#include "chip/stm32f411.hpp"
#include "chip/syscfg.hpp"
#include "chip/systick.hpp"
#include "chip/timer.hpp"
#include "chip/usart.hpp"
#include "chip/watchdog.hpp"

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
    // An SPI bus the board runs on three pins: the SPI block whose SCK, MISO
    // and MOSI the AF table puts on those pins is its master there. An SPI
    // block with no bus wired runs on one of its own with nothing on it.
    struct SpiWiring {
        SpiBus* bus;  // not owned; outlives the chip
        stm32f411::PinId sck, miso, mosi;
    };
    // Throws std::invalid_argument for an I2C or SPI wiring no block
    // matches. osc: what the board feeds the oscillator pins (HSE, LSE).
    explicit Mcu(Machine& machine, std::vector<I2cWiring> i2c_buses = {},
                 Rcc::Oscillators osc = {}, std::vector<SpiWiring> spi_buses = {});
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
    // A modelled block by name ("TIM4", "USART1"); throws std::out_of_range
    // for a name the chip has no model of that kind for.
    GpTimer& timer(std::string_view name) { return model<GpTimer>(name); }
    Usart& usart(std::string_view name) { return model<Usart>(name); }
    I2cController& i2c(std::string_view name) { return model<I2cController>(name); }
    SpiController& spi(std::string_view name) { return model<SpiController>(name); }
    Adc& adc() { return model<Adc>("ADC1"); }
    DmaController& dma(std::string_view name) { return model<DmaController>(name); }
    // A modelled block's DMA request by the request table's name
    // ("USART2_TX", "SPI1_RX", "ADC1"); nullptr for one no model gives.
    DmaRequest* dma_request(std::string_view name) noexcept;
    // Any modelled block by name and model type.
    template <class T>
    T& model(std::string_view name) {
        T* m = dynamic_cast<T*>(find(name));
        if (m == nullptr) {
            throw std::out_of_range(no_model(name));
        }
        return *m;
    }

    // The pins that carry a signal ("TIM4_CH1"), all of them or only `on`.
    SignalPins signal(std::string_view name, std::optional<stm32f411::PinId> on = {});

    // ---- what the models leave out, from their register declarations and
    // the chip description: one entry per kind of block (the blocks that
    // have it) and one for the blocks without a model.
    struct NotModelled {
        std::string blocks;  // "TIM2, TIM3, TIM4, TIM5"
        // What the models report once when the firmware sets it up
        // ("external clock mode 2"), and what is only listed here (kept
        // without effect, or nothing in the registers sets it up). For the
        // blocks without a model: their names.
        std::vector<std::string> reported, listed;
    };
    static std::vector<NotModelled> not_modelled();
    // The same as the README lists it (Markdown, one item per entry).
    static std::string not_modelled_text();

    // The blocks without a model that the firmware touched: how often, and
    // where first (only that first access is a warning).
    struct UnmodelledUse {
        std::string block;
        std::uint64_t reads = 0, writes = 0;
        Picoseconds first_time = 0;
        std::uint32_t first_pc = 0;
    };
    std::vector<UnmodelledUse> unmodelled_uses() const;
    // Reads of one unmodelled register from one instruction in a row that
    // make a poll worth saying.
    static constexpr std::uint64_t kUnmodelledPollReads = 1000;

    // The clock tree's figures as they changed, each with the time from
    // which it held (the reset clock at power-up is not a change).
    struct ClockChange {
        Picoseconds time;
        stm32f411::Clocks clocks;
    };
    const std::vector<ClockChange>& clock_changes() const noexcept { return clock_changes_; }

private:
    class NotModelledBlock;
    class ResetHold;
    class SharedIrqs;
    struct KindEntry;
    struct Model {
        const stm32f411::Block* block;
        const KindEntry* kind;
        std::unique_ptr<Peripheral> model;
    };
    // Builds each kind's models and connects them (mcu.cpp, beside the
    // table of kinds).
    struct Builder;
    static std::span<const KindEntry> kinds();
    static const KindEntry* kind_of(stm32f411::Kind kind);

    Peripheral* find(std::string_view name) noexcept;
    static std::string no_model(std::string_view name);
    void attach(const stm32f411::Block& b, Peripheral& p);
    void check_i2c_wiring() const;
    void check_spi_wiring() const;
    void connect_exti();
    void connect_clock_tree();
    // What EXTI line 0..15 sees: the pin SYSCFG selects, through its input
    // Schmitt trigger (off, reading low, in analog mode).
    bool exti_input(int line);
    // Every model takes its clock from the tree as it is now.
    void apply_clocks();
    void reset_block(ClockBus bus, unsigned bit);

    Machine& machine_;
    std::vector<ClockChange> clock_changes_;
    // Before the models, which hold its sources.
    std::unique_ptr<SharedIrqs> shared_irqs_;
    Rcc::Oscillators osc_;
    std::vector<I2cWiring> i2c_buses_;
    std::vector<SpiWiring> spi_buses_;
    // The buses of I2C and SPI blocks with nothing wired; before the models,
    // which they outlive.
    std::vector<std::unique_ptr<I2cBus>> unwired_buses_;
    std::vector<std::unique_ptr<SpiBus>> unwired_spi_buses_;
    // Every block of the chip in the description's order, with its model.
    std::vector<Model> models_;
    std::vector<std::unique_ptr<Peripheral>> unmodelled_;
    std::vector<const NotModelledBlock*> unmodelled_blocks_;  // the same, by their type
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
    // What the DMA controllers reach the bus matrix through.
    std::unique_ptr<BusMatrixPort> matrix_;
    // The blocks other blocks and the board reach directly (owned by models_).
    Rcc* rcc_ = nullptr;
    SysTick* systick_ = nullptr;
    Exti* exti_ = nullptr;
    Syscfg* syscfg_ = nullptr;
    Pwr* pwr_ = nullptr;
    FlashInterface* flash_ = nullptr;
    std::vector<GpioPort*> ports_;
};

}  // namespace tw
