// USART model against RM0383 section 19 (asynchronous mode), observed from
// the pins with a serial terminal, as a bench would.
#include "chip/usart.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "chip/gpio.hpp"
#include "parts/terminal.hpp"
#include "support/irq_sink.hpp"
#include "support/param_names.hpp"

namespace tw {
namespace {

// Times in this file are periods of the USART's 16 MHz kernel clock (the
// terminal keeps its own time; both meet in board time).
constexpr Picoseconds kC = kResetClockPeriod;
Picoseconds now_of(Picoseconds t) {
    return t / kC;
}
Picoseconds now_c(const Scheduler& s) {
    return s.now() / kC;
}
Picoseconds next_c(Scheduler& s) {
    const Picoseconds t = s.next_deadline();
    return t == kNever ? kNever / kC : (t + kC - 1) / kC;
}
void run_c(Scheduler& s, Picoseconds c) {
    s.run_until(c * kC);
}
template <typename F>
void at_c(Scheduler& s, Picoseconds c, F f) {
    s.at(c * kC, std::move(f));
}

// RM0383 19.6: register offsets and bits, as the manual gives them.
namespace rm {
constexpr std::uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14;
}
// SR
constexpr std::uint32_t PE = 1u << 0, FE = 1u << 1, NF = 1u << 2, ORE = 1u << 3, IDLE = 1u << 4,
                        RXNE = 1u << 5, TC = 1u << 6, TXE = 1u << 7;
// CR1
constexpr std::uint32_t RE = 1u << 2, TE = 1u << 3, RXNEIE = 1u << 5, TXEIE = 1u << 7,
                        UE = 1u << 13, OVER8 = 1u << 15;
// CR3
constexpr std::uint32_t HDSEL = 1u << 3, DMAT = 1u << 7, ONEBIT = 1u << 11;

constexpr int kTx = 2, kRx = 3;
constexpr unsigned kAf = 7;
constexpr int kIrq = 38;

class UsartModel : public ::testing::Test {
protected:
    explicit UsartModel(bool route_tx = true) {
        // PA2/PA3 in alternate-function mode, AF7 (USART2 TX/RX).
        std::uint32_t moder = pa.read(0x00, 4) | (1u << 7);
        if (route_tx) {
            moder |= 1u << 5;
        }
        pa.write(0x00, 4, moder);
        pa.write(0x20, 4, 0x7700u);
    }

    std::uint32_t sr() { return usart.read(rm::SR, 4); }
    // BRR, then TE and RE, then UE, as a console set-up does.
    void enable(std::uint32_t brr = 0x8B) {
        usart.write(rm::BRR, 4, brr);
        usart.write(rm::CR1, 4, TE | RE);
        usart.write(rm::CR1, 4, TE | RE | UE);
    }
    // Enables and waits for the idle frame to pass.
    Picoseconds enable_and_settle(std::uint32_t brr = 0x8B) {
        enable(brr);
        run_c(s, now_c(s) + 10 * brr);
        return now_c(s);
    }
    // Polled transmission: wait for TXE, then write DR.
    void put(std::uint8_t c) {
        while ((sr() & TXE) == 0) {
            run_c(s, next_c(s));
        }
        usart.write(rm::DR, 4, c);
    }

