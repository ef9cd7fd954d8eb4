/*
 * Lets one GDB client inspect and control a simulated core over a stream socket, using the remote
 * serial protocol. Once the client socket is set, serve loops: read_packet unframes a command,
 * handle carries it out on the Machine, and send_packet frames the reply. Continue and step go
 * through resume; a continue runs the core in slices and looks at the socket between them for a
 * Ctrl-C or a closed connection. Both kinds of reading share inbuf_, so bytes picked up while the
 * core runs can still be parsed as packets later. Setting outcome_ ends the session, after which
 * serve closes the socket and restores the machine's stop flags.
 */
#include "gdb_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

namespace tw {

namespace {

constexpr int kRegCount = 40;
// These numbers must agree with the regnum values in target_xml, since the client addresses
// registers by them. Registers from kMsp up to kRegCount are looked up by position in the order
// tables of read_register and write_register.
constexpr int kXpsr = 16, kD0 = 17, kFpscr = 33, kMsp = 34;
constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;

// Only the sixteen d registers, 17 to 32, are 8 bytes wide. The width also fixes how many hex
// digits a register takes in g, G, p and P packets, so it must match the bitsize in target_xml.
int reg_bytes(int n) {
    return n >= kD0 && n < kD0 + 16 ? 8 : 4;
}

// The g and G packets carry no register names or numbers, so the client splits them by this
// description. Adding or reordering a register here means changing the constants above, reg_bytes
// and both order tables as well.
std::string target_xml() {
    std::string x =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n<architecture>arm</architecture>\n"
        "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (int r = 0; r <= 12; ++r) {
        x +=
            fmt::format("<reg name=\"r{}\" bitsize=\"32\" regnum=\"{}\" type=\"uint32\"/>\n", r, r);
    }
    x += "<reg name=\"sp\" bitsize=\"32\" regnum=\"13\" type=\"data_ptr\"/>\n"
         "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\" type=\"uint32\"/>\n"
         "<reg name=\"pc\" bitsize=\"32\" regnum=\"15\" type=\"code_ptr\"/>\n"
         "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\" type=\"uint32\"/>\n"
         "</feature>\n<feature name=\"org.gnu.gdb.arm.vfp\">\n";
    for (int d = 0; d < 16; ++d) {
        x += fmt::format("<reg name=\"d{}\" bitsize=\"64\" regnum=\"{}\" type=\"ieee_double\"/>\n",
                         d, kD0 + d);
    }
    x += "<reg name=\"fpscr\" bitsize=\"32\" regnum=\"33\" type=\"int\" group=\"float\"/>\n"
         "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n"
         "<reg name=\"msp\" bitsize=\"32\" regnum=\"34\" type=\"data_ptr\" group=\"system\"/>\n"
         "<reg name=\"psp\" bitsize=\"32\" regnum=\"35\" type=\"data_ptr\" group=\"system\"/>\n"
         "</feature>\n<feature name=\"org.tarnwick.m-special\">\n"
         "<reg name=\"primask\" bitsize=\"32\" regnum=\"36\" type=\"int\" group=\"system\"/>\n"
         "<reg name=\"basepri\" bitsize=\"32\" regnum=\"37\" type=\"int\" group=\"system\"/>\n"
         "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"38\" type=\"int\" group=\"system\"/>\n"
         "<reg name=\"control\" bitsize=\"32\" regnum=\"39\" type=\"int\" group=\"system\"/>\n"
         "</feature>\n</target>\n";
    return x;
}

// Little-endian hex of `bytes` bytes of v (target byte order).
std::string hex_le(std::uint64_t v, int bytes) {
    std::string s;
    // The lowest byte goes out first: 0x20001000 with 4 bytes becomes "00100020".
    for (int i = 0; i < bytes; ++i) {
        s += fmt::format("{:02x}", static_cast<unsigned>((v >> (8 * i)) & 0xFFu));
    }
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view h) {
    // An odd digit count is rejected before the loop, which reads digits in pairs and would
    // otherwise index past the end. Empty input is valid and gives an empty vector, not nullopt.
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
    // Sixteen digits are exactly 64 bits, so the accumulation below cannot overflow. Empty text is
    // an error rather than zero, which makes a missing field detectable.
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

// Goes from the highest byte down so that the first one ends up in the low bits: 78 56 34 12 gives
// 0x12345678. The caller must make sure that at + n does not exceed b.size().
std::uint64_t le_value(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) {
        v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    }
    return v;
}

// "addr,len" (followed by ':' data when `data` is given).
bool parse_addr_len(std::string_view s, std::uint32_t& addr, std::size_t& len,
                    std::string_view* data = nullptr) {
    const auto comma = s.find(',');
    if (comma == std::string_view::npos) {
        return false;
    }
    auto end = s.size();
    // The length field ends at the first ':' when data follows, else at the end of the text.
    // Searching from the left matters for binary data, which may itself contain ':' or ','. For
    // "20000000,4:01020304" the fields are 20000000 and 4, and data is "01020304".
    if (data != nullptr) {
        end = s.find(':');
        if (end == std::string_view::npos) {
            return false;
        }
        *data = s.substr(end + 1);
    }
    const auto a = parse_hex(s.substr(0, comma));
    const auto l = parse_hex(s.substr(comma + 1, end - comma - 1));
    // The length cap of 0x10000 bounds the work and the buffer one request can cause. addr and len
    // are assigned only after both fields have passed, so on failure they keep the caller's
    // values.
    if (!a || !l || *a > 0xFFFFFFFFu || *l > 0x10000u) {
        return false;
    }
    addr = static_cast<std::uint32_t>(*a);
    len = static_cast<std::size_t>(*l);
    return true;
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// Memory the host reads and writes directly; everything else (peripherals,
// the system control space) goes through the bus as word or byte accesses.
bool plain_memory(std::uint32_t a, std::size_t n) {
    // The whole range has to lie in one region. Testing a >= base first keeps a - base from
    // wrapping, and the offset is what gets compared: 8 bytes starting 4 before the end of a
    // region give size + 4 and are refused.
    auto in = [&](std::uint32_t base, std::uint32_t size) {
        return a >= base && a - base + n <= size;
    };
    return in(0, mem::kFlashSize) || in(mem::kFlashBase, mem::kFlashSize) ||
           in(mem::kSramBase, mem::kSramSize) || in(mem::kSysMemBase, mem::kSysMemSize) ||
           in(mem::kSramAliasBase, mem::kSramAliasSize);
}

bool on_bus(std::uint32_t a, std::size_t n) {
    auto in = [&](std::uint32_t base, std::uint32_t size) {
        return a >= base && a - base + n <= size;
    };
    return in(mem::kPeriphBase, mem::kPeriphSize) || in(mem::kPpbBase, mem::kPpbSize);
}

}  // namespace

// The initializer list copies the machine's stop flags before the body overwrites them; serve
// writes the copies back when the session ends.
GdbServer::GdbServer(Machine& machine, Cycles end_time)
    : m_(machine),
      end_time_(end_time),
      saved_stop_on_fault_(machine.stop_on_fault),
      saved_stop_on_lockup_(machine.stop_on_lockup) {
    // Under the debugger a fault or a lockup stops the core where it is.
    m_.stop_on_fault = true;
    m_.stop_on_lockup = true;
}

// accept_client and serve set a descriptor to -1 after closing it, so the tests here prevent a
// second close of a number the system may have reused.
GdbServer::~GdbServer() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
}

