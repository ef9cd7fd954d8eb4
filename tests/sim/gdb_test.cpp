// The GDB remote-serial-protocol server with the shipped image: a small
// client speaks the protocol over loopback to a server running the board in
// a thread. Every read has a timeout, so a broken server fails, not hangs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "app/board_run.hpp"
#include "board/board_monitor.hpp"
#include "board/memory_map.hpp"
#include "board/report_schema.hpp"
#include "chip/i2c.hpp"
#include "debug/gdb_server.hpp"
#include "board/board_fixture.hpp"
#include "support/param_names.hpp"
#include "support/programs.hpp"

namespace {

using namespace tw;

// Register numbers of the server's target description.
constexpr int kSp = 13, kLr = 14, kPc = 15, kXpsr = 16, kPrimask = 36;
// The stop at the time limit: SIGTRAP, a trace stop (the debugger's halt,
// not the program's signal).
constexpr const char* kLimitStop = "T05thread:1;reason:trace;";

class RspClient {
public:
    // A client on one end of a socket pair (the server has the other).
    enum class Adopt { Fd };
    RspClient(Adopt, int fd) : fd_(fd), connected_(true) {}
    explicit RspClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RspClient() { ::close(fd_); }
    bool connected() const { return connected_; }

    void raw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void send(const std::string& data) {
        unsigned sum = 0;
        for (char c : data) {
            sum += static_cast<unsigned char>(c);
        }
        raw(fmt::format("${}#{:02x}", data, sum & 0xFFu));
        if (ack_) {
            char c = 0;
            EXPECT_TRUE(byte(c, 5000) && c == '+') << "no ack for " << data;
        }
    }
    // The next packet other than console output ("O..."), which is kept.
    std::string reply(int timeout_ms = 5000) {
        for (;;) {
            char c = 0;
            do {
                if (!byte(c, timeout_ms)) {
                    ADD_FAILURE() << "no reply in time";
                    return "<timeout>";
                }
            } while (c != '$');
            std::string data;
            unsigned sum = 0;
            while (byte(c, timeout_ms) && c != '#') {
                sum += static_cast<unsigned char>(c);
                data.push_back(c);
            }
            char h[3] = {0, 0, 0};
            byte(h[0], timeout_ms);
            byte(h[1], timeout_ms);
            EXPECT_EQ(std::strtoul(h, nullptr, 16), sum & 0xFFu) << "checksum of " << data;
            if (ack_) {
                raw("+");
            }
            if (data.size() > 1 && data[0] == 'O' && data != "OK") {
                std::string text;
                for (std::size_t i = 1; i + 1 < data.size(); i += 2) {
                    text.push_back(static_cast<char>(std::stoi(data.substr(i, 2), nullptr, 16)));
                }
                console += text;
                continue;
            }
            return data;
        }
    }
    std::string ask(const std::string& data, int timeout_ms = 5000) {
        send(data);
        return reply(timeout_ms);
    }
    // Register n (little-endian hex) as a number.
    std::uint64_t reg(int n) { return le(ask(fmt::format("p{:x}", n))); }
    static std::string hex32(std::uint32_t v) {
        return fmt::format("{:02x}{:02x}{:02x}{:02x}", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                           v >> 24);
    }
    std::uint32_t word(std::uint32_t addr) {
        return static_cast<std::uint32_t>(le(ask(fmt::format("m{:x},4", addr))));
    }
    static std::uint64_t le(const std::string& hex) {
        std::uint64_t v = 0;
        for (std::size_t i = hex.size(); i >= 2; i -= 2) {
            v = (v << 8) | std::stoul(hex.substr(i - 2, 2), nullptr, 16);
        }
        return v;
    }
    bool byte(char& c, int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) {
            return false;
        }
        return ::recv(fd_, &c, 1, 0) == 1;
    }
    bool ack_ = true;
    std::string console;

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::string hex(const std::string& text) {
    std::string h;
    for (char c : text) {
        h += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    return h;
}

// A fresh board at reset with the server on an ephemeral port in a thread.
struct Session {
    explicit Session(Picoseconds end_time = from_seconds(5))
        : board(std::make_unique<Board>(test::firmware())), server(board->machine(), end_time) {
        port = server.listen(0);
        server.on_slice = [this] { slices.fetch_add(1); };
        // As the command line wires it.
        server.board_monitor = [this](const std::string& c) { return board_monitor(*board, c); };
        server.board_monitor_help = board_monitor_help();
        thread = std::thread([this] {
            server.accept_client();
            outcome = server.serve();
        });
        client = std::make_unique<RspClient>(port);
    }
    ~Session() {
        client.reset();  // a disconnect ends serve() if the test did not
        thread.join();
    }
    std::uint32_t sym(const char* name) const { return test::firmware().address_of(name) & ~1u; }
    std::string cont(int timeout_ms = 30000) { return client->ask("c", timeout_ms); }

    std::unique_ptr<Board> board;
    GdbServer server;
    std::uint16_t port = 0;
    std::thread thread;
    std::optional<GdbServer::Outcome> outcome;
    std::unique_ptr<RspClient> client;
    std::atomic<std::uint64_t> slices{0};  // slices of simulated time the server has run
};

TEST(GdbServer, AdvertisesFeaturesAndDescribesAnMProfileCoreWithFp) {
    Session s;
    ASSERT_TRUE(s.client->connected());
    const std::string sup = s.client->ask("qSupported:multiprocess+;xmlRegisters=arm");
    EXPECT_NE(sup.find("qXfer:features:read+"), std::string::npos) << sup;
    EXPECT_NE(sup.find("QStartNoAckMode+"), std::string::npos) << sup;
    EXPECT_NE(sup.find("PacketSize="), std::string::npos) << sup;
    // Read the description in small chunks, as GDB may.
    std::string xml;
    for (int guard = 0; guard < 1000; ++guard) {
        const std::string r =
            s.client->ask(fmt::format("qXfer:features:read:target.xml:{:x},{:x}", xml.size(), 200));
        ASSERT_FALSE(r.empty());
        ASSERT_TRUE(r[0] == 'm' || r[0] == 'l') << r;
        xml += r.substr(1);
        if (r[0] == 'l') {
            break;
        }
    }
    EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-profile\">"), std::string::npos);
    EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.vfp\">"), std::string::npos);
    EXPECT_NE(xml.find("</target>"), std::string::npos);
    // Register numbers: r0..r12, sp, lr, pc 0..15, xpsr 16, d0..d15 17..32,
    // fpscr 33; the g packet carries them in that order at their sizes.
    for (int r = 0; r <= 12; ++r) {
        EXPECT_NE(xml.find(fmt::format("name=\"r{}\" bitsize=\"32\" regnum=\"{}\"", r, r)),
                  std::string::npos)
            << r;
    }
    EXPECT_NE(xml.find("name=\"pc\" bitsize=\"32\" regnum=\"15\""), std::string::npos);
    EXPECT_NE(xml.find("name=\"xpsr\" bitsize=\"32\" regnum=\"16\""), std::string::npos);
    EXPECT_NE(xml.find("name=\"d0\" bitsize=\"64\" regnum=\"17\""), std::string::npos);
    EXPECT_NE(xml.find("name=\"d15\" bitsize=\"64\" regnum=\"32\""), std::string::npos);
    EXPECT_NE(xml.find("name=\"fpscr\" bitsize=\"32\" regnum=\"33\""), std::string::npos);
    // One thread, attached, stopped with SIGTRAP.
    EXPECT_EQ(s.client->ask("?"), "S05");
    EXPECT_EQ(s.client->ask("qAttached"), "1");
    EXPECT_EQ(s.client->ask("qC"), "QC1");
    EXPECT_EQ(s.client->ask("qfThreadInfo"), "m1");
    EXPECT_EQ(s.client->ask("qsThreadInfo"), "l");
    EXPECT_EQ(s.client->ask("vMustReplyEmpty"), "");
    EXPECT_EQ(s.client->ask("qNoSuchThing"), "");
    // No-ack mode: no '+' either way from here on.
    EXPECT_EQ(s.client->ask("QStartNoAckMode"), "OK");
    s.client->ack_ = false;
    EXPECT_EQ(s.client->ask("?"), "S05");
    s.client->send("k");
}