    Scheduler s;
    Diagnostics d;
    test::FakeIrqSink irq;
    GpioPort pa{'A', GpioPort::port_a_reset(), d, s};
    Usart usart{
        "USART2", d, s, irq, kIrq, SignalPins({{&pa, kTx, kAf}}), SignalPins({{&pa, kRx, kAf}})};
    SerialTerminal term{s, pa.line(kTx), &pa.line(kRx)};
};

TEST_F(UsartModel, ResetState) {
    EXPECT_EQ(sr(), 0x00C0u);
    EXPECT_EQ(usart.read(rm::CR1, 4), 0u);
    EXPECT_EQ(usart.tx_output(), std::nullopt);
}

struct BitTimeCase {
    std::uint32_t brr;
    bool over8;
    Picoseconds bit;  // fCK / (8 (2 - OVER8) USARTDIV), in fCK periods
};

class UsartBitTime : public UsartModel, public ::testing::WithParamInterface<BitTimeCase> {};

TEST_P(UsartBitTime, FrameLastsTenBitTimesOnTheWire) {
    const auto c = GetParam();
    usart.write(rm::BRR, 4, c.brr);
    usart.write(rm::CR1, 4, TE | (c.over8 ? OVER8 : 0u));
    usart.write(rm::CR1, 4, TE | UE | (c.over8 ? OVER8 : 0u));
    EXPECT_EQ(usart.bit_cycles(), c.bit);
    run_c(s, now_c(s) + 10 * c.bit);  // idle frame
    std::vector<Picoseconds> edges;
    pa.on_change(kTx, [&](bool) { edges.push_back(now_c(s)); });
    const Picoseconds t0 = now_c(s);
    sr();
    usart.write(rm::DR, 4, 0x00);  // start + 8 zeros: one low stretch of 9 bits
    while ((sr() & TC) == 0) {
        run_c(s, next_c(s));
    }
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0], t0);
    EXPECT_EQ(edges[1], t0 + 9 * c.bit);
    EXPECT_EQ(now_c(s), t0 + 10 * c.bit);  // TC at the end of the stop bit
}

INSTANTIATE_TEST_SUITE_P(Divisors, UsartBitTime,
                         ::testing::Values(BitTimeCase{0x8B, false, 139},    // 115 107.9 baud
                                           BitTimeCase{0x683, false, 1667},  // 9 598 baud
                                           BitTimeCase{0x45, false, 69},     // 231 884 baud
                                           // OVER8 = 1: USARTDIV = 8 + 3/8 (fraction bit 3 unused)
                                           BitTimeCase{0x8B, true, 67},
                                           BitTimeCase{0x116, true, 142}),
                         [](const auto& info) {
                             return fmt::format("brr_0x{:X}_over{}", info.param.brr,
                                                info.param.over8 ? 8 : 16);
                         });

TEST_F(UsartModel, BaudFromBrr) {
    usart.write(rm::BRR, 4, 0x8B);
    EXPECT_NEAR(usart.baud(), 115107.9, 0.05);
}

TEST_F(UsartModel, TxeAtOnceWhenIdleAndTcAfterTenBits) {
    const Picoseconds t0 = enable_and_settle();
    EXPECT_EQ(sr() & (TXE | TC), TXE | TC);
    usart.write(rm::DR, 4, 'A');
    EXPECT_EQ(sr() & (TXE | TC), TXE);  // word already in the shift register
    EXPECT_TRUE(usart.tx_busy());
    run_c(s, t0 + 1389);
    EXPECT_EQ(sr() & TC, 0u);
    run_c(s, t0 + 1390);  // 10 bits of 139 clocks
    EXPECT_EQ(sr() & TC, TC);
    EXPECT_EQ(usart.frames_sent(), 1u);
}

TEST_F(UsartModel, SecondWordWaitsInDrUntilTheFirstFrameEnds) {
    const Picoseconds t0 = enable_and_settle();
    sr();
    usart.write(rm::DR, 4, 'A');
    run_c(s, t0 + 10);
    usart.write(rm::DR, 4, 'B');
    EXPECT_EQ(sr() & TXE, 0u);
    run_c(s, t0 + 1389);
    EXPECT_EQ(sr() & TXE, 0u);
    run_c(s, t0 + 1390);  // first frame over: 'B' moves to the shift register
    EXPECT_EQ(sr() & (TXE | TC), TXE);
    run_c(s, t0 + 2779);
    EXPECT_EQ(sr() & TC, 0u);
    run_c(s, t0 + 2780);
    EXPECT_EQ(sr() & TC, TC);
    run_c(s, t0 + 4000);
    ASSERT_EQ(term.received().size(), 2u);
    EXPECT_EQ(term.text(), "AB");
    EXPECT_EQ(now_of(term.received()[0].start), t0);
    EXPECT_EQ(now_of(term.received()[1].start), t0 + 1390);  // back to back
}

