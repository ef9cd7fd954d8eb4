// The SPI bus between a master and its parts: bit order and frame size as
// the wire carries them, selection by chip select, MISO resolution, and
// what a part in the other clock-edge family receives.
#include "core/spi_bus.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "core/line.hpp"
#include "support/param_names.hpp"

namespace tw {
namespace {

// A part that records what it receives and answers from a queue.
class Recorder final : public SpiDevice {
public:
    explicit Recorder(unsigned modes = 0b1001u) : modes_(modes) {}
    void select(bool s) override { selects.push_back(s); }
    void clock(unsigned mode, double hz) override {
        last_mode = mode;
        last_hz = hz;
    }
    std::optional<std::uint8_t> exchange(std::uint8_t mosi) override {
        got.push_back(mosi);
        if (answers.empty()) {
            return std::nullopt;
        }
        const auto a = answers.front();
        answers.pop_front();
        return a;
    }
    unsigned modes() const override { return modes_; }

    std::vector<std::uint8_t> got;
    std::deque<std::optional<std::uint8_t>> answers;
    std::vector<bool> selects;
    unsigned last_mode = 99;
    double last_hz = 0;

private:
    unsigned modes_;
};

SpiFrame frame(std::uint32_t mosi, unsigned bits = 8, bool lsb_first = false, unsigned mode = 0) {
    SpiFrame f;
    f.mosi = mosi;
    f.bits = bits;
    f.lsb_first = lsb_first;
    f.mode = mode;
    f.sck_hz = 1e6;
    return f;
}

struct OrderCase {
    const char* name;
    std::uint32_t frame;
    unsigned bits;
    bool lsb_first;
    std::vector<std::uint8_t> on_wire;  // the bytes as the part takes them
};

class SpiBitOrder : public ::testing::TestWithParam<OrderCase> {};

// The part takes bytes MSB first in wire order; the master reassembles
// MISO the same way, so an echo returns the frame unchanged.
TEST_P(SpiBitOrder, PartSeesTheWireOrderAndTheMasterGetsItsFrameBack) {
    const auto& c = GetParam();
    SpiBus bus;
    Recorder part;
    bus.attach(part);
    for (auto b : c.on_wire) {
        part.answers.push_back(b);
    }
    const std::uint32_t rx = bus.transfer(frame(c.frame, c.bits, c.lsb_first));
    EXPECT_EQ(part.got, c.on_wire);
    EXPECT_EQ(rx, c.frame);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SpiBitOrder,
    ::testing::Values(OrderCase{"msb8", 0x81, 8, false, {0x81}},
                      OrderCase{"lsb8", 0x01, 8, true, {0x80}},
                      OrderCase{"lsb8_pattern", 0xC5, 8, true, {0xA3}},
                      OrderCase{"msb16", 0x1234, 16, false, {0x12, 0x34}},
                      OrderCase{"lsb16", 0x1234, 16, true, {0x2C, 0x48}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpiBus, OnlySelectedPartsTakePartAndEachSelectEdgeReachesThePart) {
    SpiBus bus;
    Wire cs_a("CSA"), cs_b("CSB");
    cs_a.drive_far(true);
    cs_b.drive_far(true);
    Recorder a, b;
    bus.attach(a, &cs_a);
    bus.attach(b, &cs_b);
    a.answers = {0x3C};
    b.answers = {0xC3};

    cs_a.drive_far(false);
    EXPECT_EQ(bus.transfer(frame(0x11)), 0x3Cu);
    cs_a.drive_far(true);
    cs_b.drive_far(false);
    EXPECT_EQ(bus.transfer(frame(0x22)), 0xC3u);
    cs_b.drive_far(true);
    EXPECT_EQ(a.got, (std::vector<std::uint8_t>{0x11}));
    EXPECT_EQ(b.got, (std::vector<std::uint8_t>{0x22}));
    EXPECT_EQ(a.selects, (std::vector<bool>{true, false}));
    EXPECT_EQ(b.selects, (std::vector<bool>{true, false}));
}

TEST(SpiBus, MisoIsAWiredAndOfTheDriversOrTheIdleLevelWithNone) {
    SpiBus bus;
    Recorder a, b;
    bus.attach(a);
    bus.attach(b);
    a.answers = {0xF0, std::nullopt, std::nullopt};
    b.answers = {0x3C, 0x5A, std::nullopt};
    EXPECT_EQ(bus.transfer(frame(0)), 0x30u);
    EXPECT_EQ(bus.transfer(frame(0)), 0x5Au);
    SpiFrame idle_low = frame(0);
    idle_low.miso_idle = false;
    EXPECT_EQ(bus.transfer(idle_low), 0x00u);
    EXPECT_EQ(bus.transfer(frame(0)), 0xFFu);  // idle high
}

TEST(SpiBus, UndrivenMosiReachesThePartsAsItsIdleLevel) {
    SpiBus bus;
    Recorder part;
    bus.attach(part);
    SpiFrame f = frame(0x00);
    f.mosi_driven = false;
    bus.transfer(f);
    f.mosi_idle = false;
    f.mosi = 0xFF;
    bus.transfer(f);
    EXPECT_EQ(part.got, (std::vector<std::uint8_t>{0xFF, 0x00}));
}

// A part that samples on rising edges (modes 0 and 3) under a master in
// mode 1 receives each bit one place late, the first being MOSI's level
// before the frame; under mode 2 the master receives MISO one place late.
// In modes 0 and 3 both directions are exact.
TEST(SpiBus, APartInTheOtherEdgeFamilyReceivesOrSendsOneBitLate) {
    SpiBus bus;
    Recorder part;
    bus.attach(part);

    part.answers = {0x81};
    EXPECT_EQ(bus.transfer(frame(0x81, 8, false, 3)), 0x81u);  // last MOSI bit now 1
    EXPECT_EQ(part.got.back(), 0x81);

    part.answers = {0x81};
    EXPECT_EQ(bus.transfer(frame(0x02, 8, false, 1)), 0x81u);  // MISO exact
    EXPECT_EQ(part.got.back(), 0x81);  // 1 (the level before), then 0000001
    EXPECT_EQ(part.last_mode, 1u);

    part.answers = {0x02};
    // Master late: the first bit is the part's last MISO bit (1), then 0000001.
    EXPECT_EQ(bus.transfer(frame(0x55, 8, false, 2)), 0x81u);
    EXPECT_EQ(part.got.back(), 0x55);  // MOSI exact
}

TEST(SpiBus, APartOfEveryModeIsExactInEach) {
    SpiBus bus;
    Recorder wire(0b1111u);
    bus.attach(wire);
    for (unsigned mode = 0; mode < 4; ++mode) {
        wire.answers = {0xA7};
        EXPECT_EQ(bus.transfer(frame(0x3B, 8, false, mode)), 0xA7u) << "mode " << mode;
        EXPECT_EQ(wire.got.back(), 0x3B) << "mode " << mode;
    }
}

}  // namespace
}  // namespace tw
