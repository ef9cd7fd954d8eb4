// TIM9, TIM10 and TIM11 against RM0383 chapter 14: their register maps
// (what each register keeps of a write of all ones), the time base and its
// update interrupt, TIM9's slave mode controller without the encoder modes,
// and one or two channels.
#include "chip/timer.hpp"
#include "support/irq_sink.hpp"
#include "support/unit_clock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tw {
namespace {

constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14,
                        CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28,
                        ARR = 0x2C, CCR1 = 0x34, CCR2 = 0x38, OR = 0x50;

class SmallTimerTest : public ::testing::Test {
protected:
    Scheduler sched;
    Diagnostics diag;
    test::FakeIrqSink irqs{sched};
    GpTimer tim9{"TIM9", tim_reg::kShape9, 24, diag, sched, irqs};
    GpTimer tim10{"TIM10", tim_reg::kShape10, 25, diag, sched, irqs};
    GpTimer tim11{"TIM11", tim_reg::kShape11, 26, diag, sched, irqs};
    SmallTimerTest() {
        for (GpTimer* t : {&tim9, &tim10, &tim11}) {
            t->set_clock(testing_support::kUnitClock);
        }
    }
};

// Register, what a write of all ones leaves (CEN kept 0); 0: the address
// is reserved on that timer.
struct Kept {
    std::uint32_t offset, tim9, tim10, tim11;
};
constexpr Kept kKept[] = {
    {CR1, 0x38E, 0x38E, 0x38E},  // CKD, ARPE, OPM, URS, UDIS (no DIR, CMS)
    {SMCR, 0xF7, 0, 0},          // MSM, TS, SMS (no ETR)
    {DIER, 0x47, 0x3, 0x3},      // TIE, CC2IE, CC1IE, UIE (no DMA)
    {PSC, 0xFFFF, 0xFFFF, 0xFFFF},
    {ARR, 0xFFFF, 0xFFFF, 0xFFFF},
    {CCR2, 0xFFFF, 0, 0},  // before CCMR1 makes the channels inputs
    {CCMR1, 0xFFFF, 0xFF, 0xFF},
    {CCER, 0xBB, 0xB, 0xB},
    {OR, 0, 0, 0x3},  // TI1_RMP
};

TEST_F(SmallTimerTest, EachRegisterKeepsTheBitsItsTimerHas) {
    for (const auto& k : kKept) {
        SCOPED_TRACE(::testing::Message() << "offset 0x" << std::hex << k.offset);
        const std::uint32_t v = k.offset == CR1 ? 0xFFFEu : 0xFFFFFFFFu;
        for (auto [t, want] : {std::pair{&tim9, k.tim9}, {&tim10, k.tim10}, {&tim11, k.tim11}}) {
            t->write(k.offset, 4, v);
            EXPECT_EQ(t->read(k.offset, 4), want) << t->name();
        }
    }
    for (std::uint32_t off : {CR2, CCMR2, CCR2 + 4}) {
        EXPECT_EQ(tim9.read(off, 4), 0u) << "TIM9 has no register at 0x" << std::hex << off;
    }
}

// PSC = 15, ARR = 999 on a 16 MHz clock: the 1 ms time base an RTOS
// project's HAL puts on TIM11, the update interrupt on its own line.
TEST_F(SmallTimerTest, TimeBaseUpdatesEveryPscTimesArrAndRaisesItsLine) {
    tim11.set_clock(ClockRate::of(16'000'000));
    tim11.write(PSC, 4, 15);
    tim11.write(ARR, 4, 999);
    tim11.write(EGR, 4, 1);  // UG: PSC active now
    tim11.write(SR, 4, 0);
    tim11.write(DIER, 4, 1);
    const Picoseconds t0 = sched.now();
    tim11.write(CR1, 4, 1);
    const Picoseconds clk = period_of(16'000'000);
    sched.run_until(t0 + clk + from_ms(1) - 1);
    EXPECT_FALSE(irqs.level[26]);
    sched.run_until(t0 + clk + from_ms(1));
    EXPECT_TRUE(irqs.level[26]);
    EXPECT_EQ(tim11.read(SR, 4) & 1u, 1u) << "UIF";
    tim11.write(SR, 4, 0);
    EXPECT_FALSE(irqs.level[26]);
    sched.run_until(t0 + clk + from_ms(5));
    EXPECT_EQ(tim11.update_count(), 5u + 1u) << "UG and five overflows";
    EXPECT_FALSE(irqs.level[25]) << "TIM10's line untouched";
}

// PWM input on TIM9 (RM0383 14.3.7): CC1 on TI1 rising, CC2 on TI1 falling,
// reset mode on TI1FP1: CCR1 the period, CCR2 the high time.
TEST_F(SmallTimerTest, Tim9MeasuresPwmInputThroughResetMode) {
    tim9.write(CCMR1, 4, 0x0201);  // CC1S = 01 (TI1), CC2S = 10 (TI1)
    tim9.write(CCER, 4, 0x0031);   // CC1E, CC2E, CC2P (falling)
    tim9.write(SMCR, 4, 0x54);     // TS = 101 (TI1FP1), SMS = 100 (reset)
    tim9.write(CR1, 4, 1);
    Picoseconds t = 100;
    for (int i = 0; i < 4; ++i) {
        sched.run_until(t);
        tim9.set_input(1, true);
        sched.run_until(t + 300);
        tim9.set_input(1, false);
        t += 1000;
    }
    sched.run_until(t);
    tim9.set_input(1, true);
    EXPECT_NEAR(tim9.read(CCR1, 4), 1000.0, 1.0);
    EXPECT_NEAR(tim9.read(CCR2, 4), 300.0, 1.0);
    EXPECT_EQ(diag.count("timer-unmodelled"), 0u);
}

// SMS = 001..011 are reserved on TIM9 (no encoder): warned, the controller
// stays off and the counter counts its clock.
TEST_F(SmallTimerTest, Tim9EncoderModesAreReserved) {
    tim9.write(SMCR, 4, 0x3);
    tim9.write(CCMR1, 4, 0x0101);
    tim9.write(CR1, 4, 1);
    sched.run_until(sched.now() + 101);
    EXPECT_EQ(tim9.read(CNT, 4), 100u);
    tim9.set_input(1, true);
    tim9.set_input(2, true);
    EXPECT_EQ(tim9.read(CNT, 4), 100u);
    EXPECT_EQ(diag.count("timer-unmodelled"), 1u);
}

// One channel on TIM10: CH1 in PWM mode drives its output; there is no CH2.
TEST_F(SmallTimerTest, Tim10HasOneChannel) {
    std::vector<std::optional<bool>> ch1, ch2;
    tim10.on_output(1, [&](std::optional<bool> l) { ch1.push_back(l); });
    tim10.on_output(2, [&](std::optional<bool> l) { ch2.push_back(l); });
    tim10.write(ARR, 4, 9);
    tim10.write(CCR1, 4, 5);
    tim10.write(CCMR1, 4, 0x6060);  // OC1M = OC2M = PWM mode 1 (bits of CH2 reserved)
    tim10.write(CCER, 4, 0x11);     // CC1E, CC2E (reserved)
    tim10.write(CR1, 4, 1);
    sched.run_until(sched.now() + 100);
    EXPECT_GE(ch1.size(), 10u) << "CH1 toggles";
    EXPECT_EQ(ch1.front(), std::nullopt) << "not driven before the set-up";
    EXPECT_EQ(ch1[1], std::optional<bool>(true));
    ASSERT_EQ(ch2.size(), 1u);
    EXPECT_EQ(ch2.front(), std::nullopt) << "no CH2 output";
    EXPECT_EQ(tim10.read(SR, 4) & ~0x3u, 0u) << "no CC2IF..CC4IF";
}

}  // namespace
}  // namespace tw
