#include "board.hpp"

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
#include "parts/pcf8574.hpp"
#include "parts/push_button.hpp"
#include "parts/analog_sources.hpp"
#include "parts/spi_flash.hpp"
#include "parts/spi_loopback.hpp"
#include "parts/stepper.hpp"
#include "parts/terminal.hpp"

namespace tw {

namespace {
// Where the parts hang on the chip's pins.
constexpr stm32f411::PinId kStep{'A', 0}, kDir{'A', 1}, kConsoleTx{'A', 2}, kConsoleRx{'A', 3},
    kEncoderA{'B', 4}, kEncoderB{'B', 5}, kScl{'B', 8}, kSda{'B', 9}, kLd2{'A', 5}, kB1{'C', 13},
    kFlashCs{'B', 12}, kFlashSck{'B', 13}, kFlashMiso{'B', 14}, kFlashMosi{'B', 15},
    kSpi1Sck{'A', 5}, kSpi1Miso{'A', 6}, kSpi1Mosi{'A', 7};
}  // namespace

Board::Board(const ElfImage& image, BoardOptions options)
    : options_(std::move(options)), machine_(std::make_unique<Machine>(stm32f411::kCoreLayout)) {
    Machine& m = *machine_;
    Diagnostics& diag = m.diag();
    Scheduler& sched = m.scheduler();

    // The chip, with the display bus on PB8 (SCL) and PB9 (SDA).
    i2c_bus_ = std::make_unique<I2cBus>();
    RccOscillators osc;
    if (options_.hse_crystal_hz) {
        osc.hse_hz = *options_.hse_crystal_hz;
        osc.hse_external_clock = false;
    }
    // SPI2 to the flash, SPI1 to what the jumper option puts on it.
    spi1_bus_ = std::make_unique<SpiBus>();
    spi2_bus_ = std::make_unique<SpiBus>();
    mcu_ = std::make_unique<Mcu>(m, std::vector<Mcu::I2cWiring>{{i2c_bus_.get(), kScl, kSda}}, osc,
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

    // The I2C lines have pull-ups on the board. SDA held low on the bus (a
    // fault, or a part left sending) is low on PB9 too, as the pin's input
    // (IDR) and a probe see it.
    mcu.pin(kScl).set_pull(true);
    mcu.pin(kSda).set_pull(true);
    I2cBus& lines = *i2c_bus_;
    Line& sda_pin = mcu.pin(kSda);
    lines.on_line_change([&sda_pin, &lines] {
        sda_pin.drive(lines.sda_held_low() ? std::optional<bool>(false) : std::nullopt);
    });
    // SCL moved by hand (the pin as GPIO, a bus clear) clocks a part that
    // holds SDA low on.
    mcu.pin(kScl).on_change([&lines](bool level) { lines.scl_edge(level); });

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

    // Display: expander and LCD module.
    expander_ = std::make_unique<Pcf8574>("PCF8574", diag,
                                          static_cast<std::uint8_t>(options_.expander_address));
    if (!options_.expander_present) {
        set_expander_presence(Pcf8574::Presence::Absent);
    } else if (!options_.expander_acks) {
        set_expander_presence(Pcf8574::Presence::NotAcknowledging);
    }
    i2c_bus_->attach(*expander_);
    Hd44780::Config lcd_cfg;
    lcd_cfg.fosc_hz = options_.lcd_osc_hz;
    lcd_ = std::make_unique<Hd44780>("LCD", diag, sched, lcd_cfg);
    backpack_ = std::make_unique<LcdBackpack>(*expander_, *lcd_);
    lcd_->on_change([this] { note_display(); });
    for (const auto& [from, to] : options_.sda_low) {
        sched.at(from_seconds(from), [this, to = to] { inject_sda_low(true, to); });
        sched.at(from_seconds(to), [this] { inject_sda_low(false); });
        stimuli_until_ = std::max(stimuli_until_, from_seconds(to));
    }

    // Mechanics: motor and encoder on one shaft, unless decoupled.
    const unsigned microsteps_per_rev = options_.motor_steps * options_.microsteps;
    shaft_ = std::make_unique<Shaft>(sched,
                                     Shaft::units_for(microsteps_per_rev, options_.encoder_counts));
    StepperDriver::Config step_cfg = options_.driver == "drv8825" ? StepperDriver::Config::drv8825()
                                     : options_.driver == "a4988"
                                         ? StepperDriver::Config::a4988()
                                         : StepperDriver::Config::tmc2209();
    step_cfg.steps_per_rev = options_.motor_steps;
    step_cfg.microsteps = options_.microsteps;
    QuadratureEncoder::Config enc_cfg;
    enc_cfg.counts_per_rev = options_.encoder_counts;
    if (options_.encoder_rpm || !options_.encoder_profile.empty()) {
        coupled_ = false;
        // The motor still takes its steps, on a shaft of its own.
        stepper_ = std::make_unique<StepperDriver>(sched, diag, mcu.pin(kStep), mcu.pin(kDir),
                                                   nullptr, step_cfg);
        if (options_.encoder_rpm) {
            shaft_->set_rpm(*options_.encoder_rpm);
        } else {
            shaft_->set_profile(options_.encoder_profile);
            stimuli_until_ =
                std::max(stimuli_until_, from_seconds(options_.encoder_profile.back().time_s));
        }
    } else {
        stepper_ = std::make_unique<StepperDriver>(sched, diag, mcu.pin(kStep), mcu.pin(kDir),
                                                   shaft_.get(), step_cfg);
    }
    encoder_ = std::make_unique<QuadratureEncoder>(sched, *shaft_, mcu.pin(kEncoderA),
                                                   mcu.pin(kEncoderB), enc_cfg);

    // Console. The debugger's virtual COM port listens on PA2 through an
    // input with a pull-up: while the chip does not drive PA2 (from reset
    // until USART2's pin is set up) the line idles high, and a reset sends
    // the terminal no start bit. A terminal on another USART is an adapter
    // whose receiver input has the same pull-up.
    mcu.pin(kConsoleTx).set_pull(true);
    SerialTerminal::Config term_cfg;
    term_cfg.baud = options_.terminal_baud;
    for (const auto& c : options_.consoles) {
        const stm32f411::PinId tx{c.tx_port, c.tx_pin}, rx{c.rx_port, c.rx_pin};
        mcu.pin(tx).set_pull(true);
        terminals_.push_back(
            std::make_unique<SerialTerminal>(sched, mcu.pin(tx), &mcu.pin(rx), term_cfg));
        terminals_.back()->on_byte([this](const SerialTerminal::Byte& b) {
            const char ch = static_cast<char>(b.value);
            console_.add(ConsoleLog::Source::Usart, std::string_view(&ch, 1), b.stop);
        });
    }
    if (options_.consoles.size() != 1 || options_.consoles.front().usart != "USART2") {
        console_.note_mixed();
    }
    if (!options_.uart_input.empty()) {
        stimuli_until_ = std::max(
            stimuli_until_,
            terminal().send(options_.uart_input, from_seconds(options_.uart_input_at_s)));
    }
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

    // The Nucleo's user button and LED.
    mcu.pin(kB1).set_pull(true);
    PushButton::Config button_cfg;
    button_cfg.bounce = from_seconds(options_.button_bounce_s);
    button_ = std::make_unique<PushButton>(sched, mcu.pin(kB1), button_cfg);
    for (const auto& [at, duration] : options_.button_presses) {
        button_->press(from_seconds(at), from_seconds(duration));
        stimuli_until_ = std::max(stimuli_until_, from_seconds(at + duration + options_.button_bounce_s));
    }
    ld2_ = std::make_unique<Led>(sched, mcu.pin(kLd2));

    if (options_.hard_fault_at_s) {
        const double at = *options_.hard_fault_at_s;
        sched.at(from_seconds(at), [this, at] {
            inject_hard_fault(fmt::format("HardFault forced by the board at {:.6f} s", at));
        });
        stimuli_until_ = std::max(stimuli_until_, from_seconds(at));
    }

    // RCC CSR says why the chip was reset.
    m.on_system_reset = [this](ResetCause cause) {
        using Source = Rcc::ResetSource;
        rcc().note_system_reset(cause == ResetCause::Software              ? Source::Software
                                : cause == ResetCause::IndependentWatchdog ? Source::IndependentWatchdog
                                : cause == ResetCause::WindowWatchdog      ? Source::WindowWatchdog
                                                                           : Source::Pin);
    };
    for (const double at : options_.reset_at_s) {
        sched.at(from_seconds(at), [this] { press_reset(); });
        stimuli_until_ = std::max(stimuli_until_, from_seconds(at));
    }

    m.load(image);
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
    if (held == i2c_bus_->sda_held_low()) {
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
    i2c_bus_->hold_sda_low(held);
}

void Board::set_expander_presence(Pcf8574::Presence p) {
    if (p == expander_->presence()) {
        return;
    }
    const double now = to_seconds(scheduler().now());
    close_window(faults_, "no-expander", now);
    close_window(faults_, "expander-nack", now);
    const auto addr = fmt::format("0x{:02X}", options_.expander_address);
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
    const Picoseconds now = scheduler().now();
    const double from = to_seconds(now);
    if (duration) {
        faults_.push_back({"button", from, to_seconds(now + *duration),
                           fmt::format("B1 pressed for {:g} s {} (PC13 low)",
                                       to_seconds(*duration), by)});
        // Down now (a debugger reading PC13 next sees it low), up after.
        button_->hold(true);
        scheduler().after(*duration, [this] { button_->hold(false); });
        return;
    }
    if (button_->pressed()) {
        return;
    }
    faults_.push_back({"button", from, std::nullopt, fmt::format("B1 held down {} (PC13 low)", by)});
    button_->hold(true);
}

void Board::release_button() {
    if (!button_->pressed()) {
        return;
    }
    close_window(faults_, "button", to_seconds(scheduler().now()));
    button_->hold(false);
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
    // The board's own wiring uses these pins (the Nucleo's virtual COM port
    // aside).
    for (const auto& used : {kStep, kDir, kEncoderA, kEncoderB, kScl, kSda, kLd2, kB1}) {
        for (const auto& [port, p] : {std::pair{w.tx_port, w.tx_pin}, std::pair{w.rx_port, w.rx_pin}}) {
            if (used.port == port && used.pin == p) {
                throw std::invalid_argument(fmt::format(
                    "'{}': P{}{} is wired to the board's parts (see sim/board/board.hpp)", text,
                    port, p));
            }
        }
    }
    return w;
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
        return encoder_->rpm_now();
    }
    const Picoseconds period = stepper_->last_period();
    if (period == 0 || scheduler().now() - stepper_->last_step_time() > 2 * period) {
        return 0.0;
    }
    const double steps_per_rev = double(options_.motor_steps) * options_.microsteps;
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
    coupled_ = false;
    stepper_->set_shaft(nullptr);
    shaft_->set_rpm(rpm);
}

void Board::drive_encoder(std::vector<Shaft::ProfilePoint> profile) {
    coupled_ = false;
    stepper_->set_shaft(nullptr);
    shaft_->set_profile(std::move(profile));
}

}  // namespace tw
