// Serial terminal: sender and receiver against the asynchronous frame
// (start bit, data LSB first, optional parity, stop bits), two terminals
// wired crosswise on two plain wires.
#include "parts/terminal.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/line.hpp"
#include "support/param_names.hpp"

namespace tw {
namespace {

struct Pair {
    explicit Pair(SerialTerminal::Config a_cfg = {}, SerialTerminal::Config b_cfg = {})
        : a(s, b_to_a, &a_to_b, a_cfg), b(s, a_to_b, &b_to_a, b_cfg) {}
    Scheduler s;
    Wire a_to_b{"A->B"}, b_to_a{"B->A"};
    SerialTerminal a, b;
};

TEST(SerialTerminalLink, FrameEdgesAtTheBitRate) {
    Pair p;
    std::vector<std::pair<Picoseconds, bool>> edges;
    p.a_to_b.on_change([&](bool l) { edges.emplace_back(p.s.now(), l); });
    const Picoseconds t0 = from_us(62.5);
    const Picoseconds end = p.a.send("\x0F", t0);  // 0 1111 0000 1
    p.s.run_until(end + 10);
    // 115200 baud: 8680.555... ns a bit, edges at the nearest picosecond.
    ASSERT_EQ(edges.size(), 4u);
    EXPECT_EQ(edges[0], std::make_pair(t0, false));
    EXPECT_EQ(edges[1], std::make_pair(t0 + 8'680'556, true));    // bit 1
    EXPECT_EQ(edges[2], std::make_pair(t0 + 43'402'778, false));  // bit 5
    EXPECT_EQ(edges[3], std::make_pair(t0 + 78'125'000, true));   // stop: 9 bits
    EXPECT_EQ(end, t0 + 86'805'556);                              // 10 bits
}

TEST(SerialTerminalLink, ReceiverDecodesBytesWithTheirTimes) {
    Pair p;
    const std::string text = "Tarnwick \x00\xFF\x55\xAA";
    const std::string sent(text.data(), 13);
    p.a.send(sent, 500);
    p.s.run_until(500 + 14 * from_us(86.806));
    EXPECT_EQ(p.b.text(), sent);
    ASSERT_EQ(p.b.received().size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& r = p.b.received()[i];
        EXPECT_EQ(r.start, p.a.bit_edge(500, 10 * i)) << i;
        EXPECT_FALSE(r.framing_error);
        EXPECT_FALSE(r.noise);
        // stop bit sampled at its middle, 9.5 bits in
        EXPECT_NEAR(static_cast<double>(r.stop - r.start), 9.5e12 / 115200.0, 1.0);
    }
}

TEST(SerialTerminalLink, LiveListenerSeesEachByte) {
    Pair p;
    std::string seen;
    p.b.on_byte([&](const SerialTerminal::Byte& b) { seen.push_back(static_cast<char>(b.value)); });
    p.a.send("ok", 0);
    p.s.run_until(from_ms(1));
    EXPECT_EQ(seen, "ok");
}

TEST(SerialTerminalLink, LowStopBitIsAFramingError) {
    Pair p;
    const bool frame[] = {false, true, true, false, false, false, false, true, false, false};
    p.a.send_bits(frame, 0);
    p.s.run_until(from_ms(1));
    ASSERT_EQ(p.b.received().size(), 1u);
    EXPECT_EQ(p.b.received()[0].value, 0x43);
    EXPECT_TRUE(p.b.received()[0].framing_error);
    EXPECT_EQ(p.b.framing_errors(), 1u);
    EXPECT_TRUE(p.a_to_b.level());  // line back to idle
}

TEST(SerialTerminalLink, ShortGlitchIsNotAStartBit) {
    Pair p;
    p.s.at(from_us(6.25), [&] { p.a_to_b.drive(false); });
    p.s.at(from_us(8.75), [&] { p.a_to_b.drive(true); });  // well under half a bit
    p.s.run_until(from_ms(1));
    EXPECT_TRUE(p.b.received().empty());
}

TEST(SerialTerminalLink, ParityAndTwoStopBits) {
    SerialTerminal::Config even;
    even.parity = SerialTerminal::Parity::Even;
    even.stop_bits = 2;
    SerialTerminal::Config odd = even;
    odd.parity = SerialTerminal::Parity::Odd;
    {
        Pair p(even, even);
        p.a.send("AB", 0);
        p.s.run_until(from_ms(2));
        EXPECT_EQ(p.b.text(), "AB");
        EXPECT_EQ(p.b.parity_errors(), 0u);
        ASSERT_EQ(p.b.received().size(), 2u);
        EXPECT_EQ(p.b.received()[1].start, p.a.bit_edge(0, 12));  // 1 + 8 + 1 + 2 bits
    }
    {
        Pair p(even, odd);
        p.a.send("AB", 0);
        p.s.run_until(from_ms(2));
        EXPECT_EQ(p.b.parity_errors(), 2u);
    }
}

struct ToleranceCase {
    std::uint32_t receiver_baud;
    bool decodes;
};

class SerialTerminalTolerance : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(SerialTerminalTolerance, BaudMismatch) {
    SerialTerminal::Config rx;
    rx.baud = GetParam().receiver_baud;
    Pair p({}, rx);
    const std::string text = "\x55\x0F\xF0\x33";
    p.a.send(text, 0);
    p.s.run_until(from_ms(2));
    const bool clean = p.b.text() == text && p.b.framing_errors() == 0;
    EXPECT_EQ(clean, GetParam().decodes) << p.b.text().size();
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialTerminalTolerance,
                         ::testing::Values(ToleranceCase{115200, true},
                                           ToleranceCase{111000, true},   // -3.6 %
                                           ToleranceCase{119500, true},   // +3.7 %
                                           ToleranceCase{106000, false},  // -8 %
                                           ToleranceCase{125000, false},  // +8.5 %
                                           ToleranceCase{57600, false}),
                         [](const auto& info) {
                             return std::to_string(info.param.receiver_baud) + "baud";
                         });

}  // namespace
}  // namespace tw
