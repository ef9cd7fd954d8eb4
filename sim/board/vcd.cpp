#include "vcd.hpp"

#include <fmt/format.h>
#include <stdexcept>

#include "chip/gpio.hpp"
#include "parts/pcf8574.hpp"

namespace tw {

namespace {
struct Signal {
    const char* name;
    char port;  // 'A', 'B', or 'X' for the expander
    int pin;
};
constexpr Signal kSignals[] = {
    {"STEP_PA0", 'A', 0},      {"DIR_PA1", 'A', 1},   {"USART2_TX_PA2", 'A', 2},
    {"USART2_RX_PA3", 'A', 3}, {"ENC_A_PB4", 'B', 4}, {"ENC_B_PB5", 'B', 5},
    {"LCD_RS_P0", 'X', 0},     {"LCD_RW_P1", 'X', 1}, {"LCD_E_P2", 'X', 2},
    {"LCD_BL_P3", 'X', 3},     {"LCD_D4_P4", 'X', 4}, {"LCD_D5_P5", 'X', 5},
    {"LCD_D6_P6", 'X', 6},     {"LCD_D7_P7", 'X', 7},
};
// One core cycle is 62.5 ns: 625 steps of the 100 ps timescale.
constexpr std::uint64_t kStepsPerCycle = 625;
}  // namespace

VcdWriter::VcdWriter(Board& board, std::ostream& out) : board_(board), out_(out) {
    out_ << "$version tarnwick-sim $end\n$timescale 100ps $end\n$scope module tarnwick $end\n";
    const std::size_t n = std::size(kSignals);
    for (std::size_t i = 0; i < n; ++i) {
        ids_.push_back(std::string(1, static_cast<char>('A' + i)));
        out_ << "$var wire 1 " << ids_[i] << " " << kSignals[i].name << " $end\n";
    }
    out_ << "$upscope $end\n$enddefinitions $end\n";
    last_.assign(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& s = kSignals[i];
        const int idx = static_cast<int>(i);
        if (s.port == 'X') {
            const std::uint8_t bit = static_cast<std::uint8_t>(1u << s.pin);
            change(idx, (board_.expander().pins() & bit) != 0);
            board_.expander().on_output(
                [this, idx, bit](std::uint8_t p) { change(idx, (p & bit) != 0); });
        } else {
            GpioPort& port = s.port == 'A' ? board_.gpioa() : board_.gpiob();
            change(idx, port.level(s.pin));
            port.on_change(s.pin, [this, idx](bool level) { change(idx, level); });
        }
    }
}

VcdWriter::~VcdWriter() {
    finish();
}

bool VcdWriter::finish() {
    if (!finished_) {
        finished_ = true;
        out_ << "#" << board_.scheduler().now() * kStepsPerCycle << "\n";
        out_.flush();
    }
    return static_cast<bool>(out_);
}

void VcdWriter::change(int signal, bool level) {
    const int v = level ? 1 : 0;
    if (last_[signal] == v) {
        return;
    }
    last_[signal] = v;
    const Cycles t = board_.scheduler().now();
    if (t != last_time_) {
        out_ << "#" << t * kStepsPerCycle << "\n";
        last_time_ = t;
    }
    out_ << v << ids_[signal] << "\n";
    ++changes_;
}

}  // namespace tw
