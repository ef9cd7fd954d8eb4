#pragma once
// A serial terminal (a USB-to-UART adapter and the program behind it) on two
// lines of the board: it listens to the board's TX pin and drives the board's RX
// pin, at its own bit rate and frame format (default 115 200 baud, 8N1).
//
// The receiver works like a UART's: a falling edge on an idle line is a start
// bit; every bit is the majority of three samples around its middle (16x
// oversampling: samples 8, 9 and 10 of 16), timed from the start edge with
// the terminal's own bit time; the start bit is rejected if its samples say
// high; the first stop bit sampled low is a framing error. So a sender whose
// rate is off by more than the usual tolerance (about 4 to 5 % for 8N1)
// yields wrong bytes and framing errors, as it would on a bench.
//
// The sender puts frames on the RX pin with one scheduled event per level
// change; between frames and at rest the line is driven high (idle).
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/line.hpp"
#include "core/scheduler.hpp"
#include "core/uart_rx.hpp"

namespace tw {

class SerialTerminal {
public:
    enum class Parity : std::uint8_t { None, Even, Odd };
    struct Config {
        std::uint32_t baud = 115'200;
        unsigned data_bits = 8;  // 5 to 9, parity not included
        Parity parity = Parity::None;
        unsigned stop_bits = 1;  // 1 or 2
    };
    struct Byte {
        Picoseconds start = 0;  // the falling edge of the start bit
        Picoseconds stop = 0;   // the sampling point of the stop bit
        std::uint16_t value = 0;
        bool framing_error = false;
        bool parity_error = false;
        bool noise = false;  // the three samples of some bit disagreed
    };

    // listen: the board's TX line; drive: the board's RX line (nullptr:
    // this terminal does not send).
    SerialTerminal(Scheduler& sched, Line& listen, Line* drive, Config config);
    SerialTerminal(Scheduler& sched, Line& listen, Line* drive)
        : SerialTerminal(sched, listen, drive, Config{}) {}
    ~SerialTerminal();
    SerialTerminal(const SerialTerminal&) = delete;
    SerialTerminal& operator=(const SerialTerminal&) = delete;

    const Config& config() const noexcept { return config_; }

    // ---- receiving
    const std::vector<Byte>& received() const noexcept { return received_; }
    // The received bytes as text (bytes with a framing error included).
    std::string text() const;
    std::uint64_t framing_errors() const noexcept { return framing_errors_; }
    std::uint64_t parity_errors() const noexcept { return parity_errors_; }
    void on_byte(std::function<void(const Byte&)> listener);
    void clear_received();

    // ---- sending
    // Sends the bytes back to back, the first start bit at `start_time` or
    // when the frames already queued are over, whichever is later. Returns
    // the time the last stop bit ends.
    Picoseconds send(std::string_view bytes, Picoseconds start_time);
    // Sends raw bit levels, one bit time each (start bit included, if any),
    // then returns the line to idle high. For malformed frames and breaks.
    Picoseconds send_bits(std::span<const bool> levels, Picoseconds start_time);
    bool sending() const noexcept { return !tx_queue_.empty(); }

    // Time of edge k of a bit stream started at t0, at this terminal's rate.
    Picoseconds bit_edge(Picoseconds t0, std::uint64_t k) const noexcept;

private:
    void line(bool level);
    void validate_start();
    void complete();
    Picoseconds queue_levels(const std::vector<bool>& bits, Picoseconds start_time);
    void tx_step();

    Scheduler& sched_;
    Line& listen_;
    Line* drive_;  // not owned
    Config config_;

    // receiver
    bool level_ = false;
    bool busy_ = false;
    UartSampler rx_;
    Scheduler::Handle rx_event_;
    std::vector<Byte> received_;
    std::uint64_t framing_errors_ = 0, parity_errors_ = 0;
    std::vector<std::function<void(const Byte&)>> listeners_;

    // sender
    std::deque<std::pair<Picoseconds, bool>> tx_queue_;
    Picoseconds tx_free_ = 0;
    Scheduler::Handle tx_event_;
};

}  // namespace tw
