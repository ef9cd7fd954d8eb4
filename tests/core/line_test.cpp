// A plain wire: drivers at both ends, a pull resistor, change notification.
#include "core/line.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/param_names.hpp"

namespace tw {
namespace {

struct WireCase {
    std::optional<bool> near, far, pull;
    bool level;
};

class WireLevels : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireLevels, LowWinsThenHighThenThePull) {
    const auto c = GetParam();
    Wire w;
    w.set_pull(c.pull);
    w.drive(c.near);
    w.drive_far(c.far);
    EXPECT_EQ(w.level(), c.level);
    EXPECT_EQ(w.driven_by_far_side(), c.far.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireLevels,
    ::testing::Values(WireCase{{}, {}, {}, false},  // floating reads low
                      WireCase{{}, {}, true, true}, WireCase{true, {}, false, true},
                      WireCase{{}, false, true, false},
                      WireCase{true, false, true, false},  // contention
                      WireCase{false, true, {}, false}, WireCase{true, true, false, true}),
    [](const auto& info) {
        const auto& c = info.param;
        return fmt::format("near_{}_far_{}_pull_{}", tw::test::level_name(c.near),
                           tw::test::level_name(c.far), tw::test::level_name(c.pull));
    });

TEST(Wire, OpenDrainLetsThePullUpRaiseTheLineAndListenersHearEachChange) {
    Wire w;
    std::vector<bool> heard;
    w.on_change([&](bool l) { heard.push_back(l); });
    w.set_pull(true);
    w.drive_open_drain(false);
    w.drive_open_drain(false);  // no change, no call
    w.drive_open_drain(true);
    EXPECT_EQ(heard, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(w.near_drive(), std::nullopt);
}

}  // namespace
}  // namespace tw
