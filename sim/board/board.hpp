#pragma once
// A board: an STM32F411RE and what is wired to it, as a board file
// describes it (board_file.hpp). Without one it is the Tarnwick board
// (boards/tarnwick.yaml):
//
//   PA0  TIM2_CH1 (AF1)  -> STEP of the stepper driver
//   PA1  GPIO output     -> DIR of the stepper driver
//   PA2  USART2_TX (AF7) -> serial terminal RX
//   PA3  USART2_RX (AF7) <- serial terminal TX
//   PA5  LD2, the Nucleo's green user LED (active high)
//   PB4  TIM3_CH1 (AF2)  <- encoder A
//   PB5  TIM3_CH2 (AF2)  <- encoder B
//   PB8  I2C1_SCL (AF4)  -- PCF8574 at 0x27 (4.7 kOhm pull-ups on the board)
//   PB9  I2C1_SDA (AF4)  -- PCF8574 -> HD44780 20x4 (P0 RS, P1 RW, P2 E,
//                           P3 backlight, P4-P7 D4-D7)
//   PC13 B1, the Nucleo's blue user button (to ground when pressed; pull-up
//        on the board)
//   PB12 GPIO output     -> /CS of the SPI NOR flash (pull-up on the board)
//   PB13 SPI2_SCK (AF5)  -> SCK of the flash
//   PB14 SPI2_MISO (AF5) <- DO of the flash
//   PB15 SPI2_MOSI (AF5) -> DI of the flash
//   PA7  SPI1_MOSI (AF5) -> PA6 SPI1_MISO (AF5): a jumper, with
//        --spi-loopback
// Every other block and pin of the chip is there as the chip has it, with
// nothing connected (sim/chip/stm32f411.cpp lists them).
//
// The encoder sits on the motor shaft unless a speed or a profile drives it
// instead (decoupled), or the board has no motor on its shaft.
//
// The parts are built kind by kind, whatever their order in the file: the
// buses, the display, the motor, shaft and encoder, the terminals, the
// pull resistors, buttons and LEDs, the probes, the register devices and
// the parts outside the board.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board_file.hpp"
#include "board/console.hpp"
#include "core/machine.hpp"
#include "core/semihosting.hpp"
#include "parts/pcf8574.hpp"
#include "parts/shaft.hpp"

namespace tw {

class Mcu;
class Rcc;
class GpioPort;
class SysTick;
class GpTimer;
class I2cController;
class I2cBus;
class Usart;
class SpiBus;
class SpiNorFlash;
class SpiLoopback;
class AnalogSource;
class Hd44780;
class LcdBackpack;
class QuadratureEncoder;
class StepperDriver;
class SerialTerminal;
class PushButton;
class Led;
class LogicProbe;
class I2cRegisterDevice;
class ExternalPart;
struct I2cTransaction;

// "usart1", "usart2", "usart6" (their usual pins: PA9/PA10, PA2/PA3,
// PC6/PC7) or NAME:TX,RX with other pins of that USART ("usart1:PB6,PB7");
// throws std::invalid_argument with the reason.
ConsoleWiring parse_console(const std::string& text);

// What a run changes on the board it is given: settings that override the
// board file's (each needs the part it sets: std::invalid_argument
// otherwise), and the stimuli and faults of the run.
struct BoardOptions {
    // The board (nullptr: the shipped one).
    std::shared_ptr<const BoardDescription> board_file;
    // Parts outside the board added for this run (a scenario's tester).
    std::vector<BoardDescription::External> extra_parts;

    // Mechanics. With neither a speed nor a profile, the motor drives the
    // encoder's shaft (when the board has both on it).
    std::optional<double> encoder_rpm;
    std::vector<Shaft::ProfilePoint> encoder_profile;
    std::optional<unsigned> encoder_counts;
    std::optional<unsigned> motor_steps;
    std::optional<unsigned> microsteps;
    // Timing class of the STEP/DIR driver: "tmc2209", "drv8825" or "a4988"
    // (minimum pulse widths and DIR set-up differ).
    std::optional<std::string> driver;

    // Display bus.
    bool expander_present = true;
    bool expander_acks = true;
    std::optional<double> lcd_osc_hz;
    // Intervals (seconds) during which SDA is held low by a fault on the bus.
    std::vector<std::pair<double, double>> sda_low;