TEST(GdbServer, RegistersAtResetComeFromTheVectorTable) {
    Session s;
    const std::string g = s.client->ask("g");
    // 16 core registers, xpsr, 16 doubles, then fpscr, msp, psp, primask,
    // basepri, faultmask, control.
    ASSERT_EQ(g.size(), 2u * (17 * 4 + 16 * 8 + 7 * 4));
    EXPECT_EQ(RspClient::le(g.substr(8 * kPc, 8)), s.sym("Reset_Handler"));
    EXPECT_EQ(RspClient::le(g.substr(8 * kSp, 8)), 0x20020000u);
    EXPECT_EQ(RspClient::le(g.substr(8 * kXpsr, 8)), 1u << 24);  // Thumb, thread mode
    EXPECT_EQ(s.client->reg(kPc), s.sym("Reset_Handler"));
    // Vector table word 0 is the initial stack pointer, word 1 the reset
    // vector (with the Thumb bit).
    EXPECT_EQ(s.client->word(s.sym("g_pfnVectors")), 0x20020000u);
    EXPECT_EQ(s.client->word(s.sym("g_pfnVectors") + 4), s.sym("Reset_Handler") | 1u);
    // Unmapped memory is an error reply.
    EXPECT_EQ(s.client->ask("m30000000,4")[0], 'E');
    // P then p, and G round-trips g.
    EXPECT_EQ(s.client->ask("P5=78563412"), "OK");
    EXPECT_EQ(s.client->reg(5), 0x12345678u);
    EXPECT_EQ(s.client->ask("G" + g), "OK");
    EXPECT_EQ(s.client->ask("g"), g);
    s.client->send("k");
}

TEST(GdbServer, BreakpointAtMainStopsThereAndMemoryWritesReadBack) {
    Session s;
    const std::uint32_t main_at = s.sym("main");
    EXPECT_EQ(s.client->ask(fmt::format("Z0,{:x},2", main_at)), "OK");
    EXPECT_EQ(s.cont(), "S05");
    EXPECT_EQ(s.client->reg(kPc), main_at);
    EXPECT_EQ(s.client->reg(kXpsr) & 0x1FFu, 0u);  // thread mode
    // .bss was cleared by the start-up code: ms reads 0 (8 bytes).
    const std::uint32_t ms = s.sym("ms");
    EXPECT_EQ(s.client->ask(fmt::format("m{:x},8", ms)), "0000000000000000");
    EXPECT_EQ(s.client->ask(fmt::format("M{:x},8:efbeadde01000000", ms)), "OK");
    EXPECT_EQ(s.client->ask(fmt::format("m{:x},8", ms)), "efbeadde01000000");
    EXPECT_EQ(s.board->machine().read_u64(ms), 0x1DEADBEEFull);
    // X (binary), with an escaped byte.
    EXPECT_EQ(s.client->ask(fmt::format("X{:x},2:}}\x5d\x41", ms)), "OK");
    EXPECT_EQ(s.client->ask(fmt::format("m{:x},2", ms)), "7d41");
    EXPECT_EQ(s.client->ask(fmt::format("z0,{:x},2", main_at)), "OK");
    s.client->send("k");
}

TEST(GdbServer, StepExecutesOneInstructionAndChargesOnlyIt) {
    Session s;
    // From reset: ldr r0,=_estack; mov sp,r0; ldr; ldr; ldr; movs; b.n.
    std::uint32_t pc = s.sym("Reset_Handler");
    for (int i = 0; i < 7; ++i) {
        const std::uint32_t hw = s.client->word(pc) & 0xFFFFu;
        const bool wide = (hw >> 11) == 0x1D || (hw >> 11) == 0x1E || (hw >> 11) == 0x1F;
        std::uint32_t next = pc + (wide ? 4u : 2u);
        if ((hw & 0xF800u) == 0xE000u) {  // B (T2): PC + 4 + SignExtend(imm11:0)
            const std::int32_t off = static_cast<std::int32_t>((hw & 0x7FFu) << 21) >> 20;
            next = pc + 4u + static_cast<std::uint32_t>(off);
        }
        EXPECT_EQ(s.client->ask("s"), "S05");
        const std::uint32_t now = static_cast<std::uint32_t>(s.client->reg(kPc));
        EXPECT_EQ(now, next) << "step " << i;
        pc = now;
        if (i == 0) {
            EXPECT_EQ(s.client->reg(0), 0x20020000u);  // the literal _estack
        }
    }
    EXPECT_EQ(pc, s.sym("LoopCopyDataInit"));
    // Seven instructions of one to three cycles each (LDR 2, MOV 1, B 1 + 2
    // refill): the step is not charged its whole block.
    const CoreCycles c = s.board->machine().cycles();
    EXPECT_GE(c, 7u);
    EXPECT_LE(c, 7u * 3u);
    s.client->send("k");
}

struct MidBlock {
    std::uint32_t offset;  // from systick_init_ms
    const char* what;
};

class GdbMidBlock : public ::testing::TestWithParam<MidBlock> {};

// systick_init_ms(16000000): push {r4}; cpsid i; ... str LOAD; ...
// str r4,VAL (+0x1C); str r0,CTRL (+0x1E); ... A breakpoint on any of its
// instructions stops before that instruction runs, not at the block start.
TEST_P(GdbMidBlock, StopsExactlyBeforeTheInstruction) {
    Session s;
    const std::uint32_t at = s.sym("systick_init_ms") + GetParam().offset;
    EXPECT_EQ(s.client->ask(fmt::format("Z0,{:x},2", at)), "OK");
    EXPECT_EQ(s.cont(), "S05");
    ASSERT_EQ(s.client->reg(kPc), at) << GetParam().what;
    constexpr std::uint32_t kCtrl = tw::test::kSysTickCtrl, kLoad = tw::test::kSysTickLoad;
    switch (GetParam().offset) {
        case 0x02:  // cpsid i not yet executed
            EXPECT_EQ(s.client->reg(kPrimask), 0u);
            EXPECT_EQ(s.client->ask("s"), "S05");
            EXPECT_EQ(s.client->reg(kPrimask), 1u);
            break;
        case 0x1C:  // LOAD written (16 MHz / 1 kHz - 1), the counter not started
            EXPECT_EQ(s.client->word(kLoad), 15999u);
            EXPECT_EQ(s.client->word(kCtrl) & 1u, 0u);
            break;
        case 0x1E:  // the CTRL store (ENABLE | TICKINT | CLKSOURCE = 7) is next
            EXPECT_EQ(s.client->reg(0), 7u);
            EXPECT_EQ(s.client->word(kCtrl) & 7u, 0u);
            EXPECT_EQ(s.client->ask("s"), "S05");
            EXPECT_EQ(s.client->word(kCtrl) & 7u, 7u);
            EXPECT_EQ(s.client->reg(kPc), at + 2);
            break;
        default:
            break;
    }
    s.client->send("k");
}

