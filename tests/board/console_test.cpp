// The USART2 console and the C library's system-call layer, run on the
// board: register set-up, divisors, what reaches the serial terminal and
// when, the heap break, the process and file stubs, and the end state after
// a heap exhaustion inside the floating-point conversion.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board_fixture.hpp"
#include "memory_map.hpp"
#include "chip/usart.hpp"
#include "parts/terminal.hpp"

namespace tw {
namespace {

using test::board_at_main;
using test::kCycle;
using test::Kind;

// RM0383 memory map and register offsets.
using test::kGpioa;
using test::kRcc;
using test::kUsart2;
constexpr std::uint32_t kRccAhb1enr = kRcc + 0x30u;
constexpr std::uint32_t kRccApb1enr = kRcc + 0x40u;
constexpr std::uint32_t kGpioaModer = kGpioa + 0x00u;
constexpr std::uint32_t kGpioaAfrl = kGpioa + 0x20u;
constexpr std::uint32_t kUsart2Dr = kUsart2 + 0x04u;
constexpr std::uint32_t kUsart2Brr = kUsart2 + 0x08u;
constexpr std::uint32_t kUsart2Cr1 = kUsart2 + 0x0Cu;

constexpr std::uint32_t kPclk1 = 16'000'000u;
// 16 MHz / 115 200 baud rounds to 139 clocks per bit; 8N1 is 10 bits.
constexpr Cycles kFrame = 1390 * kCycle;

// newlib's error numbers (sys/errno.h) and file type bits (sys/stat.h).
constexpr std::uint32_t kEnomem = 12, kEinval = 22;
constexpr std::uint32_t kSIfchr = 0x2000;
// struct stat for arm-none-eabi: st_dev (short), st_ino (unsigned short),
// then st_mode (a 32-bit mode_t) at offset 4; 64 bytes in all.
constexpr std::uint32_t kStModeOffset = 4, kStatSize = 64;

constexpr std::uint32_t kFail = 0xFFFFFFFFu;     // (void *)-1 and the int -1
constexpr std::uint32_t kScratch = 0x2001E000u;  // free RAM below the stack reserve
constexpr Cycles kShortCall = from_ms(1);

std::uint32_t heap_start(Machine& m) {
    return m.symbol("_end");
}
std::uint32_t max_heap(Machine& m) {
    return m.symbol("_estack") - m.symbol("_Min_Stack_Size");
}
std::uint32_t brk(Machine& m) {
    return m.read_u32(m.symbol("__sbrk_heap_end"));
}
void set_brk(Machine& m, std::uint32_t v) {
    m.write_u32(m.symbol("__sbrk_heap_end"), v);
}

// errno is the first member of the current reentrancy structure; __errno
// returns its address.
std::uint32_t errno_address(Machine& m) {
    const auto r = m.call("__errno", {}, kShortCall);
    EXPECT_TRUE(r.returned);
    return r.r0;
}
std::uint32_t read_errno(Machine& m) {
    return m.read_u32(errno_address(m));
}
void set_errno(Machine& m, std::uint32_t v) {
    m.write_u32(errno_address(m), v);
}

std::uint32_t call_ok(Machine& m, const std::string& fn, std::vector<CallArg> args,
                      Cycles budget = kShortCall) {
    const auto r = m.call(fn, std::move(args), budget);
    EXPECT_TRUE(r.returned) << fn << " did not return";
    return r.r0;
}

// Board at main with the console set up as main does it and the idle
// frame that enabling the transmitter sends already over.
std::unique_ptr<Board> board_with_console(BoardOptions opt = {}) {
    auto b = board_at_main(std::move(opt));
    call_ok(b->machine(), "uart2_rxtx_init", {115200u, kPclk1});
    b->run_for(2 * kFrame);
    b->machine().bus().clear_trace();
    return b;
}

std::vector<std::uint16_t> values(const SerialTerminal& t) {
    std::vector<std::uint16_t> v;
    for (const auto& byte : t.received()) {
        v.push_back(byte.value);
    }
    return v;
}

bool pc_in(Machine& m, const std::string& fn) {
    const auto s = m.image().find(fn);
    return s && m.pc() >= (s->value & ~1u) && m.pc() < (s->value & ~1u) + s->size;
}

// ------------------------------------------------------------ USART2 set-up

TEST(ConsoleInit, RegisterAccessesInOrderThenFieldValues) {
    auto b = board_at_main();
    Machine& m = b->machine();
    call_ok(m, "uart2_rxtx_init", {115200u, kPclk1});
    EXPECT_TRUE(test::accesses_are(m.bus().trace(),
                                   {
                                       {kRccAhb1enr, Kind::Set, 0x1, "GPIOA clock on"},
                                       {kGpioaModer, Kind::Clear, 0x10, "PA2 MODER bit 4"},
                                       {kGpioaModer, Kind::Set, 0x20, "PA2 MODER bit 5"},
                                       {kGpioaAfrl, Kind::Set, 0x100, "PA2 AF bit 0"},
                                       {kGpioaAfrl, Kind::Set, 0x200, "PA2 AF bit 1"},
                                       {kGpioaAfrl, Kind::Set, 0x400, "PA2 AF bit 2"},
                                       {kGpioaAfrl, Kind::Clear, 0x800, "PA2 AF bit 3"},
                                       {kGpioaModer, Kind::Clear, 0x40, "PA3 MODER bit 6"},
                                       {kGpioaModer, Kind::Set, 0x80, "PA3 MODER bit 7"},
                                       {kGpioaAfrl, Kind::Set, 0x1000, "PA3 AF bit 0"},
                                       {kGpioaAfrl, Kind::Set, 0x2000, "PA3 AF bit 1"},
                                       {kGpioaAfrl, Kind::Set, 0x4000, "PA3 AF bit 2"},
                                       {kGpioaAfrl, Kind::Clear, 0x8000, "PA3 AF bit 3"},
                                       {kRccApb1enr, Kind::Set, 0x20000, "USART2 clock on"},
                                       {kUsart2Brr, Kind::Store, 0x8B, "divisor 139"},
                                       {kUsart2Cr1, Kind::Store, 0xC, "TE | RE, 8N1, OVER8 0"},
                                       {kUsart2Cr1, Kind::Set, 0x2000, "UE"},
                                   }));
    m.bus().set_tracing(false);
    EXPECT_EQ(m.read_u32(kUsart2Brr), 0x8Bu);
    EXPECT_EQ(m.read_u32(kUsart2Cr1), 0x200Cu);
    const std::uint32_t moder = m.read_u32(kGpioaModer);
    const std::uint32_t afrl = m.read_u32(kGpioaAfrl);
    EXPECT_EQ((moder >> 4) & 3u, 2u) << "PA2 mode";
    EXPECT_EQ((moder >> 6) & 3u, 2u) << "PA3 mode";
    EXPECT_EQ((afrl >> 8) & 0xFu, 7u) << "PA2 AF";
    EXPECT_EQ((afrl >> 12) & 0xFu, 7u) << "PA3 AF";
    EXPECT_TRUE(b->gpioa().routed(2, 7));
    EXPECT_TRUE(b->gpioa().routed(3, 7));
    EXPECT_DOUBLE_EQ(b->usart2().baud(), 16e6 / 139.0);
}

struct DivisorCase {
    std::uint32_t baud;
    std::uint32_t brr;
};

class ConsoleDivisor : public ::testing::TestWithParam<DivisorCase> {};

// BRR = round(PCLK1 / baud), half up, in 16 bits (RM0383 19.3.4, OVER8 = 0).
TEST_P(ConsoleDivisor, StoredInBrrAt16MHz) {
    const auto c = GetParam();
    auto b = board_at_main();
    Machine& m = b->machine();
    call_ok(m, "uart2_rxtx_init", {c.baud, kPclk1});
    const auto& tr = m.bus().trace();
    std::vector<Access> brr_writes;
    for (const auto& a : tr) {
        if (a.addr == kUsart2Brr && a.write) {
            brr_writes.push_back(a);
        }
    }
    ASSERT_EQ(brr_writes.size(), 1u);
    EXPECT_EQ(brr_writes[0].size, 4u);
    EXPECT_EQ(brr_writes[0].value, c.brr) << "baud " << c.baud;
    EXPECT_EQ(b->usart2().brr(), c.brr);
}

INSTANTIATE_TEST_SUITE_P(Rates, ConsoleDivisor,
                         ::testing::Values(DivisorCase{9600, 0x683}, DivisorCase{19200, 0x341},
                                           DivisorCase{38400, 0x1A1}, DivisorCase{57600, 0x116},
                                           DivisorCase{115200, 0x8B}, DivisorCase{230400, 0x45},
                                           // Lowest rate whose divisor fits: 65 306.
                                           DivisorCase{245, 0xFF1A},
                                           // 65 574 does not fit: only its low 16 bits are stored.
                                           DivisorCase{244, 65574u & 0xFFFFu}),
                         [](const auto& info) { return std::to_string(info.param.baud); });

// ------------------------------------------------------------ sending

TEST(ConsoleWrite, SendsTheLowByteOnly) {
    auto b = board_with_console();
    Machine& m = b->machine();
    call_ok(m, "uart2_write", {0x141});
    const auto dr = std::count_if(m.bus().trace().begin(), m.bus().trace().end(),
                                  [](const Access& a) { return a.write && a.addr == kUsart2Dr; });
    EXPECT_EQ(dr, 1);
    b->run_for(2 * kFrame);
    EXPECT_EQ(values(b->terminal()), (std::vector<std::uint16_t>{0x41}));
    EXPECT_EQ(b->terminal().framing_errors(), 0u);
    EXPECT_EQ(b->usart2().frames_sent(), 1u);
}

TEST(ConsoleWrite, PutcharSendsTheByteAndReturnsTheWholeInt) {
    auto b = board_with_console();
    Machine& m = b->machine();
    EXPECT_EQ(call_ok(m, "__io_putchar", {0x141}), 0x141u);
    b->run_for(2 * kFrame);
    EXPECT_EQ(values(b->terminal()), (std::vector<std::uint16_t>{0x41}));
    EXPECT_EQ(b->terminal().framing_errors(), 0u);
}

// Directly after the set-up the shift register still holds the idle frame
// that setting TE sends. The first character waits in DR; the second call
// waits only until the first one has moved on to the shift register, that
// is until the idle frame is over, not for a whole data frame more.
TEST(ConsoleWrite, SecondWriteWaitsOnlyForTheDataRegister) {
    auto b = board_at_main();
    Machine& m = b->machine();
    const auto init = m.call("uart2_rxtx_init", {115200u, kPclk1}, kShortCall);
    ASSERT_TRUE(init.returned);
    const auto w1 = m.call("uart2_write", {'A'}, kShortCall);
    const auto w2 = m.call("uart2_write", {'B'}, kShortCall);
    ASSERT_TRUE(w1.returned && w2.returned);
    b->run_for(3 * kFrame);
    const auto& rx = b->terminal().received();
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[0].value, 'A');
    EXPECT_EQ(rx[1].value, 'B');
    EXPECT_EQ(b->terminal().framing_errors(), 0u);
    // The first call finds TXE set and returns at once.
    EXPECT_LT(w1.end - w1.start, 100u * kCycle);
    // 'A' starts when the idle frame, begun by UE at the end of the set-up,
    // ends; the second call returns just after that, within one frame time
    // of the set-up.
    EXPECT_GE(rx[0].start, init.end + kFrame - 100 * kCycle);
    EXPECT_LE(rx[0].start, init.end + kFrame);
    EXPECT_GE(w2.end, rx[0].start);
    EXPECT_LT(w2.end, rx[0].start + 100 * kCycle);
    EXPECT_LT(w2.end - w2.start, kFrame);
    EXPECT_GT(w2.end - w2.start, kFrame - 200 * kCycle);
    // Back to back frames.
    EXPECT_EQ(rx[1].start - rx[0].start, kFrame);
    RecordProperty("second_write_wait_cycles", std::to_string(w2.end - w2.start));
}

// With the line idle, a character passes from DR to the shift register at
// once: two calls return without waiting, the third waits until the first
// frame is over and the second one moves on.
TEST(ConsoleWrite, SteadyStateWritesWaitForTxeNotTc) {
    auto b = board_with_console();
    Machine& m = b->machine();
    std::vector<CallResult> w;
    for (char c : std::string("xyz")) {
        w.push_back(m.call("uart2_write", {c}, kShortCall));
        ASSERT_TRUE(w.back().returned);
    }
    b->run_for(4 * kFrame);
    const auto& rx = b->terminal().received();
    ASSERT_EQ(rx.size(), 3u);
    EXPECT_EQ(values(b->terminal()), (std::vector<std::uint16_t>{'x', 'y', 'z'}));
    EXPECT_LT(w[0].end - w[0].start, 100u * kCycle);
    EXPECT_LT(w[1].end - w[1].start, 100u * kCycle);
    EXPECT_GE(w[2].end, rx[1].start);
    EXPECT_LT(w[2].end, rx[1].start + 100 * kCycle);
    // One frame after the first character started, not two.
    EXPECT_LT(w[2].end - w[0].end, kFrame + 100 * kCycle);
    EXPECT_EQ(rx[1].start - rx[0].start, kFrame);
    EXPECT_EQ(rx[2].start - rx[1].start, kFrame);
    RecordProperty("third_write_wait_cycles", std::to_string(w[2].end - w[2].start));
}

// ------------------------------------------------------------ _write, _read

class SyscallWrite : public ::testing::TestWithParam<int> {};

TEST_P(SyscallWrite, SendsTheBufferInOrderWhateverTheDescriptor) {
    auto b = board_with_console();
    Machine& m = b->machine();
    const std::array<std::uint8_t, 3> bytes{0xA5, 0x00, 0xFF};
    m.write_memory(kScratch, bytes);
    const auto r = m.call("_write", {GetParam(), kScratch, 3}, from_ms(2));
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, 3u);
    b->run_for(4 * kFrame);
    EXPECT_EQ(values(b->terminal()), (std::vector<std::uint16_t>{0xA5, 0x00, 0xFF}));
    EXPECT_EQ(b->terminal().framing_errors(), 0u);
    // The third byte is in DR when the call returns: the second one has
    // started, the third starts when the second ends.
    const auto& rx = b->terminal().received();
    EXPECT_LE(rx[1].start, r.end);
    EXPECT_EQ(rx[2].start, rx[1].start + kFrame);
    EXPECT_LT(r.end, rx[2].start);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, SyscallWrite, ::testing::Values(0, 1, 2, 7, -1),
                         [](const auto& info) {
                             return info.param < 0 ? std::string("minus1")
                                                   : std::to_string(info.param);
                         });

