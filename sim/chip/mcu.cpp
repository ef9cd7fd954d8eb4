#include "mcu.hpp"

#include <fmt/format.h>
#include <stdexcept>

namespace tw {

using stm32f411::Block;
using stm32f411::Kind;
using stm32f411::PinId;

// A block of the chip that the board has no model of: every access is
// reported with the block's name; reads give 0, writes are ignored.
class Mcu::NotModelled final : public Peripheral {
public:
    NotModelled(Diagnostics& diag, std::string_view block)
        : Peripheral(diag), name_(fmt::format("{} (not modelled)", block)) {}
    std::string_view name() const override { return name_; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        diag_.warn("unmodelled-block", fmt::format("read of {} bytes at offset 0x{:03X} of {}: "
                                                   "reads 0",
                                                   size, offset, name_));
        return 0;
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        diag_.warn("unmodelled-block",
                   fmt::format("write of 0x{:X} ({} bytes) at offset 0x{:03X} of {}: ignored",
                               value, size, offset, name_));
    }

private:
    std::string name_;
};

// A block held in reset by its RCC_xxxRSTR bit: reads give the reset
// values the model went back to when the bit rose, writes are ignored.
class Mcu::ResetHold final : public Peripheral {
public:
    ResetHold(Diagnostics& diag, Peripheral& inner, const Rcc& rcc, ClockBus bus, unsigned bit)
        : Peripheral(diag), inner_(inner), rcc_(rcc), bus_(bus), bit_(bit) {}
    std::string_view name() const override { return inner_.name(); }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return inner_.read(offset, size);
    }
    bool read_repeats(std::uint32_t offset) const override { return inner_.read_repeats(offset); }
    const reg::BankCore* registers() const noexcept override { return inner_.registers(); }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        if (rcc_.held_in_reset(bus_, bit_)) {
            diag_.warn("held-in-reset",
                       fmt::format("write of 0x{:X} to {} offset 0x{:03X} while its RCC reset bit "
                                   "is set: ignored",
                                   value, inner_.name(), offset));
            return;
        }
        inner_.write(offset, size, value);
    }
    void reset() override { inner_.reset(); }

private:
    Peripheral& inner_;
    const Rcc& rcc_;
    ClockBus bus_;
    unsigned bit_;
};