INSTANTIATE_TEST_SUITE_P(Offsets, GdbMidBlock,
                         ::testing::Values(MidBlock{0x02, "cpsid i"}, MidBlock{0x1C, "str VAL"},
                                           MidBlock{0x1E, "str CTRL"}),
                         [](const auto& info) {
                             return tw::test::case_name(
                                 fmt::format("at_0x{:02X}_{}", info.param.offset, info.param.what));
                         });

TEST(GdbServer, ContinueIntoSysTickHandlerAndStepOutOfIt) {
    Session s;
    const std::uint32_t handler = s.sym("SysTick_Handler");
    EXPECT_EQ(s.client->ask(fmt::format("Z0,{:x},2", handler)), "OK");
    EXPECT_EQ(s.cont(), "S05");
    EXPECT_EQ(s.client->reg(kPc), handler);
    EXPECT_EQ(s.client->reg(kXpsr) & 0x1FFu, 15u);  // IPSR: SysTick
    const std::uint32_t lr = static_cast<std::uint32_t>(s.client->reg(kLr));
    EXPECT_EQ(lr & 0xFFFFFFE0u, 0xFFFFFFE0u) << fmt::format("{:08X}", lr);
    EXPECT_EQ(lr & 0x8u, 0x8u);  // returns to thread mode
    // The frame: the return address at SP + 24.
    const std::uint32_t sp = static_cast<std::uint32_t>(s.client->reg(kSp));
    const std::uint32_t ret = s.client->word(sp + 24);
    const std::uint64_t ms0 = s.board->machine().read_u64(s.sym("ms"));
    EXPECT_EQ(s.client->ask(fmt::format("z0,{:x},2", handler)), "OK");
    // Step through the handler up to and over its bx lr.
    int steps = 0;
    while (s.client->reg(kXpsr) & 0x1FFu) {
        ASSERT_EQ(s.client->ask("s"), "S05");
        ASSERT_LT(++steps, 20);
    }
    EXPECT_EQ(steps, 10);  // the handler's ten instructions
    EXPECT_EQ(s.client->reg(kPc), ret);
    EXPECT_EQ(s.client->reg(kSp), sp + 32u);  // the basic frame popped
    EXPECT_EQ(s.board->machine().read_u64(s.sym("ms")), ms0 + 1);
    s.client->send("k");
}

TEST(GdbServer, CtrlCInterruptsAContinue) {
    Session s(from_seconds(100));
    s.client->send("c");
    // The interrupt comes while the board runs: once it has run a slice.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (s.slices.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(s.slices.load(), 0u) << "the continue never ran";
    s.client->raw("\x03");
    EXPECT_EQ(s.client->reply(30000), "S02");
    EXPECT_GT(s.client->reg(kPc), 0x08000000u);
    s.client->send("k");
}

TEST(GdbServer, TheTimeLimitStopsOnceThenResumingEndsTheRun) {
    Session s(from_ms(20));
    EXPECT_EQ(s.cont(), kLimitStop);
    EXPECT_NE(s.client->console.find("time limit of 0.020000 s reached"), std::string::npos)
        << s.client->console;
    // The run ends at the limit (to within the block that crosses it).
    EXPECT_GE(s.board->machine().now(), from_ms(20));
    EXPECT_LT(s.board->machine().now(), from_ms(20) + 64 * kResetClockPeriod);
    // A step or a continue from there ends the run: GDB hears the program
    // exited, once, and the session is over (no stop, step, stop loop).
    EXPECT_EQ(s.client->ask("s"), "W00");
    s.thread.join();
    s.thread = std::thread([] {});
    EXPECT_EQ(s.outcome, GdbServer::Outcome::Ended);
    EXPECT_LT(s.board->machine().now(), from_ms(20) + 64 * kResetClockPeriod);
}

TEST(GdbServer, MonitorTimeMovesTheLimitAndHelpListsTheCommands) {
    Session s(from_ms(20));
    EXPECT_EQ(s.cont(), kLimitStop);
    EXPECT_EQ(s.client->ask("qRcmd," + hex("help")), "OK");
    for (const char* c : {"monitor reset [halt]", "monitor time S | +S", "monitor warnings"}) {
        EXPECT_NE(s.client->console.find(c), std::string::npos) << s.client->console;
    }
    EXPECT_EQ(s.client->ask("qRcmd," + hex("time +0.01")), "OK");
    EXPECT_NE(s.client->console.find("time limit 0.030000 s"), std::string::npos);
    EXPECT_EQ(s.cont(), kLimitStop);  // a stop at the new limit, not the end
    EXPECT_GE(s.board->machine().now(), from_ms(30));
    EXPECT_LT(s.board->machine().now(), from_ms(30) + 64 * kResetClockPeriod);
    s.client->console.clear();
    EXPECT_EQ(s.client->ask("qRcmd," + hex("time 0.01")), "OK");  // in the past
    EXPECT_NE(s.client->console.find("is not after now"), std::string::npos);
    // Values read and bounded as the options' times are, in their words.
    for (const auto& [arg, says] :
         {std::pair<const char*, const char*>{"1e300", "'1e300' is out of range (0 s to 1000000 s)"},
          {"-1", "'-1' is out of range (0 s to 1000000 s)"},
          {"+1e6", "'1e6' is out of range (0 s to 999999.97 s)"},
          {"abc", "'abc' is not a number"},
          {"nan", "'nan' is not a finite number"}}) {
        s.client->console.clear();
        EXPECT_EQ(s.client->ask("qRcmd," + hex(std::string("time ") + arg)), "OK");
        EXPECT_NE(s.client->console.find(std::string("monitor time: ") + says), std::string::npos)
            << arg << ": " << s.client->console;
    }
    EXPECT_EQ(s.server.end_time(), from_ms(30));
    s.client->send("k");
}

// The debugger reads the I2C log the report lists: the display's writes to
// the expander at 0x27, the last ones last.
TEST(GdbServer, MonitorI2cShowsTheLogTheReportReads) {
    Session s(from_ms(300));
    EXPECT_EQ(s.cont(), kLimitStop);
    const auto& log = s.board->i2c1().transactions();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(s.client->ask("qRcmd," + hex("i2c 2")), "OK");
    const std::string& out = s.client->console;
    EXPECT_NE(out.find(fmt::format("I2C1: {} transaction(s) started, {} in the log",
                                   s.board->i2c1().stats().transactions, log.size())),
              std::string::npos)
        << out;
    const auto at = [&](const I2cTransaction& t) {
        return out.find(fmt::format("{:.6f} s  0x27 write", to_seconds(t.start)));
    };
    EXPECT_NE(at(log[log.size() - 1]), std::string::npos) << out;
    EXPECT_LT(at(log[log.size() - 2]), at(log[log.size() - 1])) << "oldest first";
    EXPECT_EQ(at(log[log.size() - 3]), std::string::npos) << "only the last two";
    s.client->console.clear();
    EXPECT_EQ(s.client->ask("qRcmd," + hex("i2c two")), "OK");
    EXPECT_NE(s.client->console.find("'two' is not a count"), std::string::npos);
    s.client->console.clear();
    EXPECT_EQ(s.client->ask("qRcmd," + hex("help")), "OK");
    EXPECT_NE(s.client->console.find("monitor i2c [N]"), std::string::npos);
    s.client->send("k");
}

