// The whole firmware on the board: start-up order, the display loop, the
// measurement it shows, a fault.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>

#include "memory_map.hpp"
#include "board/report.hpp"
#include "board/report_schema.hpp"
#include "board_fixture.hpp"
#include "chip/i2c.hpp"
#include "chip/timer.hpp"
#include "parts/hd44780.hpp"
#include "parts/stepper.hpp"

namespace tw {
namespace {

using test::firmware;

std::string trimmed(std::string s) {
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// The instruction or character carried by one 4-byte LCD transaction.
struct LcdByte {
    Picoseconds time;
    bool rs;
    std::uint8_t value;
};

std::vector<LcdByte> lcd_bytes(const Board& b) {
    std::vector<LcdByte> out;
    for (const auto& t : const_cast<Board&>(b).i2c1().transactions()) {
        if (t.address_byte != 0x4E || t.data.size() != 4) {
            continue;
        }
        const std::uint8_t hi = t.data[0].value & 0xF0, lo = t.data[2].value >> 4;
        out.push_back({t.start, (t.data[0].value & 1) != 0, static_cast<std::uint8_t>(hi | lo)});
    }
    return out;
}

// Index of the first access in the trace matching addr (and value, if given,
// for writes).
std::size_t first_access(const std::vector<Access>& trace, std::uint32_t addr, bool write,
                         std::optional<std::uint32_t> mask = {}) {
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const auto& a = trace[i];
        if (a.addr == addr && a.write == write && (!mask || (a.value & *mask) == *mask)) {
            return i;
        }
    }
    return trace.size();
}

TEST(Application, StartsUpInOrderWithTheFpuFirstAndTheLcdBlankThroughTheRamp) {
    Board b(firmware());
    auto& m = b.machine();
    m.bus().set_tracing(true);
    b.run_until(from_seconds(3.2));
    const auto& tr = m.bus().trace();
    ASSERT_FALSE(tr.empty());
    // The very first register access is the CPACR read-modify-write.
    EXPECT_EQ(tr[0].addr, test::kCpacr);
    EXPECT_FALSE(tr[0].write);
    EXPECT_EQ(tr[1].addr, test::kCpacr);
    EXPECT_EQ(tr[1].value & 0x00F00000u, 0x00F00000u);
    ASSERT_TRUE(m.first_fp_use());
    EXPECT_GT(m.first_fp_use()->time, tr[1].time) << "an FP instruction ran before the FPU was on";
    EXPECT_EQ(m.diag().count("fpu-off"), 0u);
    // Then each set-up in the fixed order, each finished before the next.
    const std::size_t order[] = {
        first_access(tr, test::kCpacr, true),             // FPU
        first_access(tr, test::kI2c1Cr1, true, 0x8000u),  // i2c_init: SWRST
        first_access(tr, test::kTim2Psc, true),           // stepper_init: PSC 40000
        first_access(tr, test::kSysTickLoad, true),       // systick_init_ms: LOAD
        first_access(tr, test::kUsart2Brr, true),         // uart2_rxtx_init: BRR
        first_access(tr, test::kTim3Arr, true),           // Encoder_init: ARR
        first_access(tr, test::kI2c1Dr, true),            // lcd_init: first DR write
        first_access(tr, test::kGpioaOdr, true, 0x2u),    // stepper_motor_clockwise: DIR
        first_access(tr, test::kTim2Cr1, true, 0x1u),     // stepper_motor_start: CEN
    };
    for (std::size_t i = 0; i < std::size(order); ++i) {
        ASSERT_LT(order[i], tr.size()) << "set-up step " << i << " never happened";
        if (i > 0) {
            EXPECT_LT(order[i - 1], order[i]) << "set-up step " << i << " out of order";
        }
    }
    EXPECT_EQ(tr[first_access(tr, test::kTim2Psc, true)].value, 40000u);
    EXPECT_EQ(tr[first_access(tr, test::kUsart2Brr, true)].value, 0x8Bu);
    // The display stays blank during the ramp; the label only comes after
    // the last prescaler write.
    const auto ramp_end = b.last_psc_write();
    ASSERT_TRUE(ramp_end);
    EXPECT_EQ(b.tim2().psc_writes().last, 1401u);
    bool label_seen = false;
    for (const auto& d : b.display_history()) {
        if (d.time < *ramp_end) {
            EXPECT_EQ(trimmed(d.row0), "") << "at " << to_seconds(d.time);
            EXPECT_EQ(trimmed(d.row1), "") << "at " << to_seconds(d.time);
        }
        if (trimmed(d.row0) == "Current RPM") {
            EXPECT_GT(d.time, *ramp_end);
            label_seen = true;
        }
    }
    EXPECT_TRUE(label_seen);
    for (const auto& c : lcd_bytes(b)) {
        if (c.rs) {
            EXPECT_GT(c.time, *ramp_end) << "a character before the ramp ended";
        }
    }
}

TEST(Application, CoupledShaftShowsTheMeasuredSpeedEveryHalfSecondWithoutWarnings) {
    Board b(firmware());
    b.run_until(from_seconds(60));
    EXPECT_EQ(b.diag().total(), 0u)
        << (b.diag().warnings().empty() ? std::string() : b.diag().warnings().front().message);
    const auto rows = b.lcd().rows();
    EXPECT_EQ(trimmed(rows[0]), "Current RPM");
    // 1037.48 steps/s on 200 steps and 1440 counts a revolution: a wrap of
    // 1441 counts takes 192.9 ms, measured as 193 ms (310.88080) or, when
    // the milliseconds fall the other way, 192 ms (312.50000).
    EXPECT_TRUE(trimmed(rows[1]) == "310.88080" || trimmed(rows[1]) == "312.50000") << rows[1];
    // Passes: the cursor goes home (0x80) once per pass.
    std::vector<Picoseconds> passes;
    for (const auto& c : lcd_bytes(b)) {
        if (!c.rs && c.value == 0x80) {
            passes.push_back(c.time);
        }
    }
    ASSERT_GE(passes.size(), 100u);
    for (std::size_t i = 1; i < passes.size(); ++i) {
        const double gap_ms = to_seconds(passes[i] - passes[i - 1]) * 1e3;
        EXPECT_GE(gap_ms, 500.0) << "pass " << i;
        EXPECT_LT(gap_ms, 515.0) << "pass " << i;
    }
    // Every settled text (held until the next pass) once the motor runs at
    // its final rate shows one of the two speeds.
    const auto& h = b.display_history();
    for (std::size_t i = 0; i + 1 < h.size(); ++i) {
        if (h[i].time > from_seconds(6) && h[i + 1].time - h[i].time > from_ms(100)) {
            EXPECT_EQ(trimmed(h[i].row0), "Current RPM");
            const std::string r1 = trimmed(h[i].row1);
            EXPECT_TRUE(r1 == "310.88080" || r1 == "312.50000") << r1;
        }
    }
}

// The last complete text on row 1 before `t`.
std::string shown_at(Board& b, Picoseconds t) {
    b.run_until(t);
    return trimmed(b.lcd().rows()[1]);
}

// One counter wrap (1441 counts of a 1440-count encoder) per second: the
// speed whose measured period is exactly 1000 ms, shown as 60.00000.
constexpr double kOneWrapPerSecondRpm = 60.0 * 1441.0 / 1440.0;

TEST(Application, DecoupledEncoderSpeedsAreShownExactly) {
    const struct {
        const char* name;
        std::optional<double> rpm;
        std::vector<Shaft::ProfilePoint> profile;
        double at_s;
        const char* shown;
    } cases[] = {
        {"one wrap a second", kOneWrapPerSecondRpm, {}, 8.0, "60.00000"},
        // About 8500 rpm shows a 10-character text (7 ms: 8571.42773);
        // slowing down must leave nothing of it behind.
        {"fast down to one wrap a second",
         std::nullopt,
         {{0, 8500}, {4.5, 8500}, {5.0, kOneWrapPerSecondRpm}},
         10.0,
         "60.00000"},
        {"shaft stops", std::nullopt, {{0, 300}, {5, 300}, {5.001, 0}}, 8.0, "0.00000"},
        // 10 rpm: a wrap takes 6 s, so no measurement has closed by 8 s.
        {"fewer than two wraps", 10.0, {}, 8.0, "0.00000"},
    };
    for (const auto& c : cases) {
        BoardOptions o;
        o.encoder_rpm = c.rpm;
        o.encoder_profile = c.profile;
        Board b(firmware(), o);
        EXPECT_EQ(shown_at(b, from_seconds(c.at_s)), c.shown) << c.name;
        // Exactly the text: the rest of the row is blank.
        const std::string raw = b.lcd().rows()[1];
        EXPECT_EQ(raw, std::string(c.shown) + std::string(20 - std::string(c.shown).size(), ' '))
            << c.name;
        EXPECT_EQ(b.diag().total(), 0u) << c.name;
    }
}

TEST(Application, SixtyRpmShowsWrapsPerMinute) {
    // At exactly 60 rpm a wrap of 1441 counts lasts 1000.69 ms, measured
    // as 1000 or 1001 ms: the display shows 60.00000 or 59.94006 (wraps per
    // minute, the firmware's definition of the speed).
    BoardOptions o;
    o.encoder_rpm = 60.0;
    Board b(firmware(), o);
    std::set<std::string> seen;
    for (double t = 5.0; t < 25.0; t += 0.25) {
        seen.insert(shown_at(b, from_seconds(t)));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"60.00000", "59.94006"}));
}

