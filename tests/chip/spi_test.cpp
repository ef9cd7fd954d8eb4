// SPI1 as a master against RM0383 section 20: the baud rate (fPCLK /
// 2^(BR+1)), frame format (DFF, LSBFIRST) as the wire carries it, the
// TXE/RXNE/BSY sequence of a full-duplex transfer, OVR and MODF with their
// clear sequences, receive-only clocking, the interrupt and DMA request
// conditions, and a master that has no pins or is not a master.
#include "chip/spi.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chip/gpio.hpp"
#include "core/diagnostics.hpp"
#include "core/scheduler.hpp"
#include "core/spi_bus.hpp"
#include "support/irq_sink.hpp"
#include "support/unit_clock.hpp"

namespace tw {
namespace {

// RM0383 20.5: offsets and bits as the manual gives them.
constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0C;
constexpr std::uint32_t CPHA = 1u << 0, CPOL = 1u << 1, MSTR = 1u << 2, SPE = 1u << 6,
                        LSBFIRST = 1u << 7, SSI = 1u << 8, SSM = 1u << 9, RXONLY = 1u << 10,
                        DFF = 1u << 11;
constexpr std::uint32_t RXDMAEN = 1u << 0, TXDMAEN = 1u << 1, ERRIE = 1u << 5, RXNEIE = 1u << 6,
                        TXEIE = 1u << 7;
constexpr std::uint32_t RXNE = 1u << 0, TXE = 1u << 1, MODF = 1u << 5, OVR = 1u << 6,
                        BSY = 1u << 7;
constexpr unsigned br(unsigned n) {
    return n << 3;
}
constexpr int kIrq = 35;

// A part that answers each byte with the next of `answers` and records
// what it got.
struct Recorder final : SpiDevice {
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> answers;
    std::size_t next = 0;
    std::optional<std::uint8_t> exchange(std::uint8_t mosi) override {
        got.push_back(mosi);
        return next < answers.size() ? std::optional<std::uint8_t>(answers[next++]) : std::nullopt;
    }
    unsigned modes() const override { return 0b1111u; }
};

class SpiTest : public ::testing::Test {
protected:
    Scheduler sched;
    Diagnostics diag;
    test::FakeIrqSink irq;
    SpiBus bus;
    GpioPort gpioa{'A', GpioPort::port_a_reset(), diag, sched};
    SpiController spi{"SPI1",
                      diag,
                      sched,
                      irq,
                      kIrq,
                      SpiController::Pins{SignalPins({{&gpioa, 5, 5}}), SignalPins({{&gpioa, 6, 5}}),
                                          SignalPins({{&gpioa, 7, 5}}), SignalPins({{&gpioa, 4, 5}})},
                      bus};
    Recorder part;

