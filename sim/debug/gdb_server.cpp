#include "debug/gdb_server.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

#include "core/bounds.hpp"

namespace tw {

namespace {

constexpr int kRegCount = 40;
constexpr int kXpsr = 16, kD0 = 17, kFpscr = 33, kMsp = 34;
constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;

int reg_bytes(int n) {
    return n >= kD0 && n < kD0 + 16 ? 8 : 4;
}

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

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// Memory the host reads and writes directly; everything else (peripherals,
// the system control space) goes through the bus as word or byte accesses.
bool plain_memory(const CoreLayout& l, std::uint32_t a, std::size_t n) {
    auto in = [&](const AddressWindow& w) { return a >= w.base && a - w.base + n <= w.size; };
    return in(l.boot_alias) || in(l.flash) || in(l.sram) || in(l.system_memory) ||
           in(l.sram_bitband_alias);
}

// The debugger's accesses: no warnings, no trace entries.
class DebugAccess {
public:
    explicit DebugAccess(Machine& m)
        : m_(m), muted_(m.diag().muted), tracing_(m.bus().tracing()) {
        m_.diag().muted = true;
        if (tracing_) {
            m_.bus().set_tracing(false, keep_);
        }
    }
    ~DebugAccess() {
        m_.diag().muted = muted_;
        if (tracing_) {
            m_.bus().set_tracing(true, keep_);
        }
    }
    DebugAccess(const DebugAccess&) = delete;
    DebugAccess& operator=(const DebugAccess&) = delete;

private:
    Machine& m_;
    bool muted_, tracing_;
    bool keep_ = false;
};

bool on_bus(const CoreLayout& l, std::uint32_t a, std::size_t n) {
    auto in = [&](const AddressWindow& w) { return a >= w.base && a - w.base + n <= w.size; };
    return in(l.peripherals) || in(l.private_peripheral_bus);
}

// A part of a document served by qXfer ("OFFSET,LENGTH"): 'm' and more to
// come, or 'l' with the last of it.
std::string xfer_chunk(const std::string& doc, std::string_view args) {
    std::uint32_t off = 0;
    std::size_t len = 0;
    if (!rsp::parse_addr_len(args, off, len)) {
        return "E00";
    }
    if (off >= doc.size()) {
        return "l";
    }
    const std::string chunk = doc.substr(off, len);
    return (off + chunk.size() >= doc.size() ? "l" : "m") + chunk;
}

}  // namespace

GdbServer::GdbServer(Machine& machine, Picoseconds end_time)
    : m_(&machine),
      end_time_(end_time),
      saved_stop_on_fault_(machine.stop_on_fault),
      saved_stop_on_lockup_(machine.stop_on_lockup) {
    // Under the debugger a fault or a lockup stops the core where it is.
    m_->stop_on_fault = true;
    m_->stop_on_lockup = true;
    auto say = [this](const std::string& text) {
        if (log) {
            log(text);
        }
    };
    transport_.log = say;
    channel_.log = say;
    // A signal while waiting for the client: the session ends.
    transport_.stop_wait = [this] {
        if (stop_requested && stop_requested() != 0) {
            outcome_ = Outcome::Interrupted;
            return true;
        }
        return false;
    };
}

GdbServer::~GdbServer() = default;

std::uint16_t GdbServer::listen(std::uint16_t port) {
    return transport_.listen(port);
}

void GdbServer::accept_client() {
    transport_.accept_client();
}

void GdbServer::attach(int fd) {
    transport_.attach(fd);
}

bool GdbServer::interrupt_requested() {
    switch (channel_.poll_interrupt()) {
        case GdbTransport::Incoming::CtrlC:
            return true;
        case GdbTransport::Incoming::Closed:
            outcome_ = Outcome::Disconnected;
            return true;
        case GdbTransport::Incoming::Nothing:
            break;
    }
    return false;
}

// ---------------------------------------------------------------- registers

std::optional<std::string> GdbServer::read_register(int n) {
    using S = Machine::Special;
    std::uint64_t v = 0;
    if (n >= 0 && n <= 15) {
        v = m_->reg(n);
    } else if (n == kXpsr) {
        v = m_->special(S::Xpsr);
    } else if (n >= kD0 && n < kD0 + 16) {
        const int s = 2 * (n - kD0);
        v = (static_cast<std::uint64_t>(m_->sreg_bits(s + 1)) << 32) | m_->sreg_bits(s);
    } else if (n == kFpscr) {
        v = m_->special(S::Fpscr);
    } else if (n >= kMsp && n < kRegCount) {
        static constexpr S order[] = {S::Msp,     S::Psp,       S::Primask,
                                      S::Basepri, S::Faultmask, S::Control};
        v = m_->special(order[n - kMsp]);
    } else {
        return std::nullopt;
    }
    return rsp::hex_le(v, reg_bytes(n));
}

bool GdbServer::write_register(int n, std::string_view hex) {
    using S = Machine::Special;
    const auto bytes = rsp::from_hex(hex);
    if (!bytes || static_cast<int>(bytes->size()) != reg_bytes(n)) {
        return false;
    }
    const std::uint64_t v = rsp::le_value(*bytes, 0, reg_bytes(n));
    const auto w = static_cast<std::uint32_t>(v);
    if (n >= 0 && n <= 15) {
        m_->set_reg(n, w);
    } else if (n == kXpsr) {
        m_->set_special(S::Xpsr, w);
    } else if (n >= kD0 && n < kD0 + 16) {
        const int s = 2 * (n - kD0);
        m_->set_sreg_bits(s, w);
        m_->set_sreg_bits(s + 1, static_cast<std::uint32_t>(v >> 32));
    } else if (n == kFpscr) {
        m_->set_special(S::Fpscr, w);
    } else if (n >= kMsp && n < kRegCount) {
        static constexpr S order[] = {S::Msp,     S::Psp,       S::Primask,
                                      S::Basepri, S::Faultmask, S::Control};
        m_->set_special(order[n - kMsp], w);
    } else {
        return false;
    }
    return true;
}

std::string GdbServer::read_registers() {
    std::string out;
    for (int n = 0; n < kRegCount; ++n) {
        out += *read_register(n);
    }
    return out;
}

bool GdbServer::write_registers(std::string_view hex) {
    std::size_t total = 0;
    for (int n = 0; n < kRegCount; ++n) {
        total += 2 * static_cast<std::size_t>(reg_bytes(n));
    }
    if (hex.size() > total) {
        return false;  // more than the register file
    }
    std::size_t at = 0;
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
    DebugAccess quiet(*m_);
    try {
        if (plain_memory(m_->layout(), addr, len)) {
            bytes = m_->read_memory(addr, len);
        } else if (on_bus(m_->layout(), addr, len)) {
            // Registers read as the core would: aligned words where they fit.
            std::size_t i = 0;
            while (i < len) {
                const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
                if (m_->bus().find(a) == nullptr) {
                    if (i == 0) {
                        return "E01";  // nothing there
                    }
                    break;  // what could be read
                }
                if ((a & 3u) == 0 && len - i >= 4) {
                    const std::uint32_t v = m_->bus().read(a, 4);
                    for (int b = 0; b < 4; ++b) {
                        bytes.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
                    }
                    i += 4;
                } else {
                    bytes.push_back(static_cast<std::uint8_t>(m_->bus().read(a, 1)));
                    ++i;
                }
            }
        } else {
            return "E01";
        }
    } catch (const std::exception&) {
        return "E01";
    }
    return rsp::hex_bytes(bytes);
}

bool GdbServer::write_mem(std::uint32_t addr, const std::vector<std::uint8_t>& bytes) {
    DebugAccess quiet(*m_);
    const CoreLayout& l = m_->layout();
    if (l.boot_alias.contains(addr, bytes.size())) {
        addr = addr - l.boot_alias.base + l.flash.base;  // the same cells
    }
    try {
        if (plain_memory(l, addr, bytes.size())) {
            m_->write_memory(addr, bytes);
            return true;
        }
        if (on_bus(m_->layout(), addr, bytes.size())) {
            std::size_t i = 0;
            while (i < bytes.size()) {
                const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
                if (m_->bus().find(a) == nullptr) {
                    return false;
                }
                if ((a & 3u) == 0 && bytes.size() - i >= 4) {
                    m_->bus().write(a, 4, static_cast<std::uint32_t>(rsp::le_value(bytes, i, 4)));
                    i += 4;
                } else {
                    m_->bus().write(a, 1, bytes[i]);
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

// A note for the user, on the client's console only (one side: under
// "make debug" the board's own output is not the user's terminal).
void GdbServer::console(const std::string& text) {
    // Stop reasons name the image's symbols: escaped for GDB's terminal.
    send_packet("O" + rsp::hex_text(terminal_safe(text) + "\n"));
}

std::string GdbServer::stop_reply(int signal, const std::string& why) {
    last_signal_ = signal;
    if (!why.empty()) {
        console(why);
    }
    return fmt::format("S{:02x}", signal);
}

std::optional<std::string> GdbServer::resume(bool step) {
    if (exited_) {
        return std::string("E01");  // no program: "run" first
    }
    if (m_->now() >= end_time_) {
        // Resumed at the limit: the run is over.
        last_end_ = EndReason::Time;
        exited_ = true;
        console(fmt::format("the run ended at its time limit of {:.6f} s", to_seconds(end_time_)));
        if (!extended_) {
            outcome_ = Outcome::Ended;
        }
        return std::string("W00");
    }
    // The limit is the debugger's own halt, not a signal of the program's:
    // a trace stop for clients that tell them apart (LLDB's batch mode
    // takes a plain signal stop for a crash); GDB sees SIGTRAP.
    auto limit_stop = [&] {
        at_limit_reported_ = true;
        stop_reply(kSigTrap, fmt::format("time limit of {:.6f} s reached; continuing ends the run, "
                                         "'monitor time +SECONDS' extends it",
                                         to_seconds(end_time_)));
        return fmt::format("T{:02x}thread:1;reason:trace;", kSigTrap);
    };
    auto report = [&](EndReason r) -> std::optional<std::string> {
        last_end_ = r;
        switch (r) {
            case EndReason::Fault: {
                const auto& f = m_->fault();
                return stop_reply(kSigSegv, f ? "fault: " + f->description : "fault");
            }
            case EndReason::Lockup:
                if (!lockup_reported_) {
                    lockup_reported_ = true;
                    m_->stop_on_lockup = false;  // from now on the peripherals run on
                    const auto& l = m_->lockup();
                    return stop_reply(kSigSegv, l ? describe(*l) : "core locked up");
                }
                return std::nullopt;
            case EndReason::Exited: {
                // The program ended through semihosting: GDB sees it exit.
                const int status = m_->exit_status().value_or(0);
                exited_ = true;
                console(fmt::format("the program exited with status {} (semihosting)", status));
                if (!extended_) {
                    outcome_ = Outcome::Ended;
                }
                return fmt::format("W{:02x}", status & 0xFF);
            }
            case EndReason::Breakpoint:
                if (const auto& w = m_->watch_hit()) {
                    last_signal_ = kSigTrap;
                    const char* kind = w->kind == Machine::WatchKind::Write  ? "watch"
                                       : w->kind == Machine::WatchKind::Read ? "rwatch"
                                                                             : "awatch";
                    if (w->before) {
                        watch_resume_pc_ = m_->pc();  // the access is still to come
                    }
                    return fmt::format("T{:02x}{}:{:x};", kSigTrap, kind, w->addr);
                }
                return stop_reply(kSigTrap, "");
            default:
                return std::nullopt;
        }
    };
    auto interrupted = [&]() -> std::optional<std::string> {
        if (stop_requested) {
            if (const int sig = stop_requested()) {
                outcome_ = Outcome::Interrupted;
                return fmt::format("X{:02x}", sig);
            }
        }
        if (interrupt_requested()) {
            if (outcome_) {
                return std::nullopt;  // the client went away
            }
            return stop_reply(kSigInt, "");
        }
        return std::string();
    };
    if (on_resume) {
        on_resume();
    }
    // Resuming from a watchpoint stop in SRAM: the access happens now.
    const bool from_watch = watch_resume_pc_ && *watch_resume_pc_ == m_->pc();
    watch_resume_pc_.reset();
    if (step) {
        const EndReason r = from_watch ? m_->step_unwatched() : m_->step_instruction();
        if (on_slice) {
            on_slice();
        }
        if (auto s = report(r)) {
            return *s;
        }
        return stop_reply(kSigTrap, "");
    }
    // Continuing from a breakpoint's address executes that instruction.
    if (from_watch ||
        std::find(breakpoints_.begin(), breakpoints_.end(), m_->pc()) != breakpoints_.end()) {
        const EndReason rr = from_watch ? m_->step_unwatched() : m_->step_instruction();
        if (auto s = report(rr)) {
            return *s;
        }
    }
    for (;;) {
        const Picoseconds next = std::min(end_time_, m_->now() + slice);
        const EndReason r = m_->run_until(next);
        if (on_slice) {
            on_slice();
        }
        if (auto s = report(r)) {
            return *s;
        }
        if (m_->now() >= end_time_) {
            return limit_stop();
        }
        auto i = interrupted();
        if (!i || !i->empty()) {
            return i;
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
    static const std::string xml = target_xml();
    return xfer_chunk(xml, args.substr(name.size()));
}

std::optional<std::string> GdbServer::handle(const std::string& p) {
    if (p.empty()) {
        return "";
    }
    const std::string_view v(p);
    switch (p[0]) {
        case '\x03':
            return std::nullopt;  // already stopped: the stop was reported
        case '?':
            return exited_ ? std::string("W00") : fmt::format("S{:02x}", last_signal_);
        case '!':
            extended_ = true;
            return "OK";
        case 'R':
            do_restart();
            return std::nullopt;
        case 'g':
            return read_registers();
        case 'G':
            return write_registers(v.substr(1)) ? "OK" : "E01";
        case 'p': {
            const auto n = rsp::parse_hex(v.substr(1));
            if (!n || *n >= kRegCount) {
                return "E01";  // outside the register file
            }
            auto r = read_register(static_cast<int>(*n));
            return r ? *r : "E01";
        }
        case 'P': {
            const auto eq = v.find('=');
            const auto n =
                eq == std::string_view::npos ? std::nullopt : rsp::parse_hex(v.substr(1, eq - 1));
            if (!n || *n >= kRegCount) {
                return "E01";
            }
            return write_register(static_cast<int>(*n), v.substr(eq + 1)) ? "OK" : "E01";
        }
        case 'm': {
            std::uint32_t a = 0;
            std::size_t n = 0;
            if (!rsp::parse_addr_len(v.substr(1), a, n)) {
                return "E01";
            }
            return read_mem(a, n);
        }
        case 'M': {
            std::uint32_t a = 0;
            std::size_t n = 0;
            std::string_view data;
            if (!rsp::parse_addr_len(v.substr(1), a, n, &data)) {
                return "E01";
            }
            const auto bytes = rsp::from_hex(data);
            if (!bytes || bytes->size() != n) {
                return "E01";
            }
            return write_mem(a, *bytes) ? "OK" : "E01";
        }
        case 'X': {
            std::uint32_t a = 0;
            std::size_t n = 0;
            std::string_view data;
            if (!rsp::parse_addr_len(v.substr(1), a, n, &data)) {
                return "E01";
            }
            const auto bytes = rsp::unescape_binary(data);
            if (bytes.size() != n) {
                return "E01";
            }
            return n == 0 || write_mem(a, bytes) ? "OK" : "E01";
        }
        case 'c':
        case 'C':
        case 's':
        case 'S': {
            // An address to resume at (c/s only; the signal of C/S is dropped).
            const bool step = p[0] == 's' || p[0] == 'S';
            if ((p[0] == 'c' || p[0] == 's') && p.size() > 1) {
                if (const auto a = rsp::parse_hex(v.substr(1))) {
                    m_->set_reg(15, static_cast<std::uint32_t>(*a));
                }
            }
            return resume(step);
        }
        case 'Z':
        case 'z':
            return watchpoint(v);
        case 'k':
            if (extended_) {
                killed_ = true;
                exited_ = true;
                return std::nullopt;
            }
            outcome_ = Outcome::Killed;
            return std::nullopt;
        case 'D':
            outcome_ = Outcome::Detached;
            return "OK";
        case 'H':
            return "OK";
        case 'T':
            return "OK";
        default:
            break;
    }
    if (starts_with(v, "vKill")) {
        killed_ = true;
        exited_ = true;
        return "OK";
    }
    if (v == "vCont?") {
        return "vCont;c;C;s;S;t";
    }
    if (starts_with(v, "vCont;")) {
        return vcont(v.substr(6));
    }
    if (starts_with(v, "vFlashErase:")) {
        return flash_erase(v.substr(12));
    }
    if (starts_with(v, "vFlashWrite:")) {
        return flash_write(v.substr(12));
    }
    if (starts_with(v, "qCRC:")) {
        return memory_crc(v.substr(5));
    }
    if (v == "vFlashDone") {
        return "OK";  // each write is programmed as it comes
    }
    if (starts_with(v, "vRun")) {
        const std::string r = do_restart();
        return r.empty() ? fmt::format("S{:02x}", kSigTrap) : r;
    }
    if (starts_with(v, "qRcmd,")) {
        const auto bytes = rsp::from_hex(v.substr(6));
        if (!bytes) {
            return "E01";
        }
        return monitor(std::string(bytes->begin(), bytes->end()));
    }
    if (starts_with(v, "qSupported")) {
        return fmt::format(
            "PacketSize={:x};qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+",
            kMaxPacket);
    }
    if (v == "QStartNoAckMode") {
        return "OK";  // ack mode ends once this reply is acknowledged
    }
    if (starts_with(v, "qXfer:features:read:")) {
        return features(v.substr(std::string_view("qXfer:features:read:").size()));
    }
    if (starts_with(v, "qXfer:memory-map:read::")) {
        return xfer_chunk(memory_map_xml(),
                          v.substr(std::string_view("qXfer:memory-map:read::").size()));
    }
    if (v == "qAttached" || starts_with(v, "qAttached:")) {
        return "1";
    }
    if (v == "qC") {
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

// vCont;ACTION[:TID];...: the first action that names the board's one
// thread (1), all threads (-1), any (0) or no thread applies. c/C continue,
// s/S step (the signal dropped, as for C and S), t leaves the core stopped
// and reports that stop.
std::optional<std::string> GdbServer::vcont(std::string_view actions) {
    auto ours = [](std::string_view tid) {
        if (tid.empty()) {
            return true;
        }
        if (tid[0] == 'p') {
            const auto dot = tid.find('.');
            tid = dot == std::string_view::npos ? std::string_view("-1") : tid.substr(dot + 1);
        }
        if (tid == "-1") {
            return true;
        }
        const auto n = rsp::parse_hex(tid);  // "1", or "0001" as LLDB writes it
        return n && (*n == 0 || *n == 1);
    };
    while (!actions.empty()) {
        const auto semi = actions.find(';');
        std::string_view a = actions.substr(0, semi);
        actions = semi == std::string_view::npos ? std::string_view() : actions.substr(semi + 1);
        std::string_view tid;
        if (const auto colon = a.find(':'); colon != std::string_view::npos) {
            tid = a.substr(colon + 1);
            a = a.substr(0, colon);
        }
        const bool known = a == "c" || a == "s" || a == "t" ||
                           ((a.size() == 3) && (a[0] == 'C' || a[0] == 'S') &&
                            rsp::parse_hex(a.substr(1)));
        if (!known) {
            return std::string("E01");
        }
        if (!ours(tid)) {
            continue;
        }
        if (a == "t") {
            return fmt::format("S{:02x}", 0);
        }
        return resume(a[0] == 's' || a[0] == 'S');
    }
    return std::string("E01");  // no action for the board's thread
}

std::optional<std::string> GdbServer::watchpoint(std::string_view p) {
    // Z/z TYPE,ADDR,KIND: 0 software and 1 hardware breakpoint, 2 write,
    // 3 read and 4 access watchpoint.
    if (p.size() < 3 || p[1] < '0' || p[1] > '4' || p[2] != ',') {
        return std::string();
    }
    const auto rest = p.substr(3);
    const auto comma = rest.find(',');
    if (comma == std::string_view::npos) {
        return std::string("E01");
    }
    const auto a = rsp::parse_hex(rest.substr(0, comma));
    const auto k = rsp::parse_hex(rest.substr(comma + 1));
    if (!a || !k || *a > 0xFFFFFFFFu) {
        return std::string("E01");
    }
    const bool insert = p[0] == 'Z';
    if (p[1] == '0' || p[1] == '1') {
        const auto addr = static_cast<std::uint32_t>(*a) & ~1u;
        if (insert) {
            m_->add_breakpoint(addr);
            breakpoints_.push_back(addr);
        } else {
            const auto it = std::find(breakpoints_.begin(), breakpoints_.end(), addr);
            if (it != breakpoints_.end()) {
                breakpoints_.erase(it);
                m_->remove_breakpoint(addr);
            }
        }
        return std::string("OK");
    }
    using K = Machine::WatchKind;
    const K kind = p[1] == '2' ? K::Write : p[1] == '3' ? K::Read : K::Access;
    const auto addr = static_cast<std::uint32_t>(*a);
    if (*k == 0 || *k > 0x8000u) {
        return std::string("E01");
    }
    const auto len = static_cast<std::uint32_t>(*k);
    if (insert) {
        if (watches_.size() >= kMaxWatchpoints || !m_->add_watchpoint(addr, len, kind)) {
            return std::string("E01");  // four comparators; SRAM and peripherals only
        }
        watches_.push_back(Watch{addr, len, kind});
        return std::string("OK");
    }
    const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
        return w.addr == addr && w.len == len && w.kind == kind;
    });
    if (it != watches_.end()) {
        watches_.erase(it);
        m_->remove_watchpoint(addr, len, kind);
    }
    return std::string("OK");
}

std::string GdbServer::do_restart() {
    if (!restart) {
        return "E01";
    }
    Machine& fresh = restart();
    m_ = &fresh;
    m_->stop_on_fault = true;
    m_->stop_on_lockup = true;
    m_->precise_watchpoints = precise_;
    for (const auto b : breakpoints_) {
        m_->add_breakpoint(b);
    }
    for (const auto& w : watches_) {
        m_->add_watchpoint(w.addr, w.len, w.kind);
    }
    last_end_ = EndReason::Time;
    last_signal_ = kSigTrap;
    lockup_reported_ = false;
    at_limit_reported_ = false;
    exited_ = false;
    killed_ = false;
    watch_resume_pc_.reset();
    return "";
}

// What the client set is its own: gone with it.
void GdbServer::end_session() {
    for (const auto b : breakpoints_) {
        m_->remove_breakpoint(b);
    }
    breakpoints_.clear();
    for (const auto& w : watches_) {
        m_->remove_watchpoint(w.addr, w.len, w.kind);
    }
    watches_.clear();
    watch_resume_pc_.reset();
}

std::string GdbServer::monitor(const std::string& line) {
    std::string cmd = line;
    while (!cmd.empty() && std::isspace(static_cast<unsigned char>(cmd.back()))) {
        cmd.pop_back();
    }
    auto say = [&](const std::string& text) {
        send_packet("O" + rsp::hex_text(text + "\n"));
        return std::string("OK");
    };
    if (cmd == "help" || cmd.empty()) {
        return say(
            "monitor help            this list\n"
            "monitor reset [halt]    the board from power-on, the core halted at its reset "
            "vector\n"
            "monitor time            simulated time and the time limit\n"
            "monitor time S | +S     set the time limit to S seconds, or S seconds further\n"
            "monitor warnings        the board's warnings so far\n"
            "monitor watch precise on|off  write watchpoints in SRAM stop before the store "
            "(slow: other stores to the page run one by one) or after it (default)" +
            (board_monitor_help.empty() ? std::string() : "\n" + board_monitor_help));
    }
    if (cmd == "reset" || cmd == "reset halt" || cmd == "reset init") {
        if (!do_restart().empty()) {
            return say("reset is not available on this board");
        }
        return say(fmt::format("board reset; core halted at 0x{:08x} ('maintenance flush register-cache' shows GDB the new registers)", m_->pc()));
    }
    if (cmd == "time") {
        return say(fmt::format("simulated time {:.6f} s, time limit {:.6f} s",
                               to_seconds(m_->now()), to_seconds(end_time_)));
    }
    if (starts_with(cmd, "time ")) {
        std::string arg = cmd.substr(5);
        const bool rel = !arg.empty() && arg[0] == '+';
        if (rel) {
            arg.erase(0, 1);
        }
        // Read and bounded as the options' times are.
        std::string why;
        const auto v = read_number(arg, &why);
        const double base = rel ? to_seconds(end_time_) : 0.0;
        if (v) {
            why = out_of_bounds(*v, arg, Bounds{0, kMaxRunSeconds - base, " s"});
        }
        if (!why.empty()) {
            return say("monitor time: " + why);
        }
        if (from_seconds(base + *v) <= m_->now()) {
            return say(fmt::format("monitor time: {} is not after now ({:.6f} s)",
                                   quote_value(cmd.substr(5)), to_seconds(m_->now())));
        }
        end_time_ = from_seconds(base + *v);
        exited_ = false;
        return say(fmt::format("time limit {:.6f} s", to_seconds(end_time_)));
    }
    if (cmd == "watch precise on" || cmd == "watch precise off") {
        precise_ = cmd == "watch precise on";
        m_->precise_watchpoints = precise_;
        return say(fmt::format("write watchpoints in SRAM stop {} the store (from the next "
                               "insertion)",
                               precise_ ? "before" : "after"));
    }
    if (cmd == "warnings") {
        const auto& ws = m_->diag().warnings();
        std::string text = fmt::format("{} warning(s)", m_->diag().total());
        const std::size_t from = ws.size() > 20 ? ws.size() - 20 : 0;
        for (std::size_t i = from; i < ws.size(); ++i) {
            text += fmt::format("\n{:.6f} s pc 0x{:08X} [{}] {}", to_seconds(ws[i].time),
                                ws[i].pc, ws[i].kind, terminal_safe(ws[i].message));
        }
        return say(text);
    }
    if (board_monitor) {
        if (auto text = board_monitor(cmd)) {
            return say(*text);
        }
    }
    return say(fmt::format("unknown monitor command {}; 'monitor help' lists them",
                           quote_value(cmd)));
}

GdbServer::Outcome GdbServer::serve() {
    // A session of its own: a client that connects after another has gone
    // starts in ack mode, with the core stopped where it is.
    outcome_.reset();
    channel_.reset();
    extended_ = false;
    killed_ = false;
    last_signal_ = kSigTrap;
    m_->stop_on_fault = true;
    m_->stop_on_lockup = !lockup_reported_;
    while (!outcome_) {
        const auto packet = channel_.read_packet();
        if (!packet) {
            if (!outcome_) {
                outcome_ = killed_ ? Outcome::Killed : Outcome::Disconnected;
            }
            break;
        }
        const auto reply = handle(*packet);
        if (reply && !send_packet(*reply)) {
            if (!outcome_) {
                outcome_ = Outcome::Disconnected;
            }
        }
        if (*packet == "QStartNoAckMode") {
            channel_.end_acks();
        }
    }
    transport_.close();
    end_session();
    m_->stop_on_fault = saved_stop_on_fault_;
    m_->stop_on_lockup = saved_stop_on_lockup_;
    if (log) {
        log(*outcome_ == Outcome::Killed        ? "gdb: killed by the client"
            : *outcome_ == Outcome::Detached    ? "gdb: client detached"
            : *outcome_ == Outcome::Ended       ? (m_->exit_status() ? "gdb: the program exited"
                                                                 : "gdb: run ended at its time limit")
            : *outcome_ == Outcome::Interrupted ? "gdb: interrupted"
                                                : "gdb: client disconnected");
    }
    return *outcome_;
}

}  // namespace tw
