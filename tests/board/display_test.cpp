// I2C1 bus master and the 20x4 character LCD, run on the shipped image:
// register set-up, transactions on the wire, the instruction bytes the LCD
// unit sends, the initialisation against the HD44780 timing, and the bus
// faults (expander missing or silent, SDA held low).
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "board_fixture.hpp"
#include "memory_map.hpp"
#include "chip/i2c.hpp"
#include "parts/hd44780.hpp"
#include "core/i2c_bus.hpp"
#include "parts/lcd_backpack.hpp"
#include "parts/pcf8574.hpp"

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
constexpr std::uint32_t kScratch = 0x2001E000u;  // argument buffers, well below the stack
constexpr std::uint8_t kLcdAddress = 0x27;
constexpr std::uint8_t kLcdAddressByte = 0x4E;  // 0x27 << 1, write

// Standard-mode I2C at 100 kHz: one SCL period is 10 us = 160 core cycles.
constexpr Cycles kSclPeriod = 160;                     // PCLK1 periods
constexpr Cycles kByteTime = 9 * kSclPeriod * kCycle;  // eight bits and the acknowledge
// Bus free time between a stop and the next start, standard mode (NXP
// UM10204, table 10: tBUF >= 4.7 us).
constexpr Cycles kTBuf = 75;  // 4.69 us, rounded down to whole cycles

// The firmware bounds each wait by a poll count worth 2 ms at the fastest
// poll and a few ms at most; a call that meets a stuck bus runs through at
// most three such waits (bus free, bus free after STOP, bus free after the
// software reset).
constexpr double kMaxWaitMs = 5.0;
constexpr double kMaxCallMs = 3 * kMaxWaitMs;

// HD44780 execution times at fosc = 270 kHz (datasheet table 6), scaled by
// 270 kHz / fosc.
constexpr double kClearMsAt270k = 1.52;
constexpr double kInstructionUsAt270k = 37.0;
double exec_ms(std::uint8_t instruction, double fosc) {
    const double scale = 270e3 / fosc;
    return (instruction == 0x01 || (instruction & 0xFEu) == 0x02 ? kClearMsAt270k
                                                                 : kInstructionUsAt270k / 1e3) *
           scale;
}

double ms_of(Cycles c) {
    return to_seconds(c) * 1e3;
}

// Warnings about the bus (the controller's and the expander's kinds); the
// bus tests write raw bytes to an LCD still in its power-up state, which it
// may well report.
std::vector<std::string> bus_warnings(const Diagnostics& d) {
    std::vector<std::string> v;
    for (const auto& w : d.warnings()) {
        if (w.kind.starts_with("i2c")) {
            v.push_back(w.kind + ": " + w.message);
        }
    }
    return v;
}

// ---------------------------------------------------------------- helpers

std::unique_ptr<Board> board_with_bus(BoardOptions opt = {}) {
    auto b = board_at_main(std::move(opt));
    EXPECT_TRUE(b->machine().call("i2c_init").returned);
    b->machine().bus().clear_trace();
    b->i2c1().clear_log();
    return b;
}

// i2c_init and systick_init_ms as main performs them, so delay() works.
std::unique_ptr<Board> board_with_bus_and_tick(BoardOptions opt = {}) {
    auto b = board_with_bus(std::move(opt));
    EXPECT_TRUE(b->machine().call("systick_init_ms", {16000000u}).returned);
    b->machine().bus().clear_trace();
    return b;
}

// Lets the stop condition requested by the last call reach the wire.
void settle(Board& b) {
    b.run_for(from_us(50));
}

CallResult write_i2c(Board& b, const std::vector<std::uint8_t>& bytes,
                     std::uint8_t addr7 = kLcdAddress) {
    auto& m = b.machine();
    m.write_memory(kScratch, bytes);
    return m.call(
        "lcd_write_i2c",
        {static_cast<std::uint32_t>(addr7), kScratch, static_cast<std::uint32_t>(bytes.size())},
        from_ms(100));
}

