// Encoder speed measurement on the shipped image: TIM3 in encoder mode, the
// wrap periods and the speed computed from them.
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

TEST(Measurement, EncoderSetUpAccessesInOrder) {
    auto b = board_at_main();
    auto& m = b->machine();
    ASSERT_TRUE(m.call("Encoder_init", {1440u}).returned);
    EXPECT_TRUE(accesses_are(m.bus().trace(),
                             {{kRcc + 0x40, Kind::Set, 0x2, "APB1ENR TIM3EN"},
                              {kRcc + 0x30, Kind::Set, 0x2, "AHB1ENR GPIOBEN"},
                              {kGpioB + 0x00, Kind::Set, 0xA00, "MODER4/5 upper bits"},
                              {kGpioB + 0x00, Kind::Clear, 0x500, "MODER4/5 lower bits"},
                              {kGpioB + 0x20, Kind::Set, 0x220000, "AFRL: AF2 on PB4, PB5"},
                              {kTim3 + 0x2C, Kind::Store, 1440, "TIM3 ARR"},
                              {kTim3 + 0x18, Kind::Set, 0x101, "CCMR1 CC1S = CC2S = 01"},
                              {kTim3 + 0x20, Kind::Clear, 0x22, "CCER CC1P, CC2P"},
                              {kTim3 + 0x08, Kind::Set, 0x3, "SMCR encoder mode 3"},
                              {kTim3 + 0x0C, Kind::Set, 0x1, "DIER UIE"},
                              {test::kNvicIser0, Kind::Store, 1u << 29, "NVIC ISER0 bit 29"},
                              {kTim3 + 0x00, Kind::Set, 0x1, "CR1 CEN"}}));
    EXPECT_TRUE(m.nvic().irq_enabled(29));
    EXPECT_EQ(m.nvic().priority(exc::FirstIrq + 29), 0) << "TIM3 keeps the reset priority";
    EXPECT_EQ(b->gpiob().af(4), 2u);
    EXPECT_EQ(b->gpiob().af(5), 2u);
}

float rpm_for_period(Machine& m, float period_ms) {
    m.write_f32(m.symbol("time"), period_ms);
    const auto r = m.call("get_rpm");
    EXPECT_TRUE(r.returned);
    return r.s0;
}

// The speed as defined: three single-precision operations, each rounded to
// nearest (the host's float arithmetic is IEEE single precision too). For
// 1 ms: 1 / 1000 = 0.0010000000474974513, its reciprocal 999.9999389648438,
// times 60 = 59999.99609375, not 60000. For 193 ms: 0.19300000369548798,
// 5.181346893310547, 310.88079833984375, where the float nearest to
// 60000 / 193 would be 310.8808288574219.
float rpm_in_single_precision(float period_ms) {
    const float seconds = period_ms / 1000.0f;
    if (seconds == 0.0f) {
        return 0.0f;
    }
    const float revolutions_per_second = 1.0f / seconds;
    return revolutions_per_second * 60.0f;
}

TEST(Measurement, SpeedFromStoredPeriodIsBitExact) {
    auto b = board_at_main();
    auto& m = b->machine();
    const std::uint32_t cpacr = test::kCpacr;
    m.bus().write(cpacr, 4, 0x00F00000u);  // the FPU on, as main does first
    for (const float period : {1000.0f, 500.0f, 250.0f, 3.0f, 1.0f, 7.0f, 193.0f, 0.0f}) {
        const float got = rpm_for_period(m, period);
        const float want = rpm_in_single_precision(period);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
            << "period " << period << " gave " << got << ", not " << want;
    }
    // Repeated calls without a new measurement change nothing.
    m.write_f32(m.symbol("time"), 193.0f);
    const float a = m.call("get_rpm").s0, c = m.call("get_rpm").s0;
    EXPECT_EQ(a, c);
    EXPECT_EQ(m.read_f32(m.symbol("time")), 193.0f);
    // A zero period leaves `frequency` as the last non-zero one made it.
    const float freq = m.read_f32(m.symbol("frequency"));
    rpm_for_period(m, 0.0f);
    EXPECT_EQ(m.read_f32(m.symbol("frequency")), freq);
}