TEST_F(UsartModel, SettingTeSendsAnIdleFrameFirst) {
    std::vector<std::pair<Picoseconds, bool>> edges;
    pa.on_change(kTx, [&](bool l) { edges.emplace_back(now_c(s), l); });
    run_c(s, 100);
    enable();
    const Picoseconds te = now_c(s);
    EXPECT_EQ(usart.tx_output(), std::optional<bool>(true));
    usart.write(rm::DR, 4, 'z');
    EXPECT_EQ(sr() & TXE, 0u);  // the word waits behind the idle frame
    run_c(s, te + 1389);
    EXPECT_EQ(sr() & TXE, 0u);
    run_c(s, te + 4000);
    ASSERT_GE(edges.size(), 2u);
    EXPECT_EQ(edges[0], std::make_pair(te, true));          // line driven high
    EXPECT_EQ(edges[1], std::make_pair(te + 1390, false));  // start bit after 10 idle bits
    EXPECT_EQ(usart.idle_frames_sent(), 1u);
    EXPECT_EQ(term.text(), "z");
}

TEST_F(UsartModel, WaveformOfOneCharacter) {
    const Picoseconds t0 = enable_and_settle();
    std::vector<std::pair<Picoseconds, bool>> edges;
    pa.on_change(kTx, [&](bool l) { edges.emplace_back(now_c(s), l); });
    usart.write(rm::DR, 4, 0x55);  // bits LSB first: 1 0 1 0 1 0 1 0
    run_c(s, t0 + 2000);
    // start 0, data 1 0 1 0 1 0 1 0, stop 1: a level change at every bit.
    ASSERT_EQ(edges.size(), 10u);
    for (std::size_t k = 0; k < edges.size(); ++k) {
        EXPECT_EQ(edges[k].first, t0 + 139 * k) << k;
        EXPECT_EQ(edges[k].second, k % 2 == 1) << k;
    }
}

TEST_F(UsartModel, TerminalDecodesPolledText) {
    enable_and_settle();
    const std::string text = "Hello, board!\r\n\x01\x7F\x80\xFF";
    for (char c : text) {
        put(static_cast<std::uint8_t>(c));
    }
    while ((sr() & TC) == 0) {
        run_c(s, next_c(s));
    }
    run_c(s, now_c(s) + 10);
    EXPECT_EQ(term.text(), text);
    EXPECT_EQ(term.framing_errors(), 0u);
    EXPECT_EQ(usart.frames_sent(), text.size());
}

TEST_F(UsartModel, TcClearedOnlyBySrReadThenDrWriteOrByWritingZero) {
    enable_and_settle();
    usart.write(rm::DR, 4, 'a');  // no SR read before: TC stays set
    EXPECT_EQ(usart.sr() & TC, TC);
    usart.write(rm::SR, 4, ~TC);  // rc_w0
    EXPECT_EQ(usart.sr() & TC, 0u);
    usart.write(rm::SR, 4, 0xFFFFFFFFu);  // writing 1 sets nothing
    EXPECT_EQ(usart.sr() & TC, 0u);
}

TEST_F(UsartModel, DataRegisterWriteWithTransmitterOffWarnsAndSendsNothing) {
    usart.write(rm::BRR, 4, 0x8B);
    usart.write(rm::CR1, 4, UE | RE);
    usart.write(rm::DR, 4, 'q');
    run_c(s, 10000);
    EXPECT_EQ(d.count("usart-disabled"), 1u);
    EXPECT_EQ(usart.tx_output(), std::nullopt);
    EXPECT_TRUE(term.received().empty());
    EXPECT_EQ(sr() & TXE, 0u);
}

