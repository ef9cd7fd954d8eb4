#pragma once
// The remote serial protocol's packets: "$data#hh" with a modulo-256
// checksum, '$', '#', '}' and '*' escaped as '}' and the byte XOR 0x20,
// '+'/'-' acknowledgements until the client asks for no-ack mode, and the
// hex forms the commands use (little-endian values, hex-encoded text).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debug/gdb_transport.hpp"

namespace tw {

namespace rsp {

int hex_digit(char c);
// Little-endian hex of `bytes` bytes of v (target byte order).
std::string hex_le(std::uint64_t v, int bytes);
// Two hex digits a byte.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes);
std::string hex_text(const std::string& text);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view h);
// A number of at most 16 hex digits.
std::optional<std::uint64_t> parse_hex(std::string_view h);
// `n` bytes of `b` from `at`, little-endian.
std::uint64_t le_value(const std::vector<std::uint8_t>& b, std::size_t at, int n);
// "addr,len" (followed by ':' data when `data` is given); addresses of 32
// bits, lengths up to 64 KiB.
bool parse_addr_len(std::string_view s, std::uint32_t& addr, std::size_t& len,
                    std::string_view* data = nullptr);
// The binary data of an 'X' packet, '}' escapes undone.
std::vector<std::uint8_t> unescape_binary(std::string_view data);
// The packet as sent: "$", the escaped data, "#" and the checksum.
std::string frame(std::string_view data);

}  // namespace rsp

// Packets over the debugger's connection, acknowledged while ack mode lasts.
class GdbPacketChannel {
public:
    explicit GdbPacketChannel(GdbTransport& transport) : t_(transport) {}

    // Largest packet taken (announced as PacketSize); longer ones are
    // refused and the stream resynchronised at the next '$'.
    static constexpr std::size_t kMaxPacket = 0x4000;

    // The next good packet's data ("\x03" for a Ctrl-C between packets);
    // nullopt when the client went away.
    std::optional<std::string> read_packet();
    // Sends a packet and, in ack mode, waits for its '+' (resending on '-');
    // false when the client went away or never acknowledged it.
    bool send_packet(std::string_view data);
    // A Ctrl-C arrived (also one seen while waiting for an acknowledgement).
    GdbTransport::Incoming poll_interrupt();
    // No-ack mode from now on.
    void end_acks() noexcept { ack_ = false; }
    // A new client: acknowledgements again, nothing pending.
    void reset() noexcept {
        ack_ = true;
        pending_interrupt_ = false;
    }

    // Messages for the user; none by default.
    std::function<void(const std::string&)> log;

private:
    GdbTransport& t_;
    bool ack_ = true;
    bool pending_interrupt_ = false;
};

}  // namespace tw
