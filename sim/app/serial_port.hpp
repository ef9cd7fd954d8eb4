#pragma once
// The board's serial console opened to the host: a pseudo-terminal (for
// picocom, screen, minicom) or a TCP port on 127.0.0.1 (for nc, telnet).
// Bytes the firmware sends are written to it; bytes read from it are sent
// to the firmware by the board's terminal, paced as the UART line carries
// them (SerialFeed). Nothing here blocks: the run loop calls
// read_available() between slices of the run.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace tw {

class SerialTerminal;

// What the host sends towards the firmware, carried as a UART line carries
// it: the bytes wait in a buffer of kBufferBytes (as in a host's serial
// driver), the board's terminal takes from it only what the line carries
// at its baud rate until the next look, and bytes that come while the
// buffer is full are dropped and counted. Host memory stays bounded, and a
// line typed after a flood waits behind at most a buffer's worth.
class SerialFeed {
public:
    static constexpr std::size_t kBufferBytes = 4096;

    // Bytes from the host; what does not fit is dropped.
    void take(std::string_view bytes);
    // Hands the terminal the bytes its line carries from `now` up to
    // `until`, back to back after those it is still sending.
    void send(SerialTerminal& terminal, Picoseconds now, Picoseconds until);
    // A new board's terminal: its line is idle (what waits is kept).
    void restart() noexcept { line_free_ = 0; }

    std::uint64_t received() const noexcept { return received_; }
    std::uint64_t dropped() const noexcept { return dropped_; }
    std::size_t waiting() const noexcept { return buffer_.size() - head_; }

private:
    std::string buffer_;
    std::size_t head_ = 0;  // the next byte to send
    Picoseconds line_free_ = 0;
    std::uint64_t received_ = 0, dropped_ = 0;
};

class SerialPort {
public:
    // "pty" or "tcp:PORT" (PORT 0: any free port). Throws std::runtime_error
    // with a one-line message.
    static std::unique_ptr<SerialPort> open(const std::string& endpoint);
    virtual ~SerialPort() = default;

    // Where to connect: the PTY's path or 127.0.0.1:PORT.
    virtual std::string where() const = 0;
    // Bytes that have arrived since the last call, at most `max` (accepts a
    // TCP client that is waiting).
    virtual std::string read_available(std::size_t max) = 0;
    // Bytes from the firmware; dropped while nobody is connected.
    virtual void write(std::string_view bytes) = 0;
};

}  // namespace tw
