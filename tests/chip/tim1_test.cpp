// TIM1, the advanced-control timer, against RM0383 section 12: the
// complementary outputs with dead time (12.4.9, the DTG ranges of
// 12.4.18), output control by MOE, OSSI and the idle levels (table 71),
// the break from BKIN and EGR.BG with BIF, MOE and AOE (12.4.10), and the
// repetition counter (12.3.3).
#include "chip/timer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "support/irq_sink.hpp"
#include "support/unit_clock.hpp"

namespace tw {
namespace {

constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, DIER = 0x0C, SR = 0x10, EGR = 0x14,
                        CCMR1 = 0x18, CCER = 0x20, PSC = 0x28, ARR = 0x2C, RCR = 0x30,
                        CCR1 = 0x34, BDTR = 0x44;
constexpr std::uint32_t CEN = 1, UG = 1, BG = 1u << 7, UIF = 1, BIF = 1u << 7, UIE = 1,
                        BIE = 1u << 7;
constexpr std::uint32_t OC1M_PWM1 = 6u << 4, CC1E = 1, CC1P = 2, CC1NE = 4, CC1NP = 8;
constexpr std::uint32_t OIS1 = 1u << 8, OIS1N = 1u << 9;
constexpr std::uint32_t OSSI = 1u << 10, OSSR = 1u << 11, BKE = 1u << 12, BKP = 1u << 13,
                        AOE = 1u << 14, MOE = 1u << 15;
constexpr int kBrk = 24, kUp = 25;
using Edge = std::pair<Picoseconds, std::optional<bool>>;

class Tim1Test : public ::testing::Test {
protected:
    Scheduler sched;
    Diagnostics diag;
    test::FakeIrqSink irqs{sched};
    GpTimer tim1{"TIM1", tim_reg::kShapeAdvanced, 25, diag, sched, irqs};
    std::vector<Edge> oc, ocn;