TEST(GdbServer, WriteWatchpointStopsBeforeTheStoreWithItsAddress) {
    Session s;
    // A precise write watchpoint makes every other store to its page slow on
    // the host (about a millisecond each): the hang guard is generous here.
    constexpr int kGuardMs = 300000;
    const std::uint32_t ms = s.sym("ms");
    EXPECT_EQ(s.client->ask("qRcmd," + hex("watch precise on")), "OK");
    EXPECT_EQ(s.client->ask(fmt::format("Z2,{:x},8", ms)), "OK");
    // The start-up code clears .bss first: that store is the first hit.
    const std::string stop = fmt::format("T05watch:{:x};", ms);
    EXPECT_EQ(s.cont(kGuardMs), stop);
    const std::uint32_t reset_loop = s.client->reg(kPc);
    // The second word of ms: the same store of the loop again.
    EXPECT_EQ(s.cont(kGuardMs), fmt::format("T05watch:{:x};", ms + 4));
    EXPECT_EQ(s.client->reg(kPc), reset_loop);
    // Then SysTick's increments: each stop comes at the store (a STRD,
    // 0xE9C4 0x0100), before it executes, so ms still holds the old count.
    const std::uint32_t handler = s.sym("SysTick_Handler");
    for (std::uint64_t n = 0; n < 2; ++n) {
        EXPECT_EQ(s.cont(kGuardMs), stop);
        const std::uint32_t pc = static_cast<std::uint32_t>(s.client->reg(kPc));
        EXPECT_GE(pc, handler);
        EXPECT_LT(pc, handler + 0x40);
        EXPECT_EQ(s.client->word(pc) & 0xFE50u, 0xE840u) << fmt::format("0x{:08X}", pc);  // STRD
        EXPECT_EQ(s.board->machine().read_u64(ms), n) << "stop " << n;
        EXPECT_EQ(s.client->reg(kXpsr) & 0x1FFu, 15u);  // in SysTick's handler
    }
    EXPECT_EQ(s.client->ask(fmt::format("z2,{:x},8", ms)), "OK");
    EXPECT_EQ(s.client->ask("s"), "S05");  // the store, watchpoint gone
    EXPECT_EQ(s.board->machine().read_u64(ms), 2u);
    s.client->send("k");
}

TEST(GdbServer, WriteWatchpointByDefaultStopsJustAfterTheStore) {
    Session s;
    const std::uint32_t ms = s.sym("ms");
    // A stop names the word of ms written (the low or the high one).
    const std::set<std::string> stop = {fmt::format("T05watch:{:x};", ms),
                                        fmt::format("T05watch:{:x};", ms + 4)};
    EXPECT_EQ(s.client->ask(fmt::format("Z2,{:x},8", ms)), "OK");
    EXPECT_EQ(stop.count(s.cont()), 1u);  // .bss cleared: ms is 0 either way
    // SysTick's increments: the store has been made, the stop is in the
    // handler after it, and each continue gives the next count.
    const std::uint32_t handler = s.sym("SysTick_Handler");
    std::uint64_t last = s.board->machine().read_u64(ms);
    int ticks = 0;
    for (int i = 0; i < 12 && ticks < 3; ++i) {
        ASSERT_EQ(stop.count(s.cont()), 1u);
        const std::uint32_t pc = static_cast<std::uint32_t>(s.client->reg(kPc));
        const std::uint64_t now = s.board->machine().read_u64(ms);
        if (pc >= handler && pc < handler + 0x40) {
            EXPECT_EQ(now, last + 1);
            ++ticks;
        }
        last = now;
    }
    EXPECT_EQ(ticks, 3);
    s.client->send("k");
}

TEST(GdbServer, ReadAndAccessWatchpointsOnPeripheralRegistersAndTheComparatorLimit) {
    Session s;
    // I2C1 SR1 (0x40005414) is read while the firmware polls the bus;
    // CR1 (0x40005400) is written when it sets the unit up.
    EXPECT_EQ(s.client->ask("Z3,40005414,2"), "OK");
    EXPECT_EQ(s.cont(), "T05rwatch:40005414;");
    EXPECT_EQ(s.client->ask("z3,40005414,2"), "OK");
    EXPECT_EQ(s.client->ask("Z4,40005400,2"), "OK");
    const std::string r = s.cont();
    EXPECT_EQ(r, "T05awatch:40005400;");
    EXPECT_EQ(s.client->ask("z4,40005400,2"), "OK");
    // Four comparators, as on the Cortex-M4.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.client->ask(fmt::format("Z2,{:x},4", 0x20000100 + 4 * i)), "OK");
    }
    EXPECT_EQ(s.client->ask("Z2,20000200,4"), "E01");
    EXPECT_EQ(s.client->ask("Z2,08000000,4"), "E01");  // flash cannot be written
    s.client->send("k");
}

TEST(GdbServer, RunUnderExtendedRemoteStartsTheBoardAfresh) {
    auto board = std::make_unique<Board>(test::firmware());
    GdbServer server(board->machine(), from_seconds(5));
    int starts = 0;
    server.restart = [&]() -> Machine& {
        board = std::make_unique<Board>(test::firmware());
        ++starts;
        return board->machine();
    };
    const std::uint16_t port = server.listen(0);
    std::optional<GdbServer::Outcome> outcome;
    std::thread t([&] {
        server.accept_client();
        outcome = server.serve();
    });
    {
        RspClient c(port);
        EXPECT_EQ(c.ask("!"), "OK");
        const std::uint32_t lcd_init = test::firmware().address_of("lcd_init") & ~1u;
        EXPECT_EQ(c.ask(fmt::format("Z0,{:x},2", lcd_init)), "OK");
        EXPECT_EQ(c.ask("c", 30000), "S05");
        EXPECT_EQ(c.reg(kPc), lcd_init);
        const CoreCycles first = board->machine().cycles();
        EXPECT_EQ(c.ask("vKill;1"), "OK");
        EXPECT_EQ(c.ask("vRun;"), "S05");
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(board->machine().cycles(), 0u);
        EXPECT_EQ(c.reg(kPc), test::firmware().address_of("Reset_Handler") & ~1u);
        // The breakpoint carried over to the new board: the same stop.
        EXPECT_EQ(c.ask("c", 30000), "S05");
        EXPECT_EQ(c.reg(kPc), lcd_init);
        EXPECT_EQ(board->machine().cycles(), first);
        // monitor reset halt: the same again.
        EXPECT_EQ(c.ask("qRcmd," + hex("reset halt")), "OK");
        EXPECT_EQ(starts, 2);
        EXPECT_EQ(c.reg(kPc), test::firmware().address_of("Reset_Handler") & ~1u);
        c.send("k");
    }
    t.join();
    EXPECT_EQ(outcome, GdbServer::Outcome::Killed);
}