TEST(SyscallWrite, LengthZeroSendsNothing) {
    auto b = board_with_console();
    Machine& m = b->machine();
    m.write_memory(kScratch, std::array<std::uint8_t, 1>{'Q'});
    EXPECT_EQ(call_ok(m, "_write", {2, kScratch, 0}), 0u);
    b->run_for(3 * kFrame);
    EXPECT_TRUE(b->terminal().received().empty());
    for (const auto& a : m.bus().trace()) {
        EXPECT_FALSE(a.write && a.addr == kUsart2Dr) << test::describe(a);
    }
}

TEST(SyscallRead, StoresTheBytesArrivingFromTheTerminal) {
    BoardOptions opt;
    opt.uart_input = "ok!";
    opt.uart_input_at_s = 0.002;
    auto b = board_with_console(opt);
    Machine& m = b->machine();
    m.write_memory(kScratch, std::array<std::uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE});
    const auto r = m.call("_read", {0, kScratch, 3}, from_ms(10));
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, 3u);
    const auto got = m.read_memory(kScratch, 4);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{'o', 'k', '!', 0xEE}));
    // It waited for the last character: 3 frames from 2 ms, RXNE at the
    // middle of the stop bit.
    EXPECT_GE(r.end, from_ms(2) + 3 * kFrame - 139 * kCycle);
    EXPECT_EQ(b->usart2().overruns(), 0u);
}

