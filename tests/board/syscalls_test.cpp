// The C library's system calls on the shipped image: _write and _read on
// the console, and the process and file stubs.
#include "console_fixture.hpp"
#include "support/param_names.hpp"

namespace tw {
namespace {

using test::board_at_main;
using test::kCycle;
using test::kGpioa;
using test::Kind;
using test::kRcc;
using test::kUsart2;
using namespace test;

// ------------------------------------------------------------ _write, _read

class SyscallWrite : public ::testing::TestWithParam<int> {};

// Runs once per descriptor. The call returns while bytes are still on the line, so the test checks
// the return value first, lets the board run on, and only then compares what the terminal got.
TEST_P(SyscallWrite, SendsTheBufferInOrderWhateverTheDescriptor) {
    auto b = board_with_console();
    Machine& m = b->machine();
    // The zero in the middle would cut the output short if the buffer were treated as a C string.
    // 0xA5 and 0xFF have the top bit set, so a 7-bit path would show up too.
    const std::array<std::uint8_t, 3> bytes{0xA5, 0x00, 0xFF};
    m.write_memory(kScratch, bytes);
    const auto r = m.call("_write", {GetParam(), kScratch, 3}, from_ms(2));
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, 3u);
    // On return the rest of the second frame and the whole third are outstanding, less than two
    // frames, so four are ample.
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
                             // Test names may hold only letters, digits and underscores, so -1
                             // needs a spelling without the sign.
                             return info.param < 0 ? std::string("minus1")
                                                   : std::to_string(info.param);
                         });

TEST(SyscallWrite, LengthZeroSendsNothing) {
    auto b = board_with_console();
    Machine& m = b->machine();
    // A known byte sits in the buffer, so a send that ignored the length would have something to
    // show.
    m.write_memory(kScratch, std::array<std::uint8_t, 1>{'Q'});
    EXPECT_EQ(call_ok(m, "_write", {2, kScratch, 0}), 0u);
    b->run_for(3 * kFrame);
    EXPECT_TRUE(b->terminal().received().empty());
    // The terminal sees only finished frames. The bus trace also shows a store to the data
    // register itself.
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
    // Four bytes are filled but three are read: the last 0xEE must survive, which shows that
    // nothing is stored past the requested length.
    m.write_memory(kScratch, std::array<std::uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE});
    const auto r = m.call("_read", {0, kScratch, 3}, from_ms(10));
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, 3u);
    const auto got = m.read_memory(kScratch, 4);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{'o', 'k', '!', 0xEE}));
    // It waited for the last character: 3 frames from 2 ms, RXNE at the
    // middle of the stop bit.
    EXPECT_GE(r.end, from_ms(2) + 3 * kFrame - 139 * kCycle);
    // Each character was taken from the receiver before the next one completed.
    EXPECT_EQ(b->usart2().overruns(), 0u);
}

TEST(SyscallRead, WaitsForInputWhenNoneArrives) {
    auto b = board_with_console();
    Machine& m = b->machine();
    const auto r = m.call("_read", {0, kScratch, 1}, from_ms(2));
    EXPECT_FALSE(r.returned);
    // The time limit can stop the core in the caller or in the callee, so either function is
    // accepted.
    EXPECT_TRUE(pc_in(m, "__io_getchar") || pc_in(m, "_read"));
}

// ------------------------------------------------------------ stubs

class SyscallFstat : public ::testing::TestWithParam<int> {};

TEST_P(SyscallFstat, MarksACharacterDeviceAndLeavesTheRest) {
    auto b = board_at_main();
    Machine& m = b->machine();
    std::vector<std::uint8_t> pattern(kStatSize);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Neighbouring bytes differ, so a store at the wrong offset or of the wrong width changes
        // the comparison.
        pattern[i] = static_cast<std::uint8_t>(0xC0u + i);
    }
    m.write_memory(kScratch, pattern);
    EXPECT_EQ(call_ok(m, "_fstat", {GetParam(), kScratch}), 0u);
    auto want = pattern;
    for (unsigned i = 0; i < 4; ++i) {
        // Builds the mode as a little-endian word: i = 1 puts bits 8 to 15 at kStModeOffset + 1.
        // All four bytes are replaced, zero ones included.
        want[kStModeOffset + i] = static_cast<std::uint8_t>(kSIfchr >> (8 * i));
    }
    EXPECT_EQ(m.read_memory(kScratch, kStatSize), want);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, SyscallFstat, ::testing::Values(0, 1, 2, 9),
                         [](const auto& info) { return tw::test::signed_name(info.param); });

TEST(SyscallStubs, ConstantAnswers) {
    auto b = board_at_main();
    Machine& m = b->machine();
    for (int fd : {0, 1, 2, 5}) {
        EXPECT_EQ(call_ok(m, "_isatty", {fd}), 1u) << fd;
        // The offset of 100 is not echoed back: the answer is 0 whatever position is asked for.
        EXPECT_EQ(call_ok(m, "_lseek", {fd, 100, 0}), 0u) << fd;
    }
    EXPECT_EQ(call_ok(m, "_getpid", {}), 1u);
}

TEST(SyscallStubs, CloseFailsWithoutTouchingErrno) {
    auto b = board_at_main();
    Machine& m = b->machine();
    // A nonzero marker shows both a cleared errno and a newly set one.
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
        // Reset in each round, so that EINVAL left by the previous pair cannot satisfy the check.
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
    // The address is looked up before the call. Afterwards the core stays inside _exit, and a
    // plain memory read is enough to get errno.
    const std::uint32_t errno_at = errno_address(m);
    const auto r = m.call("_exit", {GetParam()}, from_ms(1));
    EXPECT_FALSE(r.returned);
    EXPECT_TRUE(pc_in(m, "_exit")) << std::hex << m.pc();
    // A second look one millisecond later shows that the core stays there and was not just passing
    // through when the limit hit.
    b->run_for(from_ms(1));
    EXPECT_TRUE(pc_in(m, "_exit")) << std::hex << m.pc();
    // It called _kill, which failed.
    EXPECT_EQ(m.read_u32(errno_at), kEinval);
    EXPECT_FALSE(m.fault());
}

INSTANTIATE_TEST_SUITE_P(Statuses, SyscallExit, ::testing::Values(0, 1, -1, 255),
                         [](const auto& info) { return tw::test::signed_name(info.param); });

}  // namespace
}  // namespace tw