CallResult send_string(Board& b, const std::string& s) {
    std::vector<std::uint8_t> bytes(s.begin(), s.end());
    bytes.push_back(0);
    b.machine().write_memory(kScratch, bytes);
    return b.machine().call("lcd_send_string", {kScratch});
}

std::vector<I2cTransaction> log_of(Board& b) {
    const auto& l = b.i2c1().transactions();
    return {l.begin(), l.end()};
}

std::vector<std::uint8_t> data_of(const I2cTransaction& t) {
    std::vector<std::uint8_t> v;
    for (const auto& d : t.data) {
        v.push_back(d.value);
    }
    return v;
}

// A complete write on the bus: start, acknowledged address byte, the given
// data bytes each acknowledged, stop.
::testing::AssertionResult complete_write(const I2cTransaction& t,
                                          const std::vector<std::uint8_t>& data) {
    if (!t.on_bus) {
        return ::testing::AssertionFailure() << "transaction did not reach the bus";
    }
    if (!t.address_sent || t.address_byte != kLcdAddressByte || !t.address_acked) {
        return ::testing::AssertionFailure()
               << fmt::format("address byte 0x{:02X} sent={} acked={}, expected acked 0x{:02X}",
                              t.address_byte, t.address_sent, t.address_acked, kLcdAddressByte);
    }
    if (data_of(t) != data) {
        std::string got, want;
        for (auto x : data_of(t))
            got += fmt::format(" {:02X}", x);
        for (auto x : data)
            want += fmt::format(" {:02X}", x);
        return ::testing::AssertionFailure() << "data" << got << ", expected" << want;
    }
    for (const auto& d : t.data) {
        if (!d.acked) {
            return ::testing::AssertionFailure() << fmt::format("0x{:02X} not acked", d.value);
        }
    }
    if (t.end != I2cTransaction::End::Stop || !t.stop) {
        return ::testing::AssertionFailure() << "not ended by a stop condition";
    }
    return ::testing::AssertionSuccess();
}

// One instruction or character as the LCD unit sends it: nibble + E,
// nibble, nibble + E, nibble, backlight on, RW = 0. Decoded from the four
// expander bytes.
struct LcdByte {
    std::uint8_t value;
    bool rs;
    bool operator==(const LcdByte&) const = default;
};

::testing::AssertionResult decode(const I2cTransaction& t, LcdByte& out) {
    if (t.data.size() != 4) {
        return ::testing::AssertionFailure() << t.data.size() << " data bytes, expected 4";
    }
    const auto d = data_of(t);
    const std::uint8_t low = d[0] & 0x0Fu;
    if ((low & 0x0Eu) != 0x0Cu) {
        return ::testing::AssertionFailure()
               << fmt::format("first byte 0x{:02X}: expected E, backlight, RW = 0", d[0]);
    }
    const std::uint8_t rs = low & 0x01u;
    const std::array<std::uint8_t, 4> ctl = {
        static_cast<std::uint8_t>(0x0Cu | rs), static_cast<std::uint8_t>(0x08u | rs),
        static_cast<std::uint8_t>(0x0Cu | rs), static_cast<std::uint8_t>(0x08u | rs)};
    for (int k = 0; k < 4; ++k) {
        if ((d[k] & 0x0Fu) != ctl[k]) {
            return ::testing::AssertionFailure()
                   << fmt::format("byte {} = 0x{:02X}: control bits 0x{:X}, expected 0x{:X}", k,
                                  d[k], d[k] & 0x0Fu, ctl[k]);
        }
    }
    if ((d[0] & 0xF0u) != (d[1] & 0xF0u) || (d[2] & 0xF0u) != (d[3] & 0xF0u)) {
        return ::testing::AssertionFailure() << "a nibble changed while E fell";
    }
    out = LcdByte{static_cast<std::uint8_t>((d[0] & 0xF0u) | (d[2] >> 4)), rs != 0};
    return ::testing::AssertionSuccess();
}

