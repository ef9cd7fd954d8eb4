#pragma once
// A board as a file: the chip's clocks, the buses the board runs on its
// pins, and the parts on pins and buses with their settings. The board
// tarnwick-sim runs by default is boards/tarnwick.yaml, built into the
// program (shipped_board()); --board FILE runs another. docs/board-file.md
// describes every key.
//
//   board-schema: "1.0"
//   name: my-board
//   clocks:
//     hse: {source: crystal, hz: 25000000}
//   buses:
//     - {name: sensors, kind: i2c, controller: I2C1, scl: PB8, sda: PB9}
//   parts:
//     - {name: LD2, kind: led, pin: PA5}
//     - name: thermometer
//       kind: i2c-registers
//       bus: sensors
//       address: 0x48
//       registers:
//         - {name: TEMP, address: 0x00, reset: 0x19, access: ro}
//
// The schema's version: the major number changes when a key is removed or
// changes meaning, the minor one when keys are added. A file of a newer
// minor version than the board knows is refused (it may use keys this
// board would misread as unknown).
//
// Errors are one line, FILE:LINE: message, thrown as BoardFileError.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chip/stm32f411.hpp"
#include "parts/register_device.hpp"

namespace tw {

inline constexpr int kBoardSchemaMajor = 1, kBoardSchemaMinor = 0;

class BoardFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A serial terminal on a USART's pins: USART2 on PA2/PA3 is the Nucleo's
// virtual COM port (the debugger's USB-serial bridge); any other is an
// adapter wired to the pins.
struct ConsoleWiring {
    std::string usart = "USART2";
    char tx_port = 'A';
    int tx_pin = 2;
    char rx_port = 'A';
    int rx_pin = 3;
};

struct BoardDescription {
    using PinId = stm32f411::PinId;

    std::string file;       // where it was read from ("" for one made in code)
    std::string directory;  // the file's directory: where external models run
    std::string text;       // the file as read
    std::string name;

    // What the board feeds the chip's oscillator pins.
    struct Clocks {
        std::uint64_t hse_hz = 8'000'000;  // 0: nothing on OSC_IN
        bool hse_bypass = true;            // a clock on OSC_IN; false: a crystal
        bool lse_crystal = true;           // 32.768 kHz crystal on OSC32_IN/OUT
        double vdd = 3.3;
    } clocks;

    // An I2C bus on two pins, driven by the chip's controller whose SCL and
    // SDA the pins carry.
    struct I2cBusWiring {
        std::string name, controller;
        PinId scl{'B', 8}, sda{'B', 9};
        bool pull_ups = true;
    };
    std::vector<I2cBusWiring> i2c_buses;

    // ---- the motor, its shaft and the encoder (one of each at most)
    struct Stepper {
        std::string name;
        PinId step{'A', 0}, dir{'A', 1};
        std::string driver = "tmc2209";  // tmc2209, drv8825, a4988
        unsigned steps_per_rev = 200, microsteps = 1;
        std::string shaft;  // the shaft it turns ("" : one of its own)
    };
    struct Shaft {
        std::string name;
    };
    struct Encoder {
        std::string name;
        PinId a{'B', 4}, b{'B', 5};
        unsigned counts_per_rev = 1440;
        std::string shaft;
    };
    std::optional<Stepper> stepper;
    std::optional<Shaft> shaft;
    std::optional<Encoder> encoder;

    // ---- the character display (a PCF8574 and the HD44780 behind it)
    struct Expander {
        std::string name, bus;
        unsigned address = 0x27;
    };
    struct Lcd {
        std::string name, expander;
        unsigned columns = 20, rows = 4;
        double osc_hz = 270e3;
    };
    std::optional<Expander> expander;
    std::optional<Lcd> lcd;

    // ---- serial terminals (the first is the console that takes input)
    struct Terminal {
        std::string name;
        ConsoleWiring wiring;
        std::uint32_t baud = 115200;
    };
    std::vector<Terminal> terminals;

    // ---- parts on one pin
    struct Led {
        std::string name;
        PinId pin{'A', 5};
        bool active_high = true;
    };
    struct Button {
        std::string name;
        PinId pin{'C', 13};
        bool to_supply = false;  // closes to VDD (active high); false: to ground
        double bounce_s = 0;
    };
    struct Pull {
        std::string name;
        PinId pin{'A', 0};
        bool up = true;
    };
    struct Probe {
        std::string name;
        PinId pin{'A', 0};
    };
    std::vector<Led> leds;
    std::vector<Button> buttons;
    std::vector<Pull> pulls;
    std::vector<Probe> probes;

    // ---- devices on a bus
    struct I2cRegisters {
        std::string name, bus;
        unsigned address = 0;
        RegisterMapLayout map;
    };
    std::vector<I2cRegisters> i2c_devices;

    // ---- parts outside the board: a process on a local socket
    // (docs/external-parts.md).
    struct External {
        enum class Role : std::uint8_t { I2c, Uart, Gpio, Tester };
        std::string name;
        Role role = Role::I2c;
        std::string bus;           // I2c: the bus and the 7-bit address
        unsigned address = 0;
        ConsoleWiring wiring;      // Uart: the USART's pins and the rate
        std::uint32_t baud = 115200;
        std::vector<PinId> pins;   // Gpio, Tester: the lines it drives and hears
        // How to reach it: a command the board starts (its arguments; it
        // runs in `directory`), or an address where it listens already
        // ("unix:PATH" or "127.0.0.1:PORT").
        std::vector<std::string> command;
        std::string connect;
        std::string directory;
        double timeout_s = 10;  // host seconds the board waits for an answer
    };
    std::vector<External> externals;

    // Every part's name and kind, in the order of the file.
    struct PartName {
        std::string name, kind;
    };
    std::vector<PartName> parts;

    // The part of that name, if any (its kind).
    std::optional<std::string> kind_of(const std::string& name) const;
    // The button of that name, or the only one; nullptr when none is.
    const Button* button(const std::string& name = "") const;
};

// Reads a board file; throws BoardFileError ("FILE:LINE: message").
BoardDescription parse_board_file(const std::string& text, const std::string& file);
BoardDescription load_board_file(const std::string& path);
// The board without --board (boards/tarnwick.yaml, as built into the
// program).
const BoardDescription& shipped_board();
// Its text, as shipped.
const char* shipped_board_text();

// "PA5" for a pin, and the pin of the LQFP64 package a text names
// ("PA5", "pa5"; nothing for another text).
std::string pin_name(stm32f411::PinId p);
std::optional<stm32f411::PinId> parse_pin(const std::string& text);
// "0x27"
std::string i2c_address_text(unsigned address);

}  // namespace tw
