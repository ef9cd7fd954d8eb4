#pragma once
// The receive side of an asynchronous serial line, as a UART samples it:
// a frame starts at a falling edge on an idle line; every bit is the
// majority of three samples around its middle, one sampling clock (1/16 or
// 1/8 of a bit) apart, timed from the start edge; samples that disagree are
// noise. A one-sample mode takes the middle sample only (and sees no noise).
//
// The chip's USART and the serial terminal both use it; they differ in how
// their bit time is given (a whole number of clocks from a divider, or a
// bit rate against the board's time base) and in what they do with a word.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/time.hpp"

namespace tw {

class UartSampler {
public:
    // One bit lasts bit_num / bit_den ticks of `tick` board time each.
    // Sampling points are rounded to the nearest tick (round) or truncated
    // (a divider's counter of whole kernel clocks).
    struct Timing {
        std::uint64_t bit_num = 1;
        std::uint64_t bit_den = 1;
        std::uint64_t tick = 1;
        unsigned oversampling = 16;
        bool round = false;
        bool one_sample = false;
    };
    struct Frame {
        std::uint16_t word = 0;  // data bits, then the parity bit (if any) above them
        bool parity_error = false;
        bool framing_error = false;
        bool noise = false;
    };

    // A start edge (the line fell) at `start`.
    void begin(Picoseconds start, const Timing& timing) {
        start_ = start;
        timing_ = timing;
        edges_.clear();
        edges_.emplace_back(start, false);
        start_noise_ = false;
    }
    // A level change inside the frame.
    void edge(Picoseconds t, bool level) { edges_.emplace_back(t, level); }
    void clear() { edges_.clear(); }

    Picoseconds start() const noexcept { return start_; }
    const Timing& timing() const noexcept { return timing_; }

    // Sample `which` (-1, 0, +1) of bit `bit_index` (0: the start bit).
    Picoseconds sample_time(unsigned bit_index, int which) const noexcept {
        const std::uint64_t os = timing_.oversampling;
        const std::uint64_t num = static_cast<std::uint64_t>(
            static_cast<std::int64_t>(os * (2 * bit_index + 1)) + 2 * which);
        const std::uint64_t den = 2 * os * timing_.bit_den;
        return start_ +
               (num * timing_.bit_num + (timing_.round ? den / 2 : 0)) / den * timing_.tick;
    }
    // When the start bit is checked: its last sample.
    Picoseconds start_check_time() const noexcept {
        return sample_time(0, timing_.one_sample ? 0 : 1);
    }
    // When a bit's last sample is taken.
    Picoseconds last_sample_time(unsigned bit_index) const noexcept {
        return sample_time(bit_index, timing_.one_sample ? 0 : 1);
    }

    bool level_at(Picoseconds t) const noexcept {
        bool level = true;  // the line was high before the start edge
        for (const auto& [when, lv] : edges_) {
            if (when > t) {
                break;
            }
            level = lv;
        }
        return level;
    }
    // The bit's value; `noisy` set when its samples disagree.
    bool sample_bit(unsigned bit_index, bool& noisy) const noexcept {
        if (timing_.one_sample) {
            return level_at(sample_time(bit_index, 0));
        }
        const int highs = (level_at(sample_time(bit_index, -1)) ? 1 : 0) +
                          (level_at(sample_time(bit_index, 0)) ? 1 : 0) +
                          (level_at(sample_time(bit_index, 1)) ? 1 : 0);
        if (highs == 1 || highs == 2) {
            noisy = true;
        }
        return highs >= 2;
    }
    // The start bit sampled low: a real start (its noise is kept for the
    // frame). False: a glitch.
    bool start_valid() noexcept {
        bool noisy = false;
        if (sample_bit(0, noisy)) {
            return false;
        }
        start_noise_ = noisy;
        return true;
    }
    // The frame's bits after the start bit: data bits, the parity bit if
    // any (even, or odd), and the first stop bit when check_stop.
    Frame decode(unsigned data_bits, bool parity, bool odd, bool check_stop) const noexcept {
        Frame f;
        bool noisy = start_noise_;
        unsigned ones = 0;
        const unsigned bits = data_bits + (parity ? 1 : 0);
        for (unsigned i = 0; i < bits; ++i) {
            if (sample_bit(1 + i, noisy)) {
                f.word = static_cast<std::uint16_t>(f.word | (1u << i));
                ++ones;
            }
        }
        if (parity) {
            f.parity_error = odd ? (ones % 2 == 0) : (ones % 2 == 1);
        }
        if (check_stop) {
            f.framing_error = !sample_bit(1 + bits, noisy);
        }
        f.noise = noisy;
        return f;
    }

private:
    Picoseconds start_ = 0;
    Timing timing_;
    std::vector<std::pair<Picoseconds, bool>> edges_;
    bool start_noise_ = false;
};

}  // namespace tw
