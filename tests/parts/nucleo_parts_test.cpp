// The Nucleo-64's user button and LED on plain wires: the button pulls its
// line to ground while pressed (the pull-up belongs to the board), with its
// contact chatter when asked for; the LED lights while its line is high.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/line.hpp"
#include "parts/led.hpp"
#include "parts/push_button.hpp"

namespace tw {
namespace {

struct BounceCase {
    const char* name;
    Picoseconds bounce;
    // Edges of the line for a press at 1000 held 10 000 cycles: time, level.
    std::vector<std::pair<Picoseconds, bool>> edges;
};
void PrintTo(const BounceCase& c, std::ostream* os) {
    *os << c.name;
}

class PushButtonEdges : public ::testing::TestWithParam<BounceCase> {};

TEST_P(PushButtonEdges, PressAndReleaseAsTheLineSeesThem) {
    const auto& c = GetParam();
    Scheduler sched;
    Wire line("PC13");
    line.set_pull(true);
    PushButton button(sched, line, PushButton::Config{c.bounce});
    std::vector<std::pair<Picoseconds, bool>> seen;
    line.on_change([&](bool l) { seen.emplace_back(sched.now(), l); });
    EXPECT_TRUE(line.level());  // released: the pull-up holds it high
    button.press(1000, 10'000);
    sched.run_until(5000);
    EXPECT_TRUE(button.pressed());
    EXPECT_FALSE(line.level());
    sched.run_until(20'000);
    EXPECT_FALSE(button.pressed());
    EXPECT_TRUE(line.level());
    EXPECT_EQ(seen, c.edges);
    EXPECT_EQ(button.presses(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Contact, PushButtonEdges,
                         ::testing::Values(BounceCase{"Clean", 0, {{1000, false}, {11000, true}}},
                                           // 1000 cycles of chatter: changes at 0, 10, 25, 45, 60,
                                           // 80 % and settled at 100 %
                                           BounceCase{"Bouncing",
                                                      1000,
                                                      {{1000, false},
                                                       {1100, true},
                                                       {1250, false},
                                                       {1450, true},
                                                       {1600, false},
                                                       {1800, true},
                                                       {2000, false},
                                                       {11000, true},
                                                       {11100, false},
                                                       {11250, true},
                                                       {11450, false},
                                                       {11600, true},
                                                       {11800, false},
                                                       {12000, true}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PushButton, WithoutAPullUpTheReleasedLineFloatsLow) {
    Scheduler sched;
    Wire line;
    PushButton button(sched, line);
    button.press(10, 10);
    sched.run_until(15);
    EXPECT_FALSE(line.level());
    EXPECT_EQ(line.near_drive(), std::optional<bool>(false));
    sched.run_until(30);
    EXPECT_EQ(line.near_drive(), std::nullopt);  // it only ever pulls low
}

TEST(Led, LitWhileTheLineIsHighWithItsOnTime) {
    Scheduler sched;
    Wire line("PA5");
    Led led(sched, line);
    EXPECT_FALSE(led.on());  // nothing drives it: dark
    sched.run_until(100);
    line.drive_far(true);
    EXPECT_TRUE(led.on());
    sched.run_until(350);
    line.drive_far(false);
    sched.run_until(400);
    line.drive_far(true);
    sched.run_until(450);
    EXPECT_EQ(led.turned_on(), 2u);
    EXPECT_EQ(led.on_time(), 250u + 50u);
    line.drive_far(std::nullopt);
    EXPECT_FALSE(led.on());
}

}  // namespace
}  // namespace tw