std::uint16_t GdbServer::listen(std::uint16_t port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        throw std::runtime_error(fmt::format("gdb: socket: {}", std::strerror(errno)));
    }
    // SO_REUSEADDR lets a new run bind the same port while connections of the previous run are
    // still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // Binding to the loopback address keeps the port unreachable from other hosts.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 1) != 0) {
        throw std::runtime_error(
            fmt::format("gdb: cannot listen on 127.0.0.1:{}: {}", port, std::strerror(errno)));
    }
    // With port 0 the system chooses the port during bind, so the real number has to be read back
    // from the socket.
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

void GdbServer::accept_client() {
    // A signal can interrupt the blocking accept without a client having come, so EINTR leads to
    // another try and other errors throw.
    do {
        fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        throw std::runtime_error(fmt::format("gdb: accept: {}", std::strerror(errno)));
    }
    // The protocol exchanges many tiny packets and waits for each answer; without TCP_NODELAY,
    // Nagle's algorithm could hold them back.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::close(listen_fd_);  // one client
    listen_fd_ = -1;
    if (log) {
        log("gdb: client connected");
    }
}

// ---------------------------------------------------------------- transport

bool GdbServer::read_byte(char& c, int timeout_ms) {
    // The socket is touched only when the buffer is empty, so one recv can serve many calls. A
    // timeout of -1 waits without limit. A false return does not tell a timeout from a closed
    // connection, and callers treat both as the end.
    if (inbuf_.empty()) {
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n;
        do {
            n = ::recv(fd_, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            return false;
        }
        inbuf_.append(buf, static_cast<std::size_t>(n));
    }
    c = inbuf_.front();
    inbuf_.erase(0, 1);
    return true;
}

// Returns the payload between '$' and '#', with any escapes still in it; the X command undoes them
// itself. The checksum is the sum of the payload bytes modulo 256, so a plain register read
// arrives as "$g#67", 'g' being 0x67.
std::optional<std::string> GdbServer::read_packet() {
    for (;;) {
        char c = 0;
        if (!read_byte(c, -1)) {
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
        for (;;) {
            if (!read_byte(c, -1)) {
                return std::nullopt;
            }
            if (c == '#') {
                break;
            }
            sum += static_cast<unsigned char>(c);
            data.push_back(c);
        }
        char h[2];
        if (!read_byte(h[0], -1) || !read_byte(h[1], -1)) {
            return std::nullopt;
        }
        const int hi = hex_digit(h[0]), lo = hex_digit(h[1]);
        const bool good =
            hi >= 0 && lo >= 0 && static_cast<unsigned>(hi * 16 + lo) == (sum & 0xFFu);
        // In ack mode a bad checksum is answered with '-', and the outer loop waits for the client
        // to send the packet again. Without acks there is no way to ask for a repeat, so the
        // payload is returned as received.
        if (ack_) {
            const char a = good ? '+' : '-';
            ::send(fd_, &a, 1, MSG_NOSIGNAL);
        }
        if (good || !ack_) {
            return data;
        }
    }
}

bool GdbServer::send_packet(std::string_view data) {
    unsigned sum = 0;
    std::string out = "$";
    for (char c : data) {
        // These four characters have a meaning in the framing: start, end, escape and run-length
        // marker. Each goes out as '}' followed by the character XOR 0x20, so '#' (0x23) becomes
        // 0x7d 0x03. The checksum covers the escaped bytes, as they appear on the wire.
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out.push_back('}');
            c = static_cast<char>(c ^ 0x20);
        }
        sum += static_cast<unsigned char>(c);
        out.push_back(c);
    }
    out += fmt::format("#{:02x}", sum & 0xFFu);
    // In ack mode a '-' causes the same packet to be sent again, up to eight times in all. A short
    // send counts as failure, and so does waiting 10 seconds for the next byte without one
    // arriving.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
            return false;
        }
        if (!ack_) {
            return true;
        }
        char c = 0;
        for (;;) {
            if (!read_byte(c, 10000)) {
                return false;
            }
            if (c == '+' || c == '-') {
                break;
            }
            // A Ctrl-C can arrive ahead of the acknowledgement. It is remembered here and picked
            // up by interrupt_requested during the next continue.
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

// Polls without blocking, so the running core is not held up. True means that resume has to stop,
// either for a Ctrl-C or because the client closed the connection; in the second case outcome_ is
// set too, and resume tells the two apart by it.
bool GdbServer::interrupt_requested() {
    if (pending_interrupt_) {
        pending_interrupt_ = false;
        return true;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
        char buf[256];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            outcome_ = Outcome::Disconnected;
            return true;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\x03') {
                return true;
            }
            // These bytes belong to a later packet and are queued for read_byte.
            inbuf_.push_back(buf[i]);
        }
    }
    return false;
}

