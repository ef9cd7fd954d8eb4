// Fuzz target: the GDB remote-protocol server fed arbitrary client bytes.
//
// The bytes come in over a connected socket pair to a server on a fresh core
// (a small test program loaded, a couple of milliseconds of simulated time to
// run). Whatever arrives, the server ends when the client's stream ends,
// never crashes, never hangs, and sends only acknowledgements and
// well-formed packets (the checksum right, '$', '#' and '*' escaped). When
// the input is one packet on its own, the reply is checked against the
// protocol: a bad checksum is refused and nothing done, a register outside
// the register file is an error, a memory read gives the bytes asked for or
// an error, 'g' gives the whole register file.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chip/stm32f411.hpp"
#include "core/elf_image.hpp"
#include "core/machine.hpp"
#include "debug/gdb_server.hpp"
#include "fuzz_check.hpp"
#include "rsp_exchange.hpp"

namespace {

using namespace tw;

// Register file of the server's target description: r0-r15, xpsr, d0-d15,
// fpscr, msp, psp, primask, basepri, faultmask, control.
constexpr unsigned kRegisters = 40;
constexpr std::size_t kRegisterFileHex = 2 * (17 * 4 + 16 * 8 + 4 + 6 * 4);

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool all_hex(std::string_view s) {
    for (char c : s) {
        if (hex_digit(c) < 0) {
            return false;
        }
    }
    return true;
}

std::optional<std::uint64_t> hex_value(std::string_view s) {
    if (s.empty() || s.size() > 16 || !all_hex(s)) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : s) {
        v = v * 16 + static_cast<unsigned>(hex_digit(c));
    }
    return v;
}

unsigned checksum(std::string_view s) {
    unsigned sum = 0;
    for (char c : s) {
        sum += static_cast<unsigned char>(c);
    }
    return sum & 0xFFu;
}

bool is_error(std::string_view r) {
    return r.size() == 3 && r[0] == 'E' && all_hex(r.substr(1));
}

// The server's output as the client reads it: '+'/'-' acknowledgements and
// packets, each payload unescaped. Aborts on anything else.
struct ServerOutput {
    std::string acks;
    std::vector<std::string> packets;
};

ServerOutput parse_output(std::string_view out) {
    ServerOutput r;
    std::size_t i = 0;
    while (i < out.size()) {
        const char c = out[i];
        if (c == '+' || c == '-') {
            r.acks.push_back(c);
            ++i;
            continue;
        }
        FUZZ_CHECK(c == '$', "the server sent a byte outside any packet");
        const auto hash = out.find('#', i + 1);
        FUZZ_CHECK(hash != std::string_view::npos && hash + 3 <= out.size(),
                   "the server sent a packet without its end or its checksum");
        const std::string_view raw = out.substr(i + 1, hash - i - 1);
        const std::string_view sum = out.substr(hash + 1, 2);
        FUZZ_CHECK(hex_value(sum) && *hex_value(sum) == checksum(raw),
                   "the server sent a packet with a wrong checksum");
        std::string payload;
        for (std::size_t k = 0; k < raw.size(); ++k) {
            FUZZ_CHECK(raw[k] != '$' && raw[k] != '*', "the server sent '$' or '*' unescaped");
            if (raw[k] == '}') {
                FUZZ_CHECK(k + 1 < raw.size(), "the server's packet ends inside an escape");
                payload.push_back(static_cast<char>(raw[++k] ^ 0x20));
            } else {
                payload.push_back(raw[k]);
            }
        }
        r.packets.push_back(std::move(payload));
        i = hash + 3;
    }
    return r;
}

// The input as one packet and nothing else ("$data#hh"), if it is that.
struct OnePacket {
    std::string data;
    bool checksum_ok;
};

std::optional<OnePacket> as_one_packet(std::string_view in) {
    if (in.size() < 4 || in[0] != '$' || in[in.size() - 3] != '#') {
        return std::nullopt;
    }
    const std::string_view data = in.substr(1, in.size() - 4);
    if (data.find_first_of("$#}*\x03") != std::string_view::npos) {
        return std::nullopt;
    }
    const auto sum = hex_value(in.substr(in.size() - 2));
    if (!sum) {
        return std::nullopt;
    }
    return OnePacket{std::string(data), *sum == checksum(data)};
}

