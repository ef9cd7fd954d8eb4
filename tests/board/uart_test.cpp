// The UART unit on the shipped image: USART2 set-up, the divisor for each
// rate, and what reaches the serial terminal and when.
#include "console_fixture.hpp"

namespace tw {
namespace {

using test::board_at_main;
using test::kCycle;
using test::kGpioa;
using test::Kind;
using test::kRcc;
using test::kUsart2;
using namespace test;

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

}  // namespace
}  // namespace tw
