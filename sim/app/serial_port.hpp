#pragma once
// The board's serial console opened to the host: a pseudo-terminal (for
// picocom, screen, minicom) or a TCP port on 127.0.0.1 (for nc, telnet).
// Bytes the firmware sends are written to it; bytes read from it are sent
// to the firmware by the board's terminal. Nothing here blocks: the run
// loop calls read_available() between slices of the run.
#include <memory>
#include <string>
#include <string_view>

namespace tw {

class SerialPort {
public:
    // "pty" or "tcp:PORT" (PORT 0: any free port). Throws std::runtime_error
    // with a one-line message.
    static std::unique_ptr<SerialPort> open(const std::string& endpoint);
    virtual ~SerialPort() = default;

    // Where to connect: the PTY's path or 127.0.0.1:PORT.
    virtual std::string where() const = 0;
    // Bytes that have arrived since the last call (accepts a TCP client
    // that is waiting).
    virtual std::string read_available() = 0;
    // Bytes from the firmware; dropped while nobody is connected.
    virtual void write(std::string_view bytes) = 0;
};

}  // namespace tw