TEST(SyscallRead, WaitsForInputWhenNoneArrives) {
    auto b = board_with_console();
    Machine& m = b->machine();
    const auto r = m.call("_read", {0, kScratch, 1}, from_ms(2));
    EXPECT_FALSE(r.returned);
    EXPECT_TRUE(pc_in(m, "__io_getchar") || pc_in(m, "_read"));
}

// ------------------------------------------------------------ stubs

class SyscallFstat : public ::testing::TestWithParam<int> {};

TEST_P(SyscallFstat, MarksACharacterDeviceAndLeavesTheRest) {
    auto b = board_at_main();
    Machine& m = b->machine();
    std::vector<std::uint8_t> pattern(kStatSize);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<std::uint8_t>(0xC0u + i);
    }
    m.write_memory(kScratch, pattern);
    EXPECT_EQ(call_ok(m, "_fstat", {GetParam(), kScratch}), 0u);
    auto want = pattern;
    for (unsigned i = 0; i < 4; ++i) {
        want[kStModeOffset + i] = static_cast<std::uint8_t>(kSIfchr >> (8 * i));
    }
    EXPECT_EQ(m.read_memory(kScratch, kStatSize), want);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, SyscallFstat, ::testing::Values(0, 1, 2, 9));

TEST(SyscallStubs, ConstantAnswers) {
    auto b = board_at_main();
    Machine& m = b->machine();
    for (int fd : {0, 1, 2, 5}) {
        EXPECT_EQ(call_ok(m, "_isatty", {fd}), 1u) << fd;
        EXPECT_EQ(call_ok(m, "_lseek", {fd, 100, 0}), 0u) << fd;
    }
    EXPECT_EQ(call_ok(m, "_getpid", {}), 1u);
}

