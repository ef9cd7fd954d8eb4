#include "terminal.hpp"

#include <algorithm>
#include <stdexcept>

namespace tw {

SerialTerminal::SerialTerminal(Scheduler& sched, GpioPort& port, int listen_pin, int drive_pin,
                               Config config)
    : sched_(sched), port_(port), listen_pin_(listen_pin), drive_pin_(drive_pin), config_(config) {
    if (config_.baud == 0 || config_.data_bits < 5 || config_.data_bits > 9 ||
        (config_.stop_bits != 1 && config_.stop_bits != 2)) {
        throw std::invalid_argument("serial terminal: unsupported frame format");
    }
    level_ = port_.level(listen_pin_);
    port_.on_change(listen_pin_, [this](bool level) { line(level); });
    if (drive_pin_ >= 0) {
        port_.drive(drive_pin_, true);  // idle line
    }
}

SerialTerminal::~SerialTerminal() {
    sched_.cancel(rx_event_);
    sched_.cancel(tx_event_);
}

Cycles SerialTerminal::bit_edge(Cycles t0, std::uint64_t k) const noexcept {
    return t0 + (k * kCoreClockHz + config_.baud / 2) / config_.baud;
}

// ----------------------------------------------------------------- receiver

void SerialTerminal::line(bool level) {
    if (level == level_) {
        return;
    }
    level_ = level;
    const Cycles now = sched_.now();
    if (busy_) {
        edges_.emplace_back(now, level);
        return;
    }
    if (level) {
        return;
    }
    busy_ = true;
    start_ = now;
    edges_.clear();
    edges_.emplace_back(now, false);
    rx_event_ = sched_.at(sample_time(0, 1), [this] { validate_start(); });
}

Cycles SerialTerminal::sample_time(unsigned bit_index, int which) const noexcept {
    // Middle of bit k at (2k + 1) / 2 bit times; neighbours 1/16 bit away.
    const std::int64_t num = 16 * (2 * static_cast<std::int64_t>(bit_index) + 1) + 2 * which;
    const std::uint64_t den = 32ull * config_.baud;
    return start_ + (static_cast<std::uint64_t>(num) * kCoreClockHz + den / 2) / den;
}

bool SerialTerminal::level_at(Cycles t) const noexcept {
    bool level = true;
    for (const auto& [when, lv] : edges_) {
        if (when > t) {
            break;
        }
        level = lv;
    }
    return level;
}

bool SerialTerminal::sample_bit(unsigned bit_index, bool& noisy) const noexcept {
    const int highs = (level_at(sample_time(bit_index, -1)) ? 1 : 0) +
                      (level_at(sample_time(bit_index, 0)) ? 1 : 0) +
                      (level_at(sample_time(bit_index, 1)) ? 1 : 0);
    if (highs == 1 || highs == 2) {
        noisy = true;
    }
    return highs >= 2;
}

void SerialTerminal::validate_start() {
    bool noisy = false;
    if (sample_bit(0, noisy)) {
        busy_ = false;  // a glitch, not a start bit
        edges_.clear();
        return;
    }
    start_noisy_ = noisy;
    const unsigned stop_index = 1 + config_.data_bits + (config_.parity != Parity::None ? 1 : 0);
    rx_event_ = sched_.at(sample_time(stop_index, 1), [this] { complete(); });
}

void SerialTerminal::complete() {
    Byte b;
    b.start = start_;
    bool noisy = start_noisy_;
    unsigned ones = 0;
    for (unsigned i = 0; i < config_.data_bits; ++i) {
        if (sample_bit(1 + i, noisy)) {
            b.value = static_cast<std::uint16_t>(b.value | (1u << i));
            ++ones;
        }
    }
    unsigned index = 1 + config_.data_bits;
    if (config_.parity != Parity::None) {
        ones += sample_bit(index, noisy) ? 1 : 0;
        b.parity_error = config_.parity == Parity::Even ? (ones % 2 != 0) : (ones % 2 == 0);
        ++index;
    }
    b.framing_error = !sample_bit(index, noisy);
    b.noise = noisy;
    b.stop = sample_time(index, 0);
    busy_ = false;
    edges_.clear();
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

Cycles SerialTerminal::send(std::string_view bytes, Cycles start_time) {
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

Cycles SerialTerminal::send_bits(std::span<const bool> levels, Cycles start_time) {
    const std::vector<bool> bits(levels.begin(), levels.end());
    return queue_levels(bits, std::max(start_time, tx_free_));
}

Cycles SerialTerminal::queue_levels(const std::vector<bool>& bits, Cycles start_time) {
    if (drive_pin_ < 0) {
        throw std::logic_error("serial terminal: no pin to send on");
    }
    const Cycles t0 = std::max(start_time, sched_.now());
    // The terminal keeps its line high between frames.
    bool last = tx_queue_.empty() ? true : tx_queue_.back().second;
    for (std::size_t k = 0; k < bits.size(); ++k) {
        if (bits[k] != last) {
            last = bits[k];
            tx_queue_.emplace_back(bit_edge(t0, k), last);
        }
    }
    const Cycles end = bit_edge(t0, bits.size());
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
    const Cycles now = sched_.now();
    while (!tx_queue_.empty() && tx_queue_.front().first <= now) {
        const bool level = tx_queue_.front().second;
        tx_queue_.pop_front();
        port_.drive(drive_pin_, level);
    }
    if (!tx_queue_.empty()) {
        tx_event_ = sched_.at(tx_queue_.front().first, [this] { tx_step(); });
    }
}

}  // namespace tw
