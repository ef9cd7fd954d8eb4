// The I2C unit on the shipped image: I2C1 set-up, transactions on the wire,
// and the bus faults it recovers from (expander missing or silent, SDA held
// low).
#include "display_fixture.hpp"

namespace tw {
namespace {

using test::accesses_are;
using test::board_at_main;
using test::Expected;
using test::kCycle;
using test::Kind;

using test::kGpioB;
using test::kI2c1;
using test::kRcc;
using namespace test;

// ------------------------------------------------------------ i2c_init

TEST(I2cBusMaster, InitAccessesInOrderAndKind) {
    auto b = board_at_main();
    auto& m = b->machine();
    ASSERT_TRUE(m.call("i2c_init").returned);
    EXPECT_TRUE(accesses_are(m.bus().trace(),
                             {{kRcc + 0x30, Kind::Set, 0x2, "RCC AHB1ENR GPIOBEN"},
                              {kRcc + 0x40, Kind::Set, 0x200000, "RCC APB1ENR I2C1EN"},
                              {kGpioB + 0x00, Kind::Set, 0xA0000, "GPIOB MODER8/9 = AF"},
                              {kGpioB + 0x24, Kind::Set, 0x44, "GPIOB AFRH: AF4 on PB8, PB9"},
                              {kGpioB + 0x04, Kind::Set, 0x300, "GPIOB OTYPER8/9 open drain"},
                              {kI2c1 + 0x00, Kind::Store, 0x8000, "I2C1 CR1 SWRST"},
                              {kI2c1 + 0x00, Kind::Clear, 0x8000, "I2C1 CR1 SWRST released"},
                              {kI2c1 + 0x04, Kind::Set, 0x10, "I2C1 CR2 FREQ = 16 MHz"},
                              {kI2c1 + 0x1C, Kind::Set, 0x50, "I2C1 CCR standard mode, 80"},
                              {kI2c1 + 0x20, Kind::Store, 17, "I2C1 TRISE = 1000 ns + 1"},
                              {kI2c1 + 0x00, Kind::Set, 0x1, "I2C1 CR1 PE"}}));
    for (const auto& a : m.bus().trace()) {
        EXPECT_FALSE(a.gated) << "access to an unclocked block: " << test::describe(a);
    }
    EXPECT_EQ(m.diag().total(), 0u)
        << (m.diag().warnings().empty() ? std::string() : m.diag().warnings().front().message);
}

TEST(I2cBusMaster, InitLeavesTheBlockIdleOnTheBusAt100kHz) {
    auto b = board_with_bus();
    auto& i2c = b->i2c1();
    EXPECT_TRUE(i2c.pins_routed());
    EXPECT_TRUE(b->gpiob().open_drain(8));
    EXPECT_TRUE(b->gpiob().open_drain(9));
    EXPECT_EQ(i2c.cr1(), 0x1u) << "enabled, nothing requested";
    EXPECT_FALSE(i2c.busy());
    EXPECT_FALSE(i2c.master());
    // Standard mode: Thigh = Tlow = CCR x TPCLK1 (RM0383 18.6.8).
    EXPECT_EQ(i2c.scl_high_cycles(), kSclPeriod / 2);
    EXPECT_EQ(i2c.scl_low_cycles(), kSclPeriod / 2);
    EXPECT_DOUBLE_EQ(i2c.scl_hz(), 100e3);
}

// ------------------------------------------------------- transactions

TEST(I2cBusMaster, FourBytesGoOutBetweenStartAndStop) {
    auto b = board_with_bus();
    const auto r = write_i2c(*b, {0x4D, 0x49, 0x3D, 0x39});
    ASSERT_TRUE(r.returned);
    settle(*b);
    const auto log = log_of(*b);
    ASSERT_EQ(log.size(), 1u);
    const auto& t = log[0];
    EXPECT_TRUE(complete_write(t, {0x4D, 0x49, 0x3D, 0x39}));
    EXPECT_EQ(b->i2c1().stats().bytes, 5u);
    EXPECT_EQ(b->expander().outputs(), 0x39) << "the last byte stays on the expander";

    // Each byte is nine SCL periods; the master loads the next within a few
    // microseconds of BTF.
    ASSERT_EQ(t.data.size(), 4u);
    Picoseconds prev = t.address_end;
    for (const auto& d : t.data) {
        EXPECT_GE(d.end - prev, kByteTime);
        EXPECT_LE(d.end - prev, kByteTime + from_us(5)) << "byte 0x" << std::hex << +d.value;
        prev = d.end;
    }
    // The whole instruction on the bus: five bytes of 90 us plus the start
    // and stop conditions (half a period each) and the loading of DR.
    const Picoseconds bus_time = *t.stop - t.start;
    EXPECT_GE(bus_time, 5 * kByteTime + kSclPeriod / 2 * kCycle);
    EXPECT_LE(bus_time, 5 * kByteTime + from_us(30));
    // The call returns once the stop is requested, before it is on the wire.
    EXPECT_LT(r.end, *t.stop);
    EXPECT_GT(r.end, t.data.back().end);
    RecordProperty("instruction_bus_time_us", static_cast<int>(to_seconds(bus_time) * 1e6));
    fmt::print("one LCD instruction: start..stop {:.2f} us on the bus, call {:.2f} us\n",
               to_seconds(bus_time) * 1e6, to_seconds(r.end - r.start) * 1e6);
    EXPECT_EQ(bus_warnings(b->diag()), std::vector<std::string>{})
        << "100 kHz is in the PCF8574's rating";
}

TEST(I2cBusMaster, LengthZeroIsStartAddressStop) {
    auto b = board_with_bus();
    ASSERT_TRUE(write_i2c(*b, {}).returned);
    settle(*b);
    const auto log = log_of(*b);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(complete_write(log[0], {}));
    EXPECT_EQ(b->i2c1().stats().bytes, 1u);
    EXPECT_EQ(b->expander().outputs(), 0xFF) << "no byte latched";
}

TEST(I2cBusMaster, AddressByteIsTheAddressShiftedLeft) {
    // Absent parts NACK; the byte on the wire is what matters.
    const std::uint8_t cases[] = {0x27, 0x20, 0x3F, 0x7F, 0x00};
    for (const auto a : cases) {
        auto b = board_with_bus();
        ASSERT_TRUE(write_i2c(*b, {0x08}, a).returned) << +a;
        settle(*b);
        const auto log = log_of(*b);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0].address_byte, static_cast<std::uint8_t>(a << 1)) << +a;
        EXPECT_EQ(log[0].address_acked, a == kLcdAddress) << +a;
        EXPECT_EQ(log.back().end, I2cTransaction::End::Stop) << +a;
    }
}