TEST(SyscallStubs, CloseFailsWithoutTouchingErrno) {
    auto b = board_at_main();
    Machine& m = b->machine();
    set_errno(m, 1234);
    for (int fd : {0, 1, 2, 3}) {
        EXPECT_EQ(call_ok(m, "_close", {fd}), kFail) << fd;
    }
    EXPECT_EQ(read_errno(m), 1234u);
}

TEST(SyscallStubs, KillFailsWithEinval) {
    auto b = board_at_main();
    Machine& m = b->machine();
    for (auto [pid, sig] : std::vector<std::pair<int, int>>{{1, 6}, {0, 9}, {42, -1}}) {
        set_errno(m, 0);
        EXPECT_EQ(call_ok(m, "_kill", {pid, sig}), kFail);
        EXPECT_EQ(read_errno(m), kEinval);
    }
}

class SyscallExit : public ::testing::TestWithParam<int> {};

TEST_P(SyscallExit, NeverReturns) {
    auto b = board_at_main();
    Machine& m = b->machine();
    set_errno(m, 0);
    const std::uint32_t errno_at = errno_address(m);
    const auto r = m.call("_exit", {GetParam()}, from_ms(1));
    EXPECT_FALSE(r.returned);
    EXPECT_TRUE(pc_in(m, "_exit")) << std::hex << m.pc();
    b->run_for(from_ms(1));
    EXPECT_TRUE(pc_in(m, "_exit")) << std::hex << m.pc();
    // It called _kill, which failed.
    EXPECT_EQ(m.read_u32(errno_at), kEinval);
    EXPECT_FALSE(m.fault());
}

