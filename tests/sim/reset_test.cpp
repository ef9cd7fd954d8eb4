// Resets: AIRCR.SYSRESETREQ (a system reset), AIRCR.VECTRESET (the core
// alone), both only with the key 0x05FA (ARMv7-M B3.2.6), and the board's
// reset button NRST. The core and the chip go back to their reset state
// and boot from the vector table; what hangs outside the chip keeps its
// own state.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/board_fixture.hpp"
#include "board/report_schema.hpp"
#include "chip/gpio.hpp"
#include "chip/i2c.hpp"
#include "chip/timer.hpp"
#include "core/elf_image.hpp"
#include "parts/encoder.hpp"
#include "parts/hd44780.hpp"
#include "parts/pcf8574.hpp"
#include "parts/terminal.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

constexpr std::uint32_t kRccAhb1enr = 0x40023830u;  // RM0383 6.3.9
constexpr std::uint32_t kI2c1Cr1 = 0x40005400u;     // RM0383 18.6.1

std::uint32_t word(Machine& m, const char* sym, std::uint32_t i = 0) {
    return m.read_u32(m.symbol(sym) + 4u * i);
}

// ---------------------------------------------------------------- AIRCR

TEST(AircrResets, SysResetReqRebootsTheChipVectResetTheCoreAlone) {
    const ElfImage image = ElfImage::load(test::program_path("reboot"));
    Board b(image);
    Machine& m = b.machine();
    // Boot 0: a keyless write, then SYSRESETREQ with the key; boot 1:
    // VECTRESET; boot 2: stop.
    m.write_u32(m.symbol("plan") + 0, 1);
    m.write_u32(m.symbol("plan") + 4, 2);
    m.run_for(from_ms(5));
    ASSERT_FALSE(m.lockup());
    ASSERT_EQ(word(m, "boots"), 3u);
    EXPECT_EQ(word(m, "past_keyless", 0), 1u) << "the keyless write let the program go on";
    EXPECT_EQ(b.diag().count("aircr-key"), 1u);
    EXPECT_EQ(b.diag().count("vectreset"), 1u);
    for (std::uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(::testing::Message() << "boot " << n);
        EXPECT_EQ(word(m, "boot_sp", n), 0x20020000u) << "SP from the vector table";
        EXPECT_EQ(word(m, "boot_control", n), 0u);
        EXPECT_EQ(word(m, "boot_shpr3", n), 0u) << "the system control space reset every time";
    }
    // RCC: at its reset value after power-on and after SYSRESETREQ; the
    // GPIOA clock the boot before turned on stays on through VECTRESET.
    EXPECT_EQ(word(m, "boot_ahb1enr", 0), 0u);
    EXPECT_EQ(word(m, "boot_ahb1enr", 1), 0u);
    EXPECT_EQ(word(m, "boot_ahb1enr", 2), 1u);
    // RCC CSR's reset flags (RM0383 6.3.21; each boot clears them with
    // RMVF): power-on sets PORRSTF, PINRSTF and BORRSTF; SYSRESETREQ
    // SFTRSTF and PINRSTF; VECTRESET, no reset of the chip, none.
    constexpr std::uint32_t kBor = 1u << 25, kPin = 1u << 26, kPor = 1u << 27, kSft = 1u << 28;
    EXPECT_EQ(word(m, "boot_csr", 0) & 0xFE000000u, kPor | kPin | kBor);
    EXPECT_EQ(word(m, "boot_csr", 1) & 0xFE000000u, kSft | kPin);
    EXPECT_EQ(word(m, "boot_csr", 2) & 0xFE000000u, 0u);
    // DEMCR, in the debug domain, is reset by a power-on reset only.
    EXPECT_EQ(word(m, "boot_demcr", 0), 0u);
    EXPECT_EQ(word(m, "boot_demcr", 1), 1u << 24);
    EXPECT_EQ(word(m, "boot_demcr", 2), 1u << 24);
    ASSERT_EQ(m.resets().size(), 2u);
    EXPECT_EQ(m.resets()[0].cause, ResetCause::Software);
    EXPECT_EQ(m.resets()[1].cause, ResetCause::VectorReset);
    EXPECT_GT(m.resets()[0].time, 0u);
    EXPECT_GT(m.resets()[1].time, m.resets()[0].time);
    EXPECT_EQ(*m.last_reset(), ResetCause::VectorReset);
}

// ---------------------------------------------------------------- NRST on the shipped image

std::string padded(std::string s) {
    s.resize(20, ' ');
    return s;
}

struct CleanRun {
    std::unique_ptr<Board> board;
    std::vector<I2cTransaction> transactions;
    double ramp_end_s = 0;
};

const CleanRun& clean_run() {
    static const CleanRun run = [] {
        CleanRun r;
        r.board = std::make_unique<Board>(test::firmware());
        r.board->i2c1().on_transaction_end(
            [&r](const I2cTransaction& t) { r.transactions.push_back(t); });
        r.board->run_until(from_seconds(4.0));
        r.ramp_end_s = to_seconds(*r.board->last_psc_write());
        return r;
    }();
    return run;
}