// ---------------------------------------------------------------- registers

std::optional<std::string> GdbServer::read_register(int n) {
    using S = Machine::Special;
    std::uint64_t v = 0;
    if (n >= 0 && n <= 15) {
        v = m_.reg(n);
    } else if (n == kXpsr) {
        v = m_.special(S::Xpsr);
    } else if (n >= kD0 && n < kD0 + 16) {
        // Each d register is a pair of s registers with the even one as the low half: number 19 is
        // d2, made of s4 and s5.
        const int s = 2 * (n - kD0);
        v = (static_cast<std::uint64_t>(m_.sreg_bits(s + 1)) << 32) | m_.sreg_bits(s);
    } else if (n == kFpscr) {
        v = m_.special(S::Fpscr);
    } else if (n >= kMsp && n < kRegCount) {
        // Indexed by n - kMsp, so the sequence must follow regnum 34 to 39: number 36 gives index
        // 2, Primask.
        static constexpr S order[] = {S::Msp,     S::Psp,       S::Primask,
                                      S::Basepri, S::Faultmask, S::Control};
        v = m_.special(order[n - kMsp]);
    } else {
        return std::nullopt;
    }
    return hex_le(v, reg_bytes(n));
}

bool GdbServer::write_register(int n, std::string_view hex) {
    using S = Machine::Special;
    const auto bytes = from_hex(hex);
    // The width must match exactly, so nothing is written from a short or overlong value.
    if (!bytes || static_cast<int>(bytes->size()) != reg_bytes(n)) {
        return false;
    }
    const std::uint64_t v = le_value(*bytes, 0, reg_bytes(n));
    const auto w = static_cast<std::uint32_t>(v);
    if (n >= 0 && n <= 15) {
        m_.set_reg(n, w);
    } else if (n == kXpsr) {
        m_.set_special(S::Xpsr, w);
    } else if (n >= kD0 && n < kD0 + 16) {
        // Reverse of the split in read_register. The text "000000000000f03f" gives v =
        // 0x3ff0000000000000, so the even s register gets 0 and the odd one 0x3ff00000.
        const int s = 2 * (n - kD0);
        m_.set_sreg_bits(s, w);
        m_.set_sreg_bits(s + 1, static_cast<std::uint32_t>(v >> 32));
    } else if (n == kFpscr) {
        m_.set_special(S::Fpscr, w);
    } else if (n >= kMsp && n < kRegCount) {
        static constexpr S order[] = {S::Msp,     S::Psp,       S::Primask,
                                      S::Basepri, S::Faultmask, S::Control};
        m_.set_special(order[n - kMsp], w);
    } else {
        return false;
    }
    return true;
}

