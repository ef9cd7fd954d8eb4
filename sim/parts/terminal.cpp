#include "parts/terminal.hpp"

#include <algorithm>
#include <stdexcept>

namespace tw {

SerialTerminal::SerialTerminal(Scheduler& sched, Line& listen, Line* drive, Config config)
    : sched_(sched), listen_(listen), drive_(drive), config_(config) {
    if (config_.baud == 0 || config_.data_bits < 5 || config_.data_bits > 9 ||
        (config_.stop_bits != 1 && config_.stop_bits != 2)) {
        throw std::invalid_argument("serial terminal: unsupported frame format");
    }
    level_ = listen_.level();
    listen_.on_change([this](bool level) { line(level); });
    if (drive_ != nullptr) {
        drive_->drive(true);  // idle line
    }
}

SerialTerminal::~SerialTerminal() {
    sched_.cancel(rx_event_);
    sched_.cancel(tx_event_);
}

Picoseconds SerialTerminal::bit_edge(Picoseconds t0, std::uint64_t k) const noexcept {
    return t0 + (k * kTicksPerSecond + config_.baud / 2) / config_.baud;
}

// ----------------------------------------------------------------- receiver

void SerialTerminal::line(bool level) {
    if (level == level_) {
        return;
    }
    level_ = level;
    const Picoseconds now = sched_.now();
    if (busy_) {
        rx_.edge(now, level);
        return;
    }
    if (level) {
        return;
    }
    busy_ = true;
    // The terminal's bit time is its own rate against the board's time
    // base, sampling points rounded to the nearest picosecond; 16x oversampling.
    UartSampler::Timing timing;
    timing.bit_num = kTicksPerSecond;
    timing.bit_den = config_.baud;
    timing.oversampling = 16;
    timing.round = true;
    rx_.begin(now, timing);
    rx_event_ = sched_.at(rx_.start_check_time(), [this] { validate_start(); });
}

void SerialTerminal::validate_start() {
    if (!rx_.start_valid()) {
        busy_ = false;  // a glitch, not a start bit
        rx_.clear();
        return;
    }
    const unsigned stop_index = 1 + config_.data_bits + (config_.parity != Parity::None ? 1 : 0);
    rx_event_ = sched_.at(rx_.last_sample_time(stop_index), [this] { complete(); });
}

void SerialTerminal::complete() {
    const bool parity = config_.parity != Parity::None;
    const UartSampler::Frame f =
        rx_.decode(config_.data_bits, parity, config_.parity == Parity::Odd, true);
    Byte b;
    b.start = rx_.start();
    b.value = static_cast<std::uint16_t>(f.word & ((1u << config_.data_bits) - 1u));
    b.parity_error = f.parity_error;
    b.framing_error = f.framing_error;
    b.noise = f.noise;
    b.stop = rx_.sample_time(1 + config_.data_bits + (parity ? 1 : 0), 0);
    busy_ = false;
    rx_.clear();
    framing_errors_ += b.framing_error ? 1 : 0;
    parity_errors_ += b.parity_error ? 1 : 0;
    received_.push_back(b);
    for (auto& l : listeners_) {
        l(b);
    }
}

std::string SerialTerminal::text() const {
    std::string s;
    s.reserve(received_.size());
    for (const auto& b : received_) {
        s.push_back(static_cast<char>(b.value & 0xFFu));
    }
    return s;
}

void SerialTerminal::on_byte(std::function<void(const Byte&)> listener) {
    listeners_.push_back(std::move(listener));
}

void SerialTerminal::clear_received() {
    received_.clear();
    framing_errors_ = parity_errors_ = 0;
}

// ------------------------------------------------------------------- sender

Picoseconds SerialTerminal::send(std::string_view bytes, Picoseconds start_time) {
    // One continuous bit stream: back-to-back frames stay on the grid of
    // the terminal's bit clock.
    std::vector<bool> bits;
    for (const char c : bytes) {
        const auto v = static_cast<unsigned char>(c);
        bits.push_back(false);
        unsigned ones = 0;
        for (unsigned i = 0; i < config_.data_bits; ++i) {
            const bool bit = ((v >> i) & 1u) != 0;
            ones += bit ? 1u : 0u;
            bits.push_back(bit);
        }
        if (config_.parity == Parity::Even) {
            bits.push_back(ones % 2 != 0);
        } else if (config_.parity == Parity::Odd) {
            bits.push_back(ones % 2 == 0);
        }
        for (unsigned i = 0; i < config_.stop_bits; ++i) {
            bits.push_back(true);
        }
    }
    return queue_levels(bits, std::max(start_time, tx_free_));
}

Picoseconds SerialTerminal::send_bits(std::span<const bool> levels, Picoseconds start_time) {
    const std::vector<bool> bits(levels.begin(), levels.end());
    return queue_levels(bits, std::max(start_time, tx_free_));
}

Picoseconds SerialTerminal::queue_levels(const std::vector<bool>& bits, Picoseconds start_time) {
    if (drive_ == nullptr) {
        throw std::logic_error("serial terminal: no pin to send on");
    }
    const Picoseconds t0 = std::max(start_time, sched_.now());
    // The terminal keeps its line high between frames.
    bool last = tx_queue_.empty() ? true : tx_queue_.back().second;
    for (std::size_t k = 0; k < bits.size(); ++k) {
        if (bits[k] != last) {
            last = bits[k];
            tx_queue_.emplace_back(bit_edge(t0, k), last);
        }
    }
    const Picoseconds end = bit_edge(t0, bits.size());
    if (!last) {
        tx_queue_.emplace_back(end, true);
    }
    tx_free_ = end;
    if (!sched_.pending(tx_event_) && !tx_queue_.empty()) {
        tx_event_ = sched_.at(tx_queue_.front().first, [this] { tx_step(); });
    }
    return end;
}

void SerialTerminal::tx_step() {
    const Picoseconds now = sched_.now();
    while (!tx_queue_.empty() && tx_queue_.front().first <= now) {
        const bool level = tx_queue_.front().second;
        tx_queue_.pop_front();
        drive_->drive(level);
    }
    if (!tx_queue_.empty()) {
        tx_event_ = sched_.at(tx_queue_.front().first, [this] { tx_step(); });
    }
}

}  // namespace tw