TEST_F(UsartModel, TxeInterruptFollowsTheFlag) {
    enable_and_settle();
    usart.write(rm::CR1, 4, TE | RE | UE | TXEIE);
    EXPECT_TRUE(irq.level[kIrq]);
    usart.write(rm::DR, 4, 'a');
    usart.write(rm::DR, 4, 'b');  // waits: TXE = 0
    EXPECT_FALSE(irq.level[kIrq]);
    run_c(s, now_c(s) + 1390);
    EXPECT_TRUE(irq.level[kIrq]);
}

TEST_F(UsartModel, UnmodelledFeatureReportedWhenSwitchedOn) {
    usart.write(rm::CR3, 4, HDSEL);
    usart.write(rm::CR3, 4, HDSEL | ONEBIT);  // still on: not again
    usart.write(rm::CR1, 4, UE);
    EXPECT_EQ(d.count("usart-unmodelled"), 1u);
}

// CR3.DMAT: TXE is a DMA request (a DR write takes it down); DMAR: RXNE.
TEST_F(UsartModel, DmaRequestsFollowTxeAndRxne) {
    enable_and_settle();
    EXPECT_FALSE(usart.tx_request().active());
    usart.write(rm::CR3, 4, DMAT);
    EXPECT_TRUE(usart.tx_request().active());
    usart.write(rm::DR, 4, 'a');
    usart.write(rm::DR, 4, 'b');
    EXPECT_FALSE(usart.tx_request().active());
    run_c(s, now_c(s) + 1390);
    EXPECT_TRUE(usart.tx_request().active());
    EXPECT_FALSE(usart.rx_request().active());
}

// ---- receiver

TEST_F(UsartModel, ByteFromTerminalSetsRxne) {
    const Picoseconds t0 = enable_and_settle() + 100;
    term.send("x", (t0)*kC);
    // The word is transferred at the first stop bit's sampling point, about
    // 9.5 bit times after the start edge.
    run_c(s, t0 + 9 * 139);
    EXPECT_EQ(sr() & RXNE, 0u);
    run_c(s, t0 + 10 * 139);
    EXPECT_EQ(sr() & (RXNE | FE | NF | ORE | PE), RXNE);
    EXPECT_EQ(usart.read(rm::DR, 4), static_cast<std::uint32_t>('x'));
    EXPECT_EQ(sr() & RXNE, 0u);
}

TEST_F(UsartModel, RxneInterrupt) {
    enable_and_settle();
    usart.write(rm::CR1, 4, TE | RE | UE | RXNEIE);
    EXPECT_FALSE(irq.level[kIrq]);
    term.send("k", (now_c(s)) * kC);
    run_c(s, now_c(s) + 1500);
    EXPECT_TRUE(irq.level[kIrq]);
    usart.read(rm::DR, 4);
    EXPECT_FALSE(irq.level[kIrq]);
}

TEST_F(UsartModel, SecondByteBeforeDrReadIsAnOverrun) {
    enable_and_settle();
    term.send("ab", (now_c(s)) * kC);
    run_c(s, now_c(s) + 3000);
    const std::uint32_t status = sr();
    EXPECT_EQ(status & (RXNE | ORE), RXNE | ORE);
    EXPECT_EQ(usart.overruns(), 1u);
    EXPECT_EQ(usart.read(rm::DR, 4), static_cast<std::uint32_t>('a'));  // 'b' is lost
    EXPECT_EQ(sr() & (RXNE | ORE), 0u);  // SR read then DR read cleared ORE
}

TEST_F(UsartModel, OverrunStaysUntilTheReadSequence) {
    enable_and_settle();
    term.send("ab", (now_c(s)) * kC);
    run_c(s, now_c(s) + 3000);
    usart.write(rm::SR, 4, ~RXNE);  // clears RXNE, not ORE
    EXPECT_EQ(usart.sr() & (RXNE | ORE), ORE);
    usart.read(rm::DR, 4);  // no SR read saw ORE since: it stays
    EXPECT_EQ(usart.sr() & ORE, ORE);
}