std::vector<std::uint8_t> instructions_of(const std::vector<I2cTransaction>& log) {
    std::vector<std::uint8_t> v;
    for (const auto& t : log) {
        LcdByte x{};
        EXPECT_TRUE(complete_write(t, data_of(t)));
        EXPECT_TRUE(decode(t, x));
        EXPECT_FALSE(x.rs) << "an instruction has RS = 0";
        v.push_back(x.value);
    }
    return v;
}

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
    Cycles prev = t.address_end;
    for (const auto& d : t.data) {
        EXPECT_GE(d.end - prev, kByteTime);
        EXPECT_LE(d.end - prev, kByteTime + from_us(5)) << "byte 0x" << std::hex << +d.value;
        prev = d.end;
    }
    // The whole instruction on the bus: five bytes of 90 us plus the start
    // and stop conditions (half a period each) and the loading of DR.
    const Cycles bus_time = *t.stop - t.start;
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

// ------------------------------------------------- LCD instruction bytes

TEST(LcdUnit, ByteSendersPutTheNibblesOnTheExpander) {
    const struct {
        const char* fn;
        std::uint32_t arg;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"lcd_send_cmd", 0x80, {0x8C, 0x88, 0x0C, 0x08}},
        {"lcd_send_cmd", 0x01, {0x0C, 0x08, 0x1C, 0x18}},
        {"lcd_send_data", 0x43, {0x4D, 0x49, 0x3D, 0x39}},
        {"lcd_send_data", 0xDF, {0xDD, 0xD9, 0xFD, 0xF9}},
        {"lcd_send_data", 0x00, {0x0D, 0x09, 0x0D, 0x09}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}(0x{:02X})", c.fn, c.arg));
        auto b = board_with_bus();
        ASSERT_TRUE(b->machine().call(c.fn, {c.arg}).returned);
        settle(*b);
        const auto log = log_of(*b);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_TRUE(complete_write(log[0], c.bytes));
    }
}

TEST(LcdUnit, SetCursorSendsRowAddressThenSingleShifts) {
    const struct {
        int col, row;
        std::vector<std::uint8_t> instructions;
    } cases[] = {
        {0, 0, {0x80}},       {3, 1, {0xC0, 0x14, 0x14, 0x14}},
        {-1, 2, {0x94}},      {2, 5, {0x14, 0x14}},
        {1, 3, {0xD4, 0x14}}, {0, -1, {}},
        {-7, 4, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("setCursor({}, {})", c.col, c.row));
        auto b = board_with_bus();
        ASSERT_TRUE(b->machine().call("setCursor", {c.col, c.row}).returned);
        settle(*b);
        EXPECT_EQ(instructions_of(log_of(*b)), c.instructions);
    }
}

TEST(LcdUnit, EmptyStringSendsNothing) {
    auto b = board_with_bus();
    ASSERT_TRUE(send_string(*b, "").returned);
    settle(*b);
    EXPECT_TRUE(b->i2c1().transactions().empty());
    EXPECT_EQ(b->i2c1().stats().transactions, 0u);
}

TEST(LcdUnit, StringGoesOutAsCharactersInOrder) {
    auto b = board_with_bus();
    const std::string s = "Rpm\xDF~";
    ASSERT_TRUE(send_string(*b, s).returned);
    settle(*b);
    const auto log = log_of(*b);
    ASSERT_EQ(log.size(), s.size());
    for (std::size_t k = 0; k < s.size(); ++k) {
        LcdByte x{};
        ASSERT_TRUE(decode(log[k], x)) << k;
        EXPECT_EQ(x, (LcdByte{static_cast<std::uint8_t>(s[k]), true})) << k;
    }
}

// ----------------------------------------------------- lcd_init

struct InitRun {
    std::unique_ptr<Board> board;
    CallResult call;
    std::vector<I2cTransaction> log;
};

// lcd_init after i2c_init and systick_init_ms, started `phase` cycles into
// the millisecond tick.
InitRun run_lcd_init(Cycles phase, double fosc = 270e3) {
    BoardOptions opt;
    opt.lcd_osc_hz = fosc;
    InitRun r;
    r.board = board_with_bus_and_tick(opt);
    r.board->run_for(phase);
    r.board->i2c1().clear_log();
    r.board->machine().bus().set_tracing(false);
    r.call = r.board->machine().call("lcd_init", {}, from_ms(200));
    settle(*r.board);
    r.log = log_of(*r.board);
    return r;
}

