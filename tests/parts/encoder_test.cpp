// Quadrature encoder on a speed-driven shaft: edge times from the shaft's
// motion and the direction as a timer in encoder mode 3 would count it.
#include "parts/encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/line.hpp"
#include "parts/shaft.hpp"

namespace tw {
namespace {

constexpr int kA = 4, kB = 5;

struct Edge {
    Picoseconds time;
    int pin;
    bool level;
};

// Counting direction of encoder mode 3 (TI1 = A, TI2 = B, non-inverted),
// RM0383 "counting direction versus encoder signals".
int mode3_direction(const Edge& e, bool other_high) {
    const bool ti1 = e.pin == kA;
    if (ti1) {
        return e.level ? (other_high ? -1 : +1) : (other_high ? +1 : -1);
    }
    return e.level ? (other_high ? +1 : -1) : (other_high ? -1 : +1);
}

struct Bench {
    explicit Bench(unsigned counts = 1440, std::int64_t units = 7200)
        : shaft(s, units), enc(s, shaft, a, b, {counts}) {
        a.on_change([this](bool l) { record(kA, l); });
        b.on_change([this](bool l) { record(kB, l); });
    }
    void record(int pin, bool level) {
        Edge e{s.now(), pin, level};
        // The other input's level as the timer samples it with this edge.
        const bool other = (pin == kA ? b : a).level();
        timer_count += mode3_direction(e, other);
        edges.push_back(e);
    }
    Scheduler s;
    Wire a{"A"}, b{"B"};
    Shaft shaft;
    QuadratureEncoder enc;
    std::vector<Edge> edges;
    std::int64_t timer_count = 0;
};

TEST(QuadratureEncoderModel, ConstantSpeedEdgeTimesAndGraySequence) {
    Bench b;
    b.shaft.set_rpm(60.0);  // 1 rev/s: 1440 counts/s, one count per 694.44 us
    b.s.run_until(from_ms(20));
    ASSERT_GE(b.edges.size(), 20u);
    for (std::size_t k = 0; k < 20; ++k) {
        const double exact = (k + 1) * 1e12 / 1440.0;  // ps
        EXPECT_NEAR(static_cast<double>(b.edges[k].time), exact, 1000.0) << k << ": within 1 ns";
    }
    // A rises, B rises, A falls, B falls: A leads B.
    const Edge expected[] = {{0, kA, true}, {0, kB, true}, {0, kA, false}, {0, kB, false}};
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(b.edges[k].pin, expected[k % 4].pin) << k;
        EXPECT_EQ(b.edges[k].level, expected[k % 4].level) << k;
    }
    EXPECT_EQ(b.timer_count, static_cast<std::int64_t>(b.edges.size()));  // all up
}

TEST(QuadratureEncoderModel, OneSecondAtSixtyRpmIsOneRevolution) {
    Bench b;
    b.shaft.set_rpm(60.0);
    b.s.run_until(from_seconds(1.0) - from_ns(1));
    EXPECT_EQ(b.enc.count(), 1439);
    b.s.run_until(from_seconds(1.0));
    EXPECT_EQ(b.enc.count(), 1440);
    EXPECT_DOUBLE_EQ(b.enc.revolutions(), 1.0);
    EXPECT_EQ(b.timer_count, 1440);
    EXPECT_NEAR(b.enc.rpm_now(), 60.0, 1e-9);
}

TEST(QuadratureEncoderModel, ReverseRotationCountsDown) {
    Bench b;
    b.shaft.set_rpm(-120.0);
    b.s.run_until(from_ms(500));
    EXPECT_EQ(b.enc.count(), -1440);
    EXPECT_EQ(b.timer_count, -1440);
    EXPECT_EQ(b.edges.size(), 1440u);
    // B leads A: the first edge going down from phase 0 is B rising.
    EXPECT_EQ(b.edges[0].pin, kB);
    EXPECT_TRUE(b.edges[0].level);
}

TEST(QuadratureEncoderModel, LinearRampSolvesTheQuadratic) {
    Bench b;
    // 0 to 60 rpm in 1 s: acceleration 1 rev/s^2, count k at sqrt(2k / 1440) s.
    b.shaft.set_profile({{0.0, 0.0}, {1.0, 60.0}});
    b.s.run_until(from_seconds(1.0));
    EXPECT_EQ(b.enc.count(), 720);  // half a revolution
    for (std::size_t k : {0u, 1u, 9u, 99u, 719u}) {
        const double exact = std::sqrt(2.0 * (k + 1) / 1440.0) * 1e12;  // ps
        EXPECT_NEAR(static_cast<double>(b.edges[k].time), exact, 62500.0)
            << k << ": within 62.5 ns";
    }
    // After the last point the speed holds.
    b.s.run_until(from_seconds(2.0));
    EXPECT_EQ(b.enc.count(), 720 + 1440);
    EXPECT_NEAR(b.enc.rpm_now(), 60.0, 1e-9);
}

TEST(QuadratureEncoderModel, ProfileHoldsTheFirstValueBeforeItsFirstPoint) {
    Bench b;
    b.shaft.set_profile({{1.0, 30.0}, {2.0, 90.0}});
    b.s.run_until(from_seconds(1.0));
    EXPECT_EQ(b.enc.count(), 720);  // 30 rpm for 1 s
    b.s.run_until(from_seconds(2.0));
    EXPECT_EQ(b.enc.count(), 720 + 1440);  // mean 60 rpm over the ramp
}

// Either way round: slowing down, through zero speed and back (the
// acceleration is against the motion until the turn, with it after).
TEST(QuadratureEncoderModel, ReversalWithinAProfileLeavesNoStrayEdges) {
    for (const double rpm : {60.0, -60.0}) {
        Bench b;
        b.shaft.set_profile({{0.0, rpm}, {1.0, -rpm}});
        b.s.run_until(from_seconds(0.5));
        EXPECT_EQ(b.enc.count(), rpm > 0 ? 360 : -360) << rpm;  // a quarter turn out
        b.s.run_until(from_seconds(1.0));
        EXPECT_EQ(b.enc.count(), 0) << rpm;  // and back
        EXPECT_EQ(b.edges.size(), 720u) << rpm;
        EXPECT_EQ(b.timer_count, 0) << rpm;
        // Then on at full speed the other way.
        b.s.run_until(from_seconds(1.5));
        EXPECT_EQ(b.enc.count(), rpm > 0 ? -720 : 720) << rpm;
    }
}

TEST(QuadratureEncoderModel, CountsPerRevolutionOption) {
    Bench b(400, 7200);
    b.shaft.set_rpm(60.0);
    b.s.run_until(from_seconds(1.0));
    EXPECT_EQ(b.enc.count(), 400);
    EXPECT_EQ(b.enc.counts_per_rev(), 400u);
}

TEST(QuadratureEncoderModel, CountsMustDivideTheShaftUnits) {
    Scheduler s;
    Wire a, b;
    Shaft shaft(s, 7200);
    EXPECT_THROW(QuadratureEncoder(s, shaft, a, b, {1000}), std::invalid_argument);
}

TEST(QuadratureEncoderModel, HighSpeedStaysExact) {
    Bench b;
    b.shaft.set_rpm(60000.0);  // 1.44 M counts/s: one edge every 11.1 clocks
    b.s.run_until(from_ms(10));
    EXPECT_EQ(b.enc.count(), 14400);
    EXPECT_EQ(b.edges.size(), 14400u);
    EXPECT_EQ(b.timer_count, 14400);
}

TEST(QuadratureEncoderModel, SpeedChangeMidCount) {
    Bench b;
    b.shaft.set_rpm(60.0);
    b.s.run_until(from_ms(250) + 5000);  // 360 counts and part of the next
    b.shaft.set_rpm(-60.0);
    b.s.run_until(from_ms(500) + 10000);
    EXPECT_EQ(b.enc.count(), 0);
    EXPECT_EQ(b.timer_count, 0);
    b.shaft.stop();
    const auto n = b.edges.size();
    b.s.run_until(from_seconds(2.0));
    EXPECT_EQ(b.edges.size(), n);
}

// A speed so slow that the next count lies past the longest run the board
// takes (10^6 s) leaves the encoder at rest: nothing scheduled, so no
// event that cannot be reached (or held in the clock's count); a slow speed
// inside that horizon still gets its one edge, on time.
TEST(QuadratureEncoderModel, SpeedTooSlowForAnEdgeWithinTheLongestRunIsAtRest) {
    const double one_count_in_1000_s = 60.0 / (1440.0 * 1000.0);
    for (const double rpm : {1e-9, 1e-300, -1e-300, -5e-324, one_count_in_1000_s / 1e4}) {
        Bench b;
        b.shaft.set_rpm(rpm);
        EXPECT_EQ(b.s.next_deadline(), kNever) << rpm;
        b.s.run_until(from_ms(20));
        EXPECT_TRUE(b.edges.empty()) << rpm;
    }
    Bench b;
    b.shaft.set_rpm(one_count_in_1000_s);
    const double want = 1000.0 * (1.0 - 1e-7);  // the count's hysteresis
    EXPECT_NEAR(to_seconds(b.s.next_deadline()), want, 1e-6);
    b.s.run_until(from_seconds(1001));
    EXPECT_EQ(b.enc.count(), 1);
}

}  // namespace
}  // namespace tw
