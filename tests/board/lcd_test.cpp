// The LCD unit on the shipped image: the instruction bytes it sends through
// the expander, the initialisation against the HD44780 timing, and text on
// the 20x4 display.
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
InitRun run_lcd_init(Picoseconds phase, double fosc = 270e3) {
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
        Picoseconds t;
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
    Picoseconds busy_from = 0;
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
        const Picoseconds phase = static_cast<Picoseconds>(p) * from_us(1000) / kPhases;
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
            b.run_for(static_cast<Picoseconds>(p) * from_us(1000) / kPhases);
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

}  // namespace
}  // namespace tw