struct InitStep {
    std::uint8_t cmd;
    std::vector<std::uint8_t> bytes;
    std::vector<unsigned> wait_after_ms;  // the delay() calls that follow
};

const std::vector<InitStep>& init_table() {
    static const std::vector<InitStep> t = {
        {0x03, {0x0C, 0x08, 0x3C, 0x38}, {5}},    {0x03, {0x0C, 0x08, 0x3C, 0x38}, {1}},
        {0x03, {0x0C, 0x08, 0x3C, 0x38}, {10}},   {0x02, {0x0C, 0x08, 0x2C, 0x28}, {10}},
        {0x28, {0x2C, 0x28, 0x8C, 0x88}, {1}},    {0x08, {0x0C, 0x08, 0x8C, 0x88}, {1}},
        {0x01, {0x0C, 0x08, 0x1C, 0x18}, {2, 1}}, {0x06, {0x0C, 0x08, 0x6C, 0x68}, {1}},
        {0x0C, {0x0C, 0x08, 0xCC, 0xC8}, {}},
    };
    return t;
}

// A run of delay(n) calls lasts from (first - 1) + the rest (each later one
// starts just after a tick) to the plain sum; allow for the calls and the
// start condition around them.
constexpr double kDelaySlackMs = 0.05;

TEST(LcdInit, NineTransactionsWithTheirBytesAndWaits) {
    auto r = run_lcd_init(from_us(300));
    ASSERT_TRUE(r.call.returned);
    const auto& table = init_table();
    ASSERT_EQ(r.log.size(), table.size());
    for (std::size_t k = 0; k < table.size(); ++k) {
        SCOPED_TRACE(fmt::format("step {} (0x{:02X})", k, table[k].cmd));
        EXPECT_TRUE(complete_write(r.log[k], table[k].bytes));
        for (const auto& d : r.log[k].data) {
            EXPECT_NE(d.value & 0x08u, 0u) << "backlight bit";
            EXPECT_EQ(d.value & 0x02u, 0u) << "RW bit";
        }
        LcdByte x{};
        ASSERT_TRUE(decode(r.log[k], x));
        EXPECT_EQ(x, (LcdByte{table[k].cmd, false}));
    }
    // delay(50) before the first transaction.
    const double first_ms = ms_of(r.log[0].start - r.call.start);
    EXPECT_GE(first_ms, 49.0);
    EXPECT_LE(first_ms, 50.0 + kDelaySlackMs);
    for (std::size_t k = 0; k + 1 < table.size(); ++k) {
        const auto& w = table[k].wait_after_ms;
        unsigned sum = 0;
        for (auto n : w)
            sum += n;
        const double lo = sum - 1.0 - kDelaySlackMs;
        const double gap = ms_of(r.log[k + 1].start - *r.log[k].stop);
        EXPECT_GE(gap, lo) << "wait after step " << k;
        EXPECT_LE(gap, sum + kDelaySlackMs) << "wait after step " << k;
    }
    // Nothing after the last instruction: lcd_init returns with its stop.
    EXPECT_LT(r.call.end, *r.log.back().stop);
    const double total = ms_of(r.call.end - r.call.start);
    fmt::print("lcd_init: {:.3f} ms from call to return\n", total);
    // 81 ms of waits (each delay(n) at least n - 1 ms) and nine transactions.
    EXPECT_GE(total, 81.0 - 10.0 + 9 * ms_of(5 * kByteTime));
    EXPECT_LE(total, 81.0 + 9 * 0.6);
}