TEST_F(UsartModel, LowStopBitIsAFramingError) {
    const Picoseconds t0 = enable_and_settle();
    // 'A' = 0x41 LSB first, then a stop bit held low.
    const bool frame[] = {false, true, false, false, false, false, false, true, false, false};
    term.send_bits(frame, (t0)*kC);
    run_c(s, t0 + 3000);
    EXPECT_EQ(sr() & (RXNE | FE), RXNE | FE);
    EXPECT_EQ(usart.read(rm::DR, 4), 0x41u);
    EXPECT_EQ(sr() & FE, 0u);
    EXPECT_EQ(usart.framing_errors(), 1u);
}

TEST_F(UsartModel, GlitchOnOneSampleSetsNoiseButKeepsTheBit) {
    const Picoseconds t0 = enable_and_settle();
    term.send("\xFF", (t0)*kC);  // start bit, then eight 1s
    // A 4-clock low glitch on the middle sample of data bit 3 (bit index 4).
    const Picoseconds mid = t0 + 139 * 9 / 2;
    at_c(s, mid - 2, [&] { pa.drive(kRx, false); });
    at_c(s, mid + 2, [&] { pa.drive(kRx, true); });
    run_c(s, t0 + 3000);
    EXPECT_EQ(sr() & (RXNE | NF | FE), RXNE | NF);
    EXPECT_EQ(usart.read(rm::DR, 4), 0xFFu);
}

TEST_F(UsartModel, IdleLineAfterAByte) {
    const Picoseconds t0 = enable_and_settle();
    term.send("i", (t0)*kC);
    run_c(s, t0 + 1390 + 1389);
    EXPECT_EQ(sr() & IDLE, 0u);
    run_c(s, t0 + 2 * 1390 + 10);
    EXPECT_EQ(sr() & IDLE, IDLE);
    usart.read(rm::DR, 4);
    EXPECT_EQ(sr() & IDLE, 0u);
    run_c(s, t0 + 10 * 1390);
    EXPECT_EQ(sr() & IDLE, 0u);  // set once per received word
}

TEST_F(UsartModel, ReceiverOffIgnoresTheLine) {
    usart.write(rm::BRR, 4, 0x8B);
    usart.write(rm::CR1, 4, UE | TE);
    term.send("r", (100) * kC);
    run_c(s, 5000);
    EXPECT_EQ(sr() & RXNE, 0u);
    EXPECT_EQ(usart.frames_received(), 0u);
}

TEST_F(UsartModel, BrrChangeDuringAFrameIsReported) {
    enable_and_settle();
    usart.write(rm::DR, 4, 'a');
    usart.write(rm::BRR, 4, 0x683);
    EXPECT_EQ(d.count("usart-brr-busy"), 1u);
    run_c(s, now_c(s) + 20000);
    usart.write(rm::BRR, 4, 0x8B);  // idle now: fine
    EXPECT_EQ(d.count("usart-brr-busy"), 1u);
}

// ---- bit-rate mismatch between the two ends

struct MismatchCase {
    std::uint32_t brr;
    std::uint32_t terminal_baud;
    bool decodes;
};

class UsartMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(UsartMismatch, TerminalSeesTheTextOnlyWithinTolerance) {
    const auto c = GetParam();
    Scheduler s;
    Diagnostics d;
    test::FakeIrqSink irq;
    GpioPort pa{'A', GpioPort::port_a_reset(), d, s};
    pa.write(0x00, 4, pa.read(0x00, 4) | 0xA0u);
    pa.write(0x20, 4, 0x7700u);
    Usart usart{
        "USART2", d, s, irq, kIrq, SignalPins({{&pa, kTx, kAf}}), SignalPins({{&pa, kRx, kAf}})};
    SerialTerminal::Config cfg;
    cfg.baud = c.terminal_baud;
    SerialTerminal term{s, pa.line(kTx), &pa.line(kRx), cfg};
    usart.write(rm::BRR, 4, c.brr);
    usart.write(rm::CR1, 4, TE | RE | UE);
    run_c(s, 10 * c.brr);
    const std::string text = "UUUU";
    for (char ch : text) {
        while ((usart.read(rm::SR, 4) & TXE) == 0) {
            run_c(s, next_c(s));
        }
        usart.write(rm::DR, 4, static_cast<std::uint8_t>(ch));
    }
    run_c(s, now_c(s) + 30 * c.brr);
    if (c.decodes) {
        EXPECT_EQ(term.text(), text);
        EXPECT_EQ(term.framing_errors(), 0u);
    } else {
        EXPECT_TRUE(term.text() != text || term.framing_errors() > 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, UsartMismatch,
                         ::testing::Values(MismatchCase{0x8B, 115200, true},   // 0.08 % slow
                                           MismatchCase{0x8B, 111744, true},   // terminal 3 % slow
                                           MismatchCase{0x8B, 118656, true},   // terminal 3 % fast
                                           MismatchCase{0x8B, 107136, false},  // 7 % slow
                                           MismatchCase{0x8B, 123264, false},  // 7 % fast
                                           MismatchCase{0x683, 115200, false}  // USART at 9600
                                           ),
                         [](const auto& info) {
                             return fmt::format("brr_0x{:X}_terminal{}", info.param.brr,
                                                info.param.terminal_baud);
                         });

TEST(UsartWiring, TerminalAt115200SeesGarbageFrom9600) {
    Scheduler s;
    Diagnostics d;
    test::FakeIrqSink irq;
    GpioPort pa{'A', GpioPort::port_a_reset(), d, s};
    pa.write(0x00, 4, pa.read(0x00, 4) | 0xA0u);
    pa.write(0x20, 4, 0x7700u);
    Usart usart{
        "USART2", d, s, irq, kIrq, SignalPins({{&pa, kTx, kAf}}), SignalPins({{&pa, kRx, kAf}})};
    SerialTerminal term{s, pa.line(kTx), &pa.line(kRx)};
    usart.write(rm::BRR, 4, 0x683);
    usart.write(rm::CR1, 4, TE | UE);
    run_c(s, 20000);
    usart.write(rm::DR, 4, 'U');
    run_c(s, 60000);
    // The 9600-baud start bit lasts 12 bit times at 115200: the terminal
    // reads a 0x00 with its stop bit still low.
    ASSERT_FALSE(term.received().empty());
    EXPECT_EQ(term.received()[0].value, 0x00);
    EXPECT_TRUE(term.received()[0].framing_error);
}

TEST(UsartWiring, UnroutedTxPinReachesNobody) {
    Scheduler s;
    Diagnostics d;
    test::FakeIrqSink irq;
    GpioPort pa{'A', GpioPort::port_a_reset(), d, s};
    pa.write(0x00, 4, pa.read(0x00, 4) | 0x80u);  // only PA3 in AF mode
    pa.write(0x20, 4, 0x7700u);
    Usart usart{
        "USART2", d, s, irq, kIrq, SignalPins({{&pa, kTx, kAf}}), SignalPins({{&pa, kRx, kAf}})};
    SerialTerminal term{s, pa.line(kTx), &pa.line(kRx)};
    usart.write(rm::BRR, 4, 0x8B);
    usart.write(rm::CR1, 4, TE | UE);
    run_c(s, 2000);
    usart.write(rm::DR, 4, 'A');
    run_c(s, 10000);
    EXPECT_EQ(usart.frames_sent(), 1u);    // the USART sent it...
    EXPECT_TRUE(term.received().empty());  // ...but PA2 never carried it
    EXPECT_FALSE(pa.level(kTx));
}

}  // namespace
}  // namespace tw