TEST(I2cBusMaster, TwoTransactionsInARowBothComplete) {
    auto b = board_with_bus();
    // No time between the calls: the second finds the first's stop still on
    // the wire and waits for the bus.
    ASSERT_TRUE(write_i2c(*b, {0x8C, 0x88, 0x0C, 0x08}).returned);
    ASSERT_TRUE(write_i2c(*b, {0x4D, 0x49, 0x3D, 0x39}).returned);
    settle(*b);
    const auto log = log_of(*b);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(complete_write(log[0], {0x8C, 0x88, 0x0C, 0x08}));
    EXPECT_TRUE(complete_write(log[1], {0x4D, 0x49, 0x3D, 0x39}));
    ASSERT_TRUE(log[0].stop);
    EXPECT_GE(log[1].start, *log[0].stop + kTBuf) << "bus free time before the second start";
    EXPECT_EQ(bus_warnings(b->diag()), std::vector<std::string>{});
}

// ------------------------------------------------------- bus faults

// Calls lcd_write_i2c `n` times and returns the longest call.
double longest_call_ms(Board& b, int n, const std::vector<std::uint8_t>& bytes) {
    double longest = 0;
    for (int k = 0; k < n; ++k) {
        const auto r = write_i2c(b, bytes);
        EXPECT_TRUE(r.returned) << "call " << k << " hangs";
        longest = std::max(longest, ms_of(r.end - r.start));
    }
    return longest;
}

// After a fault is gone, the next write is acknowledged and complete.
void expect_recovered(Board& b) {
    b.i2c1().clear_log();
    const auto r = write_i2c(b, {0x8C, 0x88, 0x0C, 0x08});
    ASSERT_TRUE(r.returned);
    settle(b);
    const auto log = log_of(b);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(complete_write(log[0], {0x8C, 0x88, 0x0C, 0x08}));
    EXPECT_EQ(b.expander().outputs(), 0x08);
    EXPECT_EQ(b.i2c1().cr1(), 0x1u) << "enabled, no START/STOP left over";
    EXPECT_LT(ms_of(r.end - r.start), 1.0);
}