// A board whose encoder turns at `rpm`, decoupled from the motor, with the
// tick and the measurement set up as main does it.
std::unique_ptr<Board> measuring_board(double rpm) {
    BoardOptions o;
    o.encoder_rpm = rpm;
    auto b = board_at_main(o);
    auto& m = b->machine();
    m.bus().write(test::kCpacr, 4, 0x00F00000u);
    EXPECT_TRUE(m.call("systick_init_ms", {kHsiHz}).returned);
    EXPECT_TRUE(m.call("Encoder_init", {1440u}).returned);
    m.bus().set_tracing(false);
    return b;
}

struct PeriodSample {
    Picoseconds time;
    float period;
};

// Runs for `duration` in small steps, noting each new value of `time`.
std::vector<PeriodSample> watch_periods(Board& b, Picoseconds duration) {
    auto& m = b.machine();
    std::vector<PeriodSample> out;
    const Picoseconds end = m.now() + duration;
    float last = m.read_f32(m.symbol("time"));
    std::uint64_t updates = b.tim3().update_count();
    while (m.now() < end) {
        m.run_for(from_us(250));
        const float now = m.read_f32(m.symbol("time"));
        const std::uint64_t u = b.tim3().update_count();
        if (u != updates && (u % 2) == 0 && now != 0.0f) {
            out.push_back({m.now(), now});
        }
        updates = u;
        last = now;
    }
    (void)last;
    return out;
}

TEST(Measurement, ConstantSpeedMeasuresOneWrapEverySecondWrap) {
    // 300 rpm with 1440 counts a revolution: one wrap of 1441 counts lasts
    // 1441 / 7200 s = 200.14 ms.
    auto b = measuring_board(300.0);
    const auto samples = watch_periods(*b, from_seconds(3));
    ASSERT_GE(samples.size(), 6u);
    for (const auto& s : samples) {
        EXPECT_TRUE(s.period == 200.0f || s.period == 201.0f) << s.period;
    }
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const double gap_ms = to_seconds(samples[i].time - samples[i - 1].time) * 1e3;
        EXPECT_NEAR(gap_ms, 2 * 200.14, 1.0) << "a new period every second wrap";
    }
    EXPECT_EQ(b->machine().diag().total(), 0u);
}

TEST(Measurement, ShaftTurningDownwardOpensTheFirstMeasurementAtItsFirstCount) {
    auto b = measuring_board(-300.0);
    auto& m = b->machine();
    EXPECT_EQ(b->tim3().update_count(), 0u);
    // The first count down (within 1/7200 s) underflows 0 -> 1440.
    const Picoseconds start = m.now();
    while (b->tim3().update_count() == 0 && m.now() - start < from_us(300)) {
        m.run_for(from_us(2));
    }
    EXPECT_LE(m.now() - start, from_us(145));
    EXPECT_EQ(b->tim3().update_count(), 1u);
    EXPECT_EQ(b->tim3().counter(), 1440u);
    m.run_for(from_us(20));
    EXPECT_EQ(m.read_u64(m.symbol("dir")), 1u) << "a measurement is open";
    EXPECT_EQ(m.read_f32(m.symbol("time")), 0.0f);
    const auto samples = watch_periods(*b, from_seconds(1.5));
    ASSERT_FALSE(samples.empty());
    EXPECT_TRUE(samples.front().period == 200.0f || samples.front().period == 201.0f);
}