// The HD44780 timing that the waits and the bus time must cover, checked on
// the E falling edges (the expander changes its outputs right after each
// byte's acknowledge; E falls with data bytes 1 and 3 of each transaction).
struct StrobeMargins {
    double worst_exec_slack_ms = 1e9;  // gap minus the execution time before it
    std::size_t worst_exec_at = 0;     // index of the strobe after the gap
    double power_up_ms = 0;            // power-on to the first strobe
    double after_first_fs_ms = 0;      // first to second 8-bit function set
    double after_second_fs_ms = 0;     // second to third
    double after_clear_ms = 0;         // clear to the next strobe
};

StrobeMargins margins(const std::vector<I2cTransaction>& log, double fosc) {
    StrobeMargins m;
    // What each strobe delivers: in 8-bit mode (the wake-up, steps 0..3 and
    // the first nibble of step 3) each nibble is a whole instruction with
    // DB3..DB0 high; from the 4-bit function set on, two nibbles are one.
    struct Strobe {
        Cycles t;
        std::uint8_t instruction;  // valid when completes
        bool completes;
    };
    std::vector<Strobe> s;
    for (std::size_t k = 0; k < log.size(); ++k) {
        const auto& d = log[k].data;
        const std::uint8_t hi = d[1].value & 0xF0u, lo = d[3].value & 0xF0u;
        if (k < 4) {
            s.push_back({d[1].end, static_cast<std::uint8_t>(hi | 0x0Fu), true});
            s.push_back({d[3].end, static_cast<std::uint8_t>(lo | 0x0Fu), true});
        } else {
            s.push_back({d[1].end, 0, false});
            s.push_back({d[3].end, static_cast<std::uint8_t>(hi | (lo >> 4)), true});
        }
    }
    Cycles busy_from = 0;
    double busy_ms = 0;
    bool have = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (have) {
            const double slack = ms_of(s[i].t - busy_from) - busy_ms;
            if (slack < m.worst_exec_slack_ms) {
                m.worst_exec_slack_ms = slack;
                m.worst_exec_at = i;
            }
        }
        if (s[i].completes) {
            busy_from = s[i].t;
            busy_ms = exec_ms(s[i].instruction, fosc);
            have = true;
        }
    }
    m.power_up_ms = ms_of(s[0].t);
    // The 8-bit function sets are the second strobes of steps 0, 1, 2.
    m.after_first_fs_ms = ms_of(s[3].t - s[1].t);
    m.after_second_fs_ms = ms_of(s[5].t - s[3].t);
    // Clear display completes at strobe 13 (step 6, second nibble).
    m.after_clear_ms = ms_of(s[14].t - s[13].t);
    return m;
}

class LcdInitPhases : public ::testing::TestWithParam<double> {};