TEST(I2cFaults, MissingExpanderEveryCallReturnsThenWorksWhenItAnswers) {
    BoardOptions opt;
    opt.expander_present = false;
    auto b = board_with_bus(opt);
    const double longest = longest_call_ms(*b, 5, {0x4D, 0x49, 0x3D, 0x39});
    settle(*b);
    fmt::print("expander absent: longest lcd_write_i2c {:.3f} ms\n", longest);
    EXPECT_LE(longest, kMaxCallMs);
    const auto log = log_of(*b);
    ASSERT_EQ(log.size(), 5u);
    for (const auto& t : log) {
        EXPECT_EQ(t.address_byte, kLcdAddressByte);
        EXPECT_FALSE(t.address_acked);
        EXPECT_TRUE(t.data.empty()) << "nothing sent after the address NACK";
        EXPECT_EQ(t.end, I2cTransaction::End::Stop) << "the bus is released with a stop";
    }
    EXPECT_EQ(b->i2c1().stats().address_nacks, 5u);
    EXPECT_FALSE(b->i2c1().busy());
    EXPECT_EQ(b->i2c1().sr1() & (i2c_reg::AF | i2c_reg::ARLO | i2c_reg::BERR), 0u)
        << "error flags cleared";
    b->expander().set_presence(Pcf8574::Presence::Present);
    expect_recovered(*b);
}

TEST(I2cFaults, MissingExpanderLcdInitStillReturns) {
    BoardOptions opt;
    opt.expander_present = false;
    auto b = board_with_bus_and_tick(opt);
    b->machine().bus().set_tracing(false);
    const auto r = b->machine().call("lcd_init", {}, from_ms(300));
    ASSERT_TRUE(r.returned);
    EXPECT_LE(ms_of(r.end - r.start), 81.0 + 9 * kMaxCallMs);
    // The first instruction is not acknowledged; from then on the LCD's
    // state is unknown and nothing more is sent until it is set up again.
    EXPECT_EQ(b->i2c1().stats().address_nacks, 1u);
    EXPECT_EQ(b->i2c1().transactions().size(), 1u);
    const auto lost = b->machine().call("lcd_lost", {}, from_ms(1));
    ASSERT_TRUE(lost.returned);
    EXPECT_EQ(lost.r0 & 0xFFu, 1u);
}

TEST(I2cFaults, ExpanderNotAcknowledgingDataThenWorksAgain) {
    BoardOptions opt;
    opt.expander_acks = false;
    auto b = board_with_bus(opt);
    const double longest = longest_call_ms(*b, 5, {0x4D, 0x49, 0x3D, 0x39});
    settle(*b);
    fmt::print("expander not acknowledging data: longest lcd_write_i2c {:.3f} ms\n", longest);
    EXPECT_LE(longest, kMaxCallMs);
    const auto log = log_of(*b);
    ASSERT_EQ(log.size(), 5u);
    for (const auto& t : log) {
        EXPECT_TRUE(t.address_acked);
        ASSERT_EQ(t.data.size(), 1u) << "abandoned after the first data NACK";
        EXPECT_FALSE(t.data[0].acked);
        EXPECT_EQ(t.data[0].value, 0x4D);
        EXPECT_EQ(t.end, I2cTransaction::End::Stop);
    }
    EXPECT_EQ(b->i2c1().stats().nacks, 5u);
    EXPECT_EQ(b->expander().outputs(), 0xFF) << "nothing latched";
    b->expander().set_presence(Pcf8574::Presence::Present);
    expect_recovered(*b);
}

// Writes of CR1 that set SWRST, from the trace.
std::size_t swrst_writes(const std::vector<Access>& trace) {
    return static_cast<std::size_t>(std::count_if(trace.begin(), trace.end(), [](const Access& a) {
        return a.write && a.addr == kI2c1 && (a.value & 0x8000u) != 0;
    }));
}