TEST(GdbServer, MalformedPacketsAndRegistersOutsideTheFileAreRefused) {
    Session s;
    // A packet past the announced size is refused ('-') and the next one
    // is served.
    s.client->raw("$" + std::string(GdbServer::kMaxPacket + 100, 'm') + "#00");
    char c = 0;
    ASSERT_TRUE(s.client->byte(c, 5000));
    EXPECT_EQ(c, '-');
    EXPECT_EQ(s.client->ask("?"), "S05");
    const struct {
        const char* packet;
        const char* reply;
    } cases[] = {
        {"p100000000", "E01"},  // would have wrapped to r0
        {"p28", "E01"},         // one past control
        {"pzz", "E01"},         {"P28=00000000", "E01"}, {"P0=0011", "E01"},  // short value
        {"m40007800,4", "E01"},                                               // no peripheral there
    };
    for (const auto& k : cases) {
        EXPECT_EQ(s.client->ask(k.packet), k.reply) << k.packet;
    }
    const std::string g = s.client->ask("g");
    EXPECT_EQ(s.client->ask("G" + g + "00"), "E01");  // longer than the register file
    EXPECT_EQ(s.client->ask("g"), g);
    // None of it is a warning of the firmware's.
    EXPECT_EQ(s.board->diag().total(), 0u);
    s.client->send("k");
}

TEST(GdbServer, DebuggerReadsOfUnclockedPeripheralsAreNotTheFirmwaresWarnings) {
    Session s;
    // At reset the clocks of TIM2 and I2C1 are off: a firmware read would
    // be a warning; the debugger's is not.
    EXPECT_EQ(s.client->ask("m40000000,4"), "00000000");
    EXPECT_EQ(s.client->ask("m40005414,4"), "00000000");
    EXPECT_EQ(s.board->diag().total(), 0u);
    s.client->send("k");
}

// Core registers written through the debugger keep only the bits the
// Cortex-M4F has (PM0214 2.1.3, ARMv7-M B1.4): CONTROL nPRIV, SPSEL and
// FPCA; BASEPRI the four priority bits the chip implements; SP, MSP and PSP
// word-aligned; xPSR's APSR flags with GE[19:16]; VTOR's TBLOFF [29:7].
struct RegisterMaskCase {
    const char* name;
    int reg;  // -1: VTOR, through memory at 0xE000ED08
    std::uint32_t written, reads;
};

class CoreRegisterMasks : public ::testing::TestWithParam<RegisterMaskCase> {};

TEST_P(CoreRegisterMasks, ReadBackAsTheCoreKeepsThem) {
    const auto& c = GetParam();
    Session s;
    if (c.reg < 0) {
        EXPECT_EQ(s.client->ask("Me000ed08,4:" + RspClient::hex32(c.written)), "OK");
        EXPECT_EQ(s.client->word(0xE000ED08u), c.reads);
    } else {
        EXPECT_EQ(s.client->ask(fmt::format("P{:x}={}", c.reg, RspClient::hex32(c.written))), "OK");
        EXPECT_EQ(s.client->reg(c.reg), c.reads);
    }
    s.client->send("k");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreRegisterMasks,
    ::testing::Values(RegisterMaskCase{"ControlHasThreeBits", 39, 0xFFFFFFFFu, 0x7u},
                      RegisterMaskCase{"BasepriHasTheUpperNibble", 37, 0x35u, 0x30u},
                      RegisterMaskCase{"BasepriAllOnes", 37, 0xFFFFFFFFu, 0xF0u},
                      RegisterMaskCase{"PrimaskOneBit", 36, 0xFFFFFFFFu, 0x1u},
                      RegisterMaskCase{"FaultmaskOneBit", 38, 0xFFFFFFFFu, 0x1u},
                      RegisterMaskCase{"SpWordAligned", kSp, 0x2001FFFDu, 0x2001FFFCu},
                      RegisterMaskCase{"MspWordAligned", 34, 0x2001FFFEu, 0x2001FFFCu},
                      RegisterMaskCase{"PspWordAligned", 35, 0x20010003u, 0x20010000u},
                      RegisterMaskCase{"XpsrFlagsAndGe", kXpsr, 0xF90F0000u, 0xF90F0000u},
                      RegisterMaskCase{"VtorTableOffsetBits", -1, 0xA5A5A5A5u, 0x25A5A580u}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GdbServer, ClearingTheThumbBitFaultsOnTheNextInstruction) {
    Session s;
    const std::uint64_t xpsr = s.client->reg(kXpsr);
    ASSERT_NE(xpsr & (1u << 24), 0u);
    EXPECT_EQ(s.client->ask(fmt::format(
                  "P10={}", RspClient::hex32(static_cast<std::uint32_t>(xpsr & ~(1u << 24))))),
              "OK");
    EXPECT_EQ(s.client->reg(kXpsr) & (1u << 24), 0u);
    EXPECT_EQ(s.client->ask("s"), "S0b");
    const auto& f = s.board->machine().fault();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, "invalid-state");
    EXPECT_NE(s.board->machine().nvic().cfsr() & (1u << 17), 0u);  // UFSR.INVSTATE
    s.client->send("k");
}

TEST(GdbServer, KillEndsTheSession) {
    Session s;
    s.client->send("k");
    s.thread.join();
    s.thread = std::thread([] {});
    EXPECT_EQ(s.outcome, GdbServer::Outcome::Killed);
}

nlohmann::json read_json(const std::string& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, false);
}

// The program's debugger wiring: a restart builds the board afresh, and
// whatever watched the old one (the expectations, the trace) watches the
// new one. The check below is met on the first board within its first
// steps; on the restarted board, stopped after one instruction, it waits.
TEST(DebuggedRun, RestartedBoardIsTheOneTheChecksAndTheTraceWatch) {
    cli::RunOptions opt;
    opt.elf = TARNWICK_ELF;
    opt.seconds = 0.3;
    opt.report = test::scratch_path("report.json");
    opt.trace = test::scratch_path("trace.txt");
    opt.lcd = "none";
    opt.quiet = true;
    opt.gdb_port = 0;
    BoardRun run(test::firmware(), opt, CheckOptions{}, {parse_pin_expectation("PA0=1")});
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    run.serve_client_on(sv[1]);
    ASSERT_TRUE(run.prepare());
    std::thread client([fd = sv[0]] {
        RspClient c(RspClient::Adopt::Fd, fd);
        EXPECT_EQ(c.ask("c", 30000).substr(0, 3), "T05");  // the time limit: the check met
        EXPECT_EQ(c.ask("qRcmd," + hex("reset")), "OK");
        EXPECT_NE(c.console.find("board reset"), std::string::npos) << c.console;
        EXPECT_EQ(c.ask("s"), "S05");
        c.send("k");
    });
    const int code = run.run();
    client.join();
    EXPECT_EQ(code, 137);
    const auto r = read_json(opt.report);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["debugger"]["board_starts"], 2);
    EXPECT_EQ(r["debugger"]["session"], "killed");
    EXPECT_EQ(r["expectations"]["checks"][0]["state"], "pending") << r["expectations"];
    EXPECT_LT(r["sim_time_s"].get<double>(), 1e-6);
    std::ifstream trace(opt.trace);
    const std::string text((std::istreambuf_iterator<char>(trace)), {});
    EXPECT_NE(text.find("# the debugger restarted the board"), std::string::npos);
}

