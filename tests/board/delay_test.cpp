// The millisecond timebase on the shipped image: SysTick set-up, millis()
// and the delay.
#include <bit>
#include <cmath>

#include "board_fixture.hpp"
#include "memory_map.hpp"
#include "chip/gpio.hpp"
#include "chip/timer.hpp"
#include "parts/encoder.hpp"

namespace tw {
namespace {

using test::accesses_are;
using test::board_at_main;
using test::Expected;
using test::kCycle;
using test::Kind;

using test::kGpioB;
using test::kHsiHz;
using test::kRcc;
using test::kTim3;

// The trace must match entry by entry. LOAD is 16,000,000 / 1000 - 1 = 15999, since the counter
// takes LOAD + 1 cycles per period. LOAD and VAL come before CTRL so that the counter starts with
// a full first millisecond.
TEST(Timebase, SysTickSetUpAccessesInOrder) {
    auto b = board_at_main();
    auto& m = b->machine();
    ASSERT_TRUE(m.call("systick_init_ms", {kHsiHz}).returned);
    EXPECT_TRUE(
        accesses_are(m.bus().trace(),
                     {{test::kSysTickLoad, Kind::Store, 15999, "SysTick LOAD"},
                      {test::kSysTickVal, Kind::Store, 0, "SysTick VAL"},
                      {test::kSysTickCtrl, Kind::Store, 0x7, "SysTick CTRL"},
                      {test::kShprSysTick, Kind::StoreByte, 0x70, "SHP[11]: SysTick priority 7"}}));
    EXPECT_FALSE(m.primask()) << "interrupts are enabled on return";
    // The priority sits in the upper four bits of the byte, so level 7 reads back as 0x70.
    EXPECT_EQ(m.nvic().priority(exc::SysTick), 0x70);
}

TEST(Timebase, MillisIsZeroBeforeTheTickThenCountsOnePerMillisecond) {
    auto b = board_at_main();
    auto& m = b->machine();
    EXPECT_EQ(m.call("millis").r0, 0u);
    m.run_for(from_ms(3));
    EXPECT_EQ(m.call("millis").r0, 0u) << "no tick before systick_init_ms";
    const auto init = m.call("systick_init_ms", {kHsiHz});
    ASSERT_TRUE(init.returned);
    // Ticks are timed from the end of the set-up call. Every run_until target below is absolute,
    // so the time spent in the millis() calls doesn't add up over the 20 rounds.
    const Picoseconds t0 = init.end;
    EXPECT_EQ(m.call("millis").r0, 0u) << "0 until the first tick";
    for (std::uint32_t k = 1; k <= 20; ++k) {
        // Just after the k-th tick (each at LOAD + 1 = 16000 cycles).
        m.run_until(t0 + (k * 16000u + 400u) * kCycle);
        const auto r = m.call("millis");
        EXPECT_EQ(r.r0, k) << "at tick " << k;
        // The 64-bit read also proves that the upper word stays zero, which r0 alone can't show.
        EXPECT_EQ(m.read_u64(m.symbol("rms")), k);
    }
}

// A delay of n may end up to 1 ms early because its first tick is already partly over: delay(1)
// called 300 + 137 + 137 = 574 us into a tick can return about 0.43 ms later. The extra 0.02 ms
// covers the call itself.
TEST(Timebase, DelayLastsWhatItShould) {
    auto b = board_at_main();
    auto& m = b->machine();
    ASSERT_TRUE(m.call("systick_init_ms", {kHsiHz}).returned);
    m.run_for(from_us(300));  // somewhere inside a tick
    const struct {
        std::uint32_t ms;
        double lo, hi;  // milliseconds, with the calls' own time
    } cases[] = {{0, 0.0, 0.02}, {1, 0.0, 1.02}, {500, 499.0, 500.02}, {2, 1.0, 2.02}};
    for (const auto& c : cases) {
        m.run_for(from_us(137));  // a different phase for each case
        const auto r = m.call("delay", {c.ms});
        ASSERT_TRUE(r.returned) << c.ms;
        const double took = to_seconds(r.end - r.start) * 1e3;
        EXPECT_GE(took, c.lo) << "delay(" << c.ms << ")";
        EXPECT_LE(took, c.hi) << "delay(" << c.ms << ")";
    }
}

TEST(Timebase, DelayAcrossTheCarryIntoTheUpperWordLastsItsFullTime) {
    auto b = board_at_main();
    auto& m = b->machine();
    ASSERT_TRUE(m.call("systick_init_ms", {kHsiHz}).returned);
    // Starts the count at 0xFFFFFFEB, 21 ticks below the carry, so a 50 ms delay has to cross it.
    // A comparison of the low words alone would see a target of 29 as already passed and return at
    // once, failing the 49 ms bound.
    m.write_u64(m.symbol("ms"), 0xFFFFFFFFull - 20);
    const auto r = m.call("delay", {50u});
    ASSERT_TRUE(r.returned);
    const double took = to_seconds(r.end - r.start) * 1e3;
    EXPECT_GE(took, 49.0);
    EXPECT_LE(took, 50.05);
    // 0xFFFFFFEB + 50 = 0x100000000 + 29, so the carry must have reached the upper word.
    EXPECT_GE(m.read_u64(m.symbol("ms")), 0x100000000ull + 29);
}

}  // namespace
}  // namespace tw
