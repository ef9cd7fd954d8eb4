// The watchdogs against RM0383 chapters 15 (IWDG: keys, prescaler and
// reload, the update flags, the timeout) and 16 (WWDG: the free-running
// 7-bit counter, the window, T6, the early-wakeup interrupt), and DBGMCU
// (23.6: IDCODE, the freeze registers kept through a system reset).
#include "chip/dbgmcu.hpp"
#include "chip/watchdog.hpp"
#include "support/irq_sink.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tw {
namespace {

constexpr std::uint32_t kKr = 0x0, kPr = 0x4, kRlr = 0x8, kSr = 0xC;
constexpr Picoseconds kLsi = 31'250'000;  // 32 kHz

class IwdgTest : public ::testing::Test {
protected:
    Scheduler sched;
    Diagnostics diag;
    Picoseconds lsi_ready = 0;  // when the LSI runs, as the clock tree says
    int lsi_starts = 0;
    std::vector<Picoseconds> resets;
    Iwdg w{diag, sched, kLsi,
           [this] {
               ++lsi_starts;
               return std::max(lsi_ready, sched.now());
           },
           [this] { resets.push_back(sched.now()); }};

    void at(Picoseconds t, std::uint32_t off, std::uint32_t v) {
        sched.run_until(t);
        w.write(off, 4, v);
    }
    // The usual set-up: start, open, PR and RLR, wait for the update, reload.
    // Returns the time of the reload.
    Picoseconds configure(Picoseconds t, std::uint32_t pr, std::uint32_t rl) {
        at(t, kKr, 0xCCCC);
        w.write(kKr, 4, 0x5555);
        w.write(kPr, 4, pr);
        w.write(kRlr, 4, rl);
        const Picoseconds t1 = t + 5 * kLsi;
        sched.run_until(t1);
        EXPECT_EQ(w.read(kSr, 4), 0u) << "PVU and RVU clear five LSI periods after the writes";
        w.write(kKr, 4, 0xAAAA);
        return t1;
    }
};

// (RL + 1) counts of 4 << PR LSI periods after the reload; PR = 7 divides by
// 256 as PR = 6 does. The manual's table: 0.125 ms at PR = 0, RL = 0; 512 ms
// at RL = 0xFFF; 32.768 s at /256.
struct Timeout {
    std::uint32_t pr, rl;
    double ms;
};
class IwdgTimeout : public IwdgTest, public ::testing::WithParamInterface<Timeout> {};

TEST_P(IwdgTimeout, ResetsRlPlusOnePrescaledPeriodsAfterTheReload) {
    const auto [pr, rl, ms] = GetParam();
    const Picoseconds t1 = configure(1'000'000, pr, rl);
    sched.run_until(t1 + from_ms(ms) - 1);
    EXPECT_TRUE(resets.empty());
    sched.run_until(t1 + from_ms(ms));
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0], t1 + from_ms(ms));
}

INSTANTIATE_TEST_SUITE_P(Table, IwdgTimeout,
                         ::testing::Values(Timeout{0, 0, 0.125}, Timeout{0, 0xFFF, 512.0},
                                           Timeout{1, 99, 25.0}, Timeout{6, 0xFFF, 32768.0},
                                           Timeout{7, 0xFFF, 32768.0}, Timeout{3, 1000, 1001.0}),
                         [](const auto& info) {
                             return "pr" + std::to_string(info.param.pr) + "_rl" +
                                    std::to_string(info.param.rl);
                         });

TEST_F(IwdgTest, StartCountsFrom0xFffOnceTheLsiRunsAndReloadsKeepItAlive) {
    lsi_ready = 1'000'000 + from_us(15);
    at(1'000'000, kKr, 0xCCCC);
    EXPECT_EQ(lsi_starts, 1);
    EXPECT_EQ(w.expiry(), lsi_ready + 4096 * 4 * kLsi) << "0xFFF at /4 from the LSI's start";
    // Reloads every 400 ms (RLR at its reset value 0xFFF: 512 ms) keep it alive.
    for (int i = 1; i <= 5; ++i) {
        at(from_ms(400.0 * i), kKr, 0xAAAA);
    }
    sched.run_until(from_ms(2000 + 511));
    EXPECT_TRUE(resets.empty());
    sched.run_until(from_ms(2000 + 512));
    EXPECT_EQ(resets.size(), 1u);
    // A second start key changes nothing.
    EXPECT_EQ(lsi_starts, 1);
}