Mcu::Mcu(Machine& machine, std::vector<I2cWiring> i2c_buses, Rcc::Oscillators osc)
    : machine_(machine) {
    Diagnostics& diag = machine.diag();
    Scheduler& sched = machine.scheduler();
    Nvic& nvic = machine.nvic();

    // Ports first: every other block reaches its pins through them.
    rcc_ = std::make_unique<Rcc>(diag, sched, osc);
    pwr_ = std::make_unique<Pwr>(diag);
    flash_ = std::make_unique<FlashInterface>(diag);
    for (const Block& b : stm32f411::blocks()) {
        if (b.kind == Kind::Gpio) {
            const char letter = b.name.back();
            ports_.push_back(
                std::make_unique<GpioPort>(letter, stm32f411::gpio_reset(letter), diag, sched));
        }
    }
    for (const Block& b : stm32f411::blocks()) {
        switch (b.kind) {
            case Kind::Rcc:
                attach(b, *rcc_);
                break;
            case Kind::Pwr:
                attach(b, *pwr_);
                break;
            case Kind::FlashInterface:
                attach(b, *flash_);
                break;
            case Kind::Gpio:
                attach(b, gpio(b.name.back()));
                break;
            case Kind::SysTick:
                systick_ = std::make_unique<SysTick>(diag, sched,
                                                     [&nvic] { nvic.set_pending(exc::SysTick); });
                attach(b, *systick_);
                break;
            case Kind::Exti: {
                std::array<int, Exti::kLines> irq{};
                for (int l = 0; l < Exti::kLines; ++l) {
                    irq[static_cast<std::size_t>(l)] = stm32f411::exti_irq(l);
                }
                exti_ = std::make_unique<Exti>(diag, nvic, irq);
                exti_->on_event = [&machine] { machine.signal_event(); };
                attach(b, *exti_);
                break;
            }
            case Kind::Syscfg:
                syscfg_ = std::make_unique<Syscfg>(diag);
                attach(b, *syscfg_);
                break;
            case Kind::GpTimer16:
            case Kind::GpTimer32: {
                auto t = std::make_unique<GpTimer>(std::string(b.name),
                                                   b.kind == Kind::GpTimer16 ? 16 : 32, b.irq[0],
                                                   diag, sched, nvic);
                attach(b, *t);
                timers_.push_back({b.name, std::move(t)});
                break;
            }
            case Kind::Usart: {
                const std::string n(b.name);
                auto u = std::make_unique<Usart>(n, diag, sched, nvic, b.irq[0], signal(n + "_TX"),
                                                 signal(n + "_RX"));
                attach(b, *u);
                usarts_.push_back({b.name, std::move(u)});
                break;
            }
            case Kind::I2c: {
                // On a bus the board runs on the block's pins (SCL and SDA
                // on that pair); otherwise on a bus of its own with nothing
                // on it, reached through every pin of its signals.
                const std::string n(b.name);
                const I2cWiring* w = nullptr;
                for (const auto& c : i2c_buses) {
                    if (stm32f411::af_for(n + "_SCL", c.scl) &&
                        stm32f411::af_for(n + "_SDA", c.sda)) {
                        w = &c;
                    }
                }
                I2cBus* bus = w != nullptr ? w->bus : nullptr;
                if (bus == nullptr) {
                    unwired_buses_.push_back(std::make_unique<I2cBus>());
                    bus = unwired_buses_.back().get();
                }
                const auto on = [w](bool scl) -> std::optional<PinId> {
                    if (w == nullptr) {
                        return std::nullopt;
                    }
                    return scl ? w->scl : w->sda;
                };
                auto c = std::make_unique<I2cController>(n, diag, sched, nvic, b.irq[0], b.irq[1],
                                                         *bus, signal(n + "_SCL", on(true)),
                                                         signal(n + "_SDA", on(false)));
                attach(b, *c);
                i2cs_.push_back({b.name, std::move(c)});
                break;
            }
            case Kind::None:
                unmodelled_.push_back(std::make_unique<NotModelled>(diag, b.name));
                machine_.bus().attach(b.base, b.size, *unmodelled_.back());
                break;
        }
    }
    for (const auto& c : i2c_buses) {
        bool found = false;
        for (const auto& e : i2cs_) {
            found = found || &e.model->bus() == c.bus;
        }
        if (!found) {
            throw std::invalid_argument(
                fmt::format("no I2C block has SCL on P{}{} and SDA on P{}{}", c.scl.port, c.scl.pin,
                            c.sda.port, c.sda.pin));
        }
    }
    for (auto& t : timers_) {
        connect_timer_pins(*t.model);
    }
    connect_exti();

    // The clock tree reaches every model; RCC's reset bits reach the blocks.
    Rcc& rcc = *rcc_;
    Pwr& pwr = *pwr_;
    FlashInterface& flash = *flash_;
    rcc.backup_writable = [&pwr] { return pwr.backup_writable(); };
    rcc.flash_latency = [&flash] { return flash.latency(); };
    rcc.voltage_scale = [&pwr] { return pwr.vos(); };
    pwr.pll_ready = [&rcc] { return (rcc.read(0x00, 4) & (1u << 25)) != 0; };
    pwr.on_change = [&rcc] { rcc.recheck(); };
    flash.on_change = [&rcc] { rcc.recheck(); };
    const int rcc_irq = stm32f411::block("RCC").irq[0];
    rcc.on_irq = [&nvic, rcc_irq](bool level) { nvic.set_irq_level(rcc_irq, level); };
    rcc.on_block_reset = [this](ClockBus bus, unsigned bit) { reset_block(bus, bit); };
    rcc.on_clocks_changed = [this] { apply_clocks(); };
    apply_clocks();
    mco1_ = std::make_unique<ClockOutput>("MCO1", sched, signal("MCO_1"),
                                          [&rcc] { return rcc.mco1_hz(); });
    mco2_ = std::make_unique<ClockOutput>("MCO2", sched, signal("MCO_2"),
                                          [&rcc] { return rcc.mco2_hz(); });
    rcc.on_tree_update = [this] {
        mco1_->update();
        mco2_->update();
    };
}

bool Mcu::exti_input(int line) {
    const char port = syscfg_->exti_port(line);
    if (port == 0) {
        return false;
    }
    const GpioPort& g = gpio(port);
    return g.mode(line) != PinMode::Analog && g.level(line);
}