    Tim1Test() {
        tim1.set_advanced_irqs(GpTimer::AdvancedIrqs{24, 25, 26, 27});
        tim1.set_clock(testing_support::kUnitClock);  // times are TIM1CLK periods
        tim1.on_output(1, [this](std::optional<bool> l) { oc.push_back({sched.now(), l}); });
        tim1.on_output_n(1, [this](std::optional<bool> l) { ocn.push_back({sched.now(), l}); });
        tim1.set_break_input(true);  // BKIN idles high
    }
    void wr(std::uint32_t off, std::uint32_t v) { tim1.write(off, 4, v); }
    std::uint32_t rd(std::uint32_t off) { return tim1.read(off, 4); }
    // PWM mode 1 on CH1 and CH1N, ARR 99, CCR1 `ccr`, DTG `dtg`; started at
    // time 10 (counting from 11).
    void complementary(std::uint32_t ccr, std::uint32_t dtg, std::uint32_t ccer = CC1E | CC1NE) {
        wr(ARR, 99);
        wr(CCR1, ccr);
        wr(CCMR1, OC1M_PWM1);
        wr(CCER, ccer);
        wr(BDTR, dtg | MOE);
        sched.run_until(10);
        wr(CR1, CEN);
    }
    // The edges of one output in [from, to), levels only.
    static std::vector<Edge> window(const std::vector<Edge>& v, Picoseconds from, Picoseconds to) {
        std::vector<Edge> out;
        for (const auto& e : v) {
            if (e.first >= from && e.first < to) {
                out.push_back(e);
            }
        }
        return out;
    }
};

// 12.4.9: OCx's rising edge comes the dead time after OCxREF's, OCxN's the
// dead time after OCxREF falls; each falls with the reference. One period:
// REF high from the update (111) to CCR1 = 30 (141).
TEST_F(Tim1Test, ComplementaryOutputsWithDeadTime) {
    complementary(30, 5);
    sched.run_until(400);
    const Picoseconds u = 111;  // the second period starts here
    EXPECT_EQ(window(oc, u, u + 100),
              (std::vector<Edge>{{u + 5, true}, {u + 30, false}}));
    EXPECT_EQ(window(ocn, u, u + 100),
              (std::vector<Edge>{{u, false}, {u + 35, true}}));
}

// The dead-time ranges of DTG[7:5] (12.4.18), with tDTS = CKD's multiple of
// the timer clock.
TEST_F(Tim1Test, DeadTimeRanges) {
    struct Case {
        std::uint32_t dtg, ckd;
        Picoseconds want;
    };
    for (const Case c : {Case{0x20, 0, 32}, Case{0x7F, 0, 127}, Case{0x9F, 0, (64 + 31) * 2},
                         Case{0xC5, 0, (32 + 5) * 8}, Case{0xFF, 0, (32 + 31) * 16},
                         Case{0x20, 1, 64}, Case{0x20, 2, 128}}) {
        wr(CR1, c.ckd << 8);
        wr(BDTR, c.dtg);
        EXPECT_EQ(tim1.dead_time(), c.want) << std::hex << c.dtg;
    }
}

// A pulse shorter than the dead time is not made on the output it delays
// (REF high for 3 clocks, dead time 5: OC1 stays low), and the polarity
// bits invert each output.
TEST_F(Tim1Test, ShortPulseSwallowedAndPolarity) {
    complementary(3, 5, CC1E | CC1NE | CC1P | CC1NP);
    sched.run_until(400);
    for (const auto& e : window(oc, 11, 400)) {
        EXPECT_EQ(e.second, std::optional<bool>(true)) << "OC1 (inverted) went active at " << e.first;
    }
    EXPECT_FALSE(window(ocn, 11, 400).empty());
    EXPECT_EQ(tim1.output_n(1), std::optional<bool>(false)) << "OC1N active, inverted";
}

// Table 71: MOE = 0 with OSSI = 1 puts the idle levels OIS1 / OIS1N on the
// outputs; with OSSI = 0 they are not driven.
TEST_F(Tim1Test, MoeOffGivesIdleLevelsOrNothing) {
    complementary(30, 5);
    wr(CR2, OIS1N);
    wr(BDTR, 5u | OSSI);
    EXPECT_EQ(tim1.output(1), std::optional<bool>(false));
    EXPECT_EQ(tim1.output_n(1), std::optional<bool>(true));
    wr(BDTR, 5u);
    EXPECT_EQ(tim1.output(1), std::nullopt);
    EXPECT_EQ(tim1.output_n(1), std::nullopt);
}

// 12.4.10: the break input (BKE, active low with BKP = 0) clears MOE at once
// and sets BIF (the BRK interrupt); MOE cannot be set while the break is
// active; with AOE it sets again at the first update after the break ends.
TEST_F(Tim1Test, BreakInputClearsMoeAndAoeRestoresIt) {
    complementary(30, 5);
    wr(DIER, BIE);
    wr(BDTR, 5u | OSSI | BKE | AOE | MOE);
    sched.run_until(150);
    tim1.set_break_input(false);
    EXPECT_EQ(rd(BDTR) & MOE, 0u);
    EXPECT_NE(rd(SR) & BIF, 0u);
    EXPECT_TRUE(irqs.level[kBrk]);
    wr(BDTR, 5u | OSSI | BKE | AOE | MOE);
    EXPECT_EQ(rd(BDTR) & MOE, 0u) << "held off while BKIN is low";
    tim1.set_break_input(true);
    sched.run_until(200);
    EXPECT_EQ(rd(BDTR) & MOE, 0u) << "not before the update";
    sched.run_until(212);
    EXPECT_NE(rd(BDTR) & MOE, 0u) << "AOE: set at the update at 211";
}

// EGR.BG: a break by software, BKE or not.
TEST_F(Tim1Test, SoftwareBreak) {
    complementary(30, 5);
    wr(EGR, BG);
    EXPECT_EQ(rd(BDTR) & MOE, 0u);
    EXPECT_NE(rd(SR) & BIF, 0u);
}

// 12.3.3: with RCR = 2 the update event (UIF, the preloads) comes every
// third overflow.
TEST_F(Tim1Test, RepetitionCounter) {
    wr(ARR, 99);
    wr(RCR, 2);
    wr(EGR, UG);
    wr(SR, 0);
    wr(DIER, UIE);
    wr(CR1, CEN);
    std::vector<Picoseconds> up;
    for (Picoseconds t = 1; t < 1000; ++t) {
        sched.run_until(t);
        if ((rd(SR) & UIF) != 0) {
            up.push_back(t);
            wr(SR, 0);
        }
    }
    EXPECT_EQ(up, (std::vector<Picoseconds>{301, 601, 901}));
    EXPECT_FALSE(irqs.level[kUp]);
}

}  // namespace
}  // namespace tw