    void SetUp() override {
        spi.set_clock(testing_support::kUnitClock);  // times below are PCLK periods
        diag.time_source = [this] { return sched.now(); };
        bus.attach(part);
        route();
    }
    std::uint32_t rd(std::uint32_t off) { return spi.read(off, 4); }
    void wr(std::uint32_t off, std::uint32_t v) { spi.write(off, 4, v); }
    // PA5, PA6, PA7 on AF5.
    void route() {
        gpioa.write(0x00, 4, (gpioa.read(0x00, 4) & ~0xFC00u) | 0xA800u);
        gpioa.write(0x20, 4, (gpioa.read(0x20, 4) & ~0xFFF00000u) | 0x55500000u);
    }
    void master(std::uint32_t extra = 0) { wr(CR1, MSTR | SSM | SSI | SPE | extra); }
    void run_for(Picoseconds c) { sched.run_until(sched.now() + c); }
    bool warned(const std::string& kind) const {
        for (const auto& w : diag.warnings()) {
            if (w.kind == kind) {
                return true;
            }
        }
        return false;
    }
};

// A frame is its bits at SCK = fPCLK / 2^(BR+1): TXE sets again as soon as
// the word moves to the shift register, BSY holds for the frame, RXNE sets
// when its last bit is in.
TEST_F(SpiTest, FrameTakesItsBitsAtTheBaudRate) {
    struct Case {
        unsigned br;
        std::uint32_t dff;
        Picoseconds frame;  // PCLK periods
    };
    for (const Case c : {Case{0, 0, 16}, Case{2, 0, 64}, Case{7, 0, 2048}, Case{1, DFF, 64}}) {
        SCOPED_TRACE(c.br);
        spi.reset();
        master(br(c.br) | c.dff);
        wr(DR, 0x5A);
        EXPECT_EQ(rd(SR) & (TXE | BSY | RXNE), TXE | BSY);
        run_for(c.frame - 1);
        EXPECT_EQ(rd(SR) & RXNE, 0u) << "one period before the last bit";
        run_for(1);
        EXPECT_EQ(rd(SR) & (RXNE | BSY), RXNE);
        (void)rd(DR);
    }
}

// The bits as they cross the wire: MSB or LSB first, 8 or 16 bits; the
// part's answer comes back to DR in the same order.
TEST_F(SpiTest, FrameFormatOnTheWire) {
    struct Case {
        std::uint32_t cr1;
        std::uint16_t sent;
        std::vector<std::uint8_t> wire;  // bytes as the part gets them
        std::vector<std::uint8_t> answer;
        std::uint16_t received;
    };
    const Case cases[] = {
        {0, 0xA5, {0xA5}, {0x3C}, 0x3C},
        {LSBFIRST, 0x01, {0x80}, {0x80}, 0x01},
        {DFF, 0x1234, {0x12, 0x34}, {0xBE, 0xEF}, 0xBEEF},
        {DFF | LSBFIRST, 0x0001, {0x80, 0x00}, {0x00, 0x01}, 0x8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cr1);
        spi.reset();
        part.got.clear();
        part.answers = c.answer;
        part.next = 0;
        master(c.cr1);
        wr(DR, c.sent);
        run_for(200);
        EXPECT_EQ(part.got, c.wire);
        EXPECT_EQ(rd(DR), c.received);
    }
}

// Two words written back to back: the second waits in the buffer (TXE = 0)
// until the first frame ends, then follows at once; BSY stays set between.
TEST_F(SpiTest, SecondWordFollowsWithoutAGap) {
    gpioa.set_external_pull(6, true);  // MISO pulled up, nothing driving it
    master(br(0));  // 16 periods a frame
    wr(DR, 1);
    wr(DR, 2);
    EXPECT_EQ(rd(SR) & TXE, 0u);
    run_for(16);
    EXPECT_EQ(rd(SR) & (TXE | BSY | RXNE), TXE | BSY | RXNE);
    EXPECT_EQ(rd(DR), 0xFFu);  // nothing answers: MISO stays high
    run_for(16);
    EXPECT_EQ(part.got, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(rd(SR) & BSY, 0u);
    EXPECT_FALSE(warned("spi-overrun"));
}

// 20.4.8: a word received while RXNE is set is lost and sets OVR; DR keeps
// the unread word; OVR clears by a DR read followed by an SR read.
TEST_F(SpiTest, OverrunAndItsClearSequence) {
    part.answers = {0x11, 0x22};
    master(br(0) | 0);
    wr(CR2, ERRIE);
    wr(DR, 0);
    run_for(16);
    wr(DR, 0);
    run_for(16);
    EXPECT_NE(rd(SR) & OVR, 0u);
    EXPECT_TRUE(irq.level[kIrq]);
    EXPECT_TRUE(warned("spi-overrun"));
    EXPECT_NE(rd(SR) & OVR, 0u) << "an SR read alone does not clear it";
    EXPECT_EQ(rd(DR), 0x11u);
    EXPECT_NE(rd(SR) & OVR, 0u) << "the read that clears it still shows it";
    EXPECT_EQ(spi.sr() & OVR, 0u);
    EXPECT_FALSE(irq.level[kIrq]);
}

// 20.3.10: a master whose internal NSS goes low (SSM = 1, SSI = 0) takes a
// mode fault: MODF, SPE and MSTR cleared; MODF clears by an SR access,
// then a CR1 write.
TEST_F(SpiTest, ModeFaultClearsSpeAndMstr) {
    wr(CR2, ERRIE);
    wr(CR1, MSTR | SSM | SPE);  // SSI = 0
    EXPECT_NE(rd(SR) & MODF, 0u);
    EXPECT_EQ(rd(CR1) & (SPE | MSTR), 0u);
    EXPECT_TRUE(irq.level[kIrq]);
    EXPECT_TRUE(warned("spi-mode-fault"));
    wr(CR1, MSTR | SSM | SSI | SPE);
    EXPECT_EQ(rd(SR) & MODF, 0u);
    EXPECT_NE(rd(CR1) & SPE, 0u);
}

TEST_F(SpiTest, ModeFaultNeedsTheSrAccessFirst) {
    wr(CR1, MSTR | SSM | SPE);
    wr(CR1, MSTR | SSM | SSI);  // no SR access between
    EXPECT_NE(spi.sr() & MODF, 0u);
}

// Receive-only: the master clocks frames from SPE = 1 with MOSI left alone;
// clearing SPE ends them after the frame under way.
TEST_F(SpiTest, ReceiveOnlyClocksOnItsOwn) {
    part.answers = {7, 8, 9, 10};
    master(br(0) | RXONLY);
    run_for(16);
    EXPECT_EQ(rd(DR), 7u);
    run_for(16);
    EXPECT_EQ(rd(DR), 8u);
    wr(CR1, MSTR | SSM | SSI | RXONLY);  // SPE cleared mid-frame
    run_for(64);
    EXPECT_EQ(rd(DR), 9u);
    EXPECT_EQ(part.got.size(), 3u);
    EXPECT_FALSE(warned("spi-disabled-busy"));
}

// The interrupt follows TXE & TXEIE | RXNE & RXNEIE; the DMA requests TXE
// with TXDMAEN and RXNE with RXDMAEN.
TEST_F(SpiTest, InterruptAndDmaRequestConditions) {
    master(br(0));
    wr(CR2, TXEIE);
    EXPECT_TRUE(irq.level[kIrq]);
    wr(CR2, RXNEIE | TXDMAEN | RXDMAEN);
    EXPECT_FALSE(irq.level[kIrq]);
    EXPECT_TRUE(spi.tx_request().active());
    wr(DR, 1);
    wr(DR, 2);
    EXPECT_FALSE(spi.tx_request().active());
    run_for(16);
    EXPECT_TRUE(irq.level[kIrq]);
    EXPECT_TRUE(spi.rx_request().active());
    (void)rd(DR);
    EXPECT_FALSE(spi.rx_request().active());
}

// SPE without MSTR: as a slave the block waits for a clock that never
// comes; the board names the mistake.
TEST_F(SpiTest, NotAMasterWarnsAndSendsNothing) {
    wr(CR1, SSM | SSI | SPE);
    wr(DR, 0x42);
    run_for(10000);
    EXPECT_TRUE(warned("spi-not-master"));
    EXPECT_TRUE(part.got.empty());
    EXPECT_EQ(rd(SR) & (TXE | RXNE), 0u);
}

// With SCK on no pin the frame still takes its time and sets RXNE, but
// nothing on the bus sees it.
TEST_F(SpiTest, NoRoutedClockReachesNoPart) {
    gpioa.write(0x00, 4, gpioa.read(0x00, 4) & ~0xFC00u);  // PA5..PA7 inputs
    part.answers = {0x00};
    master(br(0));
    wr(DR, 0x99);
    run_for(16);
    EXPECT_NE(rd(SR) & RXNE, 0u);
    EXPECT_TRUE(part.got.empty());
    EXPECT_TRUE(warned("spi-pins-not-routed"));
}

}  // namespace
}  // namespace tw
