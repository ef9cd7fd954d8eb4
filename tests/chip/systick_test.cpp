// SysTick against the ARMv7-M description: reload on the clock after VAL
// reaches 0, exception and COUNTFLAG on the 1 -> 0 step, VAL write clears.
#include "chip/systick.hpp"
#include "support/unit_clock.hpp"

#include <gtest/gtest.h>

#include <vector>
#include "support/param_names.hpp"

namespace tw {
namespace {

constexpr std::uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8, kCalib = 0xC;
constexpr std::uint32_t kEnable = 1, kTickint = 2, kClkCore = 4, kCountflag = 1u << 16;

class SysTickTest : public ::testing::Test {
protected:
    Scheduler sched;
    Diagnostics diag;
    std::vector<Picoseconds> pends;
    SysTick st{diag, sched, [this] { pends.push_back(sched.now()); }};
    // Times below are HCLK periods.
    SysTickTest() { st.set_clock(testing_support::kUnitClock); }

    // The usual start-up: LOAD, VAL = 0, CTRL, all at time `t`.
    void start(Picoseconds t, std::uint32_t load, std::uint32_t ctrl) {
        sched.run_until(t);
        st.write(kLoad, 4, load);
        st.write(kVal, 4, 0);
        st.write(kCtrl, 4, ctrl);
    }
    std::uint32_t val_at(Picoseconds t) {
        sched.run_until(t);
        return st.read(kVal, 4);
    }
};

class SysTickPeriod : public SysTickTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(SysTickPeriod, FirstExceptionLoadPlusOneAfterEnableThenEveryLoadPlusOne) {
    const std::uint32_t load = GetParam();
    const Picoseconds t0 = 1000;
    start(t0, load, kEnable | kTickint | kClkCore);
    sched.run_until(t0 + 5 * (Picoseconds{load} + 1));
    ASSERT_EQ(pends.size(), 5u);
    for (std::size_t i = 0; i < pends.size(); ++i) {
        EXPECT_EQ(pends[i], t0 + (i + 1) * (Picoseconds{load} + 1)) << "exception " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Loads, SysTickPeriod, ::testing::Values(1u, 2u, 999u, 15999u, 0xFFFFFFu),
                         [](const auto& info) { return "load" + std::to_string(info.param); });

TEST_F(SysTickTest, ValReloadsOnTheClockAfterEnableThenCountsDown) {
    const Picoseconds t0 = 500;
    start(t0, 9, kEnable | kClkCore);
    EXPECT_EQ(val_at(t0), 0u);
    EXPECT_EQ(val_at(t0 + 1), 9u);  // the reload step
    EXPECT_EQ(val_at(t0 + 2), 8u);
    EXPECT_EQ(val_at(t0 + 9), 1u);
    EXPECT_EQ(val_at(t0 + 10), 0u);  // 1 -> 0: wrap
    EXPECT_EQ(val_at(t0 + 11), 9u);
    EXPECT_EQ(val_at(t0 + 10 + 10 + 3), 7u);
}

TEST_F(SysTickTest, CountflagSetsAtWrapAndClearsOnCtrlRead) {
    start(0, 99, kEnable | kClkCore);
    sched.run_until(99);
    EXPECT_EQ(st.read(kCtrl, 4) & kCountflag, 0u);
    sched.run_until(100);
    const std::uint32_t ctrl = st.read(kCtrl, 4);
    EXPECT_EQ(ctrl & kCountflag, kCountflag);
    EXPECT_EQ(ctrl & 7u, kEnable | kClkCore);
    EXPECT_EQ(st.read(kCtrl, 4) & kCountflag, 0u);  // the first read cleared it
    // A VAL read does not clear it.
    sched.run_until(200);
    st.read(kVal, 4);
    EXPECT_EQ(st.read(kCtrl, 4) & kCountflag, kCountflag);
}

TEST_F(SysTickTest, ValWriteClearsValAndCountflagWithoutException) {
    start(0, 99, kEnable | kTickint | kClkCore);
    sched.run_until(150);  // one wrap at 100, VAL now 50
    ASSERT_EQ(pends.size(), 1u);
    ASSERT_EQ(st.read(kVal, 4), 50u);
    st.write(kVal, 4, 0x1234);  // the value written does not matter
    EXPECT_EQ(st.read(kVal, 4), 0u);
    EXPECT_EQ(st.read(kCtrl, 4) & kCountflag, 0u);
    EXPECT_EQ(pends.size(), 1u);
    sched.run_until(150 + 100);
    ASSERT_EQ(pends.size(), 2u);
    EXPECT_EQ(pends[1], 150u + 100u);  // reload at 151, 0 at 250
}

TEST_F(SysTickTest, DisablingHoldsValueAndReenablingResumes) {
    start(0, 99, kEnable | kTickint | kClkCore);
    sched.run_until(40);  // reload at 1: VAL = 99 - 39 = 60
    st.write(kCtrl, 4, kTickint | kClkCore);
    EXPECT_EQ(st.read(kVal, 4), 60u);
    sched.run_until(10'000);
    EXPECT_EQ(st.read(kVal, 4), 60u);
    EXPECT_TRUE(pends.empty());
    EXPECT_EQ(sched.pending_count(), 0u);
    st.write(kCtrl, 4, kEnable | kTickint | kClkCore);
    sched.run_until(10'000 + 60);
    ASSERT_EQ(pends.size(), 1u);
    EXPECT_EQ(pends[0], 10'060u);
}

TEST_F(SysTickTest, WithoutTickintNoExceptionButCountflag) {
    start(0, 49, kEnable | kClkCore);
    sched.run_until(1000);
    EXPECT_TRUE(pends.empty());
    EXPECT_EQ(st.read(kCtrl, 4) & kCountflag, kCountflag);
    EXPECT_EQ(st.wraps(), 20u);
}

TEST_F(SysTickTest, ExternalReferenceIsCoreClockOverEight) {
    const Picoseconds t0 = 800;  // a multiple of 8: on an edge of the HCLK/8 clock
    start(t0, 99, kEnable | kTickint);
    EXPECT_EQ(val_at(t0 + 7), 0u);
    EXPECT_EQ(val_at(t0 + 8), 99u);  // reload on the first HCLK/8 edge
    EXPECT_EQ(val_at(t0 + 15), 99u);
    EXPECT_EQ(val_at(t0 + 16), 98u);
    sched.run_until(t0 + 3 * 8 * 100);
    ASSERT_EQ(pends.size(), 3u);
    EXPECT_EQ(pends[0], t0 + 800);
    EXPECT_EQ(pends[1] - pends[0], 800u);
    EXPECT_EQ(pends[2] - pends[1], 800u);
}

TEST_F(SysTickTest, LoadChangeTakesEffectAtNextReload) {
    start(0, 99, kEnable | kTickint | kClkCore);
    sched.run_until(50);
    st.write(kLoad, 4, 9);
    sched.run_until(130);
    ASSERT_EQ(pends.size(), 4u);
    EXPECT_EQ(pends[0], 100u);  // the count under way is not cut short
    EXPECT_EQ(pends[1], 110u);
    EXPECT_EQ(pends[2], 120u);
    EXPECT_EQ(pends[3], 130u);
}

TEST_F(SysTickTest, LoadZeroStopsAtZeroAfterTheReload) {
    start(0, 99, kEnable | kTickint | kClkCore);
    sched.run_until(50);
    st.write(kLoad, 4, 0);
    sched.run_until(100'000);
    ASSERT_EQ(pends.size(), 1u);  // the wrap of the count under way only
    EXPECT_EQ(st.read(kVal, 4), 0u);
    EXPECT_EQ(sched.pending_count(), 0u);
}

TEST_F(SysTickTest, AccessAfterAMissedWrapCatchesUpOnce) {
    start(0, 99, kEnable | kTickint | kClkCore);
    sched.set_now(105);  // the CPU ran a block past the wrap at 100
    EXPECT_EQ(st.read(kCtrl, 4) & kCountflag, kCountflag);
    ASSERT_EQ(pends.size(), 1u);
    EXPECT_EQ(st.read(kVal, 4), 95u);
    sched.run_due();  // the wrap event, now late, adds nothing
    EXPECT_EQ(pends.size(), 1u);
    sched.run_until(200);
    EXPECT_EQ(pends.size(), 2u);
}

TEST_F(SysTickTest, OneEventQueuedPerWrapWhateverTheAccesses) {
    start(0, 999, kEnable | kTickint | kClkCore);
    for (Picoseconds t = 0; t < 5000; t += 7) {
        sched.run_until(t);
        st.read(kVal, 4);
        st.read(kCtrl, 4);
        EXPECT_LE(sched.pending_count(), 1u);
    }
    EXPECT_EQ(pends.size(), 4u);
}

TEST_F(SysTickTest, CalibIsReadOnlyStValue) {
    EXPECT_EQ(st.read(kCalib, 4), 12500u);
    st.write(kCalib, 4, 0);
    EXPECT_EQ(st.read(kCalib, 4), 12500u);
    st.write(kLoad, 4, 0xFFFFFFFFu);
    EXPECT_EQ(st.read(kLoad, 4), 0x00FFFFFFu);  // 24 bits
}

}  // namespace
}  // namespace tw