INSTANTIATE_TEST_SUITE_P(Statuses, SyscallExit, ::testing::Values(0, 1, -1, 255));

// ------------------------------------------------------------ _sbrk

TEST(Sbrk, LayoutOfTheHeap) {
    auto b = board_at_main();
    Machine& m = b->machine();
    EXPECT_EQ(max_heap(m), 0x2001FC00u);
    EXPECT_EQ(heap_start(m) % 8u, 0u);
    EXPECT_EQ(brk(m), 0u) << "the break is NULL until the first call";
}

TEST(Sbrk, FirstCallStartsAtEnd) {
    auto b = board_at_main();
    Machine& m = b->machine();
    const std::uint32_t end = heap_start(m);
    EXPECT_EQ(call_ok(m, "_sbrk", {0}), end);
    EXPECT_EQ(brk(m), end);
    EXPECT_EQ(call_ok(m, "_sbrk", {16}), end);
    EXPECT_EQ(brk(m), end + 16);
    EXPECT_EQ(call_ok(m, "_sbrk", {0}), end + 16);
    EXPECT_EQ(brk(m), end + 16);
}

TEST(Sbrk, OddIncrementsAreNotAligned) {
    auto b = board_at_main();
    Machine& m = b->machine();
    const std::uint32_t end = heap_start(m);
    EXPECT_EQ(call_ok(m, "_sbrk", {3}), end);
    EXPECT_EQ(brk(m), end + 3);
    EXPECT_EQ(call_ok(m, "_sbrk", {5}), end + 3);
    EXPECT_EQ(brk(m), end + 8);
    EXPECT_EQ(call_ok(m, "_sbrk", {1}), end + 8);
    EXPECT_EQ(call_ok(m, "_sbrk", {0}), end + 9);
}