    // Console: the USART(s) a serial terminal is wired to instead of the
    // board's terminals (the first gets --uart-input and --serial's input),
    // and their rate.
    std::optional<std::vector<ConsoleWiring>> consoles;
    std::optional<std::uint32_t> terminal_baud;
    std::string uart_input;
    double uart_input_at_s = 0.5;

    // The user button (B1, or the board's only button): presses (time,
    // duration in seconds) and the contact bounce of each make and break.
    std::vector<std::pair<double, double>> button_presses;
    std::optional<double> button_bounce_s;
    // Clock: an HSE crystal of this frequency instead of what the board
    // feeds OSC_IN (HSE then needs HSEBYP = 0).
    std::optional<std::uint64_t> hse_crystal_hz;

    // Semihosting (BKPT 0xAB) answered by the board, as a debug probe does.
    bool semihosting = false;

    // The SPI NOR flash on SPI2: its contents from this file at the start
    // (erased when the file does not exist yet) and back to it at the end
    // of the run (Board::save_spi_flash); none: erased, kept in memory.
    std::optional<std::string> spi_flash_file;
    // The jumper from SPI1's MOSI (PA7) to its MISO (PA6).
    bool spi_loopback = false;
    // Analog parts on ADC1's input pins (PA0-PA7, PB0, PB1, PC0-PC5): a
    // fixed voltage, a voltage profile over time (seconds, volts), or a
    // 10 kOhm potentiometer across VDDA with its wiper at a place (0..1).
    struct AnalogInput {
        enum class Kind : std::uint8_t { Fixed, Profile, Potentiometer };
        char port = 'A';
        int pin = 0;
        Kind kind = Kind::Fixed;
        double value = 0;  // volts, or the wiper's place
        std::vector<std::pair<double, double>> profile;
    };
    std::vector<AnalogInput> analog;

