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

TEST(Measurement, SpeedFromStoredPeriodIsBitExact) {
    auto b = board_at_main();
    auto& m = b->machine();
    const std::uint32_t cpacr = test::kCpacr;
    m.bus().write(cpacr, 4, 0x00F00000u);  // the FPU on, as main does first
    const struct {
        float period;
        float rpm;
    } cases[] = {{1000.0f, 60.0f}, {500.0f, 120.0f},        {250.0f, 240.0f},
                 {3.0f, 20000.0f}, {1.0f, 59999.99609375f}, {193.0f, 310.88079833984375f},
                 {0.0f, 0.0f}};
    for (const auto& c : cases) {
        const float got = rpm_for_period(m, c.period);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(c.rpm))
            << "period " << c.period << " gave " << got;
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
    Cycles time;
    float period;
};

// Runs for `duration` in small steps, noting each new value of `time`.
std::vector<PeriodSample> watch_periods(Board& b, Cycles duration) {
    auto& m = b.machine();
    std::vector<PeriodSample> out;
    const Cycles end = m.now() + duration;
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
    const Cycles start = m.now();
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

TEST(Measurement, StoppedShaftReadsZeroOnceClearlyOverdue) {
    auto b = measuring_board(300.0);
    auto& m = b->machine();
    m.run_for(from_seconds(1.5));
    const float running = m.call("get_rpm").s0;
    EXPECT_TRUE(running == 60000.0f / 200.0f || std::fabs(running - 60000.0f / 201.0f) < 0.01f)
        << running;
    b->shaft().stop();
    // Still the last speed while the next wrap could yet come.
    m.run_for(from_ms(150));
    EXPECT_EQ(m.call("get_rpm").s0, running);
    // Twice the last period (about 400 ms) without a wrap: stalled.
    m.run_for(from_ms(300));
    EXPECT_EQ(m.call("get_rpm").s0, 0.0f);
    // And it comes back when the shaft turns again.
    b->shaft().set_rpm(300.0);
    m.run_for(from_seconds(1));
    EXPECT_GT(m.call("get_rpm").s0, 290.0f);
}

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
    for (Cycles offset = 0; offset < 60; offset += 1) {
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
        const Cycles entry = m.now();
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