// A child tarnwick-sim with its standard error on a pipe.
struct SimChild {
    explicit SimChild(std::vector<std::string> args) {
        int err[2];
        EXPECT_EQ(::pipe(err), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(err[1], 2);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            std::vector<char*> argv{const_cast<char*>(TARNWICK_SIM_EXE)};
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(TARNWICK_SIM_EXE, argv.data());
            ::_exit(127);
        }
        ::close(err[1]);
        err_fd = err[0];
    }
    ~SimChild() {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(err_fd);
    }
    // The port of "gdb: listening on 127.0.0.1:N" (0 if none came).
    std::uint16_t port() {
        const std::string tag = "gdb: listening on 127.0.0.1:";
        for (;;) {
            const auto at = text.find(tag);
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                return static_cast<std::uint16_t>(std::stoi(text.substr(at + tag.size())));
            }
            pollfd p{err_fd, POLLIN, 0};
            char buf[256];
            if (::poll(&p, 1, 10000) <= 0) {
                return 0;
            }
            const ssize_t n = ::read(err_fd, buf, sizeof buf);
            if (n <= 0) {
                return 0;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    // The exit code, waiting at most `seconds`; -1 when it did not end.
    int wait(double seconds) {
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid = -1;
    int err_fd = -1;
    bool exited = false;
    std::string text;
};

// A client that went away leaves the board running on (its breakpoints
// gone with it); another one connects meanwhile, finds the core stopped
// and detaches, and the board runs on to its time.
TEST(DebuggedRun, AnotherClientConnectsWhileTheBoardRunsOn) {
    const std::string report = test::scratch_path("report.json");
    SimChild sim({"--gdb", "0", "--time", "1.5", "--pace", "1", "--lcd", "none", "--report",
                  report, TARNWICK_ELF});
    const std::uint16_t port = sim.port();
    ASSERT_NE(port, 0) << sim.text;
    {
        RspClient first(port);
        ASSERT_TRUE(first.connected());
        const std::uint32_t delay = test::firmware().address_of("delay") & ~1u;
        EXPECT_EQ(first.ask(fmt::format("Z0,{:x},2", delay)), "OK");
    }  // gone without a word
    std::unique_ptr<RspClient> second;
    for (int i = 0; i < 100 && !(second && second->connected()); ++i) {
        second = std::make_unique<RspClient>(port);
    }
    ASSERT_TRUE(second->connected());
    EXPECT_EQ(second->ask("?"), "S05");
    const std::uint64_t pc = second->reg(kPc);
    EXPECT_GE(pc, 0x08000000u);
    EXPECT_LT(pc, 0x08080000u);
    EXPECT_EQ(second->ask("D"), "OK");
    second.reset();
    EXPECT_EQ(sim.wait(30), 0) << sim.text;
    const auto r = read_json(report);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["debugger"]["sessions"], 2);
    EXPECT_EQ(r["debugger"]["session"], "detached");
    EXPECT_EQ(r["end"], "time");
    EXPECT_NEAR(r["sim_time_s"].get<double>(), 1.5, 1e-5);  // no stop at the first's breakpoint
}

// tarnwick-sim --gdb 0: prints the port, serves a client, ends on kill.
TEST(GdbServer, CommandLinePrintsTheEphemeralPort) {
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(err[1], 2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(TARNWICK_SIM_EXE, TARNWICK_SIM_EXE, "--gdb", "0", "--time", "1", "--lcd", "none",
                TARNWICK_ELF, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    std::string text;
    std::uint16_t port = 0;
    const std::string tag = "gdb: listening on 127.0.0.1:";
    while (port == 0) {
        pollfd p{err[0], POLLIN, 0};
        char buf[256];
        if (::poll(&p, 1, 10000) <= 0) {
            break;
        }
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
        const auto at = text.find(tag);
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            port = static_cast<std::uint16_t>(std::stoi(text.substr(at + tag.size())));
        }
    }
    EXPECT_NE(port, 0) << text;
    int status = -1;
    if (port != 0) {
        RspClient c(port);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.reg(kPc), test::firmware().address_of("Reset_Handler") & ~1u);
        c.send("k");
    }
    for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!WIFEXITED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "tarnwick-sim did not end after kill";
    }
    EXPECT_EQ(WEXITSTATUS(status), 137);  // killed by the debugger
    ::close(err[0]);
}


// ---- the board under the debugger as the command line runs it

// tarnwick-sim --gdb 0 with the options, a client connected to the port
// it prints; the exit status once the board has ended.
class SimUnderGdb {
public:
    explicit SimUnderGdb(std::vector<std::string> args) {
        int err[2];
        if (::pipe(err) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(err[1], 2);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            std::vector<std::string> all = {TARNWICK_SIM_EXE, "--gdb", "0", "--lcd", "none"};
            all.insert(all.end(), args.begin(), args.end());
            all.push_back(TARNWICK_ELF);
            std::vector<char*> argv;
            for (auto& a : all) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(TARNWICK_SIM_EXE, argv.data());
            ::_exit(127);
        }
        ::close(err[1]);
        err_ = err[0];
        const std::string tag = "gdb: listening on 127.0.0.1:";
        std::uint16_t port = 0;
        while (port == 0) {
            pollfd p{err_, POLLIN, 0};
            char buf[256];
            if (::poll(&p, 1, 10000) <= 0) {
                break;
            }
            const ssize_t n = ::read(err_, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            stderr_.append(buf, static_cast<std::size_t>(n));
            const auto at = stderr_.find(tag);
            if (at != std::string::npos && stderr_.find('\n', at) != std::string::npos) {
                port = static_cast<std::uint16_t>(std::stoi(stderr_.substr(at + tag.size())));
            }
        }
        if (port != 0) {
            client = std::make_unique<RspClient>(port);
        }
    }
    ~SimUnderGdb() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) {
            ::close(err_);
        }
    }
    // The exit status after the client is gone (-1: the board did not end).
    int wait() {
        client.reset();
        int st = 0;
        for (int i = 0; i < 400 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (::waitpid(pid_, &st, WNOHANG) != 0 || WIFEXITED(st)) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return status_;
    }
    std::string monitor(const std::string& cmd) {
        client->console.clear();
        EXPECT_EQ(client->ask("qRcmd," + hex(cmd)), "OK") << cmd;
        return client->console;
    }
    std::unique_ptr<RspClient> client;

private:
    pid_t pid_ = -1;
    int err_ = -1;
    int status_ = -1;
    std::string stderr_;
};

// The protocol's binary form of bytes: '}' escapes for $ # } *.
std::string escaped(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (const std::uint8_t b : bytes) {
        if (b == '$' || b == '#' || b == '}' || b == '*') {
            out.push_back('}');
            out.push_back(static_cast<char>(b ^ 0x20));
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

// What GDB's "load" sends: the sectors the image needs erased, its
// segments written in packets of at most 1 KiB, then done.
void flash_image(RspClient& c, const ElfImage& image) {
    EXPECT_EQ(c.ask("vFlashErase:08000000,20000"), "OK");  // sectors 0-4
    for (const auto& seg : image.segments()) {
        for (std::size_t at = 0; at < seg.bytes.size(); at += 1024) {
            const std::size_t n = std::min<std::size_t>(1024, seg.bytes.size() - at);
            const std::vector<std::uint8_t> part(seg.bytes.begin() + at,
                                                 seg.bytes.begin() + at + n);
            EXPECT_EQ(c.ask(fmt::format("vFlashWrite:{:x}:", seg.paddr + at) + escaped(part)),
                      "OK");
        }
    }
    EXPECT_EQ(c.ask("vFlashDone"), "OK");
}

std::string read_xfer(RspClient& c, const std::string& object) {
    std::string doc;
    for (int guard = 0; guard < 100; ++guard) {
        const std::string r = c.ask(fmt::format("{}{:x},{:x}", object, doc.size(), 300));
        if (r.empty() || (r[0] != 'm' && r[0] != 'l')) {
            ADD_FAILURE() << object << ": " << r;
            break;
        }
        doc += r.substr(1);
        if (r[0] == 'l') {
            break;
        }
    }
    return doc;
}

// GDB's "load" of another image, "monitor reset halt", "continue": the
// board boots what flash now holds, not the image on its command line,
// and keeps it across "run" too.
TEST(GdbFlash, ASecondImageLoadedThroughTheFlashPacketsRunsAfterResetHalt) {
    SimUnderGdb sim({"--time", "2"});
    ASSERT_TRUE(sim.client && sim.client->connected());
    RspClient& c = *sim.client;
    EXPECT_NE(c.ask("qSupported:multiprocess+").find("qXfer:memory-map:read+"), std::string::npos);
    const std::string map = read_xfer(c, "qXfer:memory-map:read::");
    // The sectors as erase blocks: 4 x 16 KB, 1 x 64 KB, 3 x 128 KB.
    for (const char* region :
         {"<memory type=\"flash\" start=\"0x08000000\" length=\"0x10000\">\n"
          "  <property name=\"blocksize\">0x4000</property>",
          "<memory type=\"flash\" start=\"0x08010000\" length=\"0x10000\">\n"
          "  <property name=\"blocksize\">0x10000</property>",
          "<memory type=\"flash\" start=\"0x08020000\" length=\"0x60000\">\n"
          "  <property name=\"blocksize\">0x20000</property>",
          "<memory type=\"ram\" start=\"0x20000000\" length=\"0x20000\"/>",
          "<memory type=\"rom\" start=\"0x1fff0000\" length=\"0x8000\"/>"}) {
        EXPECT_NE(map.find(region), std::string::npos) << region << "\n" << map;
    }
    const ElfImage second = ElfImage::load(test::program_path("button"));
    const std::uint32_t entry = second.address_of("reset") & ~1u;
    const std::uint32_t handler = second.address_of("exti15_10_handler") & ~1u;
    const std::uint32_t shipped = test::firmware().address_of("Reset_Handler") & ~1u;
    ASSERT_NE(entry, shipped);
    EXPECT_EQ(c.reg(kPc), shipped);
    flash_image(c, second);
    sim.monitor("reset halt");
    EXPECT_EQ(c.reg(kPc), entry);  // the loaded image's reset vector
    EXPECT_EQ(c.word(0x08000004), second.address_of("reset"));
    // The loaded program takes B1 on EXTI line 13: a click reaches its handler.
    EXPECT_EQ(c.ask(fmt::format("Z0,{:x},2", handler)), "OK");
    EXPECT_EQ(c.ask("qRcmd," + hex("time 0.05")), "OK");
    EXPECT_EQ(c.ask("c", 30000), kLimitStop);  // the limit, 50 ms in
    sim.monitor("time 1");
    EXPECT_NE(sim.monitor("button click").find("B1 pressed for 0.1 s"), std::string::npos);
    EXPECT_EQ(c.ask("c", 30000), "S05");
    EXPECT_EQ(c.reg(kPc), handler);
    // "run" (extended mode): a fresh board, still with the loaded image.
    EXPECT_EQ(c.ask("!"), "OK");
    EXPECT_EQ(c.ask("vRun;"), "S05");
    EXPECT_EQ(c.reg(kPc), entry);
    c.send("k");
    EXPECT_EQ(sim.wait(), 137);
}

TEST(GdbFlash, ErasesWholeSectorsAndProgramsOnlyErasedCells) {
    SimUnderGdb sim({"--time", "1"});
    ASSERT_TRUE(sim.client && sim.client->connected());
    RspClient& c = *sim.client;
    const struct {
        const char* packet;
        const char* reply;
    } cases[] = {
        {"vFlashErase:08000000,2000", "E01"},  // half of sector 0
        {"vFlashErase:08002000,4000", "E01"},  // across a sector boundary
        {"vFlashErase:08010000,10000", "OK"},  // sector 4 (64 KB)
        {"vFlashErase:08070000,20000", "E01"}, // past the end of flash
        {"vFlashErase:20000000,4000", "E01"},  // SRAM is no flash
        {"vFlashWrite:20000000:ab", "E.memtype"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.ask(k.packet), k.reply) << k.packet;
    }
    // Sector 4 erased, its neighbours kept.
    EXPECT_EQ(c.word(0x08010000), 0xFFFFFFFFu);
    EXPECT_EQ(c.word(0x0801FFFC), 0xFFFFFFFFu);
    EXPECT_EQ(c.word(0x08000000), 0x20020000u);  // the shipped image's initial SP
    // Programming clears bits: 0x0F over 0xF0 leaves 0x00 and is refused.
    EXPECT_EQ(c.ask("vFlashWrite:08010000:\xF0"), "OK");
    EXPECT_EQ(c.ask("vFlashWrite:08010000:\x0F"), "E03");
    EXPECT_EQ(c.word(0x08010000) & 0xFFu, 0x00u);
    // M writes flash as a probe does (and the boot alias is the same flash).
    EXPECT_EQ(c.ask("M08010004,4:78563412"), "OK");
    EXPECT_EQ(c.word(0x08010004), 0x12345678u);
    EXPECT_EQ(c.word(0x00010004), 0x12345678u);
    EXPECT_EQ(c.ask("M00010008,2:3412"), "OK");
    EXPECT_EQ(c.word(0x08010008) & 0xFFFFu, 0x1234u);
    c.send("k");
    EXPECT_EQ(sim.wait(), 137);
}

// qCRC (GDB's compare-sections): CRC-32 with polynomial 0x04C11DB7 from
// 0xFFFFFFFF, unreflected, not inverted: "123456789" checks as 0x0376E6E7.
TEST(GdbServer, MemoryCrcIsTheOneCompareSectionsComputes) {
    Session s;
    EXPECT_EQ(s.client->ask("M20000100,9:" + hex("123456789")), "OK");
    EXPECT_EQ(s.client->ask("qCRC:20000100,9"), "C0376e6e7");
    EXPECT_EQ(s.client->ask("qCRC:30000000,4"), "E01");  // no memory there
    s.client->send("k");
}

// --reset-at: the reset button reboots what flash holds.
TEST(GdbFlash, TheResetButtonBootsTheLoadedImage) {
    SimUnderGdb sim({"--reset-at", "0.02", "--time", "1"});
    ASSERT_TRUE(sim.client && sim.client->connected());
    RspClient& c = *sim.client;
    const ElfImage second = ElfImage::load(test::program_path("button"));
    const std::uint32_t entry = second.address_of("reset") & ~1u;
    flash_image(c, second);
    // As GDB's load leaves it: the PC at the image's entry.
    EXPECT_EQ(c.ask(fmt::format("P{:x}={}", kPc, RspClient::hex32(entry))), "OK");
    EXPECT_EQ(c.ask(fmt::format("Z0,{:x},2", entry)), "OK");
    EXPECT_EQ(c.ask("c", 30000), "S05");
    EXPECT_EQ(c.reg(kPc), entry);
    EXPECT_NE(sim.monitor("time").find("simulated time 0.020"), std::string::npos);
    c.send("k");
    EXPECT_EQ(sim.wait(), 137);
}

// Every resume gets one stop reply, and nothing else stop-like follows: a
// client that counts replies (LLDB) stays in step.
TEST(GdbServer, ExactlyOneStopReplyPerResume) {
    Session s(from_seconds(100));
    RspClient& c = *s.client;
    // Nothing more from the server within 300 ms.
    auto quiet = [&c] {
        char ch = 0;
        return !c.byte(ch, 300);
    };
    EXPECT_EQ(c.ask("vCont?"), "vCont;c;C;s;S;t");
    const std::uint32_t main_at = s.sym("main");
    EXPECT_EQ(c.ask(fmt::format("Z0,{:x},2", main_at)), "OK");
    EXPECT_EQ(c.ask("vCont;c", 30000), "S05");
    EXPECT_EQ(c.reg(kPc), main_at);
    EXPECT_TRUE(quiet());
    // A Ctrl-C after the stop (the user late): no second stop reply.
    c.raw("\x03");
    EXPECT_TRUE(quiet());
    EXPECT_EQ(c.ask("?"), "S05");
    // Steps, with and without a thread, and the signal form.
    for (const char* step : {"vCont;s", "vCont;s:1", "vCont;S05:1;c", "vCont;s:p1.1",
                             "vCont;s:0001"}) {
        const auto pc = c.reg(kPc);
        EXPECT_EQ(c.ask(step), "S05") << step;
        EXPECT_NE(c.reg(kPc), pc) << step;
        EXPECT_TRUE(quiet()) << step;
    }
    EXPECT_EQ(c.ask("vCont;t"), "S00");  // stopped already: that stop
    EXPECT_EQ(c.ask("vCont;s:2"), "E01");  // no such thread: nothing to do
    EXPECT_EQ(c.ask("vCont;x"), "E01");
    // A continue interrupted: one SIGINT stop.
    EXPECT_EQ(c.ask(fmt::format("z0,{:x},2", main_at)), "OK");
    c.send("vCont;c");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.raw("\x03");
    EXPECT_EQ(c.reply(30000), "S02");
    EXPECT_TRUE(quiet());
    c.send("k");
}

// The stimuli by hand, at the time the core stopped: B1 low in the trace
// and the waveforms there, the display following the encoder, both in the
// report's injected faults.
TEST(GdbStimuli, ButtonAndEncoderFromTheDebuggerAtTheCurrentTime) {
    const std::string rep = test::scratch_path("stimuli_report.json"),
                      vcd = test::scratch_path("stimuli.vcd"),
                      trace = test::scratch_path("stimuli_trace.txt");
    SimUnderGdb sim({"--time", "4", "--report", rep, "--vcd", vcd, "--trace", trace});
    ASSERT_TRUE(sim.client && sim.client->connected());
    RspClient& c = *sim.client;
    sim.monitor("time 1.5");
    EXPECT_EQ(c.ask("c", 30000), kLimitStop);
    const std::string click = sim.monitor("button click 0.05");
    EXPECT_NE(click.find("1.500"), std::string::npos) << click;
    EXPECT_NE(sim.monitor("encoder-rpm 90").find("encoder shaft at 90 rpm"), std::string::npos);
    // Refused values say so and change nothing.
    for (const char* bad : {"button click 0", "encoder-rpm fast", "sda-low -1", "expander gone"}) {
        const std::string said = sim.monitor(bad);
        EXPECT_EQ(said.find(" s: "), std::string::npos) << bad << ": " << said;
    }
    sim.monitor("time 4");
    EXPECT_EQ(c.ask("c", 60000), kLimitStop);
    c.send("k");
    EXPECT_EQ(sim.wait(), 137);

    std::ifstream r(rep);
    ASSERT_TRUE(r) << rep;
    EXPECT_TRUE(test::report_matches_schema(rep));
    const auto report = nlohmann::json::parse(r);
    const auto& faults = report["injected_faults"];
    ASSERT_EQ(faults.size(), 2u) << faults.dump();
    EXPECT_EQ(faults[0]["kind"], "button");
    EXPECT_NEAR(faults[0]["from_s"].get<double>(), 1.5, 1e-4);
    EXPECT_NEAR(faults[0]["to_s"].get<double>(), 1.55, 1e-4);
    EXPECT_EQ(faults[1]["kind"], "encoder-rpm");
    EXPECT_NEAR(faults[1]["from_s"].get<double>(), 1.5, 1e-4);
    // The display shows the shaft's new speed (row 1: the rpm).
    const std::string row1 = report["lcd"]["rows"][1];
    EXPECT_NEAR(std::stod(row1), 90.0, 1.0) << row1;

    // The waveforms: B1_PC13 falls at 1.5 s and rises 50 ms later.
    std::ifstream v(vcd);
    std::string line, id;
    std::uint64_t t = 0;
    std::vector<std::pair<std::uint64_t, char>> b1;
    const std::regex var(R"(\$var wire 1 (\S+) B1_PC13 \$end)");
    while (std::getline(v, line)) {
        std::smatch m;
        if (std::regex_match(line, m, var)) {
            id = m[1];
        } else if (!line.empty() && line[0] == '#') {
            t = std::stoull(line.substr(1));
        } else if (!id.empty() && line.size() == 1 + id.size() && line.substr(1) == id &&
                   (line[0] == '0' || line[0] == '1')) {
            b1.emplace_back(t, line[0]);
        }
    }
    ASSERT_GE(b1.size(), 3u);  // high at the start, then the press
    EXPECT_EQ(b1[1].second, '0');
    EXPECT_NEAR(static_cast<double>(b1[1].first) * 1e-9, 1.5, 1e-4);
    EXPECT_EQ(b1[2].second, '1');
    EXPECT_NEAR(static_cast<double>(b1[2].first - b1[1].first) * 1e-9, 0.05, 1e-6);
    // The trace notes it at its time, between the accesses around it.
    std::ifstream tr(trace);
    std::string text((std::istreambuf_iterator<char>(tr)), {});
    const auto note = text.find("# 1.500");
    ASSERT_NE(note, std::string::npos);
    EXPECT_NE(text.find("B1 pressed for 0.05 s (PC13 low), by the debugger", note),
              std::string::npos);
}

}  // namespace
