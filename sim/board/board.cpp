#include "board/board.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <fstream>
#include <stdexcept>
#include <tuple>

#include "chip/gpio.hpp"
#include "chip/i2c.hpp"
#include "chip/mcu.hpp"
#include "chip/rcc.hpp"
#include "chip/systick.hpp"
#include "chip/timer.hpp"
#include "chip/usart.hpp"
#include "core/i2c_bus.hpp"
#include "core/spi_bus.hpp"
#include "parts/encoder.hpp"
#include "parts/hd44780.hpp"
#include "parts/lcd_backpack.hpp"
#include "parts/led.hpp"
#include "parts/logic_probe.hpp"
#include "parts/register_device.hpp"
#include "board/external_part.hpp"
#include "parts/pcf8574.hpp"
#include "parts/push_button.hpp"
#include "parts/analog_sources.hpp"
#include "parts/spi_flash.hpp"
#include "parts/spi_loopback.hpp"
#include "parts/stepper.hpp"
#include "parts/terminal.hpp"

namespace tw {

namespace {
using PinId = stm32f411::PinId;
using Role = BoardDescription::External::Role;

// The Nucleo's SPI parts: the flash on SPI2, SPI1's pins for its jumper.
constexpr stm32f411::PinId kFlashCs{'B', 12}, kFlashSck{'B', 13}, kFlashMiso{'B', 14},
    kFlashMosi{'B', 15}, kSpi1Sck{'A', 5}, kSpi1Miso{'A', 6}, kSpi1Mosi{'A', 7};

StepperDriver::Config driver_config(const BoardDescription::Stepper& s) {
    StepperDriver::Config c = s.driver == "drv8825" ? StepperDriver::Config::drv8825()
                              : s.driver == "a4988" ? StepperDriver::Config::a4988()
                                                    : StepperDriver::Config::tmc2209();
    c.steps_per_rev = s.steps_per_rev;
    c.microsteps = s.microsteps;
    return c;
}

[[noreturn]] void lacks(const std::string& what) {
    throw std::invalid_argument(what);
}

// The button the options press: B1, or the board's only button.
const BoardDescription::Button* user_button(const BoardDescription& d) {
    if (const auto* b = d.button("B1")) {
        return b;
    }
    return d.button();
}
}  // namespace

BoardDescription resolve_board(const BoardOptions& o) {
    BoardDescription d = o.board_file ? *o.board_file : shipped_board();
    const std::string board = d.file.empty() ? std::string("the board")
                                             : fmt::format("the board ({})", d.file);
    if (o.motor_steps || o.microsteps || o.driver) {
        if (!d.stepper) {
            lacks(fmt::format("{} has no stepper motor (--motor-steps, --microsteps, --driver)",
                              board));
        }
        d.stepper->steps_per_rev = o.motor_steps.value_or(d.stepper->steps_per_rev);
        d.stepper->microsteps = o.microsteps.value_or(d.stepper->microsteps);
        d.stepper->driver = o.driver.value_or(d.stepper->driver);
    }
    if (o.encoder_counts || o.encoder_rpm || !o.encoder_profile.empty()) {
        if (!d.encoder) {
            lacks(fmt::format("{} has no encoder (--encoder-rpm, --encoder-profile, "
                              "--encoder-counts)",
                              board));
        }
        d.encoder->counts_per_rev = o.encoder_counts.value_or(d.encoder->counts_per_rev);
    }
    if (!o.expander_present || !o.expander_acks) {
        if (!d.expander) {
            lacks(fmt::format("{} has no port expander (--no-expander, --expander-nack)", board));
        }
    }
    if (o.lcd_osc_hz) {
        if (!d.lcd) {
            lacks(fmt::format("{} has no LCD (--lcd-osc)", board));
        }
        d.lcd->osc_hz = *o.lcd_osc_hz;
    }
    if (!o.sda_low.empty() && d.i2c_buses.empty()) {
        lacks(fmt::format("{} has no I2C bus (--sda-low)", board));
    }
    if (o.consoles) {
        std::vector<BoardDescription::Terminal> terms;
        for (const auto& w : *o.consoles) {
            BoardDescription::Terminal t;
            t.name = terms.empty() ? "console" : fmt::format("console{}", terms.size() + 1);
            t.wiring = w;
            t.baud = d.terminals.empty() ? 115200 : d.terminals.front().baud;
            terms.push_back(t);
        }
        d.terminals = terms;
    }
    if (o.terminal_baud) {
        if (d.terminals.empty()) {
            lacks(fmt::format("{} has no serial terminal (--terminal-baud)", board));
        }
        for (auto& t : d.terminals) {
            t.baud = *o.terminal_baud;
        }
    }
    if (!o.uart_input.empty() && d.terminals.empty()) {
        lacks(fmt::format("{} has no serial terminal (--uart-input)", board));
    }
    if (!o.button_presses.empty() || o.button_bounce_s) {
        const auto* b = user_button(d);
        if (b == nullptr) {
            lacks(fmt::format("{} has no button B1 nor a single button (--button, "
                              "--button-bounce)",
                              board));
        }
        if (o.button_bounce_s) {
            for (auto& bt : d.buttons) {
                if (bt.name == b->name) {
                    bt.bounce_s = *o.button_bounce_s;
                }
            }
        }
    }
    if (o.hse_crystal_hz) {
        d.clocks.hse_hz = *o.hse_crystal_hz;
        d.clocks.hse_bypass = false;
    }
    for (const auto& e : o.extra_parts) {
        if (d.kind_of(e.name)) {
            lacks(fmt::format("{} has a part named {} already", board, e.name));
        }
        for (const PinId p : e.pins) {
            if (const auto owner = pin_owner(d, p)) {
                lacks(fmt::format("part {}: {} is taken by {} already", e.name, pin_name(p),
                                  *owner));
            }
        }
        d.externals.push_back(e);
        d.parts.push_back({e.name, "external"});
    }
    return d;
}

std::optional<std::string> pin_owner(const BoardDescription& d, PinId pin) {
    auto is = [&](PinId p) { return p == pin; };
    if (d.stepper && (is(d.stepper->step) || is(d.stepper->dir))) {
        return d.stepper->name;
    }
    if (d.encoder && (is(d.encoder->a) || is(d.encoder->b))) {
        return d.encoder->name;
    }
    for (const auto& b : d.i2c_buses) {
        if (is(b.scl) || is(b.sda)) {
            return "bus " + b.name;
        }
    }
    for (const auto& l : d.leds) {
        if (is(l.pin)) {
            return l.name;
        }
    }
    for (const auto& b : d.buttons) {
        if (is(b.pin)) {
            return b.name;
        }
    }
    for (const auto& e : d.externals) {
        for (const PinId p : e.pins) {
            if (is(p)) {
                return e.name;
            }
        }
        if (e.role == Role::Uart && (is({e.wiring.tx_port, e.wiring.tx_pin}) ||
                                     is({e.wiring.rx_port, e.wiring.rx_pin}))) {
            return e.name;
        }
    }
    return std::nullopt;
}

Board::Board(const ElfImage& image, BoardOptions options)
    : options_(std::move(options)),
      desc_(resolve_board(options_)),
      machine_(std::make_unique<Machine>(stm32f411::kCoreLayout)) {
    Machine& m = *machine_;

    // The chip, with the board's I2C buses on their pins.
    std::vector<Mcu::I2cWiring> wirings;
    for (const auto& b : desc_.i2c_buses) {
        buses_.push_back(std::make_unique<I2cBus>());
        wirings.push_back({buses_.back().get(), b.scl, b.sda});
    }
    RccOscillators osc;
    osc.hse_hz = desc_.clocks.hse_hz;
    osc.hse_external_clock = desc_.clocks.hse_bypass;
    osc.lse_crystal = desc_.clocks.lse_crystal;
    osc.vdd = desc_.clocks.vdd;
    // SPI2 to the flash, SPI1 to what the jumper option puts on it.
    spi1_bus_ = std::make_unique<SpiBus>();
    spi2_bus_ = std::make_unique<SpiBus>();
    mcu_ = std::make_unique<Mcu>(m, std::move(wirings), osc,
                                 std::vector<Mcu::SpiWiring>{
                                     {spi2_bus_.get(), kFlashSck, kFlashMiso, kFlashMosi},
                                     {spi1_bus_.get(), kSpi1Sck, kSpi1Miso, kSpi1Mosi}});
    Mcu& mcu = *mcu_;
    gpioa_ = &mcu.gpio('A');
    gpiob_ = &mcu.gpio('B');
    tim2_ = &mcu.timer("TIM2");
    tim3_ = &mcu.timer("TIM3");
    i2c1_ = &mcu.i2c("I2C1");
    usart2_ = &mcu.usart("USART2");

    build_buses(mcu);
    build_spi_and_analog(mcu);
    build_display();
    build_motor();
    build_terminals();
    // ITM stimulus port 0 (the SWO printf) is console output too.
    m.itm().on_output = [this](unsigned port, std::string_view bytes) {
        if (port == 0) {
            console_.add(ConsoleLog::Source::Itm, bytes, scheduler().now());
        }
    };
    if (options_.semihosting) {
        semihosting_ = std::make_unique<Semihosting>(m);
        semihosting_->on_output([this](int, std::string_view text) {
            console_.add(ConsoleLog::Source::Semihosting, text, scheduler().now());
        });
        m.on_semihosting([this] { return semihosting_->call(); });
    }
    build_pin_parts();
    build_devices();
    schedule_faults();

    // RCC CSR says why the chip was reset.
    m.on_system_reset = [this](ResetCause cause) {
        using Source = Rcc::ResetSource;
        rcc().note_system_reset(cause == ResetCause::Software              ? Source::Software
                                : cause == ResetCause::IndependentWatchdog ? Source::IndependentWatchdog
                                : cause == ResetCause::WindowWatchdog      ? Source::WindowWatchdog
                                                                           : Source::Pin);
    };
    m.load(image);
}

// The SPI flash on SPI2 and SPI1's jumper, and the analog parts on ADC1's
// pins: the Nucleo's, whatever the board file (not described by it).
void Board::build_spi_and_analog(Mcu& mcu) {
    Diagnostics& diag = machine_->diag();
    Scheduler& sched = machine_->scheduler();
    // The SPI flash, its chip select pulled up on the board.
    mcu.pin(kFlashCs).set_pull(true);
    spi_flash_ = std::make_unique<SpiNorFlash>(SpiNorFlash::Config{}, diag, sched);
    if (options_.spi_flash_file && std::ifstream(*options_.spi_flash_file).good()) {
        spi_flash_->load(*options_.spi_flash_file);
    }
    spi2_bus_->attach(*spi_flash_, &mcu.pin(kFlashCs));
    if (options_.spi_loopback) {
        spi_loopback_ = std::make_unique<SpiLoopback>();
        spi1_bus_->attach(*spi_loopback_);
    }

    // Analog parts on ADC1's pins.
    for (const auto& a : options_.analog) {
        const auto ch = stm32f411::adc_channel({a.port, a.pin});
        if (!ch) {
            throw std::invalid_argument(
                fmt::format("P{}{} is not an analog input of ADC1", a.port, a.pin));
        }
        std::vector<PiecewiseLinear::Point> points;
        for (const auto& [t, v] : a.profile) {
            points.push_back({t, v});
        }
        switch (a.kind) {
            case BoardOptions::AnalogInput::Kind::Fixed:
                analog_.push_back(std::make_unique<FixedVoltage>(a.value));
                break;
            case BoardOptions::AnalogInput::Kind::Profile:
                analog_.push_back(std::make_unique<VoltageProfile>(std::move(points)));
                break;
            case BoardOptions::AnalogInput::Kind::Potentiometer:
                analog_.push_back(
                    std::make_unique<Potentiometer>(Potentiometer::Config{}, a.value));
                break;
        }
        mcu.adc().set_source(*ch, analog_.back().get());
    }
}

void Board::build_buses(Mcu& mcu) {
    for (std::size_t i = 0; i < buses_.size(); ++i) {
        const auto& b = desc_.i2c_buses[i];
        if (i == 0) {
            bus_controller_ = &mcu.i2c(b.controller);
        }
        // The I2C lines have pull-ups on the board. SDA held low on the bus
        // (a fault, or a part left sending) is low on the SDA pin too, as
        // the pin's input (IDR) and a probe see it.
        if (b.pull_ups) {
            mcu.pin(b.scl).set_pull(true);
            mcu.pin(b.sda).set_pull(true);
        }
        I2cBus& lines = *buses_[i];
        Line& sda_pin = mcu.pin(b.sda);
        lines.on_line_change([&sda_pin, &lines] {
            sda_pin.drive(lines.sda_held_low() ? std::optional<bool>(false) : std::nullopt);
        });
        // SCL moved by hand (the pin as GPIO, a bus clear) clocks a part
        // that holds SDA low on.
        mcu.pin(b.scl).on_change([&lines](bool level) { lines.scl_edge(level); });
    }
}

void Board::build_display() {
    Diagnostics& diag = machine_->diag();
    Scheduler& sched = machine_->scheduler();
    if (desc_.expander) {
        display_bus_ = bus(desc_.expander->bus);
        expander_ = std::make_unique<Pcf8574>("PCF8574", diag,
                                              static_cast<std::uint8_t>(desc_.expander->address));
        if (!options_.expander_present) {
            set_expander_presence(Pcf8574::Presence::Absent);
        } else if (!options_.expander_acks) {
            set_expander_presence(Pcf8574::Presence::NotAcknowledging);
        }
        display_bus_->attach(*expander_);
    }
    if (desc_.lcd) {
        Hd44780::Config lcd_cfg;
        lcd_cfg.fosc_hz = desc_.lcd->osc_hz;
        lcd_ = std::make_unique<Hd44780>("LCD", diag, sched, lcd_cfg);
        backpack_ = std::make_unique<LcdBackpack>(*expander_, *lcd_);
        lcd_->on_change([this] { note_display(); });
    }
    for (const auto& [from, to] : options_.sda_low) {
        sched.at(from_seconds(from), [this, to = to] { inject_sda_low(true, to); });
        sched.at(from_seconds(to), [this] { inject_sda_low(false); });
        stimuli_until_ = std::max(stimuli_until_, from_seconds(to));
    }
}

void Board::build_motor() {
    Scheduler& sched = machine_->scheduler();
    Mcu& mcu = *mcu_;
    const auto& st = desc_.stepper;
    const auto& enc = desc_.encoder;
    if (!st && !enc) {
        return;
    }
    // Motor and encoder on one shaft, unless decoupled.
    const unsigned microsteps_per_rev = st ? st->steps_per_rev * st->microsteps : 200;
    const unsigned counts = enc ? enc->counts_per_rev : 1440;
    shaft_ = std::make_unique<Shaft>(sched, Shaft::units_for(microsteps_per_rev, counts));
    const bool motor_on_shaft = st && enc && st->shaft == enc->shaft;
    const bool driven = options_.encoder_rpm || !options_.encoder_profile.empty();
    coupled_ = motor_on_shaft && !driven;
    if (st) {
        stepper_ = std::make_unique<StepperDriver>(sched, machine_->diag(), mcu.pin(st->step),
                                                   mcu.pin(st->dir),
                                                   coupled_ ? shaft_.get() : nullptr,
                                                   driver_config(*st));
    }
    if (!enc) {
        return;
    }
    if (options_.encoder_rpm) {
        shaft_->set_rpm(*options_.encoder_rpm);
    } else if (!options_.encoder_profile.empty()) {
        shaft_->set_profile(options_.encoder_profile);
        stimuli_until_ =
            std::max(stimuli_until_, from_seconds(options_.encoder_profile.back().time_s));
    }
    QuadratureEncoder::Config enc_cfg;
    enc_cfg.counts_per_rev = enc->counts_per_rev;
    encoder_ = std::make_unique<QuadratureEncoder>(sched, *shaft_, mcu.pin(enc->a),
                                                   mcu.pin(enc->b), enc_cfg);
}

void Board::build_terminals() {
    Scheduler& sched = machine_->scheduler();
    Mcu& mcu = *mcu_;
    // A terminal listens on the chip's TX pin through an input with a
    // pull-up (the debugger's virtual COM port, an adapter): while the chip
    // does not drive it (from reset until the USART's pin is set up) the
    // line idles high, and a reset sends the terminal no start bit. The
    // board file's terminals stay on their pins when the options wire the
    // console elsewhere.
    const BoardDescription& file = options_.board_file ? *options_.board_file : shipped_board();
    for (const auto& t : file.terminals) {
        mcu.pin({t.wiring.tx_port, t.wiring.tx_pin}).set_pull(true);
    }
    for (const auto& t : desc_.terminals) {
        const auto& c = t.wiring;
        const PinId tx{c.tx_port, c.tx_pin}, rx{c.rx_port, c.rx_pin};
        mcu.pin(tx).set_pull(true);
        SerialTerminal::Config term_cfg;
        term_cfg.baud = t.baud;
        terminals_.push_back(
            std::make_unique<SerialTerminal>(sched, mcu.pin(tx), &mcu.pin(rx), term_cfg));
        terminals_.back()->on_byte([this](const SerialTerminal::Byte& b) {
            const char ch = static_cast<char>(b.value);
            console_.add(ConsoleLog::Source::Usart, std::string_view(&ch, 1), b.stop);
        });
    }
    if (desc_.terminals.size() != 1 || desc_.terminals.front().wiring.usart != "USART2") {
        console_.note_mixed();
    }
    if (!options_.uart_input.empty()) {
        stimuli_until_ = std::max(
            stimuli_until_,
            terminal().send(options_.uart_input, from_seconds(options_.uart_input_at_s)));
    }
}

void Board::build_pin_parts() {
    Scheduler& sched = machine_->scheduler();
    Mcu& mcu = *mcu_;
    for (const auto& p : desc_.pulls) {
        mcu.pin(p.pin).set_pull(p.up);
    }
    const auto* user = user_button(desc_);
    for (const auto& b : desc_.buttons) {
        PushButton::Config cfg;
        cfg.bounce = from_seconds(b.bounce_s);
        cfg.to_supply = b.to_supply;
        buttons_.push_back({b.name, std::make_unique<PushButton>(sched, mcu.pin(b.pin), cfg)});
        if (user != nullptr && user->name == b.name) {
            button_ = buttons_.back().button.get();
            button_name_ = b.name;
            for (const auto& [at, duration] : options_.button_presses) {
                button_->press(from_seconds(at), from_seconds(duration));
                stimuli_until_ =
                    std::max(stimuli_until_, from_seconds(at + duration + b.bounce_s));
            }
        }
    }
    for (const auto& l : desc_.leds) {
        leds_.push_back({l.name, std::make_unique<Led>(sched, mcu.pin(l.pin), l.active_high)});
        if (l.name == "LD2") {
            ld2_ = leds_.back().led.get();
        }
    }
    for (const auto& p : desc_.probes) {
        probes_.push_back({p.name, std::make_unique<LogicProbe>(sched, mcu.pin(p.pin))});
    }
}

void Board::build_devices() {
    for (const auto& d : desc_.i2c_devices) {
        register_devices_.push_back(std::make_unique<I2cRegisterDevice>(
            d.name, static_cast<std::uint8_t>(d.address), d.map));
        bus(d.bus)->attach(*register_devices_.back());
    }
    for (const auto& e : desc_.externals) {
        externals_.push_back(std::make_unique<ExternalPart>(*this, e));
    }
}

void Board::schedule_faults() {
    Scheduler& sched = machine_->scheduler();
    if (options_.hard_fault_at_s) {
        const double at = *options_.hard_fault_at_s;
        sched.at(from_seconds(at), [this, at] {
            inject_hard_fault(fmt::format("HardFault forced by the board at {:.6f} s", at));
        });
        stimuli_until_ = std::max(stimuli_until_, from_seconds(at));
    }
    for (const double at : options_.reset_at_s) {
        sched.at(from_seconds(at), [this] { press_reset(); });
        stimuli_until_ = std::max(stimuli_until_, from_seconds(at));
    }
}

AnalogSource* Board::analog_source(char port, int pin) noexcept {
    for (std::size_t i = 0; i < options_.analog.size(); ++i) {
        if (options_.analog[i].port == port && options_.analog[i].pin == pin) {
            return analog_[i].get();
        }
    }
    return nullptr;
}

void Board::save_spi_flash() const {
    if (options_.spi_flash_file) {
        spi_flash_->save(*options_.spi_flash_file);
    }
}

Board::~Board() = default;

namespace {
// Ends the open window of a fault of this kind, if one is open.
void close_window(std::vector<Board::InjectedFault>& faults, const std::string& kind, double now) {
    for (auto it = faults.rbegin(); it != faults.rend(); ++it) {
        if (it->kind == kind && !it->to_s) {
            it->to_s = now;
            return;
        }
    }
}
}  // namespace

void Board::inject_sda_low(bool held, std::optional<double> until_s) {
    I2cBus& lines = i2c_bus();
    if (held == lines.sda_held_low()) {
        return;
    }
    const double now = to_seconds(scheduler().now());
    if (held) {
        machine_->diag().warn(
            "i2c-bus-held",
            until_s ? fmt::format("SDA held low on the display bus (fault injected from {:.6f} s "
                                  "to {:.6f} s)",
                                  now, *until_s)
                    : fmt::format("SDA held low on the display bus (fault injected from {:.6f} s)",
                                  now));
        faults_.push_back({"sda-low", now, std::nullopt, "SDA held low on the display bus"});
    } else {
        close_window(faults_, "sda-low", now);
    }
    lines.hold_sda_low(held);
}

void Board::set_expander_presence(Pcf8574::Presence p) {
    if (p == expander().presence()) {
        return;
    }
    const double now = to_seconds(scheduler().now());
    close_window(faults_, "no-expander", now);
    close_window(faults_, "expander-nack", now);
    const auto addr = i2c_address_text(desc_.expander->address);
    if (p == Pcf8574::Presence::Absent) {
        faults_.push_back({"no-expander", now, std::nullopt,
                           fmt::format("no port expander at {} on the display bus", addr)});
    } else if (p == Pcf8574::Presence::NotAcknowledging) {
        faults_.push_back(
            {"expander-nack", now, std::nullopt,
             fmt::format("the expander at {} acknowledges its address but no data byte", addr)});
    }
    expander_->set_presence(p);
}

void Board::inject_hard_fault(const std::string& why) {
    faults_.push_back({"hardfault", to_seconds(scheduler().now()), std::nullopt, why});
    machine_->inject_hard_fault(why);
}

void Board::press_reset(const std::string& by) {
    const double now = to_seconds(scheduler().now());
    const std::string what = fmt::format(
        "NRST pressed {} at {:.6f} s: the core and the chip reset, the parts keep their state", by,
        now);
    machine_->diag().warn("reset", what);
    faults_.push_back({"reset", now, now, what});
    machine_->request_reset(ResetCause::Pin);
}

void Board::press_button(std::optional<Picoseconds> duration, const std::string& by) {
    press_button(button_label(), duration, by);
}

void Board::release_button() {
    release_button(button_label());
}

namespace {
// "B1 ... (PC13 low)": the pin and the level a press puts on it.
std::string press_note(const BoardDescription& d, const std::string& name) {
    for (const auto& b : d.buttons) {
        if (b.name == name) {
            return fmt::format("{} {}", pin_name(b.pin), b.to_supply ? "high" : "low");
        }
    }
    return {};
}
}  // namespace

void Board::press_button(const std::string& name, std::optional<Picoseconds> duration,
                         const std::string& by) {
    PushButton* button = find_button(name);
    if (button == nullptr) {
        throw std::logic_error(fmt::format("the board has no button {}", name));
    }
    const Picoseconds now = scheduler().now();
    const double from = to_seconds(now);
    const std::string where = press_note(desc_, name);
    if (duration) {
        faults_.push_back({"button", from, to_seconds(now + *duration),
                           fmt::format("{} pressed for {:g} s {} ({})", name,
                                       to_seconds(*duration), by, where)});
        // Down now (a debugger reading the pin next sees it pressed), up after.
        button->hold(true);
        scheduler().after(*duration, [button] { button->hold(false); });
        return;
    }
    if (button->pressed()) {
        return;
    }
    faults_.push_back(
        {"button", from, std::nullopt, fmt::format("{} held down {} ({})", name, by, where)});
    button->hold(true);
}

void Board::release_button(const std::string& name) {
    PushButton* button = find_button(name);
    if (button == nullptr || !button->pressed()) {
        return;
    }
    close_window(faults_, "button", to_seconds(scheduler().now()));
    button->hold(false);
}

PushButton* Board::find_button(const std::string& name) {
    for (auto& b : buttons_) {
        if (b.name == name) {
            return b.button.get();
        }
    }
    return nullptr;
}

void Board::turn_encoder(double rpm, const std::string& by) {
    const double now = to_seconds(scheduler().now());
    close_window(faults_, "encoder-rpm", now);
    faults_.push_back({"encoder-rpm", now, std::nullopt,
                       fmt::format("encoder shaft turned at {:g} rpm {}", rpm, by)});
    drive_encoder(rpm);
}

ConsoleWiring parse_console(const std::string& text) {
    std::string name = text, pins;
    if (const auto colon = text.find(':'); colon != std::string::npos) {
        name = text.substr(0, colon);
        pins = text.substr(colon + 1);
    }
    for (char& c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    ConsoleWiring w;
    w.usart = name;
    if (name == "USART1") {
        w = {name, 'A', 9, 'A', 10};
    } else if (name == "USART6") {
        w = {name, 'C', 6, 'C', 7};
    } else if (name != "USART2") {
        throw std::invalid_argument(
            fmt::format("'{}': the console is usart1, usart2 or usart6 (NAME[:TX,RX])", text));
    }
    if (!pins.empty()) {
        const auto comma = pins.find(',');
        auto pin = [&](const std::string& p, const char* what) {
            if (p.size() < 3 || std::toupper(static_cast<unsigned char>(p[0])) != 'P' ||
                p.find_first_not_of("0123456789", 2) != std::string::npos || p.size() > 4) {
                throw std::invalid_argument(
                    fmt::format("'{}': the {} pin is a pin such as PB6", text, what));
            }
            return stm32f411::PinId{
                static_cast<char>(std::toupper(static_cast<unsigned char>(p[1]))),
                std::stoi(p.substr(2))};
        };
        if (comma == std::string::npos) {
            throw std::invalid_argument(fmt::format("'{}': give both pins, NAME:TX,RX", text));
        }
        const auto tx = pin(pins.substr(0, comma), "TX"), rx = pin(pins.substr(comma + 1), "RX");
        for (const auto& [id, signal] :
             {std::pair{tx, name + "_TX"}, std::pair{rx, name + "_RX"}}) {
            if (!stm32f411::af_for(signal, id)) {
                std::string where;
                for (const auto& sp : stm32f411::pins_for(signal)) {
                    where += fmt::format("{}P{}{}", where.empty() ? "" : ", ", sp.id.port,
                                         sp.id.pin);
                }
                throw std::invalid_argument(fmt::format("'{}': P{}{} has no {} ({} on {})", text,
                                                        id.port, id.pin, signal, signal, where));
            }
        }
        w.tx_port = tx.port;
        w.tx_pin = tx.pin;
        w.rx_port = rx.port;
        w.rx_pin = rx.pin;
    }
    return w;
}

namespace {
template <typename T>
T& present(T* part, const char* what) {
    if (part == nullptr) {
        throw std::logic_error(fmt::format("the board has no {}", what));
    }
    return *part;
}
}  // namespace

I2cBus& Board::i2c_bus() {
    return present(display_bus_ != nullptr ? display_bus_
                                           : (buses_.empty() ? nullptr : buses_.front().get()),
                   "I2C bus");
}

I2cController& Board::bus_controller() {
    return present(bus_controller_, "I2C bus");
}

I2cBus* Board::bus(const std::string& name) {
    for (std::size_t i = 0; i < buses_.size(); ++i) {
        if (desc_.i2c_buses[i].name == name) {
            return buses_[i].get();
        }
    }
    return nullptr;
}

Pcf8574& Board::expander() {
    return present(expander_.get(), "port expander");
}

Hd44780& Board::lcd() {
    return present(lcd_.get(), "LCD");
}

LcdBackpack& Board::backpack() {
    return present(backpack_.get(), "LCD");
}

Shaft& Board::shaft() {
    return present(shaft_.get(), "shaft");
}

QuadratureEncoder& Board::encoder() {
    return present(encoder_.get(), "encoder");
}

StepperDriver& Board::stepper() {
    return present(stepper_.get(), "stepper motor");
}

SerialTerminal& Board::terminal() {
    return present(terminals_.empty() ? nullptr : terminals_.front().get(), "serial terminal");
}

PushButton& Board::button() {
    return present(button_, "user button");
}

std::string Board::button_label() const {
    return button_name_;
}

PushButton* Board::button(const std::string& name) {
    return find_button(name);
}

Led& Board::ld2() {
    return present(ld2_, "LED LD2");
}

const ExternalPart* Board::failed_part() const {
    for (const auto& e : externals_) {
        if (e->failed()) {
            return e.get();
        }
    }
    return nullptr;
}

void Board::end_external_parts() {
    for (auto& e : externals_) {
        e->end_of_run();
    }
}

GpioPort& Board::gpio(char port) {
    return mcu_->gpio(port);
}

Rcc& Board::rcc() noexcept {
    return mcu_->rcc();
}

SysTick& Board::systick() noexcept {
    return mcu_->systick();
}

std::optional<Picoseconds> Board::last_psc_write() const {
    const auto w = tim2_->psc_writes();
    if (w.count == 0) {
        return std::nullopt;
    }
    return w.last_time;
}

double Board::shaft_rpm() {
    if (!coupled_) {
        return encoder_ ? encoder_->rpm_now() : 0.0;
    }
    const Picoseconds period = stepper_->last_period();
    if (period == 0 || scheduler().now() - stepper_->last_step_time() > 2 * period) {
        return 0.0;
    }
    const double steps_per_rev = double(desc_.stepper->steps_per_rev) * desc_.stepper->microsteps;
    const double rpm = stepper_->step_rate() * 60.0 / steps_per_rev;
    return stepper_->clockwise() ? rpm : -rpm;
}

void Board::note_display() {
    const auto rows = lcd_->rows();
    if (!history_.empty()) {
        const auto& last = history_.back();
        if (last.row0 == rows[0] && last.row1 == rows[1] && last.row2 == rows[2] &&
            last.row3 == rows[3]) {
            return;
        }
    }
    history_.push_back(DisplayChange{scheduler().now(), rows[0], rows[1], rows[2], rows[3]});
}

void Board::drive_encoder(double rpm) {
    if (!encoder_) {
        return;
    }
    coupled_ = false;
    if (stepper_) {
        stepper_->set_shaft(nullptr);
    }
    shaft_->set_rpm(rpm);
}

void Board::drive_encoder(std::vector<Shaft::ProfilePoint> profile) {
    if (!encoder_) {
        return;
    }
    coupled_ = false;
    if (stepper_) {
        stepper_->set_shaft(nullptr);
    }
    shaft_->set_profile(std::move(profile));
}

}  // namespace tw