std::array<std::string, 2> clean_rows_at(double t) {
    std::array<std::string, 2> rows{padded(""), padded("")};
    for (const auto& c : clean_run().board->display_history()) {
        if (to_seconds(c.time) > t) {
            break;
        }
        rows = {c.row0, c.row1};
    }
    return rows;
}

// NRST 120 us into the first LCD transaction after `after_s` of the
// fault-free run: inside its first data byte (the address byte takes the
// first 90 us at 100 kHz).
double reset_inside_a_transaction(double after_s) {
    for (const auto& t : clean_run().transactions) {
        if (to_seconds(t.start) > after_s && t.data.size() >= 2) {
            return to_seconds(t.start) + 120e-6;
        }
    }
    ADD_FAILURE() << "no LCD transaction after " << after_s << " s";
    return after_s;
}

TEST(ResetButton, PartsKeepTheirStateTheChipStartsAfresh) {
    const double at = reset_inside_a_transaction(3.0);
    BoardOptions opt;
    opt.reset_at_s = {at};
    Board b(test::firmware(), opt);
    std::vector<I2cTransaction> cut;
    b.i2c1().on_transaction_end([&cut](const I2cTransaction& t) {
        if (t.end != I2cTransaction::End::Stop) {
            cut.push_back(t);
        }
    });
    b.run_until(from_seconds(at) - 1);
    const auto rows_before = b.lcd().rows();
    const auto latch_before = b.expander().outputs();
    const auto edges_before = b.encoder().edges();
    b.run_until(from_seconds(at) + from_us(1));
    Machine& m = b.machine();
    ASSERT_EQ(m.resets().size(), 1u);
    EXPECT_EQ(m.resets()[0].cause, ResetCause::Pin);
    // The chip: back at its reset values (the core has run a microsecond of
    // start-up code: RCC's enables and the timers' registers not yet set).
    EXPECT_EQ(m.read_u32(kRccAhb1enr), 0u);
    EXPECT_EQ(b.tim2().prescaler_preload(), 0u);
    EXPECT_EQ(b.tim3().counter(), 0u);
    // RCC CSR: the pin reset's flag beside the power-on ones (RM0383 6.3.21).
    EXPECT_EQ(m.read_u32(0x40023874u) & 0xFE000000u, 0x0E000000u);
    EXPECT_EQ(b.i2c1().read(kI2c1Cr1 - 0x40005400u, 4), 0u);
    // The transaction in flight was cut, not finished.
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_LE(to_seconds(cut[0].start), at);
    // The parts: the LCD shows what it showed, the expander's outputs stay,
    // the encoder has lost no edge.
    EXPECT_EQ(b.lcd().rows(), rows_before);
    EXPECT_EQ(b.expander().outputs(), latch_before);
    EXPECT_GT(edges_before, 0u);
    EXPECT_GE(b.encoder().edges(), edges_before) << "the shaft and its encoder do not start over";
    // The reset is reported as what it is, and the transaction it cut.
    EXPECT_EQ(b.diag().count("reset"), 1u);
    EXPECT_EQ(b.diag().count("i2c-disabled-mid-transfer"), 1u);
}

struct ResetMoment {
    const char* name;
    double after_s;  // the reset falls in the first LCD transaction after this
};

void PrintTo(const ResetMoment& c, std::ostream* os) {
    *os << c.name;
}

class RebootHeals : public ::testing::TestWithParam<ResetMoment> {};

TEST_P(RebootHeals, TheLcdShowsWhatAFaultFreeRunShowsAtTheSameTimeAfterBoot) {
    const double at = reset_inside_a_transaction(GetParam().after_s);
    BoardOptions opt;
    opt.reset_at_s = {at};
    Board b(test::firmware(), opt);
    // The reboot runs the fault-free run's course again from the reset on:
    // the LCD set up and cleared, the ramp, then the display loop. Every
    // change of rows 0 and 1 after it is the fault-free run's, at the same
    // time after boot (to within a few microseconds: the shaft, the LCD and
    // the bus are not where they were at power-on).
    constexpr double kSpan = 3.5;  // s after boot: the ramp and two refreshes
    b.run_until(from_seconds(at + kSpan));
    auto nonblank = [](const Board::DisplayChange& c) {
        return c.row0 != padded("") || c.row1 != padded("");
    };
    std::vector<Board::DisplayChange> got, want;
    for (const auto& c : b.display_history()) {
        if (to_seconds(c.time) > at && nonblank(c)) {
            got.push_back(c);
        }
    }
    for (const auto& c : clean_run().board->display_history()) {
        if (to_seconds(c.time) <= kSpan && nonblank(c)) {
            want.push_back(c);
        }
    }
    ASSERT_GT(want.size(), 20u);
    ASSERT_EQ(got.size(), want.size());
    double worst_us = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "change " << i);
        EXPECT_EQ(got[i].row0, want[i].row0);
        EXPECT_EQ(got[i].row1, want[i].row1);
        const double dt_us = (to_seconds(got[i].time) - at - to_seconds(want[i].time)) * 1e6;
        worst_us = std::max(worst_us, std::abs(dt_us));
        EXPECT_LT(std::abs(dt_us), 5.0);
    }
    const auto rows = b.lcd().rows();
    fmt::print(
        "NRST at {:.6f} s: {} changes of the rows after it, each the fault-free run's "
        "(at most {:.2f} us apart after boot); at {:.3f} s \"{}\" / \"{}\"\n",
        at, got.size(), worst_us, at + kSpan, rows[0], rows[1]);
    EXPECT_EQ(rows[0], padded("Current RPM"));
    EXPECT_EQ(rows[1], clean_rows_at(kSpan)[1]);
    EXPECT_EQ(rows[2], padded(""));
    EXPECT_EQ(rows[3], padded(""));
    EXPECT_TRUE(b.lcd().four_bit());
    EXPECT_FALSE(b.lcd().expecting_lower_nibble());
    // And the LCD was written after the reset, not left as it was.
    ASSERT_TRUE(b.last_psc_write());
    EXPECT_GT(to_seconds(*b.last_psc_write()), at) << "the ramp ran again after the reboot";
}