TEST_P(LcdInitPhases, EveryPhaseOfTheTickLeavesABlankDisplayWithoutWarnings) {
    const double fosc = GetParam();
    constexpr int kPhases = 25;
    StrobeMargins worst;
    worst.after_clear_ms = worst.after_first_fs_ms = worst.after_second_fs_ms = 1e9;
    for (int p = 0; p < kPhases; ++p) {
        const Cycles phase = static_cast<Cycles>(p) * from_us(1000) / kPhases;
        SCOPED_TRACE(
            fmt::format("fosc {:.0f} kHz, phase {:.0f} us", fosc / 1e3, to_seconds(phase) * 1e6));
        auto r = run_lcd_init(phase, fosc);
        ASSERT_TRUE(r.call.returned);
        ASSERT_EQ(r.log.size(), 9u);
        auto& d = r.board->diag();
        EXPECT_EQ(d.count("lcd-busy"), 0u);
        EXPECT_EQ(d.total(), 0u) << (d.warnings().empty() ? std::string()
                                                          : d.warnings().front().kind + ": " +
                                                                d.warnings().front().message);
        const auto& lcd = r.board->lcd();
        for (const auto& row : lcd.rows()) {
            EXPECT_EQ(row, std::string(20, ' '));
        }
        for (const auto c : lcd.ddram()) {
            ASSERT_EQ(c, 0x20) << "display memory blank";
        }
        EXPECT_TRUE(lcd.display_on());
        EXPECT_FALSE(lcd.cursor_on());
        EXPECT_FALSE(lcd.blink_on());
        EXPECT_EQ(lcd.cursor_address(), 0x00);
        EXPECT_FALSE(lcd.cgram_selected());
        EXPECT_TRUE(lcd.four_bit());
        EXPECT_TRUE(lcd.two_lines());
        EXPECT_FALSE(lcd.font_5x10());
        EXPECT_TRUE(lcd.increment());
        EXPECT_FALSE(lcd.shift_on_write());
        EXPECT_FALSE(lcd.expecting_lower_nibble());
        EXPECT_EQ(lcd.dropped(), 0u);
        EXPECT_TRUE(r.board->backpack().backlight());

        const auto m = margins(r.log, fosc);
        // HD44780 datasheet figure 24 (4-bit initialisation): more than
        // 40 ms after VCC, then more than 4.1 ms and 100 us between the
        // function sets; every other instruction its execution time.
        EXPECT_GT(m.power_up_ms, 40.0);
        EXPECT_GT(m.after_first_fs_ms, 4.1);
        EXPECT_GT(m.after_second_fs_ms, 0.1);
        EXPECT_GT(m.after_clear_ms, exec_ms(0x01, fosc));
        EXPECT_GT(m.worst_exec_slack_ms, 0.0) << "strobe " << m.worst_exec_at;
        if (m.worst_exec_slack_ms < worst.worst_exec_slack_ms) {
            worst.worst_exec_slack_ms = m.worst_exec_slack_ms;
            worst.worst_exec_at = m.worst_exec_at;
        }
        worst.after_clear_ms = std::min(worst.after_clear_ms, m.after_clear_ms);
        worst.after_first_fs_ms = std::min(worst.after_first_fs_ms, m.after_first_fs_ms);
        worst.after_second_fs_ms = std::min(worst.after_second_fs_ms, m.after_second_fs_ms);
    }
    fmt::print(
        "fosc {:.0f} kHz over {} phases: clear -> next strobe >= {:.3f} ms (needs {:.3f}); "
        "function sets {:.3f} / {:.3f} ms apart (need 4.1 / 0.1); least slack after any "
        "instruction {:.3f} ms (strobe {})\n",
        fosc / 1e3, kPhases, worst.after_clear_ms, exec_ms(0x01, fosc), worst.after_first_fs_ms,
        worst.after_second_fs_ms, worst.worst_exec_slack_ms, worst.worst_exec_at);
}

// 270 kHz is the datasheet's typical oscillator; 190 kHz the slow end of
// clones (clear display then runs 2.16 ms).
INSTANTIATE_TEST_SUITE_P(Oscillators, LcdInitPhases, ::testing::Values(270e3, 190e3),
                         [](const auto& info) {
                             return fmt::format("{}kHz", static_cast<int>(info.param / 1e3));
                         });

