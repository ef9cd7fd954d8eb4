#pragma once
// The debugger's connection: one client on a loopback TCP port (or a stream
// socket handed over), read a byte at a time with a timeout and written
// whole. What the bytes mean is the packet codec's (gdb_packet.hpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tw {

class GdbTransport {
public:
    GdbTransport() = default;
    ~GdbTransport();
    GdbTransport(const GdbTransport&) = delete;
    GdbTransport& operator=(const GdbTransport&) = delete;

    // Asked when a signal cuts a wait short (for a client, for bytes): true
    // ends the wait (accept_client throws, read_byte gives nothing).
    std::function<bool()> stop_wait;
    // Messages for the user; none by default.
    std::function<void(const std::string&)> log;

    // Listens on 127.0.0.1:port (0: a free port the system picks) and
    // returns the port. Throws std::runtime_error when it cannot.
    std::uint16_t listen(std::uint16_t port);
    // Waits for a client to connect. The port stays open, so that another
    // may come after this one has gone (one at a time: a second waits).
    // Throws std::runtime_error when it cannot, or when stop_wait says so.
    void accept_client();
    // A client waits to be accepted (looked at without waiting).
    bool client_waiting() const;
    // Takes a client already connected on `fd` (any stream socket; closed
    // here), instead of listening for one.
    void attach(int fd);
    // Ends the connection.
    void close();

    // The next byte from the client, waiting at most timeout_ms (-1: for
    // ever); false when the client went away, the time ran out or
    // stop_wait ended the wait.
    bool read_byte(char& c, int timeout_ms);
    // Sends all of `bytes`; false when the client went away.
    bool send(std::string_view bytes);

    // What the client sent while the core ran, looked at without waiting:
    // a Ctrl-C (0x03) is taken out and reported (also one that came with
    // the bytes before it), other bytes are kept for read_byte (up to
    // `keep` of them). Closed only when nothing the client sent is left.
    enum class Incoming { Nothing, CtrlC, Closed };
    Incoming poll_incoming(std::size_t keep);

private:
    int listen_fd_ = -1;
    int fd_ = -1;
    std::string inbuf_;
    bool eof_ = false;  // the client shut its side; inbuf_ holds what it sent before
};

}  // namespace tw