TEST(Measurement, ShaftRockingAcrossTheWrapPointCountsEveryCrossing) {
    auto b = measuring_board(0.0);
    auto& m = b->machine();
    auto& shaft = b->shaft();
    // 1 rpm = 24 counts a second. Forward 2 counts, then back and forth by
    // 4 counts: every pass crosses the wrap point between 0 and 1440.
    shaft.set_rpm(1.0);
    m.run_for(from_ms(100));  // +2.4 counts
    ASSERT_EQ(b->tim3().update_count(), 0u);
    std::uint64_t crossings = 0;
    for (int i = 0; i < 6; ++i) {
        shaft.set_rpm(i % 2 == 0 ? -1.0 : 1.0);
        m.run_for(from_ms(200));  // 4.8 counts
        ++crossings;
        EXPECT_EQ(b->tim3().update_count(), crossings) << "pass " << i;
        EXPECT_EQ(m.read_u64(m.symbol("dir")), crossings % 2) << "pass " << i;
    }
    // Each closed measurement is the time between two crossings, far less
    // than a revolution: 200 ms here.
    const float period = m.read_f32(m.symbol("time"));
    EXPECT_GE(period, 150.0f);
    EXPECT_LE(period, 250.0f);
}

// Runs until just after a wrap that closes a measurement (an even update
// event, the second or later), in whole milliseconds while the wrap is far
// and in steps of 10 us near it. Returns the millisecond count read right
// after the wrap: the wrap's own, or one more if a tick came in between.
std::uint64_t run_past_a_closing_wrap(Board& b, double rpm) {
    auto& m = b.machine();
    auto& tim = b.tim3();
    const double counts_per_ms = rpm * 1440.0 / 60000.0;
    for (;;) {
        const std::uint64_t before = tim.update_count();
        const bool far = 1440.0 - tim.counter() > 2.0 * counts_per_ms + 2.0;
        m.run_for(far ? from_ms(1) : from_us(10));
        const std::uint64_t after = tim.update_count();
        if (after != before && after >= 4 && after % 2 == 0) {
            EXPECT_EQ(after, before + 1) << "a step passed two wraps";
            return m.read_u64(m.symbol("ms"));
        }
    }
}

// Runs until the millisecond count reaches `target`.
void run_to_ms(Machine& m, std::uint64_t target) {
    ASSERT_LE(m.read_u64(m.symbol("ms")), target);
    while (m.read_u64(m.symbol("ms")) < target) {
        m.run_for(from_us(20));
    }
    ASSERT_EQ(m.read_u64(m.symbol("ms")), target);
}

// get_rpm called from thread mode, as the display loop calls it. (A call
// leaves the core where the function returned, without going back to what
// ran before: made inside an interrupt handler, it would leave that handler
// active for good.)
float rpm_now(Machine& m) {
    while (m.current_exception() != 0) {
        m.run_for(from_us(1));
    }
    const auto r = m.call("get_rpm");
    EXPECT_TRUE(r.returned);
    return r.s0;
}

// A turning shaft wraps at least once per measured period P; a silence of
// more than twice that (or of 50 ms, when that is longer: short periods carry
// the 1 ms resolution) reads as a stopped shaft. The shaft stops right after
// a wrap at millisecond W that closed a measurement: the speed is still the
// last one at W + limit - 1 ms and 0 at W + limit + 1 ms.
struct StallCase {
    const char* name;
    double rpm;
    float shortest, longest;  // the period, ms, as the wrap's length falls
    bool floor;               // twice the period is under 50 ms
};

class StoppedShaft : public ::testing::TestWithParam<StallCase> {};