// In the LCD's set-up at boot (the controller left half set up), and in a
// row's text on the display loop (the controller in 4-bit mode, a byte cut).
const ResetMoment kMoments[] = {{"InTheLcdSetUp", 0.05}, {"InARowOfText", 3.0}};

INSTANTIATE_TEST_SUITE_P(ResetButton, RebootHeals, ::testing::ValuesIn(kMoments),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the console line

// A reset puts PA2 back to an input (RM0383 8.3.1, MODER reset value) and
// USART2 off: nothing on the chip drives the TX line until the start-up code
// sets it up again. The VCP input that listens on it is pulled up, so the
// line stays high and the terminal sees no start bit, whatever the reset.
class ConsoleLineThroughResets : public ::testing::TestWithParam<ResetCause> {};

TEST_P(ConsoleLineThroughResets, IdlesHighAndTheTerminalReceivesNothing) {
    Board b(test::firmware());
    Machine& m = b.machine();
    std::vector<Picoseconds> falls;
    b.gpioa().on_change(2, [&falls, &b](bool level) {
        if (!level) {
            falls.push_back(b.scheduler().now());
        }
    });
    for (const double at : {1.0, 2.0}) {
        b.scheduler().at(from_seconds(at), [&m] { m.request_reset(GetParam()); });
    }
    b.run_until(from_seconds(2.5));
    ASSERT_EQ(m.resets().size(), 2u);
    EXPECT_EQ(m.resets()[0].cause, GetParam());
    EXPECT_TRUE(b.gpioa().level(2));
    EXPECT_TRUE(falls.empty()) << "PA2 went low at " << to_seconds(falls.front()) << " s";
    EXPECT_TRUE(b.terminal().received().empty()) << b.terminal().received().size() << " bytes";
    EXPECT_EQ(b.terminal().framing_errors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Causes, ConsoleLineThroughResets,
                         ::testing::Values(ResetCause::Pin, ResetCause::Software),
                         [](const auto& info) { return std::string(reset_cause_name(info.param)); });

// ---------------------------------------------------------------- the command line

TEST(ResetButton, CommandLineCountsResetsInTheReport) {
    const std::string report = test::scratch_path("report.json");
    const std::string cmd = fmt::format(
        "{} {} --time 2 --lcd none -q --reset-at 0.5 --reset-at 1.25 --report {} "
        ">/dev/null 2>&1",
        TARNWICK_SIM_EXE, TARNWICK_ELF, report);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(test::report_matches_schema(report));
    std::ifstream in(report);
    const auto r = nlohmann::json::parse(in);
    ASSERT_TRUE(r.contains("resets"));
    EXPECT_EQ(r["resets"]["count"], 2);
    EXPECT_EQ(r["resets"]["events"][0]["cause"], "NRST");
    // Each press is an injected fault of its own, an instant.
    ASSERT_EQ(r["injected_faults"].size(), 2u);
    EXPECT_EQ(r["injected_faults"][1]["kind"], "reset");
    EXPECT_EQ(r["injected_faults"][1]["from_s"], r["injected_faults"][1]["to_s"]);
    EXPECT_EQ(r["warning_counts"]["reset"], 2);
    // Each at the first instruction boundary at or after the press.
    for (const auto& [i, t] : {std::pair{0, 0.5}, std::pair{1, 1.25}}) {
        const double got = r["resets"]["events"][i]["time_s"].get<double>();
        EXPECT_GE(got, t - 1e-9);
        EXPECT_LT(got, t + 1e-6);
    }
}

TEST(ResetButton, CommandLineRefusesATimeThatIsNotANumber) {
    for (const char* bad : {"nan", "-1", "soon"}) {
        const std::string cmd = fmt::format(
            "{} {} --time 1 --lcd none -q --reset-at {} "
            ">/dev/null 2>&1",
            TARNWICK_SIM_EXE, TARNWICK_ELF, bad);
        const int rc = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2) << bad;
    }
}

}  // namespace
}  // namespace tw
