#include "board/vcd.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "chip/gpio.hpp"
#include "chip/i2c.hpp"
#include "chip/mcu.hpp"
#include "chip/spi.hpp"
#include "parts/pcf8574.hpp"

namespace tw {

namespace {
struct Signal {
    std::string name;
    char port;  // a GPIO port, 'X' for the expander, 'I' for the I2C bus
    int pin;
};

// The board's signals, in the order the Tarnwick board has had them: the
// stepper's STEP and DIR, the console's TX and RX, the encoder, the LCD's
// lines on the expander, MCO1 and MCO2, the I2C bus, the LEDs and the
// buttons; then the probes, the external parts' lines and further
// terminals.
std::vector<Signal> signals_of(const BoardDescription& d) {
    std::vector<Signal> out;
    auto pin = [&](const std::string& label, stm32f411::PinId p) {
        out.push_back({fmt::format("{}_{}", label, pin_name(p)), p.port, p.pin});
    };
    if (d.stepper) {
        pin("STEP", d.stepper->step);
        pin("DIR", d.stepper->dir);
    }
    auto terminal = [&](const BoardDescription::Terminal& t) {
        pin(t.wiring.usart + "_TX", {t.wiring.tx_port, t.wiring.tx_pin});
        pin(t.wiring.usart + "_RX", {t.wiring.rx_port, t.wiring.rx_pin});
    };
    if (!d.terminals.empty()) {
        terminal(d.terminals.front());
    }
    if (d.encoder) {
        pin("ENC_A", d.encoder->a);
        pin("ENC_B", d.encoder->b);
    }
    if (d.lcd) {
        static constexpr const char* lcd[] = {"LCD_RS_P0", "LCD_RW_P1", "LCD_E_P2", "LCD_BL_P3",
                                              "LCD_D4_P4", "LCD_D5_P5", "LCD_D6_P6", "LCD_D7_P7"};
        for (int i = 0; i < 8; ++i) {
            out.push_back({lcd[i], 'X', i});
        }
    }
    out.push_back({"MCO1_PA8", 'A', 8});
    out.push_back({"MCO2_PC9", 'C', 9});
    if (!d.i2c_buses.empty()) {
        const auto& b = d.i2c_buses.front();
        out.push_back({fmt::format("{}_SCL_{}", b.controller, pin_name(b.scl)), 'I', 0});
        out.push_back({fmt::format("{}_SDA_{}", b.controller, pin_name(b.sda)), 'I', 1});
    }
    for (const auto& l : d.leds) {
        pin(l.name, l.pin);
    }
    for (const auto& b : d.buttons) {
        pin(b.name, b.pin);
    }
    for (const auto& p : d.probes) {
        pin(p.name, p.pin);
    }
    for (const auto& e : d.externals) {
        for (const auto& p : e.pins) {
            pin(e.name, p);
        }
        if (e.role == BoardDescription::External::Role::Uart) {
            pin(e.name + "_TX", {e.wiring.tx_port, e.wiring.tx_pin});
            pin(e.name + "_RX", {e.wiring.rx_port, e.wiring.rx_pin});
        }
    }
    for (std::size_t i = 1; i < d.terminals.size(); ++i) {
        terminal(d.terminals[i]);
    }
    // A pin shown twice (a probe on an LED's pin) keeps its first name.
    std::vector<Signal> unique;
    for (const auto& sig : out) {
        const bool seen = std::any_of(unique.begin(), unique.end(), [&](const Signal& u) {
            return u.port != 'X' && u.port != 'I' && u.port == sig.port && u.pin == sig.pin;
        });
        if (!seen) {
            unique.push_back(sig);
        }
    }
    return unique;
}

// VCD identifiers: A, B, ... then two characters.
std::string vcd_id(std::size_t i) {
    constexpr std::size_t kOne = 62;  // 'A' .. '~'
    if (i < kOne) {
        return std::string(1, static_cast<char>('A' + i));
    }
    i -= kOne;
    return {static_cast<char>('A' + i / kOne % kOne), static_cast<char>('A' + i % kOne)};
}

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
    const std::vector<Signal> signals = signals_of(board_.description());
    const std::size_t n = signals.size();
    out_ << "$version tarnwick-sim $end\n$timescale 1ns $end\n$scope module tarnwick $end\n";
    for (std::size_t i = 0; i < n; ++i) {
        ids_.push_back(vcd_id(i));
        out_ << "$var wire 1 " << ids_[i] << " " << signals[i].name << " $end\n";
        if (signals[i].port == 'I') {
            (signals[i].pin == 0 ? scl_signal_ : sda_signal_) = static_cast<int>(i);
        }
    }
    std::vector<std::pair<std::string, stm32f411::PinId>> extra;
    const auto add_spi = [&](const SpiSignal& sig) {
        SpiController* spi = &board_.mcu().spi(sig.block);
        const int first = static_cast<int>(n) + 4 + static_cast<int>(extra.size());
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
        ids_.push_back(vcd_id(n + i));
        out_ << "$var wire 1 " << ids_.back() << " " << extra[i].first << " $end\n";
    }
    out_ << "$upscope $end\n$enddefinitions $end\n";
    // Input channels beyond the plain signals: the two bus pins' own levels
    // (a fault, GPIO use) and the bus drivers' levels drawn at bit level.
    signals_ = static_cast<int>(n);
    scl_pin_ = signals_;
    sda_pin_ = signals_ + 1;
    scl_wave_ = signals_ + 2;
    sda_wave_ = signals_ + 3;
    written_.assign(n + extra.size(), 'x');
    state_.assign(n + 4 + extra.size(), '1');

