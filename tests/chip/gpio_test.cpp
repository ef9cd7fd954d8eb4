// GPIO port against RM0383 section 8: registers, pin levels, alternate-
// function routing.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "chip/gpio.hpp"
#include "support/param_names.hpp"

namespace tw {
namespace {

struct Port {
    Diagnostics diag;
    Scheduler sched;
    GpioPort a{'A', GpioPort::port_a_reset(), diag, sched};
};

TEST(Gpio, ResetValuesOfPortsAAndB) {
    Diagnostics d;
    Scheduler s;
    GpioPort a('A', GpioPort::port_a_reset(), d, s), b('B', GpioPort::port_b_reset(), d, s);
    EXPECT_EQ(a.read(0x00, 4), 0xA8000000u);
    EXPECT_EQ(b.read(0x00, 4), 0x00000280u);
    EXPECT_EQ(a.read(0x14, 4), 0u);
    EXPECT_EQ(a.read(0x20, 4), 0u);
}

TEST(Gpio, OutputFollowsOdrAndBsrrWithSetWinning) {
    Port p;
    p.a.write(0x00, 4, p.a.read(0x00, 4) | (1u << 2));  // PA1 output
    EXPECT_FALSE(p.a.level(1));
    p.a.write(0x18, 4, 1u << 1);  // BSRR set
    EXPECT_TRUE(p.a.level(1));
    EXPECT_EQ(p.a.read(0x14, 4), 2u);
    p.a.write(0x18, 4, (1u << 17) | (1u << 1));  // set and reset: set wins
    EXPECT_TRUE(p.a.level(1));
    p.a.write(0x18, 4, 1u << 17);
    EXPECT_FALSE(p.a.level(1));
    EXPECT_EQ(p.a.read(0x10, 4) & 2u, 0u);
}

TEST(Gpio, AlternateFunctionReachesThePinOnlyWhenSelected) {
    Port p;
    p.a.set_af_output(0, 1, true);  // TIM2_CH1 high
    EXPECT_FALSE(p.a.level(0)) << "input mode: not routed";
    p.a.write(0x00, 4, p.a.read(0x00, 4) | 2u);  // MODER0 = 10
    EXPECT_FALSE(p.a.level(0)) << "AFR still selects AF0";
    p.a.write(0x20, 4, 1u);  // AF1
    EXPECT_TRUE(p.a.level(0));
    p.a.set_af_output(0, 1, false);
    EXPECT_FALSE(p.a.level(0));
    p.a.set_af_output(0, 2, true);  // another function on the same pin
    EXPECT_FALSE(p.a.level(0));
}

TEST(Gpio, InputsReachAPeripheralOnlyWhileRouted) {
    Port p;
    std::vector<bool> seen;
    p.a.connect_af_input(3, 7, [&](bool l) { seen.push_back(l); });
    p.a.drive(3, true);
    EXPECT_TRUE(p.a.level(3));
    EXPECT_EQ(seen, std::vector<bool>{false}) << "not routed: the peripheral sees low";
    p.a.write(0x00, 4, p.a.read(0x00, 4) | (2u << 6));
    p.a.write(0x20, 4, 7u << 12);
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
    p.a.drive(3, false);
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
}

TEST(Gpio, OpenDrainReleasesAOneAndPullsDecide) {
    Port p;
    p.a.write(0x00, 4, p.a.read(0x00, 4) | (1u << 16));  // PA8 output
    p.a.write(0x04, 4, 1u << 8);                         // open drain
    p.a.write(0x14, 4, 1u << 8);                         // ODR 1: released
    EXPECT_FALSE(p.a.level(8)) << "floating without a pull";
    p.a.set_external_pull(8, true);
    EXPECT_TRUE(p.a.level(8));
    p.a.drive(8, false);  // another device pulls the line low
    EXPECT_FALSE(p.a.level(8));
    EXPECT_EQ(p.diag.count("pin-contention"), 0u);
}

TEST(Gpio, ListenersHearEachChangeOnce) {
    Port p;
    int changes = 0;
    p.a.on_change(5, [&](bool) { ++changes; });
    p.a.drive(5, true);
    p.a.drive(5, true);
    p.a.drive(5, false);
    EXPECT_EQ(changes, 2);
}

TEST(Gpio, NarrowWritesMergeIntoTheRegister) {
    Port p;
    p.a.write(0x21, 1, 0x70);  // AFRL byte 1: AF7 on PA3
    EXPECT_EQ(p.a.read(0x20, 4), 0x7000u);
    EXPECT_EQ(p.a.af(3), 7u);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

TEST(Gpio, ChipDrivingAgainstAPartIsReportedOnceWhenItBegins) {
    Port p;
    p.a.drive(4, false);                                // a part holds PA4 low
    p.a.write(0x00, 4, p.a.read(0x00, 4) | (1u << 8));  // PA4 push-pull output
    EXPECT_EQ(p.diag.count("pin-contention"), 0u) << "both low";
    p.a.write(0x18, 4, 1u << 4);  // drive it high against the part
    EXPECT_EQ(p.diag.count("pin-contention"), 1u);
    p.a.write(0x18, 4, 1u << 4);  // still fighting: not reported again
    EXPECT_EQ(p.diag.count("pin-contention"), 1u);
    p.a.write(0x18, 4, 1u << 20);  // low again: the fight ends
    p.a.drive(4, true);            // now the part drives high against a low output
    EXPECT_EQ(p.diag.count("pin-contention"), 2u);
    p.a.drive(4, std::nullopt);   // the part lets go
    p.a.write(0x04, 4, 1u << 4);  // open drain, ODR 0: pulls low alone
    p.a.write(0x18, 4, 1u << 4);  // ODR 1: released
    p.a.drive(4, false);          // a part pulling an open-drain line low is no fight
    EXPECT_EQ(p.diag.count("pin-contention"), 2u);
}

// A pin as the parts see it: whether the chip drives it, for each way the
// port can be set up (MODER, OTYPER, ODR), and a part's driver against it.
struct PinLineCase {
    std::uint32_t mode;  // MODER field of PC5
    bool open_drain;
    bool odr;
    bool chip_drives;
    bool level;  // with a pull-up on the board
};

class GpioPinLine : public ::testing::TestWithParam<PinLineCase> {};

TEST_P(GpioPinLine, ChipDriveSeenFromTheBoard) {
    const auto c = GetParam();
    Diagnostics d;
    Scheduler s;
    GpioPort port('C', GpioPort::ResetValues{}, d, s);
    Line& pin = port.line(5);
    pin.set_pull(true);
    port.write(0x04, 4, c.open_drain ? 1u << 5 : 0u);
    port.write(0x14, 4, c.odr ? 1u << 5 : 0u);
    port.write(0x00, 4, c.mode << 10);
    EXPECT_EQ(pin.driven_by_far_side(), c.chip_drives);
    EXPECT_EQ(pin.level(), c.level);
    EXPECT_EQ(pin.name(), "PC5");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, GpioPinLine,
    ::testing::Values(PinLineCase{0, false, true, false, true},   // input: the pull-up
                      PinLineCase{1, false, false, true, false},  // push-pull low
                      PinLineCase{1, false, true, true, true},    // push-pull high
                      PinLineCase{1, true, true, false, true},    // open drain lets go
                      PinLineCase{1, true, false, true, false},   // open drain pulls low
                      PinLineCase{2, false, true, false, true},   // AF with no signal
                      PinLineCase{3, false, true, false, true}),
    [](const auto& info) {
        const auto& c = info.param;
        return fmt::format("mode{}_{}_odr{}", c.mode, c.open_drain ? "open_drain" : "push_pull",
                           int(c.odr));
    });  // analog

// An input pin with nothing from the chip (RM0383 8.3.1, 8.4.4): a part's
// driver decides; without one PUPDR's pull-up (01) or pull-down (10); with
// neither (00, or the reserved 11) a resistor on the board; with no driver
// and no resistor the pin floats (and reads low here).
struct PullCase {
    unsigned pupdr;                   // PUPDR field of PC9
    std::optional<bool> board_pull;   // a resistor on the board: up, down
    std::optional<bool> part_drives;  // a part's push-pull driver
    bool level;
    bool floating;
};

class GpioPull : public ::testing::TestWithParam<PullCase> {};

TEST_P(GpioPull, LevelAndFloatingOfAnInput) {
    const auto c = GetParam();
    Diagnostics d;
    Scheduler s;
    GpioPort port('C', GpioPort::ResetValues{}, d, s);
    std::vector<bool> floats;
    port.on_floating_change(9, [&](bool f) { floats.push_back(f); });
    port.write(0x0C, 4, c.pupdr << 18);
    port.set_external_pull(9, c.board_pull);
    port.drive(9, c.part_drives);
    EXPECT_EQ(port.level(9), c.level);
    EXPECT_EQ(port.read(0x10, 4), c.level ? 1u << 9 : 0u);
    EXPECT_EQ(port.floating(9), c.floating);
    // Floating from reset; a change is heard once, and only a change.
    EXPECT_EQ(floats, c.floating ? std::vector<bool>{} : std::vector<bool>{false});
    EXPECT_FALSE(port.level(8) || port.level(10)) << "the neighbours stay as they were";
}

INSTANTIATE_TEST_SUITE_P(
    Resolution, GpioPull,
    ::testing::Values(PullCase{0, std::nullopt, std::nullopt, false, true},
                      PullCase{1, std::nullopt, std::nullopt, true, false},
                      PullCase{2, std::nullopt, std::nullopt, false, false},
                      PullCase{0, false, std::nullopt, false, false},
                      PullCase{0, true, std::nullopt, true, false},
                      PullCase{3, true, std::nullopt, true, false},
                      PullCase{2, true, std::nullopt, false, false},  // PUPDR before the board
                      PullCase{1, false, std::nullopt, true, false},
                      PullCase{2, std::nullopt, true, true, false},  // a driver beats a pull
                      PullCase{1, true, false, false, false}),
    [](const auto& info) { return fmt::format("case{}", info.index); });

// With several pins changing in one write, each listener hears its own pin
// and an input routed to a pin that did not change hears nothing.
TEST(Gpio, OneWriteChangesSeveralPinsEachHeardOnce) {
    Port p;
    std::vector<int> heard;
    for (int pin : {1, 2, 3}) {
        p.a.on_change(pin, [&heard, pin](bool) { heard.push_back(pin); });
    }
    std::vector<bool> af_seen;
    p.a.write(0x00, 4, p.a.read(0x00, 4) | (1u << 2) | (1u << 6) | (2u << 8));  // PA1, PA3 out
    p.a.write(0x20, 4, 2u << 16);                                                // PA4 AF2
    p.a.connect_af_input(4, 2, [&](bool l) { af_seen.push_back(l); });
    p.a.drive(4, true);
    p.a.write(0x18, 4, (1u << 1) | (1u << 3));  // PA1 and PA3 high at once
    EXPECT_EQ(heard, (std::vector<int>{1, 3}));
    EXPECT_EQ(af_seen, (std::vector<bool>{false, true}));
    p.a.write(0x00, 4, p.a.read(0x00, 4) & ~(3u << 8));  // PA4 back to input
    EXPECT_EQ(af_seen, (std::vector<bool>{false, true, false}))
        << "routing changed, the level did not: the input sees low";
    p.a.drive(4, false);
    p.a.drive(4, true);
    EXPECT_EQ(af_seen.size(), 3u) << "not routed: edges do not reach the peripheral";
}

TEST(GpioPinLine, APartDrivingThePinIsSeenInIdr) {
    Diagnostics d;
    Scheduler s;
    GpioPort port('C', GpioPort::ResetValues{}, d, s);
    std::vector<bool> heard;
    port.line(7).on_change([&](bool l) { heard.push_back(l); });
    port.line(7).drive(true);
    EXPECT_EQ(port.read(0x10, 4), 1u << 7);
    port.line(7).drive_open_drain(false);
    EXPECT_EQ(port.read(0x10, 4), 0u);
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace tw
