#include "chip/mcu.hpp"

#include <fmt/format.h>
#include <map>
#include <stdexcept>

namespace tw {

using stm32f411::Block;
using stm32f411::Kind;
using stm32f411::PinId;

// A block of the chip that the board has no model of: reads give 0, writes
// are ignored. The first access names the block (one warning a block); the
// others are counted. A run of reads of one register from one instruction
// with nothing else in between is a poll that waits on a flag no model
// sets: said once, at the read that makes it kUnmodelledPollReads long.
class Mcu::NotModelledBlock final : public Peripheral {
public:
    NotModelledBlock(Diagnostics& diag, std::string_view block)
        : Peripheral(diag), block_(block), name_(fmt::format("{} (not modelled)", block)) {}
    std::string_view name() const override { return name_; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        const std::uint32_t pc = diag_.pc_source ? diag_.pc_source() : 0;
        if (use_.reads + use_.writes == 0) {
            first(fmt::format("read of {} bytes at offset 0x{:03X}", size, offset));
        }
        ++use_.reads;
        if (offset == poll_offset_ && pc == poll_pc_) {
            if (++poll_run_ == kUnmodelledPollReads && !poll_said_) {
                poll_said_ = true;
                diag_.warn("unmodelled-block",
                           fmt::format("the core is polling {} offset 0x{:03X}, which is not "
                                       "modelled: it reads 0 for ever",
                                       block_, offset));
            }
        } else {
            poll_offset_ = offset;
            poll_pc_ = pc;
            poll_run_ = 1;
        }
        return 0;
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        if (use_.reads + use_.writes == 0) {
            first(fmt::format("write of 0x{:X} ({} bytes) at offset 0x{:03X}", value, size, offset));
        }
        ++use_.writes;
        poll_run_ = 0;
    }
    void reset() override {}  // the counts are the run's
    const UnmodelledUse& use() const noexcept { return use_; }

private:
    void first(const std::string& access) {
        use_.block = std::string(block_);
        use_.first_time = diag_.time_source ? diag_.time_source() : 0;
        use_.first_pc = diag_.pc_source ? diag_.pc_source() : 0;
        diag_.warn("unmodelled-block",
                   fmt::format("{}: {}; its reads give 0, its writes are ignored (the further "
                               "accesses are counted, not warned)",
                               name_, access));
    }

    std::string_view block_;
    std::string name_;
    UnmodelledUse use_;
    std::uint32_t poll_offset_ = 0xFFFFFFFFu, poll_pc_ = 0;
    std::uint64_t poll_run_ = 0;
    bool poll_said_ = false;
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

// Interrupt lines that more than one block drives (TIM1's with TIM9..TIM11):
// each line is asserted while any of its sources asserts it.
class Mcu::SharedIrqs {
public:
    explicit SharedIrqs(IrqSink& out) : out_(out) {}
    IrqSink& source() {
        sources_.push_back(std::make_unique<Source>(*this));
        return *sources_.back();
    }

private:
    class Source final : public IrqSink {
    public:
        explicit Source(SharedIrqs& lines) : lines_(lines) {}
        void set_irq_level(int irq, bool level) override {
            bool& mine = level_[irq];
            if (mine != level) {
                mine = level;
                lines_.change(irq, level);
            }
        }

    private:
        SharedIrqs& lines_;
        std::map<int, bool> level_;
    };
    void change(int irq, bool level) {
        int& n = asserted_[irq];
        const bool before = n > 0;
        n += level ? 1 : -1;
        if ((n > 0) != before) {
            out_.set_irq_level(irq, n > 0);
        }
    }