TEST_F(IwdgTest, PrAndRlrTakeWritesOnlyAfterTheAccessKey) {
    w.write(kPr, 4, 3);
    w.write(kRlr, 4, 100);
    EXPECT_EQ(w.read(kPr, 4), 0u);
    EXPECT_EQ(w.read(kRlr, 4), 0xFFFu);
    EXPECT_EQ(diag.count("iwdg-locked"), 2u);
    w.write(kKr, 4, 0x5555);
    w.write(kPr, 4, 0xFF);  // 3 bits
    w.write(kRlr, 4, 0xFFFF);  // 12 bits
    EXPECT_EQ(w.read(kPr, 4), 7u);
    EXPECT_EQ(w.read(kRlr, 4), 0xFFFu);
    w.write(kKr, 4, 0x1234);  // any other key closes them again
    w.write(kPr, 4, 1);
    EXPECT_EQ(w.read(kPr, 4), 7u);
    EXPECT_EQ(w.read(kKr, 4), 0u) << "KR is write-only";
    EXPECT_FALSE(w.running()) << "no key started it";
}

TEST_F(IwdgTest, UpdateFlagsForFiveLsiPeriodsAndAReloadMeanwhileUsesTheOldValue) {
    at(1000, kKr, 0xCCCC);
    w.write(kKr, 4, 0x5555);
    const Picoseconds t = sched.now();
    w.write(kRlr, 4, 9);
    EXPECT_EQ(w.read(kSr, 4), 2u) << "RVU";
    w.write(kPr, 4, 2);
    EXPECT_EQ(w.read(kSr, 4), 3u) << "PVU and RVU";
    sched.run_until(t + 5 * kLsi - 1);
    EXPECT_EQ(w.read(kSr, 4) & 2u, 2u);
    w.write(kKr, 4, 0xAAAA);  // before RVU clears: the old reload (0xFFF, /4)
    EXPECT_EQ(w.expiry(), sched.now() + 4096 * 4 * kLsi);
    sched.run_until(t + 5 * kLsi + 5);
    EXPECT_EQ(w.read(kSr, 4), 0u);
    w.write(kKr, 4, 0xAAAA);
    EXPECT_EQ(w.expiry(), sched.now() + 10 * 16 * kLsi);
}

TEST_F(IwdgTest, AResetStopsIt) {
    configure(1000, 0, 10);
    w.reset();
    EXPECT_FALSE(w.running());
    sched.run_until(from_ms(1000));
    EXPECT_TRUE(resets.empty());
    EXPECT_EQ(w.read(kRlr, 4), 0xFFFu);
}

// ---------------------------------------------------------------- WWDG

constexpr std::uint32_t kCr = 0x0, kCfr = 0x4, kWsr = 0x8;
constexpr std::uint32_t kWdga = 0x80, kEwi = 1u << 9;
constexpr int kIrq = 0;

class WwdgTest : public ::testing::Test {
protected:
    Scheduler sched;
    Diagnostics diag;
    test::FakeIrqSink irqs{sched};
    std::vector<Picoseconds> resets;
    Wwdg w{diag, sched, irqs, kIrq, [this] { resets.push_back(sched.now()); }};
    // PCLK1 at 16 MHz: a step is 4096 * 2^WDGTB periods.
    WwdgTest() { w.set_clock(ClockRate::of(16'000'000)); }
    static Picoseconds step(unsigned wdgtb) { return 4096ull * 62'500 << wdgtb; }
    std::uint32_t counter_at(Picoseconds t) {
        sched.run_until(t);
        return w.read(kCr, 4) & 0x7Fu;
    }
};

class WwdgTimebase : public WwdgTest, public ::testing::WithParamInterface<unsigned> {};

// Armed with T = 0x7F: EWIF at 0x40 (63 steps), the reset on the step past
// it (64 steps), a step of PCLK1 / 4096 / 2^WDGTB.
TEST_P(WwdgTimebase, EarlyWakeupAt0x40AndResetWhenT6Clears) {
    const unsigned tb = GetParam();
    const Picoseconds t0 = 1'000'000;
    sched.run_until(t0);
    w.write(kCfr, 4, kEwi | tb << 7 | 0x7F);
    w.write(kCr, 4, kWdga | 0x7F);
    EXPECT_EQ(counter_at(t0 + 10 * step(tb)), 0x7Fu - 10);
    sched.run_until(t0 + 63 * step(tb) - 1);
    EXPECT_EQ(w.read(kWsr, 4), 0u);
    EXPECT_FALSE(irqs.level[kIrq]);
    sched.run_until(t0 + 63 * step(tb));
    EXPECT_EQ(w.read(kWsr, 4), 1u) << "EWIF";
    EXPECT_TRUE(irqs.level[kIrq]);
    EXPECT_TRUE(resets.empty());
    sched.run_until(t0 + 64 * step(tb));
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0], t0 + 64 * step(tb));
}