TEST(Sbrk, EndsExactlyAtMaxHeapThenRefuses) {
    auto b = board_at_main();
    Machine& m = b->machine();
    const std::uint32_t top = max_heap(m);
    set_brk(m, top - 8);
    set_errno(m, 0);
    EXPECT_EQ(call_ok(m, "_sbrk", {8}), top - 8);
    EXPECT_EQ(brk(m), top);
    EXPECT_EQ(read_errno(m), 0u);
    EXPECT_EQ(call_ok(m, "_sbrk", {1}), kFail);
    EXPECT_EQ(read_errno(m), kEnomem);
    EXPECT_EQ(brk(m), top);
    EXPECT_EQ(call_ok(m, "_sbrk", {0}), top) << "a zero increment at the top still succeeds";
}

TEST(Sbrk, RefusedIncrements) {
    auto b = board_at_main();
    Machine& m = b->machine();
    const std::uint32_t top = max_heap(m);
    const std::uint32_t end = heap_start(m);
    for (std::uint32_t incr : {top - end + 1, 0x10000u + top - end, 0x7FFFFFFFu}) {
        set_brk(m, end);
        set_errno(m, 0);
        EXPECT_EQ(call_ok(m, "_sbrk", {incr}), kFail) << std::hex << incr;
        EXPECT_EQ(read_errno(m), kEnomem);
        EXPECT_EQ(brk(m), end);
    }
    // The whole of the heap at once fits.
    EXPECT_EQ(call_ok(m, "_sbrk", {top - end}), end);
    EXPECT_EQ(brk(m), top);
}

TEST(Sbrk, DecrementsGiveBackOnlyWhatWasHandedOut) {
    auto b = board_at_main();
    Machine& m = b->machine();
    const std::uint32_t end = heap_start(m);
    EXPECT_EQ(call_ok(m, "_sbrk", {32}), end);
    EXPECT_EQ(call_ok(m, "_sbrk", {-16}), end + 32);
    EXPECT_EQ(brk(m), end + 16);
    EXPECT_EQ(call_ok(m, "_sbrk", {-16}), end + 16);
    EXPECT_EQ(brk(m), end);
    for (int dec : {-1, -8, -0x1000, static_cast<int>(0x80000000u)}) {
        set_errno(m, 0);
        EXPECT_EQ(call_ok(m, "_sbrk", {dec}), kFail) << dec;
        EXPECT_EQ(read_errno(m), kEnomem) << dec;
        EXPECT_EQ(brk(m), end) << dec;
    }
    EXPECT_EQ(call_ok(m, "_sbrk", {4}), end);
    set_errno(m, 0);
    EXPECT_EQ(call_ok(m, "_sbrk", {-5}), kFail);
    EXPECT_EQ(brk(m), end + 4);
}

constexpr char kExhaustedLine[] = "\r\nheap exhausted: _sbrk refused an allocation\r\n";

TEST(Sbrk, RefusalIsReportedOnTheConsoleWhenItRuns) {
    auto b = board_with_console();
    Machine& m = b->machine();
    set_brk(m, max_heap(m));
    const auto r = m.call("_sbrk", {64}, from_ms(20));
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, kFail);
    b->run_for(2 * kFrame);
    EXPECT_EQ(b->terminal().text(), kExhaustedLine);
    EXPECT_EQ(b->terminal().framing_errors(), 0u);
    EXPECT_EQ(read_errno(m), kEnomem);
}

TEST(Sbrk, RefusalIsSilentWhileTheConsoleIsOff) {
    auto b = board_at_main();
    Machine& m = b->machine();
    set_brk(m, max_heap(m));
    const auto r = m.call("_sbrk", {64}, from_ms(1));
    ASSERT_TRUE(r.returned) << "must not wait for TXE on an unclocked USART";
    EXPECT_EQ(r.r0, kFail);
    EXPECT_EQ(read_errno(m), kEnomem);
    for (const auto& a : m.bus().trace()) {
        EXPECT_FALSE(a.addr >= kUsart2 && a.addr < kUsart2 + 0x400) << test::describe(a);
    }
}