    IrqSink& out_;
    std::vector<std::unique_ptr<Source>> sources_;
    std::map<int, int> asserted_;
};

// ---------------------------------------------------------------- kinds

// The clock a kind's model counts: none, the bus clock of the block's bus
// (HCLK for the core's own blocks, PCLK1 or PCLK2 on APB1 or APB2), or that
// bus's timer clock (TIMxCLK: PCLK, or twice PCLK with the APB prescaler
// above 1, RM0383 6.2).
enum class KernelClock : std::uint8_t { None, Bus, Timer };

struct Mcu::KindEntry {
    Kind kind;
    const reg::BlockMap* map;
    KernelClock clock;
    // Built before the other blocks: the clock gates, the power and flash
    // interface the clock tree asks, and the ports every signal reaches its
    // pins through.
    bool early;
    std::unique_ptr<Peripheral> (*make)(Mcu& mcu, const Block& b);
    // Once every block exists (nullptr: nothing).
    void (*connect)(Mcu& mcu, Peripheral& p) = nullptr;
};

struct Mcu::Builder {
    static std::unique_ptr<Peripheral> rcc(Mcu& m, const Block& b);
    static std::unique_ptr<Peripheral> pwr(Mcu& m, const Block& b);
    static std::unique_ptr<Peripheral> flash(Mcu& m, const Block& b);
    static std::unique_ptr<Peripheral> gpio(Mcu& m, const Block& b);
    static std::unique_ptr<Peripheral> systick(Mcu& m, const Block& b);
    static std::unique_ptr<Peripheral> exti(Mcu& m, const Block& b);
    static std::unique_ptr<Peripheral> syscfg(Mcu& m, const Block& b);
    static std::unique_ptr<Peripheral> timer(Mcu& m, const Block& b);
    static std::unique_ptr<Peripheral> usart(Mcu& m, const Block& b);
    static std::unique_ptr<Peripheral> i2c(Mcu& m, const Block& b);
    static std::unique_ptr<Peripheral> spi(Mcu& m, const Block& b);
    static std::unique_ptr<Peripheral> adc(Mcu& m, const Block& b);
    static std::unique_ptr<Peripheral> dma(Mcu& m, const Block& b);
    static void connect_adc(Mcu& m, Peripheral& p);
    static std::unique_ptr<Peripheral> iwdg(Mcu& m, const Block& b);
    static std::unique_ptr<Peripheral> wwdg(Mcu& m, const Block& b);
    static std::unique_ptr<Peripheral> dbgmcu(Mcu& m, const Block& b);
    static void connect_timer(Mcu& m, Peripheral& p);
    static std::unique_ptr<Peripheral> adv_timer(Mcu& m, const Block& b);
    static void connect_adv_timer(Mcu& m, Peripheral& p);
};

std::span<const Mcu::KindEntry> Mcu::kinds() {
    // clang-format off
    static const KindEntry kTable[] = {
        {Kind::Rcc,            &rcc_reg::kMap,     KernelClock::None,  true,  &Builder::rcc},
        {Kind::Pwr,            &pwr_reg::kMap,     KernelClock::None,  true,  &Builder::pwr},
        {Kind::FlashInterface, &flash_reg::kMap,   KernelClock::None,  true,  &Builder::flash},
        {Kind::Gpio,           &gpio_reg::kMap,    KernelClock::None,  true,  &Builder::gpio},
        {Kind::SysTick,        &systick_reg::kMap, KernelClock::Bus,   false, &Builder::systick},
        {Kind::Exti,           &exti_reg::kMap,    KernelClock::None,  false, &Builder::exti},
        {Kind::Syscfg,         &syscfg_reg::kMap,  KernelClock::None,  false, &Builder::syscfg},
        {Kind::GpTimer16,      &tim_reg::kMap16,   KernelClock::Timer, false, &Builder::timer,
         &Builder::connect_timer},
        {Kind::GpTimer32,      &tim_reg::kMap32,   KernelClock::Timer, false, &Builder::timer,
         &Builder::connect_timer},
        {Kind::Tim9,           &tim_reg::kMap9,    KernelClock::Timer, false, &Builder::timer,
         &Builder::connect_timer},
        {Kind::Tim10,          &tim_reg::kMap10,   KernelClock::Timer, false, &Builder::timer,
         &Builder::connect_timer},
        {Kind::Tim11,          &tim_reg::kMap11,   KernelClock::Timer, false, &Builder::timer,
         &Builder::connect_timer},
        {Kind::AdvTimer,       &tim_reg::kMapAdvanced, KernelClock::Timer, false,
         &Builder::adv_timer, &Builder::connect_adv_timer},
        {Kind::Usart,          &usart_reg::kMap,   KernelClock::Bus,   false, &Builder::usart},
        {Kind::I2c,            &i2c_reg::kMap,     KernelClock::Bus,   false, &Builder::i2c},
        {Kind::Spi,            &spi_reg::kMap,     KernelClock::Bus,   false, &Builder::spi},
        {Kind::Adc,            &adc_reg::kMap,     KernelClock::Bus,   false, &Builder::adc,
         &Builder::connect_adc},
        {Kind::Dma,            &dma_reg::kMap,     KernelClock::Bus,   false, &Builder::dma},
        {Kind::Iwdg,           &iwdg_reg::kMap,    KernelClock::None,  false, &Builder::iwdg},
        {Kind::Wwdg,           &wwdg_reg::kMap,    KernelClock::Bus,   false, &Builder::wwdg},
        {Kind::Dbgmcu,         &dbgmcu_reg::kMap,  KernelClock::None,  false, &Builder::dbgmcu},
    };
    // clang-format on
    return kTable;
}

const Mcu::KindEntry* Mcu::kind_of(Kind kind) {
    for (const auto& k : kinds()) {
        if (k.kind == kind) {
            return &k;
        }
    }
    return nullptr;  // Kind::None
}

std::unique_ptr<Peripheral> Mcu::Builder::rcc(Mcu& m, const Block&) {
    auto r = std::make_unique<Rcc>(m.machine_.diag(), m.machine_.scheduler(), m.osc_);
    m.rcc_ = r.get();
    return r;
}

std::unique_ptr<Peripheral> Mcu::Builder::pwr(Mcu& m, const Block&) {
    auto p = std::make_unique<Pwr>(m.machine_.diag());
    m.pwr_ = p.get();
    return p;
}

std::unique_ptr<Peripheral> Mcu::Builder::flash(Mcu& m, const Block&) {
    auto f = std::make_unique<FlashInterface>(m.machine_.diag());
    m.flash_ = f.get();
    return f;
}

std::unique_ptr<Peripheral> Mcu::Builder::gpio(Mcu& m, const Block& b) {
    const char letter = b.name.back();
    auto g = std::make_unique<GpioPort>(letter, stm32f411::gpio_reset(letter), m.machine_.diag(),
                                        m.machine_.scheduler());
    m.ports_.push_back(g.get());
    return g;
}

std::unique_ptr<Peripheral> Mcu::Builder::systick(Mcu& m, const Block&) {
    Nvic& nvic = m.machine_.nvic();
    auto s = std::make_unique<SysTick>(m.machine_.diag(), m.machine_.scheduler(),
                                       [&nvic] { nvic.set_pending(exc::SysTick); });
    m.systick_ = s.get();
    return s;
}

std::unique_ptr<Peripheral> Mcu::Builder::exti(Mcu& m, const Block&) {
    std::array<int, Exti::kLines> irq{};
    for (int l = 0; l < Exti::kLines; ++l) {
        irq[static_cast<std::size_t>(l)] = stm32f411::exti_irq(l);
    }
    auto e = std::make_unique<Exti>(m.machine_.diag(), m.machine_.nvic(), irq);
    Machine& machine = m.machine_;
    e->on_event = [&machine] { machine.signal_event(); };
    m.exti_ = e.get();
    return e;
}

std::unique_ptr<Peripheral> Mcu::Builder::syscfg(Mcu& m, const Block&) {
    auto s = std::make_unique<Syscfg>(m.machine_.diag());
    m.syscfg_ = s.get();
    return s;
}

std::unique_ptr<Peripheral> Mcu::Builder::timer(Mcu& m, const Block& b) {
    const tim_reg::Shape& shape = b.kind == Kind::GpTimer16 ? tim_reg::kShape16
                                  : b.kind == Kind::Tim9    ? tim_reg::kShape9
                                  : b.kind == Kind::Tim10   ? tim_reg::kShape10
                                  : b.kind == Kind::Tim11   ? tim_reg::kShape11
                                                            : tim_reg::kShape32;
    // TIM9..TIM11 share their interrupt lines with TIM1's.
    IrqSink& irqs = b.bus == ClockBus::APB2 ? m.shared_irqs_->source() : m.machine_.nvic();
    return std::make_unique<GpTimer>(std::string(b.name), shape, b.irq[0], m.machine_.diag(),
                                     m.machine_.scheduler(), irqs);
}

std::unique_ptr<Peripheral> Mcu::Builder::usart(Mcu& m, const Block& b) {
    const std::string n(b.name);
    return std::make_unique<Usart>(n, m.machine_.diag(), m.machine_.scheduler(), m.machine_.nvic(),
                                   b.irq[0], m.signal(n + "_TX"), m.signal(n + "_RX"));
}

// On a bus the board runs on the block's pins (SCL and SDA on that pair);
// otherwise on a bus of its own with nothing on it, reached through every
// pin of its signals.
std::unique_ptr<Peripheral> Mcu::Builder::i2c(Mcu& m, const Block& b) {
    const std::string n(b.name);
    const I2cWiring* w = nullptr;
    for (const auto& c : m.i2c_buses_) {
        if (stm32f411::af_for(n + "_SCL", c.scl) && stm32f411::af_for(n + "_SDA", c.sda)) {
            w = &c;
        }
    }
    I2cBus* bus = w != nullptr ? w->bus : nullptr;
    if (bus == nullptr) {
        m.unwired_buses_.push_back(std::make_unique<I2cBus>());
        bus = m.unwired_buses_.back().get();
    }
    const auto on = [w](bool scl) -> std::optional<PinId> {
        if (w == nullptr) {
            return std::nullopt;
        }
        return scl ? w->scl : w->sda;
    };
    return std::make_unique<I2cController>(n, m.machine_.diag(), m.machine_.scheduler(),
                                           m.machine_.nvic(), b.irq[0], b.irq[1], *bus,
                                           m.signal(n + "_SCL", on(true)),
                                           m.signal(n + "_SDA", on(false)));
}

// The master of an SPI bus the board runs on its pins (SCK, MISO, MOSI on
// those three; NSS on every pin of it), or of a bus of its own with nothing
// on it, reached through every pin of its signals.
std::unique_ptr<Peripheral> Mcu::Builder::spi(Mcu& m, const Block& b) {
    const std::string n(b.name);
    const SpiWiring* w = nullptr;
    for (const auto& c : m.spi_buses_) {
        if (stm32f411::af_for(n + "_SCK", c.sck) && stm32f411::af_for(n + "_MISO", c.miso) &&
            stm32f411::af_for(n + "_MOSI", c.mosi)) {
            w = &c;
        }
    }
    SpiBus* bus = w != nullptr ? w->bus : nullptr;
    if (bus == nullptr) {
        m.unwired_spi_buses_.push_back(std::make_unique<SpiBus>());
        bus = m.unwired_spi_buses_.back().get();
    }
    const auto on = [w](PinId SpiWiring::*pin) -> std::optional<PinId> {
        if (w == nullptr) {
            return std::nullopt;
        }
        return w->*pin;
    };
    SpiController::Pins pins{m.signal(n + "_SCK", on(&SpiWiring::sck)),
                             m.signal(n + "_MISO", on(&SpiWiring::miso)),
                             m.signal(n + "_MOSI", on(&SpiWiring::mosi)), m.signal(n + "_NSS")};
    return std::make_unique<SpiController>(n, m.machine_.diag(), m.machine_.scheduler(),
                                           m.machine_.nvic(), b.irq[0], std::move(pins), *bus);
}

// The request table of the chip description, each entry resolved to the
// requests of the models built so far (the DMA controllers come after the
// APB blocks in the description); an APB block's beat costs two cycles of
// its bus clock.
std::unique_ptr<Peripheral> Mcu::Builder::dma(Mcu& m, const Block& b) {
    if (!m.matrix_) {
        m.matrix_ = std::make_unique<BusMatrixPort>(m.machine_);
    }
    const bool second = b.name == "DMA2";
    const auto& table = second ? stm32f411::kDma2Requests : stm32f411::kDma1Requests;
    DmaController::Channels channels;
    DmaController::ChannelNames names;
    for (unsigned s = 0; s < 8; ++s) {
        for (unsigned c = 0; c < 8; ++c) {
            const std::string_view entry = table[s][c];
            names[s][c] = std::string(entry);
            std::size_t pos = 0;
            while (pos < entry.size()) {
                const std::size_t slash = entry.find('/', pos);
                const std::string_view one =
                    entry.substr(pos, slash == std::string_view::npos ? entry.size() - pos
                                                                      : slash - pos);
                if (DmaRequest* r = m.dma_request(one)) {
                    channels[s][c].push_back(r);
                }
                pos = slash == std::string_view::npos ? entry.size() : slash + 1;
            }
        }
    }
    auto d = std::make_unique<DmaController>(std::string(b.name), second, b.irq, m.machine_.diag(),
                                             m.machine_.scheduler(), m.machine_.nvic(),
                                             *m.matrix_, std::move(channels), std::move(names));
    Mcu* mcu = &m;
    d->beat_clocks = [mcu](std::uint32_t addr) -> unsigned {
        const Block* target = stm32f411::block_at(addr);
        if (target == nullptr || mcu->rcc_ == nullptr) {
            return 1;
        }
        const auto& c = mcu->rcc_->clocks();
        const std::uint64_t pclk = target->bus == ClockBus::APB1   ? c.pclk1
                                   : target->bus == ClockBus::APB2 ? c.pclk2
                                                                   : 0;
        if (pclk == 0 || c.hclk == 0) {
            return 1;
        }
        return static_cast<unsigned>(2 * ((c.hclk + pclk - 1) / pclk));
    };
    return d;
}

DmaRequest* Mcu::dma_request(std::string_view name) noexcept {
    if (name.empty()) {
        return nullptr;
    }
    const std::size_t us = name.rfind('_');
    const std::string_view block = us == std::string_view::npos ? name : name.substr(0, us);
    const std::string_view what = us == std::string_view::npos ? "" : name.substr(us + 1);
    Peripheral* p = find(block);
    if (auto* u = dynamic_cast<Usart*>(p)) {
        return what == "TX" ? &u->tx_request() : what == "RX" ? &u->rx_request() : nullptr;
    }
    if (auto* s = dynamic_cast<SpiController*>(p)) {
        return what == "TX" ? &s->tx_request() : what == "RX" ? &s->rx_request() : nullptr;
    }
    if (auto* a = dynamic_cast<Adc*>(find(name))) {
        return &a->dma_request();
    }
    return nullptr;
}

// ADC1_IN0..IN15 on their pins.
std::unique_ptr<Peripheral> Mcu::Builder::adc(Mcu& m, const Block& b) {
    std::array<Adc::PinRef, 16> pins{};
    for (unsigned ch = 0; ch < 16; ++ch) {
        const PinId id = stm32f411::kAdcInputs[ch];
        pins[ch] = Adc::PinRef{&m.gpio(id.port), id.pin};
    }
    return std::make_unique<Adc>(std::string(b.name), m.machine_.diag(), m.machine_.scheduler(),
                                 m.machine_.nvic(), b.irq[0], pins);
}

// The external triggers: a timer channel's OCxREF (the timer follows it at
// its compares while the ADC selects it), EXTI line 11 or 15 as the line's
// input sees its pin. A timer's TRGO is named as not reaching the ADC.
void Mcu::Builder::connect_adc(Mcu& m, Peripheral& p) {
    auto& adc = static_cast<Adc&>(p);
    struct Watched {
        GpTimer* timer = nullptr;
        int channel = 0;
    };
    auto watched = std::make_shared<std::array<Watched, 2>>();
    const auto source_of = [&m](bool injected, unsigned sel) -> Watched {
        const stm32f411::AdcTrigger& t =
            (injected ? stm32f411::kAdcInjectedTriggers : stm32f411::kAdcRegularTriggers)[sel];
        if (t.block.empty() || t.block == "EXTI" || t.channel == 0) {
            return {};
        }
        return {dynamic_cast<GpTimer*>(m.find(t.block)), t.channel};
    };
    for (const bool injected : {false, true}) {
        for (unsigned sel = 0; sel < 16; ++sel) {
            const Watched w = source_of(injected, sel);
            if (w.timer != nullptr) {
                w.timer->on_ref(w.channel, [&adc, injected, sel](bool level) {
                    adc.trigger_input(injected, sel, level);
                });
            }
        }
    }
    Diagnostics& diag = m.machine_.diag();
    adc.on_trigger_select = [&adc, watched, source_of, &diag] {
        for (const bool injected : {false, true}) {
            const auto sel = injected ? adc.injected_trigger() : adc.regular_trigger();
            const Watched now = sel ? source_of(injected, *sel) : Watched{};
            Watched& was = (*watched)[injected ? 1 : 0];
            if (was.timer == now.timer && was.channel == now.channel) {
                continue;
            }
            if (was.timer != nullptr) {
                was.timer->watch_ref(was.channel, false);
            }
            was = now;
            if (now.timer != nullptr) {
                now.timer->watch_ref(now.channel, true);
            } else if (sel) {
                const stm32f411::AdcTrigger& t = (injected ? stm32f411::kAdcInjectedTriggers
                                                           : stm32f411::kAdcRegularTriggers)[*sel];
                if (t.block != "EXTI") {
                    diag.warn("adc-trigger-unmodelled",
                              fmt::format("{}: {} = {:04b} selects {}: it does not reach the "
                                          "ADC on this board; nothing triggers the group",
                                          adc.name(), injected ? "JEXTSEL" : "EXTSEL", *sel,
                                          t.block.empty() ? std::string("a reserved code")
                                                          : fmt::format("{}_TRGO", t.block)));
                }
            }
        }
    };
    for (GpioPort* port : m.ports_) {
        const char letter = port->letter();
        for (const int line : {11, 15}) {
            port->on_change(line, [&m, &adc, letter, line](bool) {
                if (m.syscfg_->exti_port(line) == letter) {
                    adc.trigger_input(line == 15, 15, m.exti_input(line));
                }
            });
        }
    }
}

// The watchdogs reset the chip; the independent one runs on the LSI, which
// it keeps on.
std::unique_ptr<Peripheral> Mcu::Builder::iwdg(Mcu& m, const Block&) {
    Machine& machine = m.machine_;
    return std::make_unique<Iwdg>(
        machine.diag(), machine.scheduler(), period_of(stm32f411::kLsiHz),
        [&m] { return m.rcc_->force_lsi(); },
        [&machine] { machine.request_reset(ResetCause::IndependentWatchdog); });
}

std::unique_ptr<Peripheral> Mcu::Builder::wwdg(Mcu& m, const Block& b) {
    Machine& machine = m.machine_;
    return std::make_unique<Wwdg>(machine.diag(), machine.scheduler(), machine.nvic(), b.irq[0],
                                  [&machine] { machine.request_reset(ResetCause::WindowWatchdog); });
}

std::unique_ptr<Peripheral> Mcu::Builder::dbgmcu(Mcu& m, const Block&) {
    return std::make_unique<Dbgmcu>(m.machine_.diag());
}

// Channel outputs OC1..OC4 and inputs TI1..TI4 on the pins of TIMx_CHn.
void Mcu::Builder::connect_timer(Mcu& m, Peripheral& p) {
    auto& t = static_cast<GpTimer&>(p);
    for (int ch = 1; ch <= 4; ++ch) {
        const SignalPins pins = m.signal(fmt::format("{}_CH{}", t.name(), ch));
        if (pins.empty()) {
            continue;
        }
        t.on_output(ch, [pins](std::optional<bool> level) { pins.drive(level); });
        pins.listen([&t, ch](bool level) { t.set_input(ch, level); });
    }
}

// TIM1: break, update, trigger/commutation and capture/compare interrupts.
// Its lines are shared with TIM9..TIM11's.
std::unique_ptr<Peripheral> Mcu::Builder::adv_timer(Mcu& m, const Block& b) {
    auto t = std::make_unique<GpTimer>(std::string(b.name), tim_reg::kShapeAdvanced, b.irq[1],
                                       m.machine_.diag(), m.machine_.scheduler(),
                                       m.shared_irqs_->source());
    t->set_advanced_irqs(GpTimer::AdvancedIrqs{b.irq[0], b.irq[1], b.irq[2], b.irq[3]});
    return t;
}

// As the other timers, with CH1N..CH3N on their pins and BKIN from its pins.
void Mcu::Builder::connect_adv_timer(Mcu& m, Peripheral& p) {
    connect_timer(m, p);
    auto& t = static_cast<GpTimer&>(p);
    for (int ch = 1; ch <= 3; ++ch) {
        const SignalPins pins = m.signal(fmt::format("{}_CH{}N", t.name(), ch));
        if (!pins.empty()) {
            t.on_output_n(ch, [pins](std::optional<bool> level) { pins.drive(level); });
        }
    }
    const SignalPins bkin = m.signal(fmt::format("{}_BKIN", t.name()));
    bkin.listen([&t](bool level) { t.set_break_input(level); });
}

// ---------------------------------------------------------------- the chip

Mcu::Mcu(Machine& machine, std::vector<I2cWiring> i2c_buses, Rcc::Oscillators osc,
         std::vector<SpiWiring> spi_buses)
    : machine_(machine),
      shared_irqs_(std::make_unique<SharedIrqs>(machine.nvic())),
      osc_(osc),
      i2c_buses_(std::move(i2c_buses)),
      spi_buses_(std::move(spi_buses)) {
    const auto chip = stm32f411::blocks();
    models_.reserve(chip.size());
    for (const Block& b : chip) {
        models_.push_back(Model{&b, kind_of(b.kind), nullptr});
    }
    for (const auto& k : kinds()) {
        if (k.early) {
            for (auto& m : models_) {
                if (m.kind == &k) {
                    m.model = k.make(*this, *m.block);
                }
            }
        }
    }
    for (auto& m : models_) {
        if (m.kind != nullptr && m.model == nullptr) {
            m.model = m.kind->make(*this, *m.block);
        }
    }
    for (auto& m : models_) {
        if (m.model != nullptr) {
            attach(*m.block, *m.model);
        } else {
            auto block = std::make_unique<NotModelledBlock>(machine_.diag(), m.block->name);
            unmodelled_blocks_.push_back(block.get());
            unmodelled_.push_back(std::move(block));
            machine_.bus().attach(m.block->base, m.block->size, *unmodelled_.back());
        }
    }
    check_i2c_wiring();
    check_spi_wiring();
    for (auto& m : models_) {
        if (m.kind != nullptr && m.kind->connect != nullptr) {
            m.kind->connect(*this, *m.model);
        }
    }
    connect_exti();
    connect_clock_tree();
}

Mcu::~Mcu() = default;

std::vector<Mcu::UnmodelledUse> Mcu::unmodelled_uses() const {
    std::vector<UnmodelledUse> out;
    for (const NotModelledBlock* b : unmodelled_blocks_) {
        if (b->use().reads + b->use().writes != 0) {
            out.push_back(b->use());
        }
    }
    return out;
}

void Mcu::check_i2c_wiring() const {
    for (const auto& c : i2c_buses_) {
        bool found = false;
        for (const auto& m : models_) {
            if (const auto* i2c = dynamic_cast<const I2cController*>(m.model.get())) {
                found = found || &i2c->bus() == c.bus;
            }
        }
        if (!found) {
            throw std::invalid_argument(
                fmt::format("no I2C block has SCL on P{}{} and SDA on P{}{}", c.scl.port, c.scl.pin,
                            c.sda.port, c.sda.pin));
        }
    }
}

void Mcu::check_spi_wiring() const {
    for (const auto& c : spi_buses_) {
        bool found = false;
        for (const auto& m : models_) {
            if (auto* spi = dynamic_cast<SpiController*>(m.model.get())) {
                found = found || &spi->bus() == c.bus;
            }
        }
        if (!found) {
            throw std::invalid_argument(fmt::format(
                "no SPI block has SCK on P{}{}, MISO on P{}{} and MOSI on P{}{}", c.sck.port,
                c.sck.pin, c.miso.port, c.miso.pin, c.mosi.port, c.mosi.pin));
        }
    }
}

// The clock tree reaches every model; RCC's reset bits reach the blocks;
// PWR and the flash interface tell RCC what the limits depend on.
void Mcu::connect_clock_tree() {
    Rcc& rcc = *rcc_;
    Pwr& pwr = *pwr_;
    FlashInterface& flash = *flash_;
    Nvic& nvic = machine_.nvic();
    rcc.backup_writable = [&pwr] { return pwr.backup_writable(); };
    rcc.flash_latency = [&flash] { return flash.latency(); };
    rcc.voltage_scale = [&pwr] { return pwr.vos(); };
    pwr.pll_ready = [&rcc] { return rcc.pll_ready(); };
    pwr.on_change = [&rcc] { rcc.recheck(); };
    flash.on_change = [&rcc] { rcc.recheck(); };
    const int rcc_irq = stm32f411::block("RCC").irq[0];
    rcc.on_irq = [&nvic, rcc_irq](bool level) { nvic.set_irq_level(rcc_irq, level); };
    rcc.on_block_reset = [this](ClockBus bus, unsigned bit) { reset_block(bus, bit); };
    rcc.on_clocks_changed = [this] { apply_clocks(); };
    apply_clocks();
    Scheduler& sched = machine_.scheduler();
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
    for (GpioPort* p : ports_) {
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

// HCLK first (the core and its own blocks), then each block's kernel clock
// in the description's order.
void Mcu::apply_clocks() {
    const auto& c = rcc_->clocks();
    const stm32f411::Clocks& before =
        clock_changes_.empty() ? stm32f411::Clocks{} : clock_changes_.back().clocks;
    if (c.sysclk != before.sysclk || c.hclk != before.hclk || c.pclk1 != before.pclk1 ||
        c.pclk2 != before.pclk2) {
        clock_changes_.push_back({machine_.now(), c});
    }
    machine_.set_core_clock(ClockRate::of(c.hclk));
    const auto hz_of = [&c](const Block& b, KernelClock k) -> std::uint64_t {
        switch (b.bus) {
            case ClockBus::APB1:
                return k == KernelClock::Timer ? c.tim_apb1 : c.pclk1;
            case ClockBus::APB2:
                return k == KernelClock::Timer ? c.tim_apb2 : c.pclk2;
            default:
                return c.hclk;
        }
    };
    for (const bool core : {true, false}) {
        for (auto& m : models_) {
            if (m.kind == nullptr || m.kind->clock == KernelClock::None ||
                (m.block->bus == ClockBus::Core) != core) {
                continue;
            }
            m.model->set_clock(ClockRate::of(hz_of(*m.block, m.kind->clock)));
        }
    }
}

void Mcu::reset_block(ClockBus bus, unsigned bit) {
    for (const auto& g : gated_) {
        if (g.bus == bus && g.bit == bit) {
            g.model->reset();
        }
    }
}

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
    for (GpioPort* p : ports_) {
        if (p->letter() == port) {
            return *p;
        }
    }
    throw std::out_of_range(fmt::format("no GPIO port {}", port));
}

Peripheral* Mcu::find(std::string_view name) noexcept {
    for (auto& m : models_) {
        if (m.block->name == name) {
            return m.model.get();
        }
    }
    return nullptr;
}

std::string Mcu::no_model(std::string_view name) {
    return fmt::format("no model of {} on this board", name);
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

// ---------------------------------------------------------------- not modelled

std::vector<Mcu::NotModelled> Mcu::not_modelled() {
    std::vector<NotModelled> out;
    const auto chip = stm32f411::blocks();
    // Kinds that share what they leave out (the 16- and 32-bit timers) are
    // one entry.
    std::vector<const reg::Feature* const*> seen;
    for (const auto& k : kinds()) {
        const auto features = k.map->features;
        bool done = false;
        for (const auto* s : seen) {
            done = done || s == features.data();
        }
        if (done) {
            continue;
        }
        seen.push_back(features.data());
        NotModelled e;
        for (const Block& b : chip) {
            const KindEntry* bk = kind_of(b.kind);
            if (bk != nullptr && bk->map->features.data() == features.data()) {
                e.blocks += (e.blocks.empty() ? "" : ", ") + std::string(b.name);
            }
        }
        for (const reg::Feature* f : features) {
            (f->reported ? e.reported : e.listed)
                .push_back(f->instead.empty() ? std::string(f->what)
                                              : fmt::format("{}, {}", f->what, f->instead));
        }
        std::string regs;
        for (const auto& r : k.map->registers) {
            if (!r.modelled) {
                regs += (regs.empty() ? "" : ", ") + std::string(r.name);
            }
        }
        if (!regs.empty()) {
            e.reported.push_back(fmt::format("the register{} {} (at every access; read 0)",
                                             regs.find(',') != std::string::npos ? "s" : "", regs));
        }
        if (!e.reported.empty() || !e.listed.empty()) {
            out.push_back(std::move(e));
        }
    }
    NotModelled none;
    none.blocks = "Blocks without a model";
    for (const Block& b : chip) {
        if (b.kind == Kind::None) {
            none.reported.emplace_back(b.name);
        }
    }
    out.push_back(std::move(none));
    return out;
}

namespace {
// One Markdown list item, wrapped at 78 columns with its continuation
// lines indented.
std::string list_item(const std::string& text) {
    std::string out, line = "-";
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t sp = text.find(' ', pos);
        const std::string word = text.substr(pos, sp == std::string::npos ? sp : sp - pos);
        pos = sp == std::string::npos ? text.size() : sp + 1;
        if (line.size() + 1 + word.size() > 78 && line != "-" && line != " ") {
            out += line + "\n";
            line = " ";
        }
        line += " " + word;
    }
    return out + line + "\n";
}

std::string joined(const std::vector<std::string>& items, const char* sep) {
    std::string s;
    for (const auto& i : items) {
        s += (s.empty() ? "" : sep) + i;
    }
    return s;
}
}  // namespace

std::string Mcu::not_modelled_text() {
    std::string out;
    const auto list = not_modelled();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& e = list[i];
        if (i + 1 == list.size()) {  // the blocks without a model
            out += list_item(fmt::format("{}: {}.", e.blocks, joined(e.reported, ", ")));
            break;
        }
        std::string text = fmt::format("**{}**:", e.blocks);
        if (!e.reported.empty()) {
            text += " " + joined(e.reported, "; ") + ".";
        }
        if (!e.listed.empty()) {
            text += " Not reported: " + joined(e.listed, "; ") + ".";
        }
        out += list_item(text);
    }
    return out;
}

}  // namespace tw