    // Fault injection: a HardFault forced at this time.
    std::optional<double> hard_fault_at_s;
    // The reset button (NRST) pressed at these times (seconds): the core
    // and the chip reset and boot again; the parts keep their state.
    std::vector<double> reset_at_s;
};

// The board file with the options' settings applied; throws
// std::invalid_argument for a setting whose part the board lacks.
BoardDescription resolve_board(const BoardOptions& options);
// The part (not a terminal, a pull resistor or a probe) that takes a pin,
// if one does.
std::optional<std::string> pin_owner(const BoardDescription& d, stm32f411::PinId pin);

class Board {
public:
    explicit Board(const ElfImage& image, BoardOptions options = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Machine& machine() noexcept { return *machine_; }
    Scheduler& scheduler() noexcept { return machine_->scheduler(); }
    Diagnostics& diag() noexcept { return machine_->diag(); }
    const BoardOptions& options() const noexcept { return options_; }
    // The board as built: the file with the options' settings.
    const BoardDescription& description() const noexcept { return desc_; }

    // The chip: every block by name (mcu().timer("TIM4"), mcu().usart("USART1")).
    Mcu& mcu() noexcept { return *mcu_; }
    Rcc& rcc() noexcept;
    GpioPort& gpioa() noexcept { return *gpioa_; }
    GpioPort& gpiob() noexcept { return *gpiob_; }
    GpioPort& gpio(char port);
    SysTick& systick() noexcept;
    GpTimer& tim2() noexcept { return *tim2_; }
    GpTimer& tim3() noexcept { return *tim3_; }
    I2cController& i2c1() noexcept { return *i2c1_; }
    Usart& usart2() noexcept { return *usart2_; }

    // ---- the parts. Each has_...() says whether the board has it; the
    // accessor of a part the board lacks throws std::logic_error.
    // The first I2C bus (the display's, on the Tarnwick board) and the
    // chip's controller on it.
    bool has_i2c_bus() const noexcept { return !buses_.empty(); }
    I2cBus& i2c_bus();
    I2cController& bus_controller();
    // The bus of that name (nullptr: none).
    I2cBus* bus(const std::string& name);
    bool has_expander() const noexcept { return expander_ != nullptr; }
    bool has_display() const noexcept { return lcd_ != nullptr; }
    Pcf8574& expander();
    Hd44780& lcd();
    LcdBackpack& backpack();
    bool has_encoder() const noexcept { return encoder_ != nullptr; }
    bool has_stepper() const noexcept { return stepper_ != nullptr; }
    Shaft& shaft();
    QuadratureEncoder& encoder();
    StepperDriver& stepper();
    // The flash on SPI2 and its bus; SPI1's bus (the jumper on it with
    // --spi-loopback).
    SpiNorFlash& spi_flash() noexcept { return *spi_flash_; }
    SpiBus& spi2_bus() noexcept { return *spi2_bus_; }
    SpiBus& spi1_bus() noexcept { return *spi1_bus_; }
    // The analog part on a pin, nullptr for none.
    AnalogSource* analog_source(char port, int pin) noexcept;
    // The flash's contents to --spi-flash's file (nothing without one);
    // throws std::runtime_error naming the file when it cannot be written.
    void save_spi_flash() const;
    // The terminal on the first console USART; terminals() all of them.
    bool has_terminal() const noexcept { return !terminals_.empty(); }
    SerialTerminal& terminal();
    const std::vector<std::unique_ptr<SerialTerminal>>& terminals() const noexcept {
        return terminals_;
    }
    // What the firmware sends to the host: the console USARTs, ITM port 0,
    // semihosting (console.hpp).
    ConsoleLog& console() noexcept { return console_; }
    // With --semihosting.
    Semihosting* semihosting() noexcept { return semihosting_.get(); }
    // The user button: B1, or the board's only button.
    bool has_button() const noexcept { return button_ != nullptr; }
    PushButton& button();
    // Its name ("B1") and pin, for messages.
    std::string button_label() const;
    // A button by name (nullptr: none).
    PushButton* button(const std::string& name);
    // The Nucleo's LD2: the LED of that name.
    bool has_ld2() const noexcept { return ld2_ != nullptr; }
    Led& ld2();

    // Every part the board file has beyond those above, by name, with what
    // it saw (the report's "parts").
    struct NamedLed {
        std::string name;
        std::unique_ptr<Led> led;
    };
    struct NamedButton {
        std::string name;
        std::unique_ptr<PushButton> button;
    };
    struct NamedProbe {
        std::string name;
        std::unique_ptr<LogicProbe> probe;
    };
    const std::vector<NamedLed>& leds() const noexcept { return leds_; }
    const std::vector<NamedButton>& buttons() const noexcept { return buttons_; }
    const std::vector<NamedProbe>& probes() const noexcept { return probes_; }
    const std::vector<std::unique_ptr<I2cRegisterDevice>>& register_devices() const noexcept {
        return register_devices_;
    }
    const std::vector<std::unique_ptr<ExternalPart>>& external_parts() const noexcept {
        return externals_;
    }
    // An external part that failed (died, answered late, sent a bad
    // message): the run ends (nullptr: none did).
    const ExternalPart* failed_part() const;
    // Tells the parts outside the board that the run ends now (their last
    // word); called once, at the end of the run.
    void end_external_parts();

    bool coupled() const noexcept { return coupled_; }
    // The encoder shaft's true speed in rpm: for the motor-driven shaft the
    // mean over the step period (the rotor moves in steps), zero once the
    // steps have stopped for more than two periods; otherwise the speed
    // source's.
    double shaft_rpm();

    EndReason run_until(Picoseconds t) { return machine_->run_until(t); }
    EndReason run_for(Picoseconds d) { return machine_->run_for(d); }

    // Mid-run changes (scenario stimuli): the encoder leaves the motor's
    // shaft and turns at this speed, or by the profile (absolute times), from
    // now on. The motor keeps stepping on a shaft of its own.
    void drive_encoder(double rpm);
    void drive_encoder(std::vector<Shaft::ProfilePoint> profile);

    // History of the display's four text rows: an entry each time any of
    // them changed.
    struct DisplayChange {
        Picoseconds time;
        std::string row0, row1, row2, row3;
    };
    const std::vector<DisplayChange>& display_history() const noexcept { return history_; }

    // Time at which the TIM2 prescaler was last written (the end of the ramp).
    std::optional<Picoseconds> last_psc_write() const;

    // ---- faults injected on the board (by the options or a scenario's
    // stimuli while it runs), each recorded with its window.
    // SDA held low by a fault on the bus (a warning says so), or let go;
    // `until_s`: when it will be let go, if known.
    void inject_sda_low(bool held, std::optional<double> until_s = std::nullopt);
    // The expander present, absent, or acknowledging only its address.
    void set_expander_presence(Pcf8574::Presence p);
    // A HardFault forced on the core now (`why` goes with the fault).
    void inject_hard_fault(const std::string& why);
    // The reset button (NRST) pressed now: the core and the chip reset at
    // the next instruction boundary; the parts keep their state.
    // `by`: who pressed it, for the record.
    void press_reset(const std::string& by = "by the board");

    // The user button pressed by hand now (the debugger, a key of the live
    // view, a tester): for `duration`, or held until release_button(). `by`
    // says who, for the record. The named ones act on the button of that
    // name.
    void press_button(std::optional<Picoseconds> duration, const std::string& by);
    void release_button();
    void press_button(const std::string& name, std::optional<Picoseconds> duration,
                      const std::string& by);
    void release_button(const std::string& name);
    // The encoder's shaft turned by hand at this speed from now on
    // (decoupled from the motor, as drive_encoder()), recorded.
    void turn_encoder(double rpm, const std::string& by);

    // An injected fault with its window in seconds (no end: it lasted to
    // the end of the run), in the order they began. The stimuli given by
    // hand are among them ("button", "encoder-rpm").
    struct InjectedFault {
        std::string kind;  // "no-expander", "expander-nack", "sda-low", "hardfault", "reset",
                           // "button", "encoder-rpm"
        double from_s = 0;
        std::optional<double> to_s;
        std::string description;
    };
    const std::vector<InjectedFault>& injected_faults() const noexcept { return faults_; }

    // When the last stimulus the options schedule is done (a fault, a
    // reset, the end of an SDA window, a button release, the last byte of
    // --uart-input, the last point of an encoder profile); 0 when none.
    Picoseconds stimuli_until() const noexcept { return stimuli_until_; }

private:
    void build_buses(Mcu& mcu);
    void build_spi_and_analog(Mcu& mcu);
    void build_display();
    void build_motor();
    void build_terminals();
    void build_pin_parts();
    void build_devices();
    void schedule_faults();
    void note_display();
    PushButton* find_button(const std::string& name);

    BoardOptions options_;
    BoardDescription desc_;
    std::unique_ptr<Machine> machine_;
    std::vector<std::unique_ptr<I2cBus>> buses_;  // as the description lists them
    std::unique_ptr<SpiBus> spi1_bus_, spi2_bus_;
    std::unique_ptr<Mcu> mcu_;
    // The blocks this board's parts hang on (owned by the chip).
    GpioPort* gpioa_ = nullptr;
    GpioPort* gpiob_ = nullptr;
    GpTimer* tim2_ = nullptr;
    GpTimer* tim3_ = nullptr;
    I2cController* i2c1_ = nullptr;
    I2cController* bus_controller_ = nullptr;
    Usart* usart2_ = nullptr;
    std::unique_ptr<Pcf8574> expander_;
    std::unique_ptr<SpiNorFlash> spi_flash_;
    std::unique_ptr<SpiLoopback> spi_loopback_;
    std::vector<std::unique_ptr<AnalogSource>> analog_;
    std::unique_ptr<Hd44780> lcd_;
    std::unique_ptr<LcdBackpack> backpack_;
    I2cBus* display_bus_ = nullptr;
    std::unique_ptr<Shaft> shaft_;
    std::unique_ptr<QuadratureEncoder> encoder_;
    std::unique_ptr<StepperDriver> stepper_;
    std::vector<std::unique_ptr<SerialTerminal>> terminals_;
    ConsoleLog console_;
    std::unique_ptr<Semihosting> semihosting_;
    std::vector<NamedButton> buttons_;
    PushButton* button_ = nullptr;  // the user button, among buttons_
    std::string button_name_;
    std::vector<NamedLed> leds_;
    Led* ld2_ = nullptr;  // among leds_
    std::vector<NamedProbe> probes_;
    std::vector<std::unique_ptr<I2cRegisterDevice>> register_devices_;
    std::vector<std::unique_ptr<ExternalPart>> externals_;
    bool coupled_ = false;
    std::vector<DisplayChange> history_;
    std::vector<InjectedFault> faults_;
    Picoseconds stimuli_until_ = 0;
};

}  // namespace tw