// EXTI lines 0..15 follow the pins SYSCFG selects: a level change of the
// selected pin, a change of its mode, or a new selection is what the edge
// detector sees.
void Mcu::connect_exti() {
    for (auto& p : ports_) {
        GpioPort& port = *p;
        const char letter = port.letter();
        for (int n = 0; n < 16; ++n) {
            port.on_change(n, [this, letter, n](bool) {
                if (syscfg_->exti_port(n) == letter) {
                    exti_->set_line(n, exti_input(n));
                }
            });
        }
        port.on_config_change([this, letter](int n) {
            if (syscfg_->exti_port(n) == letter) {
                exti_->set_line(n, exti_input(n));
            }
        });
    }
    syscfg_->on_exti_change([this](int line) { exti_->set_line(line, exti_input(line)); });
    for (int l = 0; l < 16; ++l) {
        exti_->set_line(l, exti_input(l));
    }
}

void Mcu::apply_clocks() {
    const auto& c = rcc_->clocks();
    machine_.set_core_clock(ClockRate::of(c.hclk));
    systick_->set_clock(ClockRate::of(c.hclk));
    for (auto& t : timers_) {
        const ClockBus bus = stm32f411::block(t.name).bus;
        t.model->set_clock(ClockRate::of(bus == ClockBus::APB2 ? c.tim_apb2 : c.tim_apb1));
    }
    for (auto& u : usarts_) {
        const ClockBus bus = stm32f411::block(u.name).bus;
        u.model->set_clock(ClockRate::of(bus == ClockBus::APB2 ? c.pclk2 : c.pclk1));
    }
    for (auto& i : i2cs_) {
        i.model->set_clock(ClockRate::of(c.pclk1));
    }
}

void Mcu::reset_block(ClockBus bus, unsigned bit) {
    for (const auto& g : gated_) {
        if (g.bus == bus && g.bit == bit) {
            g.model->reset();
        }
    }
}

Mcu::~Mcu() = default;

void Mcu::attach(const Block& b, Peripheral& p) {
    if (b.bus == ClockBus::Core || b.rcc_bit < 0) {
        machine_.bus().attach(b.base, b.size, p);
        return;
    }
    Rcc& rcc = *rcc_;
    const ClockBus bus = b.bus;
    const auto bit = static_cast<unsigned>(b.rcc_bit);
    gated_.push_back({bus, bit, &p});
    holds_.push_back(std::make_unique<ResetHold>(machine_.diag(), p, rcc, bus, bit));
    machine_.bus().attach(b.base, b.size, *holds_.back(),
                          [&rcc, bus, bit] { return rcc.enabled(bus, bit); });
}

GpioPort& Mcu::gpio(char port) {
    for (auto& p : ports_) {
        if (p->letter() == port) {
            return *p;
        }
    }
    throw std::out_of_range(fmt::format("no GPIO port {}", port));
}

SignalPins Mcu::signal(std::string_view name, std::optional<PinId> on) {
    std::vector<AfPin> pins;
    for (const auto& sp : stm32f411::pins_for(name)) {
        if (on && !(sp.id == *on)) {
            continue;
        }
        pins.push_back(AfPin{&gpio(sp.id.port), sp.id.pin, sp.af});
    }
    return SignalPins(std::move(pins));
}

// Channel outputs OC1..OC4 and inputs TI1..TI4 on the pins of TIMx_CHn.
void Mcu::connect_timer_pins(GpTimer& t) {
    for (int ch = 1; ch <= 4; ++ch) {
        const SignalPins pins = signal(fmt::format("{}_CH{}", t.name(), ch));
        if (pins.empty()) {
            continue;
        }
        t.on_output(ch, [pins](std::optional<bool> level) { pins.drive(level); });
        pins.listen([&t, ch](bool level) { t.set_input(ch, level); });
    }
}

namespace {
template <typename T>
T& find_model(std::vector<T>& v, std::string_view name) {
    for (auto& e : v) {
        if (e.name == name) {
            return e;
        }
    }
    throw std::out_of_range(fmt::format("no model of {} on this board", name));
}
}  // namespace

GpTimer& Mcu::timer(std::string_view name) {
    return *find_model(timers_, name).model;
}

Usart& Mcu::usart(std::string_view name) {
    return *find_model(usarts_, name).model;
}

I2cController& Mcu::i2c(std::string_view name) {
    return *find_model(i2cs_, name).model;
}

}  // namespace tw
