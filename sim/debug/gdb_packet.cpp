#include "debug/gdb_packet.hpp"

#include <fmt/format.h>

namespace tw {

namespace rsp {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string hex_le(std::uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) {
        s += fmt::format("{:02x}", static_cast<unsigned>((v >> (8 * i)) & 0xFFu));
    }
    return s;
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

std::string hex_text(const std::string& text) {
    std::string o;
    for (char c : text) {
        o += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    return o;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view h) {
    if (h.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < h.size(); i += 2) {
        const int a = hex_digit(h[i]), b = hex_digit(h[i + 1]);
        if (a < 0 || b < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(a * 16 + b));
    }
    return out;
}

std::optional<std::uint64_t> parse_hex(std::string_view h) {
    if (h.empty() || h.size() > 16) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : h) {
        const int d = hex_digit(c);
        if (d < 0) {
            return std::nullopt;
        }
        v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
}

std::uint64_t le_value(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) {
        v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    }
    return v;
}

bool parse_addr_len(std::string_view s, std::uint32_t& addr, std::size_t& len,
                    std::string_view* data) {
    const auto comma = s.find(',');
    if (comma == std::string_view::npos) {
        return false;
    }
    auto end = s.size();
    if (data != nullptr) {
        end = s.find(':');
        if (end == std::string_view::npos) {
            return false;
        }
        *data = s.substr(end + 1);
    }
    const auto a = parse_hex(s.substr(0, comma));
    const auto l = parse_hex(s.substr(comma + 1, end - comma - 1));
    if (!a || !l || *a > 0xFFFFFFFFu || *l > 0x10000u) {
        return false;
    }
    addr = static_cast<std::uint32_t>(*a);
    len = static_cast<std::size_t>(*l);
    return true;
}

std::vector<std::uint8_t> unescape_binary(std::string_view data) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
        if (c == '}' && i + 1 < data.size()) {
            c = static_cast<char>(data[++i] ^ 0x20);
        }
        bytes.push_back(static_cast<std::uint8_t>(c));
    }
    return bytes;
}

std::string frame(std::string_view data) {
    unsigned sum = 0;
    std::string out = "$";
    for (char c : data) {
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out.push_back('}');
            c = static_cast<char>(c ^ 0x20);
        }
        sum += static_cast<unsigned char>(c);
        out.push_back(c);
    }
    out += fmt::format("#{:02x}", sum & 0xFFu);
    return out;
}

}  // namespace rsp

std::optional<std::string> GdbPacketChannel::read_packet() {
    for (;;) {
        char c = 0;
        if (!t_.read_byte(c, -1)) {
            return std::nullopt;
        }
        if (c == '\x03') {
            return std::string("\x03");  // Ctrl-C with the core already stopped
        }
        if (c != '$') {
            continue;  // acks and noise between packets
        }
        std::string data;
        unsigned sum = 0;
        bool too_long = false;
        for (;;) {
            if (!t_.read_byte(c, -1)) {
                return std::nullopt;
            }
            if (c == '#') {
                break;
            }
            if (c == '$') {  // a new packet begins: the one before was cut
                data.clear();
                sum = 0;
                too_long = false;
                continue;
            }
            if (data.size() >= kMaxPacket) {
                too_long = true;  // refused; read on to its end
                continue;
            }
            sum += static_cast<unsigned char>(c);
            data.push_back(c);
        }
        char h[2];
        if (!t_.read_byte(h[0], -1) || !t_.read_byte(h[1], -1)) {
            return std::nullopt;
        }
        const int hi = rsp::hex_digit(h[0]), lo = rsp::hex_digit(h[1]);
        const bool good =
            hi >= 0 && lo >= 0 && static_cast<unsigned>(hi * 16 + lo) == (sum & 0xFFu);
        if (too_long) {
            if (log) {
                log(fmt::format("gdb: a packet longer than {} bytes refused", kMaxPacket));
            }
            if (ack_) {
                t_.send("-");
            } else {
                send_packet("E02");
            }
            continue;
        }
        if (ack_) {
            t_.send(good ? "+" : "-");
        }
        if (good || !ack_) {
            return data;
        }
    }
}

bool GdbPacketChannel::send_packet(std::string_view data) {
    const std::string out = rsp::frame(data);
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!t_.send(out)) {
            return false;
        }
        if (!ack_) {
            return true;
        }
        char c = 0;
        for (;;) {
            if (!t_.read_byte(c, 10000)) {
                return false;
            }
            if (c == '+' || c == '-') {
                break;
            }
            if (c == '\x03') {
                pending_interrupt_ = true;
            }
        }
        if (c == '+') {
            return true;
        }
    }
    return false;
}

GdbTransport::Incoming GdbPacketChannel::poll_interrupt() {
    if (pending_interrupt_) {
        pending_interrupt_ = false;
        return GdbTransport::Incoming::CtrlC;
    }
    // What a client sends while the core runs is kept, up to two packets.
    return t_.poll_incoming(2 * kMaxPacket);
}

}  // namespace tw