TEST_P(StoppedShaft, ReadsZeroOnlyOnceSilentForLongerThanItsLimit) {
    const StallCase& c = GetParam();
    auto b = measuring_board(c.rpm);
    auto& m = b->machine();
    const std::uint64_t wrap_ms = run_past_a_closing_wrap(*b, c.rpm);
    m.run_for(from_us(50));  // the handler has stored the period
    b->shaft().stop();
    const float period = m.read_f32(m.symbol("time"));
    ASSERT_GE(period, c.shortest);
    ASSERT_LE(period, c.longest);
    const std::uint64_t limit = c.floor ? 50u : static_cast<std::uint64_t>(2.0f * period);
    ASSERT_EQ(c.floor, 2.0f * period < 50.0f);
    const float running = rpm_now(m);
    EXPECT_NEAR(running, 60000.0f / period, 0.01f);

    run_to_ms(m, wrap_ms + limit - 1);
    EXPECT_EQ(rpm_now(m), running) << "at W + " << limit - 1 << " ms";
    run_to_ms(m, wrap_ms + limit + 1);
    EXPECT_EQ(rpm_now(m), 0.0f) << "at W + " << limit + 1 << " ms";
    EXPECT_EQ(m.read_f32(m.symbol("time")), period) << "the stored period stays";
    // And it comes back when the shaft turns again.
    b->shaft().set_rpm(c.rpm);
    m.run_for(from_ms(static_cast<std::uint64_t>(3 * period) + 2));
    EXPECT_NEAR(rpm_now(m), running, running * 0.15f);
}

// 300 rpm: a wrap of 1441 counts in 200.14 ms (200 or 201 ms measured);
// 8500 rpm: in 7.06 ms (7 or 8 ms).
INSTANTIATE_TEST_SUITE_P(Measurement, StoppedShaft,
                         ::testing::Values(StallCase{"TwicePeriodAtThreeHundredRpm", 300.0, 200.0f,
                                                     201.0f, false},
                                           StallCase{"FloorAtEightThousandFiveHundredRpm", 8500.0,
                                                     7.0f, 8.0f, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Measurement, BeforeTwoWrapsTheSpeedIsZero) {
    auto b = measuring_board(30.0);  // a wrap every 2.0 s
    auto& m = b->machine();
    m.run_for(from_seconds(1.5));
    EXPECT_EQ(m.call("get_rpm").s0, 0.0f);
    EXPECT_EQ(b->tim3().update_count(), 0u);
}

// The 64-bit millisecond count carries into its upper word while TIM3
// update events arrive: a TIM3 update pended at every cycle offset across
// the SysTick handler that performs the carry must never see a torn count.
TEST(Measurement, NoPeriodIsOffWhenTheCountCarriesIntoTheUpperWord) {
    const auto& elf = test::firmware();
    const auto handler = *elf.find("SysTick_Handler");
    for (Picoseconds offset = 0; offset < 60; offset += 1) {
        auto b = measuring_board(0.0);
        auto& m = b->machine();
        m.write_u64(m.symbol("ms"), 0xFFFFFFFFull - 5);
        // Open a measurement with a forced update event (UG).
        b->tim3().write(0x14, 4, 1);
        m.run_for(from_us(50));
        ASSERT_EQ(m.read_u64(m.symbol("dir")), 1u);
        // Run to the SysTick handler that carries (ms = 0xFFFFFFFF -> 2^32).
        bool at_carry = false;
        for (int tick = 0; tick < 10 && !at_carry; ++tick) {
            ASSERT_TRUE(m.run_to("SysTick_Handler", from_ms(2)));
            at_carry = m.read_u64(m.symbol("ms")) == 0xFFFFFFFFull;
            if (!at_carry) {
                m.run_for(50 * kCycle);
            }
        }
        ASSERT_TRUE(at_carry);
        const Picoseconds entry = m.now();
        m.scheduler().at(entry + offset * kCycle, [&b] { b->tim3().write(0x14, 4, 1); });
        m.run_for(from_ms(3));
        const float period = m.read_f32(m.symbol("time"));
        EXPECT_GE(period, 5.0f) << "offset " << offset;
        EXPECT_LE(period, 8.0f) << "offset " << offset;
        EXPECT_EQ(m.read_u64(m.symbol("ms")) >> 32, 1u);
        (void)handler;
    }
}

}  // namespace
}  // namespace tw