// ------------------------------------------------------------ end to end

// The heap nearly used up before the first speed text is formatted: the
// conversion's working storage cannot be had and newlib gives up. The
// encoder turns at 300 rpm, then at 150 rpm from 4 s on, long after the
// first display pass (about 2.5 s, once the ramp is over).
struct Exhausted {
    std::unique_ptr<Board> board;
    bool reached_exit = false;
    Cycles exit_at = 0;

    Exhausted() {
        BoardOptions opt;
        opt.encoder_profile = {{0.0, 300.0}, {4.0, 300.0}, {4.001, 150.0}, {20.0, 150.0}};
        board = board_at_main(opt);
        Machine& m = board->machine();
        m.bus().set_tracing(false);
        set_brk(m, max_heap(m) - 8);
        reached_exit = m.run_to("_exit", from_seconds(4));
        exit_at = m.cycles();
    }

    std::string what_happened() {
        Machine& m = board->machine();
        std::string s = fmt::format("at {:.6f} s pc {} (exception {})", to_seconds(m.now()),
                                    m.image().describe(m.pc()), m.current_exception());
        if (m.fault()) {
            s += "; fault: " + m.fault()->description;
        }
        if (m.lockup()) {
            s += "; lockup in " + m.lockup()->handler;
        }
        return s;
    }
};

std::string escaped(const std::string& t) {
    std::string e;
    for (char c : t) {
        e += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return e;
}

TEST(HeapExhaustion, RefusalLineReachesTheTerminal) {
    Exhausted x;
    Board& b = *x.board;
    b.run_for(from_ms(50));
    const std::string text = b.terminal().text();
    RecordProperty("terminal_text", escaped(text));
    EXPECT_EQ(b.terminal().framing_errors(), 0u);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.rfind(kExhaustedLine, 0), 0u) << escaped(text);
    EXPECT_EQ(brk(b.machine()), max_heap(b.machine()) - 8) << "the break never moved";
}

// abort ends in _exit: the main thread spins there for good, with the
// interrupts still enabled, so the tick goes on counting and TIM3 updates
// are still taken and still close measurements.
TEST(HeapExhaustion, MainThreadEndsInExitWhileHandlersRun) {
    Exhausted x;
    Board& b = *x.board;
    Machine& m = b.machine();
    ASSERT_TRUE(x.reached_exit) << "the main thread never reached _exit: " << x.what_happened()
                                << "; terminal: " << escaped(b.terminal().text());
    b.run_for(from_ms(20));
    EXPECT_TRUE(pc_in(m, "_exit")) << x.what_happened();
    EXPECT_EQ(m.current_exception(), 0);
    EXPECT_FALSE(m.fault()) << x.what_happened();
    EXPECT_FALSE(m.primask());
    RecordProperty("exit_at_cycles", std::to_string(x.exit_at));

    const Cycles t0 = m.now();
    const std::uint64_t ms0 = m.read_u64(m.symbol("ms"));
    const std::uint64_t tim3_0 = m.exceptions_taken(16 + 29);
    const std::uint32_t upd0 = m.read_u32(m.symbol("last_update_ms"));
    const float period_before = m.read_f32(m.symbol("time"));
    b.run_until(from_seconds(6));
    EXPECT_TRUE(pc_in(m, "_exit")) << x.what_happened();
    const std::uint64_t ms1 = m.read_u64(m.symbol("ms"));
    EXPECT_NEAR(static_cast<double>(ms1 - ms0), to_seconds(m.now() - t0) * 1e3, 2.0);
    EXPECT_GT(m.exceptions_taken(16 + 29), tim3_0 + 2);
    EXPECT_GT(m.read_u32(m.symbol("last_update_ms")), upd0);
    const float period_after = m.read_f32(m.symbol("time"));
    ASSERT_GT(period_before, 0.0f);
    // Half the speed, twice the time between two counter wraps.
    EXPECT_NEAR(period_after / period_before, 2.0, 0.05)
        << period_before << " ms then " << period_after << " ms";
}

}  // namespace
}  // namespace tw
