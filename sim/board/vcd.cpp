#include "vcd.hpp"

#include <fmt/format.h>

#include "chip/gpio.hpp"
#include "chip/i2c.hpp"
#include "chip/mcu.hpp"
#include "chip/spi.hpp"
#include "parts/pcf8574.hpp"

namespace tw {

namespace {
struct Signal {
    const char* name;
    char port;  // a GPIO port, 'X' for the expander, 'I' for the display bus
    int pin;
};
constexpr Signal kSignals[] = {
    {"STEP_PA0", 'A', 0},      {"DIR_PA1", 'A', 1},      {"USART2_TX_PA2", 'A', 2},
    {"USART2_RX_PA3", 'A', 3}, {"ENC_A_PB4", 'B', 4},    {"ENC_B_PB5", 'B', 5},
    {"LCD_RS_P0", 'X', 0},     {"LCD_RW_P1", 'X', 1},    {"LCD_E_P2", 'X', 2},
    {"LCD_BL_P3", 'X', 3},     {"LCD_D4_P4", 'X', 4},    {"LCD_D5_P5", 'X', 5},
    {"LCD_D6_P6", 'X', 6},     {"LCD_D7_P7", 'X', 7},    {"MCO1_PA8", 'A', 8},
    {"MCO2_PC9", 'C', 9},      {"I2C1_SCL_PB8", 'I', 8}, {"I2C1_SDA_PB9", 'I', 9},
    {"LD2_PA5", 'A', 5},       {"B1_PC13", 'C', 13},
};
constexpr std::size_t kNumSignals = std::size(kSignals);
constexpr std::size_t kSclSignal = 16, kSdaSignal = 17;
static_assert(kSignals[kSclSignal].port == 'I' && kSignals[kSclSignal].pin == 8 &&
              kSignals[kSdaSignal].port == 'I' && kSignals[kSdaSignal].pin == 9);
// Input channels beyond the plain signals: the two pins' own levels (a
// fault, GPIO use) and the bus drivers' levels drawn at bit level.
constexpr int kSclPin = static_cast<int>(kNumSignals), kSdaPin = kSclPin + 1,
              kSclWave = kSclPin + 2, kSdaWave = kSclPin + 3, kChannels = kSclPin + 4;

char bit(bool level) {
    return level ? '1' : '0';
}

// The SPI lines of the parts an option puts on the board: each frame drawn
// bit by bit from the times the controller gives (SCK's leading edge half
// a period into each bit with CPHA = 0, at its start with CPHA = 1; the
// data lines change at the start of each bit), the pins' own levels between
// frames.
struct SpiSignal {
    const char* block;
    const char* names[4];  // SCK, MISO, MOSI, and a chip select (or null)
    stm32f411::PinId pins[4];
};
constexpr SpiSignal kFlashSpi{"SPI2",
                              {"SPI2_SCK_PB13", "SPI2_MISO_PB14", "SPI2_MOSI_PB15", "FLASH_CS_PB12"},
                              {{'B', 13}, {'B', 14}, {'B', 15}, {'B', 12}}};
constexpr SpiSignal kLoopbackSpi{"SPI1",
                                 {"SPI1_SCK_PA5", "SPI1_MISO_PA6", "SPI1_MOSI_PA7", nullptr},
                                 {{'A', 5}, {'A', 6}, {'A', 7}, {'A', 0}}};
}  // namespace

VcdWriter::VcdWriter(Board& board, std::ostream& out, std::vector<std::pair<char, int>> pins)
    : board_(board), out_(out) {
    out_ << "$version tarnwick-sim $end\n$timescale 1ns $end\n$scope module tarnwick $end\n";
    for (std::size_t i = 0; i < kNumSignals; ++i) {
        ids_.push_back(std::string(1, static_cast<char>('A' + i)));
        out_ << "$var wire 1 " << ids_[i] << " " << kSignals[i].name << " $end\n";
    }
    std::vector<std::pair<std::string, stm32f411::PinId>> extra;
    const auto add_spi = [&](const SpiSignal& sig) {
        SpiController* spi = &board_.mcu().spi(sig.block);
        const int first = kChannels + static_cast<int>(extra.size());
        for (int k = 0; k < 4; ++k) {
            if (sig.names[k] != nullptr) {
                extra.emplace_back(sig.names[k], sig.pins[k]);
            }
        }
        spis_.push_back(spi);
        spi->on_wire([this, first](const SpiWireFrame& f) { draw_spi(f, first); });
    };
    if (board_.options().spi_flash_file) {
        add_spi(kFlashSpi);
    }
    if (board_.options().spi_loopback) {
        add_spi(kLoopbackSpi);
    }
    for (const auto& [port, pin] : pins) {
        extra.emplace_back(fmt::format("P{}{}", port, pin), stm32f411::PinId{port, pin});
    }
    for (std::size_t i = 0; i < extra.size(); ++i) {
        ids_.push_back(std::string(1, static_cast<char>('A' + kNumSignals + i)));
        out_ << "$var wire 1 " << ids_.back() << " " << extra[i].first << " $end\n";
    }
    out_ << "$upscope $end\n$enddefinitions $end\n";
    written_.assign(kNumSignals + extra.size(), 'x');
    state_.assign(kChannels + extra.size(), '1');

    wave_ = std::make_unique<I2cWave>([this](Picoseconds t, bool scl, bool sda) {
        record(kSclWave, bit(scl), t);
        record(kSdaWave, bit(sda), t);
    });
    board_.i2c1().on_wire([this](const I2cSegment& s) {
        if (!finished_) {
            wave_->add(s);
            pump();
        }
    });
    for (std::size_t i = 0; i < kNumSignals; ++i) {
        const auto& s = kSignals[i];
        const int ch = static_cast<int>(i);
        if (s.port == 'X') {
            const std::uint8_t mask = static_cast<std::uint8_t>(1u << s.pin);
            record_now(ch, bit((board_.expander().pins() & mask) != 0));
            board_.expander().on_output(
                [this, ch, mask](std::uint8_t p) { record_now(ch, bit((p & mask) != 0)); });
        } else {
            GpioPort* port = &board_.mcu().gpio(s.port == 'I' ? 'B' : s.port);
            const int pin = s.pin;
            const int in = s.port == 'I' ? (pin == 8 ? kSclPin : kSdaPin) : ch;
            const auto value = [port, pin] {
                return port->floating(pin) ? 'z' : bit(port->level(pin));
            };
            record_now(in, value());
            port->on_change(pin, [this, in, value](bool) { record_now(in, value()); });
            port->on_floating_change(pin, [this, in, value](bool) { record_now(in, value()); });
        }
    }
    for (std::size_t i = 0; i < extra.size(); ++i) {
        GpioPort* port = &board_.mcu().gpio(extra[i].second.port);
        const int pin = extra[i].second.pin;
        const int ch = kChannels + static_cast<int>(i);
        const auto value = [port, pin] { return port->floating(pin) ? 'z' : bit(port->level(pin)); };
        extra_value_.push_back(value);
        record_now(ch, value());
        port->on_change(pin, [this, ch, value](bool) { record_now(ch, value()); });
        port->on_floating_change(pin, [this, ch, value](bool) { record_now(ch, value()); });
    }
}

// One frame on SCK, MISO and MOSI (channels first, first + 1, first + 2);
// at its end the lines go back to what their pins carry.
void VcdWriter::draw_spi(const SpiWireFrame& f, int first) {
    if (finished_) {
        return;
    }
    const bool cpol = (f.mode & 2u) != 0, cpha = (f.mode & 1u) != 0;
    const Picoseconds half = f.bit / 2;
    for (unsigned k = 0; k < f.bits; ++k) {
        const unsigned b = f.lsb_first ? k : f.bits - 1 - k;
        const Picoseconds t = f.start + k * f.bit;
        const Picoseconds lead = cpha ? t : t + half, trail = cpha ? t + half : t + f.bit;
        record(first, bit(!cpol), lead);
        record(first, bit(cpol), trail);
        record(first + 1, bit(((f.miso >> b) & 1u) != 0), t);
        if (f.mosi_driven) {
            record(first + 2, bit(((f.mosi >> b) & 1u) != 0), t);
        }
    }
    const Picoseconds end = f.start + f.bits * f.bit;
    for (int ch = first; ch < first + 3; ++ch) {
        record(ch, extra_value_[static_cast<std::size_t>(ch - kChannels)](), end);
    }
    pump();
}

VcdWriter::~VcdWriter() {
    finish();
}

bool VcdWriter::finish() {
    if (finished_) {
        return static_cast<bool>(out_);
    }
    finished_ = true;
    wave_->flush();
    write_through(kNever);
    const Picoseconds now = board_.scheduler().now();
    out_ << "#" << to_ns(last_time_ != kNever && last_time_ > now ? last_time_ : now) << "\n";
    out_.flush();
    return static_cast<bool>(out_);
}

void VcdWriter::record(int channel, char value, Picoseconds t) {
    held_.emplace(t, Event{channel, value});
}

void VcdWriter::record_now(int channel, char value) {
    if (finished_) {
        return;
    }
    record(channel, value, board_.scheduler().now());
    pump();
}

// Writes what no later report can precede: everything before the byte or
// condition now on the bus and before any edge the bus drawing still holds.
void VcdWriter::pump() {
    Picoseconds horizon = board_.scheduler().now();
    if (const auto b = board_.i2c1().wire_busy_since(); b && *b < horizon) {
        horizon = *b;
    }
    for (const SpiController* spi : spis_) {
        if (const auto b = spi->wire_busy_since(); b && *b < horizon) {
            horizon = *b;
        }
    }
    if (const auto w = wave_->pending_from(); w && *w < horizon) {
        horizon = *w;
    }
    write_through(horizon);
}

void VcdWriter::write_through(Picoseconds before) {
    while (!held_.empty() && held_.begin()->first < before) {
        const Picoseconds t = held_.begin()->first;
        while (!held_.empty() && held_.begin()->first == t) {
            const Event e = held_.begin()->second;
            held_.erase(held_.begin());
            state_[e.channel] = e.value;
            if (e.channel < kSclPin) {
                emit(static_cast<std::size_t>(e.channel), e.value, t);
            } else if (e.channel >= kChannels) {
                emit(kNumSignals + static_cast<std::size_t>(e.channel - kChannels), e.value, t);
            }
        }
        // The bus lines: low when anything on them pulls low.
        emit(kSclSignal, bit(state_[kSclPin] == '1' && state_[kSclWave] == '1'), t);
        emit(kSdaSignal, bit(state_[kSdaPin] == '1' && state_[kSdaWave] == '1'), t);
    }
}

void VcdWriter::emit(std::size_t signal, char value, Picoseconds t) {
    if (written_[signal] == value) {
        return;
    }
    written_[signal] = value;
    if (t != last_time_) {
        out_ << "#" << to_ns(t) << "\n";
        last_time_ = t;
    }
    out_ << value << ids_[signal] << "\n";
    ++changes_;
}

}  // namespace tw