// The set-up that i2c_init leaves, read back over the bus.
void expect_configured(Board& b) {
    auto& bus = b.machine().bus();
    EXPECT_EQ(bus.read(kI2c1 + 0x00, 4), 0x1u) << "CR1: PE";
    EXPECT_EQ(bus.read(kI2c1 + 0x04, 4), 0x10u) << "CR2: FREQ 16";
    EXPECT_EQ(bus.read(kI2c1 + 0x1C, 4), 0x50u) << "CCR";
    EXPECT_EQ(bus.read(kI2c1 + 0x20, 4), 17u) << "TRISE";
}

TEST(I2cFaults, SdaHeldLowResetsTheBlockAndRecoversWhenReleased) {
    BoardOptions opt;
    opt.sda_low = {{0.0, 0.040}};  // from power-up to 40 ms
    auto b = board_with_bus(opt);
    ASSERT_TRUE(b->i2c1().busy()) << "BUSY follows SDA held low";
    double longest = 0;
    int calls = 0;
    while (b->machine().now() < from_ms(40)) {
        const auto r = write_i2c(*b, {0x4D, 0x49, 0x3D, 0x39});
        ASSERT_TRUE(r.returned) << "call " << calls << " hangs";
        longest = std::max(longest, ms_of(r.end - r.start));
        ++calls;
        ASSERT_LT(calls, 100);
    }
    fmt::print("SDA held low: {} calls, longest lcd_write_i2c {:.3f} ms\n", calls, longest);
    EXPECT_LE(longest, kMaxCallMs);
    EXPECT_GE(longest, 2.0) << "the wait for a free bus lasts its budget";
    EXPECT_GE(swrst_writes(b->machine().bus().trace()), static_cast<std::size_t>(calls) - 1)
        << "the block is reset when the bus stays busy";
    for (const auto& t : b->i2c1().transactions()) {
        EXPECT_GE(t.start, from_ms(40)) << "nothing sent while the bus is busy";
    }
    EXPECT_EQ(b->diag().count("i2c-reset-write"), 0u) << "no write while held in reset";
    b->run_until(from_ms(41));
    ASSERT_FALSE(b->i2c1().busy());
    expect_configured(*b);
    expect_recovered(*b);
}

TEST(I2cFaults, SdaStuckLowMidTransactionLosesArbitrationThenRecovers) {
    auto b = board_with_bus();
    auto& ib = b->i2c_bus();
    const Picoseconds now = b->machine().now();
    // Held low from inside the second data byte (0x49 = 0100 1001) to 8 ms.
    b->scheduler().at(now + from_us(200), [&ib] { ib.hold_sda_low(true); });
    b->scheduler().at(now + from_ms(8), [&ib] { ib.hold_sda_low(false); });
    const auto r = write_i2c(*b, {0x4D, 0x49, 0x3D, 0x39});
    ASSERT_TRUE(r.returned);
    fmt::print("SDA stuck low mid-transaction: lcd_write_i2c {:.3f} ms\n", ms_of(r.end - r.start));
    EXPECT_LE(ms_of(r.end - r.start), kMaxCallMs);
    const auto log = log_of(*b);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].end, I2cTransaction::End::ArbitrationLost);
    EXPECT_GE(b->i2c1().stats().arbitration_lost, 1u);
    EXPECT_GE(swrst_writes(b->machine().bus().trace()), 1u);
    EXPECT_EQ(b->i2c1().sr1() & (i2c_reg::AF | i2c_reg::ARLO | i2c_reg::BERR), 0u);
    b->run_until(now + from_ms(9));
    expect_configured(*b);
    expect_recovered(*b);
}

TEST(I2cFaults, SdaHeldDirectlyThenReleasedRecovers) {
    auto b = board_with_bus();
    b->i2c_bus().hold_sda_low(true);
    const auto r = write_i2c(*b, {0x4D, 0x49, 0x3D, 0x39});
    ASSERT_TRUE(r.returned);
    fmt::print("SDA held low (idle bus): lcd_write_i2c {:.3f} ms\n", ms_of(r.end - r.start));
    EXPECT_LE(ms_of(r.end - r.start), kMaxCallMs);
    EXPECT_EQ(swrst_writes(b->machine().bus().trace()), 1u);
    EXPECT_TRUE(b->i2c1().transactions().empty());
    b->i2c_bus().hold_sda_low(false);
    expect_recovered(*b);
}

}  // namespace
}  // namespace tw