// What each pass of the display loop writes on row 1: the characters sent
// after the cursor goes to row 1, column 0 (instruction 0xC0), and the row as
// the LCD shows it once they are all in.
struct Row1Pass {
    Picoseconds time;
    std::string sent, shown;
};

std::vector<Row1Pass> row1_passes(const Board& b) {
    std::vector<Row1Pass> out;
    bool on_row1 = false;
    for (const auto& c : lcd_bytes(b)) {
        if (!c.rs) {
            on_row1 = c.value == 0xC0;
            if (on_row1) {
                out.push_back({c.time, "", ""});
            }
        } else if (on_row1) {
            out.back().sent.push_back(static_cast<char>(c.value));
        }
    }
    // The row as shown before the next pass begins (or at the end).
    const auto& h = b.display_history();
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Picoseconds next = i + 1 < out.size() ? out[i + 1].time : kNever;
        for (const auto& d : h) {
            if (d.time < next) {
                out[i].shown = d.row1;
            }
        }
    }
    return out;
}

// About 8500 rpm shows a 10-character text (a period of 7 or 8 ms); the
// shaft then slows to one wrap a second (60.00000), through a stall (0.00000)
// while the wraps grow far apart. The first shorter text is followed by
// exactly the blanks that cover the rest of the longer one, and no pass
// leaves anything of an older text on the row.
TEST(Application, FastToSlowBlanksExactlyTheTailOfTheLongerText) {
    BoardOptions o;
    o.encoder_profile = {{0, 8500}, {4.5, 8500}, {5.0, kOneWrapPerSecondRpm}};
    Board b(firmware(), o);
    b.run_until(from_seconds(7.2));
    const auto passes = row1_passes(b);
    ASSERT_GE(passes.size(), 10u);
    std::string listing;
    for (const auto& p : passes) {
        listing += fmt::format("\n{:.3f} s: sent '{}', shown '{}'", to_seconds(p.time), p.sent,
                               p.shown);
    }
    EXPECT_EQ(trimmed(passes.front().sent).size(), 10u) << listing;
    std::optional<std::size_t> first_shorter;
    for (std::size_t i = 0; i < passes.size(); ++i) {
        const std::string text = trimmed(passes[i].sent);
        EXPECT_EQ(passes[i].shown, text + std::string(20 - text.size(), ' ')) << listing;
        if (i > 0 && !first_shorter && text.size() < trimmed(passes[i - 1].sent).size()) {
            first_shorter = i;
        }
    }
    ASSERT_TRUE(first_shorter) << listing;
    const std::string longer = trimmed(passes[*first_shorter - 1].sent);
    const std::string shorter = trimmed(passes[*first_shorter].sent);
    EXPECT_EQ(longer.size(), 10u) << listing;
    EXPECT_EQ(passes[*first_shorter].sent,
              shorter + std::string(longer.size() - shorter.size(), ' '))
        << listing;
    EXPECT_EQ(trimmed(passes.back().sent), "60.00000") << listing;
    EXPECT_EQ(b.diag().total(), 0u);
}