// The wait after clear display, as a sequence of delay() calls, tried at
// phases through the tick right after the clear's transaction: two waits of
// 1 ms can end barely more than 1 ms after the clear and the next
// instruction then arrives while the controller is still clearing; 2 + 1 ms
// cannot, down to the slow end of the oscillator range.
TEST(LcdInit, WaitAfterClearMustCoverItsExecutionTime) {
    const struct {
        std::vector<std::uint32_t> waits;
        double fosc;
        bool busy_somewhere;
    } cases[] = {
        {{1, 1}, 270e3, true},
        {{2, 1}, 270e3, false},
        {{2, 1}, 190e3, false},
        // 2.3 ms at the worst phase: a controller slower than about 177 kHz
        // (clear 2.49 ms at 165 kHz) is no longer covered.
        {{2, 1}, 165e3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("delay {} after clear, fosc {:.0f} kHz", fmt::join(c.waits, " + "),
                                 c.fosc / 1e3));
        int busy_phases = 0;
        double shortest_ms = 1e9;
        constexpr int kPhases = 20;
        auto r = run_lcd_init(from_us(100), c.fosc);
        ASSERT_TRUE(r.call.returned);
        auto& b = *r.board;
        auto& m = b.machine();
        ASSERT_EQ(b.diag().total(), 0u);
        for (int p = 0; p < kPhases; ++p) {
            b.diag().clear();
            // Land the clear's return at a phase through the tick: wait for
            // a tick, then p / kPhases of a millisecond.
            ASSERT_TRUE(m.call("delay", {1u}).returned);
            b.run_for(static_cast<Cycles>(p) * from_us(1000) / kPhases);
            b.i2c1().clear_log();
            ASSERT_TRUE(m.call("lcd_send_cmd", {0x01u}).returned);
            for (auto w : c.waits) {
                ASSERT_TRUE(m.call("delay", {w}).returned);
            }
            ASSERT_TRUE(m.call("lcd_send_cmd", {0x06u}).returned);
            settle(b);
            b.run_for(from_ms(3));  // whatever runs, let it finish
            const auto log = log_of(b);
            ASSERT_EQ(log.size(), 2u);
            const double gap = ms_of(log[1].data[1].end - log[0].data[3].end);
            shortest_ms = std::min(shortest_ms, gap);
            const bool busy = b.diag().count("lcd-busy") > 0;
            EXPECT_EQ(busy, gap <= exec_ms(0x01, c.fosc))
                << "the controller is busy exactly when the gap is short: " << gap << " ms";
            busy_phases += busy ? 1 : 0;
        }
        fmt::print(
            "delay {} after clear at {:.0f} kHz: shortest clear -> next strobe {:.3f} ms, "
            "lcd-busy in {} of {} phases\n",
            fmt::join(c.waits, " + "), c.fosc / 1e3, shortest_ms, busy_phases, kPhases);
        if (c.busy_somewhere) {
            EXPECT_GT(busy_phases, 0);
            EXPECT_LT(shortest_ms, exec_ms(0x01, c.fosc));
        } else {
            EXPECT_EQ(busy_phases, 0);
            EXPECT_GT(shortest_ms, exec_ms(0x01, c.fosc));
        }
    }
}

// ------------------------------------------------ text on the display

TEST(LcdUnit, TwentyFiveCharactersRunOnIntoRowTwo) {
    auto r = run_lcd_init(0);
    ASSERT_TRUE(r.call.returned);
    auto& b = *r.board;
    ASSERT_TRUE(b.machine().call("setCursor", {0, 0}).returned);
    ASSERT_TRUE(send_string(b, "ABCDEFGHIJKLMNOPQRSTUVWXY").returned);
    settle(b);
    const auto rows = b.lcd().rows();
    EXPECT_EQ(rows[0], "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(rows[1], std::string(20, ' '));
    EXPECT_EQ(rows[2], "UVWXY" + std::string(15, ' '));
    EXPECT_EQ(rows[3], std::string(20, ' '));
    EXPECT_EQ(b.lcd().cursor_address(), 0x14 + 5);
    EXPECT_EQ(b.diag().total(), 0u);
}

TEST(LcdUnit, ShorterTextOverLongerLeavesTheRestVisible) {
    auto r = run_lcd_init(0);
    ASSERT_TRUE(r.call.returned);
    auto& b = *r.board;
    auto& m = b.machine();
    ASSERT_TRUE(m.call("setCursor", {2, 1}).returned);
    ASSERT_TRUE(send_string(b, "123.45678").returned);
    ASSERT_TRUE(m.call("setCursor", {2, 1}).returned);
    ASSERT_TRUE(send_string(b, "9.5").returned);
    settle(b);
    const auto rows = b.lcd().rows();
    EXPECT_EQ(rows[1], "  9.5.45678" + std::string(9, ' '));
    EXPECT_EQ(rows[0], std::string(20, ' '));
    EXPECT_EQ(b.diag().total(), 0u);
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
    EXPECT_EQ(b->i2c1().sr1() & (i2c_bit::AF | i2c_bit::ARLO | i2c_bit::BERR), 0u)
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
    const Cycles now = b->machine().now();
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
    EXPECT_EQ(b->i2c1().sr1() & (i2c_bit::AF | i2c_bit::ARLO | i2c_bit::BERR), 0u);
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
