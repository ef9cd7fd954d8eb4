// The analog parts: a profile read between and beyond its points, the
// potentiometer's wiper voltage and Thevenin resistance.
#include "parts/analog_sources.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(PiecewiseLinear, InterpolatesBetweenPointsAndHoldsTheEnds) {
    const PiecewiseLinear p({{1.0, 0.5}, {3.0, 2.5}, {4.0, 1.0}});
    EXPECT_DOUBLE_EQ(p.at(0), 0.5);
    EXPECT_DOUBLE_EQ(p.at(from_seconds(1.0)), 0.5);
    EXPECT_DOUBLE_EQ(p.at(from_seconds(2.5)), 2.0);
    EXPECT_DOUBLE_EQ(p.at(from_seconds(3.5)), 1.75);
    EXPECT_DOUBLE_EQ(p.at(from_seconds(10.0)), 1.0);
}

TEST(PiecewiseLinear, RefusesNoPointsAndTimesThatDoNotIncrease) {
    EXPECT_THROW(PiecewiseLinear(std::vector<PiecewiseLinear::Point>{}), std::invalid_argument);
    EXPECT_THROW(PiecewiseLinear({{1.0, 0}, {1.0, 1}}), std::invalid_argument);
    EXPECT_THROW(PiecewiseLinear({{2.0, 0}, {1.0, 1}}), std::invalid_argument);
}

TEST(Potentiometer, WiperVoltageFollowsPositionBehindTheParallelHalves) {
    struct Case {
        double position, volts, ohms;
    };
    for (const Case c : {Case{0.0, 0.0, 0.0}, Case{0.25, 0.825, 1875.0}, Case{0.5, 1.65, 2500.0},
                         Case{1.0, 3.3, 0.0}}) {
        const Potentiometer pot({10e3, 3.3}, c.position);
        EXPECT_NEAR(pot.volts(0), c.volts, 1e-12) << c.position;
        EXPECT_NEAR(pot.ohms(0), c.ohms, 1e-9) << c.position;
    }
}

TEST(Potentiometer, FollowsItsTravelUntilTurnedByHand) {
    Potentiometer pot({10e3, 3.0}, std::vector<PiecewiseLinear::Point>{{0.0, 0.0}, {2.0, 1.0}});
    EXPECT_DOUBLE_EQ(pot.volts(from_seconds(1.0)), 1.5);
    pot.turn_to(0.1);
    EXPECT_DOUBLE_EQ(pot.volts(from_seconds(1.9)), 0.3);
    EXPECT_THROW(pot.turn_to(1.5), std::invalid_argument);
    EXPECT_THROW(Potentiometer({10e3, 3.3}, -0.1), std::invalid_argument);
    EXPECT_THROW(Potentiometer({0.0, 3.3}, 0.5), std::invalid_argument);
    EXPECT_THROW(Potentiometer({10e3, 3.3}, std::vector<PiecewiseLinear::Point>{{0, 2.0}}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace tw