// What the protocol requires of the reply to a lone packet, where this
// target can tell.
void check_reply(const OnePacket& p, const ServerOutput& out) {
    if (!p.checksum_ok) {
        FUZZ_CHECK(out.acks == "-" && out.packets.empty(),
                   "a packet with a bad checksum was not refused, or was acted on: acks '" +
                       out.acks + "', " + std::to_string(out.packets.size()) + " packets");
        return;
    }
    FUZZ_CHECK(!out.acks.empty() && out.acks[0] == '+', "a good packet was not acknowledged");
    const std::string_view d = p.data;
    if (d == "k") {
        FUZZ_CHECK(out.packets.empty(), "kill was answered");
        return;
    }
    if (d.empty() || (d[0] != 'c' && d[0] != 'C' && d[0] != 's' && d[0] != 'S')) {
        FUZZ_CHECK(out.packets.size() == 1, "a command did not get exactly one reply");
    }
    if (out.packets.empty()) {
        return;
    }
    const std::string& reply = out.packets.back();
    switch (d.empty() ? '\0' : d[0]) {
        case 'p': {
            const auto n = hex_value(d.substr(1));
            if (!n || *n >= kRegisters) {
                FUZZ_CHECK(is_error(reply), "a read of a register outside the file: " + reply);
            } else {
                FUZZ_CHECK((reply.size() == 8 || reply.size() == 16) && all_hex(reply),
                           "a register read is not one register's hex: " + reply);
            }
            break;
        }
        case 'P': {
            const auto eq = d.find('=');
            const auto n = eq == std::string_view::npos ? std::nullopt
                                                         : hex_value(d.substr(1, eq - 1));
            if (!n || *n >= kRegisters) {
                FUZZ_CHECK(is_error(reply), "a write of a register outside the file: " + reply);
            }
            break;
        }
        case 'g':
            if (d.size() == 1) {
                FUZZ_CHECK(reply.size() == kRegisterFileHex && all_hex(reply),
                           "'g' did not give the whole register file");
            }
            break;
        case 'm': {
            const auto comma = d.find(',');
            const auto len =
                comma == std::string_view::npos ? std::nullopt : hex_value(d.substr(comma + 1));
            if (!is_error(reply)) {
                FUZZ_CHECK(len && reply.size() == 2 * *len && all_hex(reply),
                           "a memory read gave other than the bytes asked for");
            }
            break;
        }
        default:
            break;
    }
}

// A packet longer than the server takes ("$" and more than kMaxPacket bytes,
// with or without its "#hh"), then "$?#3f": the long one is refused and the
// stream resynchronised, so the query gets its stop reply and nothing else
// is answered.
void check_resynchronised(std::string_view in, const ServerOutput& out) {
    constexpr std::string_view query = "$?#3f";
    if (in.size() < query.size() + 1 || in.substr(in.size() - query.size()) != query ||
        in[0] != '$') {
        return;
    }
    std::string_view body = in.substr(1, in.size() - query.size() - 1);
    if (body.size() >= 3 && body[body.size() - 3] == '#') {
        body.remove_suffix(3);
    }
    if (body.size() <= GdbServer::kMaxPacket || body.find_first_of("$#}*\x03") != body.npos) {
        return;
    }
    FUZZ_CHECK(out.packets.size() == 1 && !out.packets[0].empty() &&
                   (out.packets[0][0] == 'S' || out.packets[0][0] == 'T'),
               "after a packet longer than the server takes, the next one was not answered "
               "alone");
}

const ElfImage& program() {
    static const ElfImage image =
        ElfImage::load(std::string(TARNWICK_TEST_PROGRAMS) + "/calls.elf");
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // A fresh core each time (loading through write_memory keeps this cheap).
    Machine m{stm32f411::kCoreLayout};
    for (const auto& seg : program().segments()) {
        if (!seg.bytes.empty()) {
            m.write_memory(seg.paddr, seg.bytes);
        }
    }
    m.reset_core();

    int sv[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
    std::string output;
    std::thread client([&] { output = tw::fuzz::exchange(sv[0], input); });
    GdbServer::Outcome outcome;
    {
        GdbServer server(m, m.cycles() + from_ms(2));
        server.slice = from_us(500);
        server.attach(sv[1]);
        outcome = server.serve();
    }
    client.join();
    (void)outcome;

    if (std::getenv("FUZZ_SHOW_OUTPUT") != nullptr) {
        std::fprintf(stderr, "server sent: %s\n", output.c_str());
    }
    const ServerOutput out = parse_output(output);
    if (const auto one = as_one_packet(input)) {
        check_reply(*one, out);
    }
    check_resynchronised(input, out);
    return 0;
}