INSTANTIATE_TEST_SUITE_P(Wdgtb, WwdgTimebase, ::testing::Values(0u, 1u, 2u, 3u),
                         [](const auto& info) { return "wdgtb" + std::to_string(info.param); });

TEST_F(WwdgTest, TheCounterRunsFreeAndWrapsWhileNotArmed) {
    w.write(kCr, 4, 0x45);
    sched.run_until(10 * step(0));
    EXPECT_EQ(w.read(kWsr, 4), 1u) << "EWIF sets at 0x40 without EWI, without WDGA";
    EXPECT_FALSE(irqs.level[kIrq]) << "no interrupt without EWI";
    EXPECT_EQ(counter_at(0x46 * step(0)), 0x7Fu) << "0x00 -> 0x7F";
    EXPECT_TRUE(resets.empty());
    w.write(kWsr, 4, 1);
    EXPECT_EQ(w.read(kWsr, 4), 1u) << "rc_w0: a 1 leaves EWIF";
    w.write(kWsr, 4, 0);
    EXPECT_EQ(w.read(kWsr, 4), 0u);
}

// A refresh with the counter above W resets; inside the window it reloads.
// T6 = 0 written with WDGA resets at once. WDGA and EWI stay set.
TEST_F(WwdgTest, WindowT6AndTheBitsOnlyAResetClears) {
    w.write(kCfr, 4, kEwi | 0x50);
    w.write(kCr, 4, kWdga | 0x7F);  // the arming write is not compared
    EXPECT_TRUE(resets.empty());
    w.write(kCfr, 4, 0x50);
    EXPECT_EQ(w.read(kCfr, 4) & kEwi, kEwi) << "EWI cleared only by a reset";
    w.write(kCr, 4, 0x7F);
    EXPECT_EQ(w.read(kCr, 4) & kWdga, kWdga) << "WDGA cleared only by a reset";
    ASSERT_EQ(resets.size(), 1u) << "refresh at 0x7F > W = 0x50";
    w.reset();
    resets.clear();
    w.write(kCfr, 4, 0x50);
    w.write(kCr, 4, kWdga | 0x7F);
    sched.run_until(sched.now() + 0x30 * step(0));  // 0x4F: inside the window
    w.write(kCr, 4, kWdga | 0x7F);
    EXPECT_TRUE(resets.empty());
    EXPECT_EQ(w.read(kCr, 4), kWdga | 0x7Fu);
    w.write(kCr, 4, kWdga | 0x3F);
    EXPECT_EQ(resets.size(), 1u) << "T6 = 0 written";
}

// ---------------------------------------------------------------- DBGMCU

TEST(Dbgmcu, IdcodeAndFreezeBitsKeptThroughASystemReset) {
    Diagnostics diag;
    Dbgmcu d(diag);
    EXPECT_EQ(d.read(0x0, 4), 0x10000431u) << "REV_ID 0x1000, DEV_ID 0x431";
    d.write(0x0, 4, 0);
    EXPECT_EQ(d.read(0x0, 4), 0x10000431u) << "read-only";
    d.write(0x4, 4, 0xFFFFFFFFu);
    d.write(0x8, 4, 0xFFFFFFFFu);
    d.write(0xC, 4, 0xFFFFFFFFu);
    EXPECT_EQ(d.read(0x4, 4), 0xE7u) << "DBG_SLEEP/STOP/STANDBY, TRACE_IOEN, TRACE_MODE";
    EXPECT_EQ(d.read(0x8, 4), 0x00E01C0Fu) << "TIM2..5, RTC, WWDG, IWDG, I2C1..3 timeouts";
    EXPECT_EQ(d.read(0xC, 4), 0x00070001u) << "TIM1, TIM9..11";
    d.system_reset();
    EXPECT_EQ(d.read(0x8, 4), 0x00E01C0Fu) << "reset by power-on only";
    d.reset();
    EXPECT_EQ(d.read(0x8, 4), 0u);
}

}  // namespace
}  // namespace tw
