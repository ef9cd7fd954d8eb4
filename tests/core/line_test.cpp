// A plain wire: drivers at both ends, a pull resistor, change notification;
// and the register access-kind helpers.
#include "core/line.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/regs.hpp"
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

// Access kinds on a register with one field of each.
constexpr reg::Field kMixed[] = {
    {"rw", 0, 4, reg::Access::rw},       {"ro", 4, 4, reg::Access::ro},
    {"rc_w0", 8, 4, reg::Access::rc_w0}, {"rc_w1", 12, 4, reg::Access::rc_w1},
    {"wo", 16, 4, reg::Access::wo},      {"rsvd", 20, 12, reg::Access::reserved}};

struct WriteCase {
    std::uint32_t old, written, result;
};

class AccessKinds : public ::testing::TestWithParam<WriteCase> {};

TEST_P(AccessKinds, WriteKeepsOrClearsEachFieldAsItsKindSays) {
    const auto c = GetParam();
    EXPECT_EQ(reg::apply_write(kMixed, c.old, c.written), c.result)
        << std::hex << c.old << " <- " << c.written;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccessKinds,
    ::testing::Values(WriteCase{0x00000000u, 0xFFFFFFFFu, 0x000F000Fu},  // only rw and wo take 1s
                      WriteCase{0x0000FFF0u, 0x00000000u, 0x0000F0F0u},  // a 0 clears rc_w0 only
                      WriteCase{0x0000FF00u, 0x0000FF00u,
                                0x00000F00u},  // a 1 clears rc_w1, keeps rc_w0
                      WriteCase{0xABC00000u, 0x00000005u, 0xABC00005u},  // reserved bits stay
                      WriteCase{0x00000000u, 0x00000000u, 0x00000000u}),
    [](const auto& info) {
        return fmt::format("old_{:08X}_written_{:08X}", info.param.old, info.param.written);
    });

TEST(AccessKinds, WriteOnlyFieldsReadZeroAndFieldsRepeatPerChannel) {
    EXPECT_EQ(reg::read_value(kMixed, 0x000F000Fu), 0x0000000Fu);
    EXPECT_EQ(reg::implemented(kMixed), 0x000FFFFFu);
    constexpr reg::Field oc1m{"OC1M", 4, 3};
    EXPECT_EQ(oc1m.at(1, 8).mask(), 0x7000u);  // OC2M
    EXPECT_EQ(oc1m.at(1, 8).get(0x6000u), 6u);
    EXPECT_EQ(oc1m.put(6), 0x60u);
}

}  // namespace
}  // namespace tw
