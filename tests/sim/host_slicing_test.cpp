// The run does not depend on how the host slices it. The command line runs
// the board in slices (10 ms, 50 ms when paced, 1 or 10 ms under the
// debugger, and a live view or a check may end a slice at any moment); a
// slice's end falls anywhere, also inside an instruction block and between
// two edges of the core clock. Whatever the slicing, every register access
// is made at the same time by the same instruction, every exception is taken
// at the same instruction boundary, and the run ends on the same cycle as a
// run in one piece.
//
// And the latency of an interrupt taken out of straight-line code (ARMv7-M
// B1.5.6; the Cortex-M4 takes 12 cycles from the request to the handler's
// first instruction, plus what is left of the instruction in flight) holds
// for every tick of a long run, not only for a request placed by hand.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/board_fixture.hpp"
#include "core/elf_image.hpp"
#include "core/nvic.hpp"
#include "support/programs.hpp"
#include "support/scratch.hpp"

namespace tw {
namespace {

// How a run of `length` is cut into slices: each call gives the next
// slice's length.
struct Slicing {
    const char* name;
    std::function<std::function<Picoseconds()>()> make;
};

std::function<Picoseconds()> every(Picoseconds d) {
    return [d] { return d; };
}

// Slices of irregular lengths, from a few nanoseconds (less than a core
// cycle) to 20 ms, ending at arbitrary picoseconds: from a fixed seed, so
// that the test is the same every time.
std::function<Picoseconds()> irregular(std::uint64_t seed) {
    return [x = seed]() mutable {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const std::uint64_t r = x >> 33;
        switch (r % 4) {
            case 0:
                return Picoseconds{1 + r % 20'000};  // under a cycle or two
            case 1:
                return Picoseconds{1 + r % 7'000'000};  // a few microseconds
            case 2:
                return Picoseconds{1 + r % 900'000'000};  // under a millisecond
            default:
                return Picoseconds{1 + r % 20'000'000'000ull};  // up to 20 ms
        }
    };
}

const std::vector<Slicing>& slicings() {
    static const std::vector<Slicing> s = {
        {"10ms", [] { return every(from_ms(10)); }},
        {"50ms", [] { return every(from_ms(50)); }},
        {"1ms", [] { return every(from_ms(1)); }},
        {"1ms_plus_1ps", [] { return every(from_ms(1) + 1); }},
        {"1us", [] { return every(from_us(1)); }},
        {"irregular", [] { return irregular(22); }},
        {"irregular2", [] { return irregular(2026); }},
    };
    return s;
}

struct Program {
    const char* name;
    std::string image;  // "" for the shipped image
    Picoseconds length;
    std::function<void(Machine&)> setup;  // before the first instruction
};

struct Outcome {
    std::vector<Access> trace;
    CoreCycles cycles = 0;
    std::uint64_t instructions = 0;
    std::vector<std::uint64_t> taken;  // per exception number
    std::uint32_t pc = 0;
};

std::string describe(const Access& a) {
    return fmt::format("{:.9f} s pc 0x{:08X} {} 0x{:08X} = 0x{:08X}", to_seconds(a.time), a.pc,
                       a.write ? "W" : "R", a.addr, a.value);
}

bool same(const Access& a, const Access& b) {
    return a.time == b.time && a.pc == b.pc && a.addr == b.addr && a.size == b.size &&
           a.write == b.write && a.value == b.value && a.gated == b.gated;
}

Outcome run(const Program& p, std::function<Picoseconds()> next_slice) {
    const ElfImage image = p.image.empty() ? test::firmware() : ElfImage::load(p.image);
    Board b(image);
    Machine& m = b.machine();
    m.bus().set_tracing(true);
    if (p.setup) {
        p.setup(m);
    }
    if (next_slice) {
        while (m.now() < p.length) {
            b.run_until(std::min(p.length, m.now() + next_slice()));
        }
    } else {
        b.run_until(p.length);
    }
    Outcome o;
    o.trace = m.bus().trace();
    o.cycles = m.cycles();
    o.instructions = m.instructions();
    for (int e = 1; e < m.nvic().exception_count(); ++e) {
        o.taken.push_back(m.exceptions_taken(e));
    }
    o.pc = m.pc();
    return o;
}

void set_mode(Machine& m, std::uint32_t mode) {
    m.write_u32(m.symbol("mode"), mode);
}

const std::vector<Program>& programs() {
    static const std::vector<Program> p = {
        // Counted ramp loops, LCD waits, I2C, TIM3 and SysTick interrupts.
        {"Shipped", "", from_seconds(3), nullptr},
        // 1 kHz SysTick out of 100 NOPs, 100 loads, 50 divides.
        {"LatencyNops", test::program_path("latency"), from_seconds(1),
         [](Machine& m) { set_mode(m, 0); }},
        {"LatencyLoads", test::program_path("latency"), from_seconds(1),
         [](Machine& m) { set_mode(m, 1); }},
        {"LatencyDivides", test::program_path("latency"), from_seconds(1),
         [](Machine& m) { set_mode(m, 3); }},
        // A 100 MHz application with a tick-getter delay and polled drivers;
        // a pre-emptive scheduler, busy and WFI idle.
        {"Hal100", test::program_path("hal100"), from_ms(300), nullptr},
        {"Scheduler", test::program_path("sched"), from_ms(200), nullptr},
        {"SchedulerWfi", test::program_path("sched_wfi"), from_ms(500), nullptr},
        {"TickStorm", test::program_path("tickstorm"), from_ms(300), nullptr},
        // A C handler whose first store sets PA5 through BSRR, out of 100
        // NOPs and out of 100 loads.
        {"TickPinNops", test::program_path("tickpin"), from_seconds(1), nullptr},
        {"TickPinLoads", test::program_path("tickpin_loads"), from_seconds(1), nullptr},
        // Busy-wait loops the counted-loop skipper evaluates on the host,
        // interrupted by a 1 kHz SysTick.
        {"CountedLoops", test::program_path("countloop"), from_ms(400), nullptr},
        {"Preempt", test::program_path("preempt"), from_ms(300), nullptr},
        // A loop in a function called five times and a recursion's
        // unwinding (a loop through returns, a frame popped per iteration)
        // evaluated on the host, then the two stores to the NVIC.
        {"Calls", test::program_path("profile"), from_us(400), nullptr},
    };
    return p;
}

class HostSlicing : public ::testing::TestWithParam<Program> {};

TEST_P(HostSlicing, EverySlicingGivesTheRunOfOnePiece) {
    const Program& p = GetParam();
    const Outcome whole = run(p, nullptr);
    std::uint64_t entries = 0;
    for (const auto n : whole.taken) {
        entries += n;
    }
    ASSERT_GE(whole.trace.size() + entries, 3u) << "the program does something";
    for (const Slicing& s : slicings()) {
        SCOPED_TRACE(s.name);
        const Outcome o = run(p, s.make());
        EXPECT_EQ(o.cycles, whole.cycles);
        EXPECT_EQ(o.instructions, whole.instructions);
        EXPECT_EQ(o.pc, whole.pc);
        EXPECT_EQ(o.taken, whole.taken);
        const std::size_t n = std::min(o.trace.size(), whole.trace.size());
        std::size_t k = 0;
        while (k < n && same(o.trace[k], whole.trace[k])) {
            ++k;
        }
        if (k < n) {
            ADD_FAILURE() << "access " << k << ": " << describe(o.trace[k])
                          << ", in one piece: " << describe(whole.trace[k]);
        } else {
            EXPECT_EQ(o.trace.size(), whole.trace.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, HostSlicing, ::testing::ValuesIn(programs()),
                         [](const auto& info) { return std::string(info.param.name); });

// One slice end anywhere: a run cut in two at each core cycle, and a
// picosecond after it, through a window around an interrupt's entry (the
// request, the instruction in flight, stacking, the handler's first
// accesses) and around a counted loop's skip, gives the run of one piece.
// Each cut point is a run of its own, so that nothing the first piece
// leaves behind can hide in a later one.
struct Window {
    const char* name;
    const char* image;
    std::uint32_t mode;  // the latency program's main loop; ignored by the others
    Picoseconds centre;  // board time the window is centred on
    Picoseconds length;  // of the whole run
};

class SliceEndAnywhere : public ::testing::TestWithParam<Window> {};

TEST_P(SliceEndAnywhere, ACutAtAnyCycleGivesTheRunOfOnePiece) {
    const Window& w = GetParam();
    const Program p{w.name, test::program_path(w.image), w.length,
                    [mode = w.mode](Machine& m) {
                        if (m.image().find("mode")) {
                            set_mode(m, mode);
                        }
                    }};
    const Outcome whole = run(p, nullptr);
    ASSERT_GE(whole.trace.size(), 2u) << "the program does something";
    constexpr Picoseconds kCycle = 62'500;  // 16 MHz: every program here runs on the HSI
    int differing = 0;
    std::string first;
    for (int c = -160; c <= 160 && differing < 5; ++c) {
        for (const Picoseconds extra : {Picoseconds{0}, Picoseconds{1}, kCycle / 2}) {
            const Picoseconds cut = w.centre + c * kCycle + extra;
            bool first_slice = true;
            const Outcome o = run(p, [&]() -> Picoseconds {
                if (first_slice) {
                    first_slice = false;
                    return cut;
                }
                return w.length;
            });
            bool same_run = o.cycles == whole.cycles && o.instructions == whole.instructions &&
                            o.pc == whole.pc && o.taken == whole.taken &&
                            o.trace.size() == whole.trace.size();
            for (std::size_t k = 0; same_run && k < o.trace.size(); ++k) {
                if (!same(o.trace[k], whole.trace[k])) {
                    same_run = false;
                    if (first.empty()) {
                        first = fmt::format("cut at {:.9f} s: access {}: {}, in one piece: {}",
                                            to_seconds(cut), k, describe(o.trace[k]),
                                            describe(whole.trace[k]));
                    }
                }
            }
            if (!same_run) {
                ++differing;
                if (first.empty()) {
                    first = fmt::format("cut at {:.9f} s: {} cycles, {} instructions; in one "
                                        "piece {}, {}",
                                        to_seconds(cut), o.cycles, o.instructions, whole.cycles,
                                        whole.instructions);
                }
            }
        }
    }
    EXPECT_EQ(differing, 0) << first;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SliceEndAnywhere,
    ::testing::Values(
        // The first SysTick wrap at about 1 ms + 22 cycles; the handler's
        // BSRR store 15 cycles later.
        Window{"TickPinNops", "tickpin", 0, from_ms(1) + 30 * 62'500, from_ms(2)},
        Window{"TickPinLoads", "tickpin_loads", 0, from_ms(3) + 30 * 62'500, from_ms(4)},
        Window{"LatencyDivides", "latency", 3, from_ms(2), from_ms(3)},
        // Counted loops interrupted by SysTick.
        Window{"CountedLoops", "countloop", 0, from_ms(6), from_ms(8)},
        // The last call of the loop in a function and the recursion's
        // unwinding, both skipped on the host, in front of the NVIC stores
        // at about 168.6 us (cycle 2698).
        Window{"Calls", "profile", 0, from_us(165), from_us(200)}),
    [](const auto& info) { return std::string(info.param.name); });

// Every SysTick entry of a 5 s run, in one piece, sliced as the command
// line slices it and irregularly: the handler's first load reads SYST_CVR
// two cycles into the handler, so it began LOAD - VAL - 1 cycles after the
// counter wrapped (see the latency program). Out of NOPs the instruction in
// flight is a NOP (1 cycle) or the loop's taken branch (1 + 2 refill); out
// of loads, a load pipelined behind the one before (1), the first one (2)
// or the branch (3): 12 to 14 cycles, and the tick moves along the loop, so
// each of them is seen.
struct LatencyCase {
    const char* name;
    std::uint32_t mode;
    std::uint32_t longest;  // cycles of the longest instruction of the loop
};

class TickLatency : public ::testing::TestWithParam<std::tuple<LatencyCase, const char*>> {};

TEST_P(TickLatency, EveryEntryOfAFiveSecondRunIsTwelvePlusTheInstructionInFlight) {
    const auto& [c, slicing] = GetParam();
    constexpr std::uint32_t kLoad = 15999;  // the program's SYST_RVR: 1 kHz at 16 MHz
    constexpr std::uint32_t kCvr = 0xE000E018u;
    const ElfImage image = ElfImage::load(test::program_path("latency"));
    Board b(image);
    Machine& m = b.machine();
    set_mode(m, c.mode);
    std::map<std::uint32_t, std::uint64_t> got;
    std::vector<std::string> outside;
    m.bus().set_tracing(true, false);
    m.bus().on_access = [&](const Access& a) {
        if (a.addr == kCvr && !a.write) {
            const std::uint32_t latency = kLoad - a.value - 1;
            ++got[latency];
            if ((latency < 12 || latency > 12 + c.longest - 1) && outside.size() < 10) {
                outside.push_back(fmt::format("{} at {:.6f} s", latency, to_seconds(a.time)));
            }
        }
    };
    const Picoseconds length = from_seconds(5);
    const std::string s = slicing;
    auto next = s == "whole"       ? std::function<Picoseconds()>{}
                : s == "irregular" ? irregular(7)
                                   : every(from_ms(std::stoi(s)));
    while (m.now() < length) {
        b.run_until(next ? std::min(length, m.now() + next()) : length);
    }
    std::uint64_t ticks = 0;
    for (const auto& [l, n] : got) {
        ticks += n;
    }
    EXPECT_GE(ticks, 4999u);
    EXPECT_EQ(m.exceptions_taken(exc::SysTick), ticks);
    EXPECT_TRUE(outside.empty()) << ::testing::PrintToString(outside);
    for (std::uint32_t l = 12; l < 12 + c.longest; ++l) {
        EXPECT_GT(got[l], 0u) << "latency " << l << " never seen";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, TickLatency,
    ::testing::Combine(::testing::Values(LatencyCase{"Nops", 0, 3}, LatencyCase{"Loads", 1, 3}),
                       ::testing::Values("whole", "10", "50", "irregular")),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
    });

// The same ticks seen on the pin, as a logic analyser on LD2 would: the
// tick-pin program enables SysTick with SYST_CVR cleared, so the counter
// loads SYST_RVR at the first clock and counts to zero LOAD + 1 = 16,000
// core clocks after the enable, and again every 16,000 (PM0214 4.4.1). The
// handler's first store, the BSRR write that sets PA5, comes after the 12
// cycles of exception entry (PM0214 2.3.7, the Cortex-M4's latency with
// zero-wait-state memory) and the two instructions before it, LDR from the
// literal pool (2) and MOVS (1): 15 cycles after the wrap, plus what is left
// of the instruction in flight when the request comes (a NOP or a load
// pipelined behind another: nothing; the first load or the loop's taken
// branch with its refill: up to 2). So the rising edges on PA5 keep their
// distance from the enable modulo the tick, whatever the host's slicing;
// how far they lie from each millisecond is that distance plus the start-up
// code before the enable.
class PinLatency : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(PinLatency, EveryStoreOfAFiveSecondRunIsFifteenCyclesPlusTheInstructionInFlight) {
    const auto& [program, slicing] = GetParam();
    constexpr std::uint32_t kCsr = 0xE000E010u, kBsrr = 0x40020018u;
    constexpr CoreCycles kPeriod = 16'000, kFirst = 12 + 2 + 1, kInFlight = 2;
    const ElfImage image = ElfImage::load(test::program_path(program));
    Board b(image);
    Machine& m = b.machine();
    std::optional<CoreCycles> enabled;
    std::map<CoreCycles, std::uint64_t> got;
    std::vector<std::string> outside;
    std::uint64_t k = 0;
    m.bus().set_tracing(true, false);
    m.bus().on_access = [&](const Access& a) {
        if (a.addr == kCsr && a.write && (a.value & 1u) != 0) {
            enabled = m.cycle_at(a.time);
        } else if (a.addr == kBsrr && a.write && a.value == 1u << 5 && enabled) {
            ++k;
            const CoreCycles at = m.cycle_at(a.time) - (*enabled + k * kPeriod);
            ++got[at];
            if ((at < kFirst || at > kFirst + kInFlight) && outside.size() < 10) {
                outside.push_back(fmt::format("{} at {:.6f} s", at, to_seconds(a.time)));
            }
        }
    };
    const Picoseconds length = from_seconds(5);
    const std::string s = slicing;
    auto next = s == "whole"       ? std::function<Picoseconds()>{}
                : s == "irregular" ? irregular(11)
                : s == "1us"       ? every(from_us(1))
                                   : every(from_ms(std::stoi(s)));
    while (m.now() < length) {
        b.run_until(next ? std::min(length, m.now() + next()) : length);
    }
    ASSERT_TRUE(enabled.has_value());
    EXPECT_GE(k, 4999u);
    EXPECT_EQ(m.exceptions_taken(exc::SysTick), k);
    EXPECT_TRUE(outside.empty()) << ::testing::PrintToString(outside);
    EXPECT_GT(got[kFirst], 0u) << "the request between two NOPs or two pipelined loads";
}

INSTANTIATE_TEST_SUITE_P(Loops, PinLatency,
                         ::testing::Combine(::testing::Values("tickpin", "tickpin_loads"),
                                            ::testing::Values("whole", "10", "50", "irregular",
                                                              "1us")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param);
                         });

// ---------------------------------------------------------------- the command line

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// tarnwick-sim with `args` on `elf`, its register trace; "" if it failed.
std::string trace_of(const std::string& elf, const std::string& args, const std::string& tag) {
    const std::string trace = test::scratch_path(tag + ".trace");
    const std::string cmd = fmt::format("{} -q --trace {} {} {} >{} 2>&1", TARNWICK_SIM_EXE, trace,
                                        args, elf, test::scratch_path(tag + ".out"));
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << cmd;
        return {};
    }
    return slurp(trace);
}

// A debugger that only continues: connects to tarnwick-sim --gdb 0, and
// answers each stop with a continue until the program has exited (the time
// limit stops the run once; a continue from there ends it).
class ContinuingDebugger {
public:
    // The trace of the run, or "" with a failure recorded.
    static std::string run(const std::string& elf, const std::vector<std::string>& args,
                           const std::string& trace) {
        int err[2];
        if (::pipe(err) != 0) {
            return {};
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(err[1], 2);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            std::vector<std::string> all = {TARNWICK_SIM_EXE, "--gdb", "0", "--trace", trace};
            all.insert(all.end(), args.begin(), args.end());
            all.push_back(elf);
            std::vector<char*> argv;
            for (auto& a : all) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(TARNWICK_SIM_EXE, argv.data());
            ::_exit(127);
        }
        ::close(err[1]);
        const std::uint16_t port = port_from(err[0]);
        std::string stops;
        if (port != 0) {
            stops = continue_to_exit(port);
        }
        int status = -1;
        for (int i = 0; i < 600 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
            ::usleep(50'000);
        }
        if (!WIFEXITED(status)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the board did not end under the debugger; stops: " << stops;
            return {};
        }
        ::close(err[0]);
        EXPECT_EQ(WEXITSTATUS(status), 0) << stops;
        EXPECT_NE(stops.find("W00"), std::string::npos) << stops;
        return slurp(trace);
    }

private:
    static std::uint16_t port_from(int fd) {
        const std::string tag = "gdb: listening on 127.0.0.1:";
        std::string text;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            char buf[256];
            if (::poll(&p, 1, 10'000) <= 0) {
                ADD_FAILURE() << "no port printed: " << text;
                return 0;
            }
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                ADD_FAILURE() << "no port printed: " << text;
                return 0;
            }
            text.append(buf, static_cast<std::size_t>(n));
            const auto at = text.find(tag);
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                return static_cast<std::uint16_t>(std::stoi(text.substr(at + tag.size())));
            }
        }
    }
    static bool byte(int fd, char& c) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 60'000) > 0 && ::recv(fd, &c, 1, 0) == 1;
    }
    // The stop replies, one a line; ends at the exit ("W..") or a failure.
    static std::string continue_to_exit(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string stops;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ADD_FAILURE() << "cannot connect to port " << port;
            ::close(fd);
            return stops;
        }
        for (int round = 0; round < 8; ++round) {
            const std::string packet = "$c#63";  // continue
            ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
            std::string reply;
            char c = 0;
            bool in_packet = false;
            while (byte(fd, c)) {
                if (c == '$') {
                    in_packet = true;
                    reply.clear();
                } else if (in_packet && c == '#') {
                    char sum[2];
                    byte(fd, sum[0]);
                    byte(fd, sum[1]);
                    ::send(fd, "+", 1, MSG_NOSIGNAL);
                    if (reply.empty() || reply[0] != 'O') {  // console output goes on
                        break;
                    }
                    in_packet = false;
                } else if (in_packet) {
                    reply.push_back(c);
                }
            }
            stops += reply + "\n";
            if (reply.empty() || reply[0] == 'W' || reply[0] == 'X') {
                break;
            }
        }
        ::close(fd);
        return stops;
    }
};

// The latency program's 5 s run from the command line: the trace, with
// every SysTick entry's read of SYST_CVR at its time and value, is the same
// paced at 10 and 0.5 times real time, under a debugger that only
// continues, and with the live LCD view, as unpaced.
class CommandLineHosts : public ::testing::TestWithParam<const char*> {};

TEST_P(CommandLineHosts, PacingTheLiveViewAndADebuggerLeaveTheTraceAsItIs) {
    const std::string elf = test::program_path(GetParam());
    const std::string base = "--time 5 --lcd none --pace 0";
    const std::string reference = trace_of(elf, base, "unpaced");
    ASSERT_GT(reference.size(), 100'000u) << "a trace of some 10,000 accesses";
    struct Variant {
        const char* name;
        std::string trace;
    };
    const Variant variants[] = {
        {"--pace 10", trace_of(elf, "--time 5 --lcd none --pace 10", "pace10")},
        {"--pace 0.5", trace_of(elf, "--time 5 --lcd none --pace 0.5", "pace05")},
        {"--lcd live", trace_of(elf, "--time 5 --lcd live --pace 2", "live")},
        {"--gdb", ContinuingDebugger::run(elf, {"--time", "5", "--lcd", "none"},
                                          test::scratch_path("gdb.trace"))},
    };
    for (const auto& v : variants) {
        EXPECT_TRUE(v.trace == reference) << v.name << ": the trace differs from the unpaced run's";
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, CommandLineHosts,
                         ::testing::Values("latency", "latency_loads", "tickpin", "tickpin_loads"),
                         [](const auto& info) {
                             const std::string p = info.param;
                             return std::string(p.starts_with("tickpin") ? "PinStore" : "CvrLoad") +
                                    (p.ends_with("loads") ? "Loads" : "Nops");
                         });

}  // namespace
}  // namespace tw