TEST(Application, ForcedHardFaultStopsTheCoreButNotThePeripherals) {
    BoardOptions o;
    o.hard_fault_at_s = 5.0;
    Board b(firmware(), o);
    auto& m = b.machine();
    b.run_until(from_seconds(5.2));
    ASSERT_TRUE(m.lockup());
    EXPECT_EQ(m.lockup()->handler, "Default_Handler");
    EXPECT_EQ(m.lockup()->exception, exc::HardFault);
    EXPECT_EQ(m.pc(), m.symbol("Default_Handler") & ~1u);
    const std::uint64_t ms = m.read_u64(m.symbol("ms"));
    const auto rows = b.lcd().rows();
    const std::uint64_t steps = b.stepper().total_steps();
    b.run_until(from_seconds(7.0));
    EXPECT_EQ(m.read_u64(m.symbol("ms")), ms) << "the millisecond count stands still";
    EXPECT_EQ(b.lcd().rows(), rows) << "the LCD keeps its last text";
    EXPECT_EQ(trimmed(rows[0]), "Current RPM");
    // The STEP output runs on at its rate: 1.8 s at 1037.48 Hz.
    EXPECT_NEAR(b.stepper().step_rate(), 1037.48, 0.01);
    EXPECT_NEAR(static_cast<double>(b.stepper().total_steps() - steps), 1.8 * 1037.48, 2.0);
    EXPECT_EQ(m.current_exception(), exc::HardFault);
}

}  // namespace
}  // namespace tw