// Concatenates the registers in number order without separators: 24 of 4 bytes and 16 of 8 bytes
// make 224 bytes, or 448 hex digits. Dereferencing is valid because read_register has a value for
// each number below kRegCount.
std::string GdbServer::read_registers() {
    std::string out;
    for (int n = 0; n < kRegCount; ++n) {
        out += *read_register(n);
    }
    return out;
}

bool GdbServer::write_registers(std::string_view hex) {
    std::size_t at = 0;
    // Text that ends on a register boundary is accepted and leaves the remaining registers alone;
    // 128 digits set just r0 to pc. Text that ends inside a register fails, but the registers
    // before it have already been written.
    for (int n = 0; n < kRegCount && at < hex.size(); ++n) {
        const std::size_t len = 2 * static_cast<std::size_t>(reg_bytes(n));
        if (at + len > hex.size() || !write_register(n, hex.substr(at, len))) {
            return false;
        }
        at += len;
    }
    return true;
}

// ---------------------------------------------------------------- memory

std::string GdbServer::read_mem(std::uint32_t addr, std::size_t len) {
    std::vector<std::uint8_t> bytes;
    try {
        if (plain_memory(addr, len)) {
            bytes = m_.read_memory(addr, len);
        } else if (on_bus(addr, len)) {
            // Registers read as the core would: aligned words where they fit.
            std::size_t i = 0;
            while (i < len) {
                const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
                // Seven bytes from an address ending in 2 are read as two single bytes, one word
                // at 4, and a last byte at 8.
                if ((a & 3u) == 0 && len - i >= 4) {
                    const std::uint32_t v = m_.bus().read(a, 4);
                    for (int b = 0; b < 4; ++b) {
                        bytes.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
                    }
                    i += 4;
                } else {
                    bytes.push_back(static_cast<std::uint8_t>(m_.bus().read(a, 1)));
                    ++i;
                }
            }
        } else {
            return "E01";
        }
    } catch (const std::exception&) {
        // An access that throws part of the way drops the bytes gathered so far, so the client
        // sees an error instead of a shortened reply.
        return "E01";
    }
    std::string out;
    for (auto b : bytes) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

// Uses the same split into direct memory and bus accesses as read_mem. If a bus access throws, the
// result is false, though earlier words or bytes of the request have already reached the bus.
bool GdbServer::write_mem(std::uint32_t addr, const std::vector<std::uint8_t>& bytes) {
    try {
        if (plain_memory(addr, bytes.size())) {
            m_.write_memory(addr, bytes);
            return true;
        }
        if (on_bus(addr, bytes.size())) {
            std::size_t i = 0;
            while (i < bytes.size()) {
                const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
                if ((a & 3u) == 0 && bytes.size() - i >= 4) {
                    m_.bus().write(a, 4, static_cast<std::uint32_t>(le_value(bytes, i, 4)));
                    i += 4;
                } else {
                    m_.bus().write(a, 1, bytes[i]);
                    ++i;
                }
            }
            return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

// ---------------------------------------------------------------- running

std::string GdbServer::stop_reply(int signal, const std::string& why) {
    // Kept so that a later '?' query can repeat the reason for the stop.
    last_signal_ = signal;
    if (!why.empty()) {
        // Console output for the user ("O" packet, hex text).
        std::string o = "O";
        for (char c : why + "\n") {
            o += fmt::format("{:02x}", static_cast<unsigned char>(c));
        }
        send_packet(o);
        if (log) {
            log("gdb: " + why);
        }
    }
    // The signal is written as two hex digits, so kSigSegv (11) gives "S0b".
    return fmt::format("S{:02x}", signal);
}

std::string GdbServer::resume(bool step) {
    auto budget_over = [&] {
        return stop_reply(kSigTrap, fmt::format("simulated time budget of {:.6f} s reached",
                                                to_seconds(end_time_)));
    };
    // Turns an end reason into a stop reply; nullopt means that the reason alone does not stop the
    // client, and the caller decides what comes next.
    auto report = [&](EndReason r) -> std::optional<std::string> {
        last_end_ = r;
        switch (r) {
            case EndReason::Fault: {
                const auto& f = m_.fault();
                return stop_reply(kSigSegv, f ? "fault: " + f->description : "fault");
            }
            case EndReason::Lockup:
                // A lockup is reported once per session. The client can then continue, and later
                // lockup results fall through to nullopt, so time can advance to the budget or a
                // Ctrl-C.
                if (!lockup_reported_) {
                    lockup_reported_ = true;
                    m_.stop_on_lockup = false;  // from now on the peripherals run on
                    const auto& l = m_.lockup();
                    return stop_reply(
                        kSigSegv, l ? fmt::format("core locked up in {}: {}", l->handler, l->cause)
                                    : "core locked up");
                }
                return std::nullopt;
            case EndReason::Breakpoint:
                return stop_reply(kSigTrap, "");
            default:
                return std::nullopt;
        }
    };
    // Checked before anything runs, so a step or continue after the budget is used up reports it
    // again without moving the core.
    if (m_.now() >= end_time_) {
        return budget_over();
    }
    if (step) {
        const EndReason r = m_.step_instruction();
        if (auto s = report(r)) {
            return *s;
        }
        return stop_reply(kSigTrap, "");
    }
    // Continuing from a breakpoint's address executes that instruction.
    if (std::find(breakpoints_.begin(), breakpoints_.end(), m_.pc()) != breakpoints_.end()) {
        // Without this single step, the breakpoint at the current pc would stop the core again
        // before it made progress.
        if (auto s = report(m_.step_instruction())) {
            return *s;
        }
    }
    for (;;) {
        // The slice sets how much simulated time may pass before a Ctrl-C is noticed. Taking the
        // minimum keeps the last slice from being aimed beyond end_time_.
        const Cycles next = std::min(end_time_, m_.now() + slice);
        const EndReason r = m_.run_until(next);
        if (auto s = report(r)) {
            return *s;
        }
        if (m_.now() >= end_time_) {
            return budget_over();
        }
        if (interrupt_requested()) {
            // The client has closed the connection, so the empty string is a placeholder that
            // handle discards.
            if (outcome_) {
                return "";
            }
            return stop_reply(kSigInt, "");
        }
    }
}

// ---------------------------------------------------------------- commands

std::string GdbServer::features(std::string_view args) {
    // "target.xml:OFFSET,LENGTH"
    const std::string_view name = "target.xml:";
    if (!starts_with(args, name)) {
        return "E00";
    }
    std::uint32_t off = 0;
    std::size_t len = 0;
    if (!parse_addr_len(args.substr(name.size()), off, len)) {
        return "E00";
    }
    // Built on the first request and reused, so offsets in successive requests refer to the same
    // text.
    static const std::string xml = target_xml();
    if (off >= xml.size()) {
        return "l";
    }
    const std::string chunk = xml.substr(off, len);
    // The prefix 'l' marks the last piece and 'm' says that more follows. The client asks again at
    // the next offset until it gets 'l'; an offset at or past the end gets a bare 'l' above.
    return (off + chunk.size() >= xml.size() ? "l" : "m") + chunk;
}

// An empty string is still sent, as an empty packet, which tells the client that the command is
// not supported. nullopt suppresses the reply altogether.
std::optional<std::string> GdbServer::handle(const std::string& p) {
    if (p.empty()) {
        return "";
    }
    const std::string_view v(p);
    switch (p[0]) {
        case '\x03':
            return stop_reply(kSigInt, "");
        case '?':
            return fmt::format("S{:02x}", last_signal_);
        case 'g':
            return read_registers();
        case 'G':
            return write_registers(v.substr(1)) ? "OK" : "E01";
        case 'p': {
            const auto n = parse_hex(v.substr(1));
            if (!n) {
                return "E01";
            }
            auto r = read_register(static_cast<int>(*n));
            return r ? *r : "E01";
        }
        case 'P': {
            const auto eq = v.find('=');
            const auto n =
                eq == std::string_view::npos ? std::nullopt : parse_hex(v.substr(1, eq - 1));
            // The range is tested on the 64-bit value, before the cast to int could turn a huge
            // number into a valid one. "P10=00000001" has n = 16 and sets xpsr to 0x01000000.
            if (!n || *n >= kRegCount) {
                return "E01";
            }
            return write_register(static_cast<int>(*n), v.substr(eq + 1)) ? "OK" : "E01";
        }
        case 'm': {
            std::uint32_t a = 0;
            std::size_t n = 0;
            if (!parse_addr_len(v.substr(1), a, n)) {
                return "E01";
            }
            return read_mem(a, n);
        }
        case 'M': {
            std::uint32_t a = 0;
            std::size_t n = 0;
            std::string_view data;
            if (!parse_addr_len(v.substr(1), a, n, &data)) {
                return "E01";
            }
            const auto bytes = from_hex(data);
            if (!bytes || bytes->size() != n) {
                return "E01";
            }
            return write_mem(a, *bytes) ? "OK" : "E01";
        }
        case 'X': {
            std::uint32_t a = 0;
            std::size_t n = 0;
            std::string_view data;
            if (!parse_addr_len(v.substr(1), a, n, &data)) {
                return "E01";
            }
            std::vector<std::uint8_t> bytes;
            for (std::size_t i = 0; i < data.size(); ++i) {
                char c = data[i];
                // Undoes the escape used in binary data: 0x7d 0x03 becomes '#'. The count in the
                // header refers to unescaped bytes, so the length is compared after this loop.
                if (c == '}' && i + 1 < data.size()) {
                    c = static_cast<char>(data[++i] ^ 0x20);
                }
                bytes.push_back(static_cast<std::uint8_t>(c));
            }
            if (bytes.size() != n) {
                return "E01";
            }
            // A zero-length X is how the client probes for binary download support, so it succeeds
            // whatever the address.
            return n == 0 || write_mem(a, bytes) ? "OK" : "E01";
        }
        case 'c':
        case 'C':
        case 's':
        case 'S': {
            // An address to resume at (c/s only; the signal of C/S is dropped).
            const bool step = p[0] == 's' || p[0] == 'S';
            if ((p[0] == 'c' || p[0] == 's') && p.size() > 1) {
                if (const auto a = parse_hex(v.substr(1))) {
                    m_.set_reg(15, static_cast<std::uint32_t>(*a));
                }
            }
            std::string r = resume(step);
            if (outcome_) {
                return std::nullopt;  // the client went away while running
            }
            return r;
        }
        case 'Z':
        case 'z': {
            // Types 0 and 1, software and hardware breakpoints, are treated alike.
            if (p.size() < 2 || (p[1] != '0' && p[1] != '1') || p.size() < 3 || p[2] != ',') {
                return "";  // watchpoints are not supported
            }
            const auto rest = v.substr(3);
            const auto comma = rest.find(',');
            const auto a = parse_hex(rest.substr(0, comma));
            if (!a) {
                return "E01";
            }
            // Bit 0 marks Thumb state and is not part of the instruction's address. Clearing it
            // lets the entry compare equal to the pc in resume and to the address in a later z
            // packet.
            const auto addr = static_cast<std::uint32_t>(*a) & ~1u;
            if (p[0] == 'Z') {
                m_.add_breakpoint(addr);
                breakpoints_.push_back(addr);
            } else {
                // Removing an address that is not in the list changes nothing and still answers
                // OK.
                const auto it = std::find(breakpoints_.begin(), breakpoints_.end(), addr);
                if (it != breakpoints_.end()) {
                    breakpoints_.erase(it);
                    m_.remove_breakpoint(addr);
                }
            }
            return "OK";
        }
        case 'k':
            outcome_ = Outcome::Killed;
            return std::nullopt;
        case 'D':
            // Setting the outcome does not drop the reply: serve sends this OK first and leaves
            // its loop afterwards.
            outcome_ = Outcome::Detached;
            return "OK";
        case 'H':
            return "OK";
        case 'T':
            return "OK";
        default:
            break;
    }
    if (starts_with(v, "qSupported")) {
        // PacketSize is in hex, so 4000 announces 16384 bytes.
        return "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+";
    }
    if (v == "QStartNoAckMode") {
        return "OK";  // ack mode ends once this reply is acknowledged
    }
    if (starts_with(v, "qXfer:features:read:")) {
        return features(v.substr(std::string_view("qXfer:features:read:").size()));
    }
    if (v == "qAttached" || starts_with(v, "qAttached:")) {
        // Claims that the client attached to an existing process, which makes GDB detach on quit
        // by default instead of killing it.
        return "1";
    }
    if (v == "qC") {
        // The core is presented as a single thread with id 1; the thread list below gives that id
        // and then ends with 'l'.
        return "QC1";
    }
    if (v == "qfThreadInfo") {
        return "m1";
    }
    if (v == "qsThreadInfo") {
        return "l";
    }
    if (v == "qOffsets") {
        return "Text=0;Data=0;Bss=0";
    }
    if (starts_with(v, "qSymbol")) {
        return "OK";
    }
    return "";  // vCont?, vMustReplyEmpty and everything not supported
}

GdbServer::Outcome GdbServer::serve() {
    while (!outcome_) {
        const auto packet = read_packet();
        if (!packet) {
            outcome_ = Outcome::Disconnected;
            break;
        }
        const auto reply = handle(*packet);
        if (reply && !send_packet(*reply)) {
            // A failed send after D must not replace Detached, hence the test.
            if (!outcome_) {
                outcome_ = Outcome::Disconnected;
            }
        }
        // Switched off after the reply has gone out, because the OK itself is still exchanged
        // under the old rules and its '+' has to be consumed by send_packet.
        if (*packet == "QStartNoAckMode") {
            ack_ = false;
        }
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // The machine outlives the session, so it gets its original settings back, including
    // stop_on_lockup if resume cleared it.
    m_.stop_on_fault = saved_stop_on_fault_;
    m_.stop_on_lockup = saved_stop_on_lockup_;
    if (log) {
        log(*outcome_ == Outcome::Killed     ? "gdb: killed by the client"
            : *outcome_ == Outcome::Detached ? "gdb: client detached"
                                             : "gdb: client disconnected");
    }
    return *outcome_;
}

}  // namespace tw
