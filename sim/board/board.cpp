#include "board.hpp"

#include <fmt/format.h>
#include <stdexcept>
#include <tuple>

#include "chip/gpio.hpp"
#include "chip/i2c.hpp"
#include "chip/rcc.hpp"
#include "chip/systick.hpp"
#include "chip/timer.hpp"
#include "chip/usart.hpp"
#include "parts/encoder.hpp"
#include "parts/hd44780.hpp"
#include "parts/i2c_bus.hpp"
#include "parts/lcd_backpack.hpp"
#include "parts/pcf8574.hpp"
#include "parts/stepper.hpp"
#include "parts/terminal.hpp"

namespace tw {

namespace {
// STM32F411 memory map (RM0383 table 1) and interrupt numbers.
constexpr std::uint32_t kTim2 = 0x40000000u, kTim3 = 0x40000400u, kUsart2 = 0x40004400u,
                        kI2c1 = 0x40005400u, kGpioA = 0x40020000u, kGpioB = 0x40020400u,
                        kRcc = 0x40023800u, kSysTick = 0xE000E010u;
constexpr int kTim2Irq = 28, kTim3Irq = 29, kI2c1EvIrq = 31, kI2c1ErIrq = 32, kUsart2Irq = 38;
constexpr unsigned kAfTim2 = 1, kAfTim3 = 2, kAfI2c1 = 4, kAfUsart2 = 7;
}  // namespace

Board::Board(const ElfImage& image, BoardOptions options)
    : options_(std::move(options)), machine_(std::make_unique<Machine>()) {
    Machine& m = *machine_;
    Diagnostics& diag = m.diag();
    Scheduler& sched = m.scheduler();
    Nvic& nvic = m.nvic();
    Bus& bus = m.bus();

    rcc_ = std::make_unique<Rcc>(diag);
    gpioa_ = std::make_unique<GpioPort>('A', GpioPort::port_a_reset(), diag, sched);
    gpiob_ = std::make_unique<GpioPort>('B', GpioPort::port_b_reset(), diag, sched);
    systick_ = std::make_unique<SysTick>(diag, sched, [&nvic] { nvic.set_pending(exc::SysTick); });
    tim2_ = std::make_unique<GpTimer>("TIM2", 32, kTim2Irq, diag, sched, nvic);
    tim3_ = std::make_unique<GpTimer>("TIM3", 16, kTim3Irq, diag, sched, nvic);
    i2c_bus_ = std::make_unique<I2cBus>();
    i2c1_ = std::make_unique<I2cController>("I2C1", diag, sched, nvic, kI2c1EvIrq, kI2c1ErIrq,
                                            *i2c_bus_, *gpiob_, 8, 9, kAfI2c1);
    usart2_ =
        std::make_unique<Usart>("USART2", diag, sched, nvic, kUsart2Irq, *gpioa_, 2, 3, kAfUsart2);

    Rcc& rcc = *rcc_;
    auto gate = [&rcc](ClockBus b, unsigned bit) {
        return [&rcc, b, bit] { return rcc.enabled(b, bit); };
    };
    bus.attach(kRcc, 0x400, rcc);
    bus.attach(kGpioA, 0x400, *gpioa_, gate(ClockBus::AHB1, rcc_bit::GPIOA));
    bus.attach(kGpioB, 0x400, *gpiob_, gate(ClockBus::AHB1, rcc_bit::GPIOB));
    // GPIOC 0x40020800, D 0x40020C00, E 0x40021000, H 0x40021C00 (AHB1ENR
    // bits 2, 3, 4, 7); their reset state is all inputs, no pulls.
    for (auto [letter, base, bit] :
         {std::tuple{'C', 0x40020800u, 2u}, std::tuple{'D', 0x40020C00u, 3u},
          std::tuple{'E', 0x40021000u, 4u}, std::tuple{'H', 0x40021C00u, 7u}}) {
        other_ports_.push_back(
            std::make_unique<GpioPort>(letter, GpioPort::ResetValues{}, diag, sched));
        bus.attach(base, 0x400, *other_ports_.back(), gate(ClockBus::AHB1, bit));
    }
    bus.attach(kTim2, 0x400, *tim2_, gate(ClockBus::APB1, rcc_bit::TIM2));
    bus.attach(kTim3, 0x400, *tim3_, gate(ClockBus::APB1, rcc_bit::TIM3));
    bus.attach(kUsart2, 0x400, *usart2_, gate(ClockBus::APB1, rcc_bit::USART2));
    bus.attach(kI2c1, 0x400, *i2c1_, gate(ClockBus::APB1, rcc_bit::I2C1));
    bus.attach(kSysTick, 0x10, *systick_);

    // Timer channels on their pins (F411 alternate-function table).
    GpioPort& pa = *gpioa_;
    GpioPort& pb = *gpiob_;
    tim2_->on_output(1, [&pa](std::optional<bool> l) {
        pa.set_af_output(0, kAfTim2, l);
        pa.set_af_output(5, kAfTim2, l);
        pa.set_af_output(15, kAfTim2, l);
    });
    tim2_->on_output(2, [&pa](std::optional<bool> l) { pa.set_af_output(1, kAfTim2, l); });
    tim2_->on_output(3, [&pa](std::optional<bool> l) { pa.set_af_output(2, kAfTim2, l); });
    tim2_->on_output(4, [&pa](std::optional<bool> l) { pa.set_af_output(3, kAfTim2, l); });
    tim3_->on_output(1, [&pa, &pb](std::optional<bool> l) {
        pa.set_af_output(6, kAfTim3, l);
        pb.set_af_output(4, kAfTim3, l);
    });
    tim3_->on_output(2, [&pa, &pb](std::optional<bool> l) {
        pa.set_af_output(7, kAfTim3, l);
        pb.set_af_output(5, kAfTim3, l);
    });
    tim3_->on_output(3, [&pb](std::optional<bool> l) { pb.set_af_output(0, kAfTim3, l); });
    tim3_->on_output(4, [&pb](std::optional<bool> l) { pb.set_af_output(1, kAfTim3, l); });
    GpTimer& t3 = *tim3_;
    pb.connect_af_input(4, kAfTim3, [&t3](bool l) { t3.set_input(1, l); });
    pb.connect_af_input(5, kAfTim3, [&t3](bool l) { t3.set_input(2, l); });

    // The I2C lines have pull-ups on the board.
    pb.set_external_pull(8, true);
    pb.set_external_pull(9, true);

    // Display: expander and LCD module.
    expander_ = std::make_unique<Pcf8574>("PCF8574", diag,
                                          static_cast<std::uint8_t>(options_.expander_address));
    if (!options_.expander_present) {
        expander_->set_presence(Pcf8574::Presence::Absent);
    } else if (!options_.expander_acks) {
        expander_->set_presence(Pcf8574::Presence::NotAcknowledging);
    }
    i2c_bus_->attach(*expander_);
    Hd44780::Config lcd_cfg;
    lcd_cfg.fosc_hz = options_.lcd_osc_hz;
    lcd_ = std::make_unique<Hd44780>("LCD", diag, sched, lcd_cfg);
    backpack_ = std::make_unique<LcdBackpack>(*expander_, *lcd_);
    lcd_->on_change([this] { note_display(); });
    for (const auto& [from, to] : options_.sda_low) {
        I2cBus& ib = *i2c_bus_;
        sched.at(from_seconds(from), [&ib] { ib.hold_sda_low(true); });
        sched.at(from_seconds(to), [&ib] { ib.hold_sda_low(false); });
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
        stepper_ = std::make_unique<StepperDriver>(sched, diag, pa, 0, 1, nullptr, step_cfg);
        if (options_.encoder_rpm) {
            shaft_->set_rpm(*options_.encoder_rpm);
        } else {
            shaft_->set_profile(options_.encoder_profile);
        }
    } else {
        stepper_ = std::make_unique<StepperDriver>(sched, diag, pa, 0, 1, shaft_.get(), step_cfg);
    }
    encoder_ = std::make_unique<QuadratureEncoder>(sched, *shaft_, pb, 4, 5, enc_cfg);

    // Console.
    SerialTerminal::Config term_cfg;
    term_cfg.baud = options_.terminal_baud;
    terminal_ = std::make_unique<SerialTerminal>(sched, pa, 2, 3, term_cfg);
    if (!options_.uart_input.empty()) {
        terminal_->send(options_.uart_input, from_seconds(options_.uart_input_at_s));
    }

    if (options_.hard_fault_at_s) {
        const double at = *options_.hard_fault_at_s;
        sched.at(from_seconds(at), [&m, at] {
            m.inject_hard_fault(fmt::format("HardFault forced by the board at {:.6f} s", at));
        });
    }

    m.load(image);
}

Board::~Board() = default;

GpioPort& Board::gpio(char port) {
    switch (port) {
        case 'A':
            return *gpioa_;
        case 'B':
            return *gpiob_;
        case 'C':
            return *other_ports_[0];
        case 'D':
            return *other_ports_[1];
        case 'E':
            return *other_ports_[2];
        case 'H':
            return *other_ports_[3];
        default:
            throw std::out_of_range(fmt::format("no GPIO port {}", port));
    }
}

std::optional<Cycles> Board::last_psc_write() const {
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
    const Cycles period = stepper_->last_period();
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