    if (board_.has_i2c_bus()) {
        wave_ = std::make_unique<I2cWave>([this](Picoseconds t, bool scl, bool sda) {
            record(scl_wave_, bit(scl), t);
            record(sda_wave_, bit(sda), t);
        });
        board_.bus_controller().on_wire([this](const I2cSegment& s) {
            if (!finished_) {
                wave_->add(s);
                pump();
            }
        });
    }
    const auto* bus = board_.description().i2c_buses.empty()
                          ? nullptr
                          : &board_.description().i2c_buses.front();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& s = signals[i];
        const int ch = static_cast<int>(i);
        if (s.port == 'X') {
            const std::uint8_t mask = static_cast<std::uint8_t>(1u << s.pin);
            record_now(ch, bit((board_.expander().pins() & mask) != 0));
            board_.expander().on_output(
                [this, ch, mask](std::uint8_t p) { record_now(ch, bit((p & mask) != 0)); });
        } else {
            const stm32f411::PinId id =
                s.port == 'I' ? (s.pin == 0 ? bus->scl : bus->sda) : stm32f411::PinId{s.port, s.pin};
            GpioPort* port = &board_.mcu().gpio(id.port);
            const int pin = id.pin;
            const int in = s.port == 'I' ? (s.pin == 0 ? scl_pin_ : sda_pin_) : ch;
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
        const int ch = signals_ + 4 + static_cast<int>(i);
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
        record(ch, extra_value_[static_cast<std::size_t>(ch - signals_ - 4)](), end);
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
    if (wave_) {
        wave_->flush();
    }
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
    if (wave_) {
        if (const auto b = board_.bus_controller().wire_busy_since(); b && *b < horizon) {
            horizon = *b;
        }
        if (const auto w = wave_->pending_from(); w && *w < horizon) {
            horizon = *w;
        }
    }
    for (const SpiController* spi : spis_) {
        if (const auto b = spi->wire_busy_since(); b && *b < horizon) {
            horizon = *b;
        }
    }
    write_through(horizon);
}

void VcdWriter::write_through(Picoseconds before) {
    while (!held_.empty() && held_.begin()->first < before) {
        const Picoseconds t = held_.begin()->first;
        while (!held_.empty() && held_.begin()->first == t) {
            const Event e = held_.begin()->second;
            held_.erase(held_.begin());
            state_[static_cast<std::size_t>(e.channel)] = e.value;
            if (e.channel < signals_) {
                emit(static_cast<std::size_t>(e.channel), e.value, t);
            } else if (e.channel >= signals_ + 4) {
                emit(static_cast<std::size_t>(e.channel - 4), e.value, t);
            }
        }
        // The bus lines: low when anything on them pulls low.
        auto level = [this](int ch) { return state_[static_cast<std::size_t>(ch)] == '1'; };
        if (scl_signal_ >= 0) {
            emit(static_cast<std::size_t>(scl_signal_), bit(level(scl_pin_) && level(scl_wave_)), t);
            emit(static_cast<std::size_t>(sda_signal_), bit(level(sda_pin_) && level(sda_wave_)), t);
        }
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
