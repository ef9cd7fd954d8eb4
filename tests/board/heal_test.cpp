// The shipped image survives faults on the display bus: after the fault the
// LCD shows what a fault-free run shows, within one refresh; a slave that
// holds SDA low is clocked free by hand (I2C-bus "bus clear": up to nine SCL
// pulses, then a STOP) before the block is reset.
//
// Faults: SDA held low (the board's own fault window), the expander absent
// and then present, and SDA held low for a moment inside a chosen
// transaction, so that the expander takes only part of an instruction or a
// character (a lost cursor command, half a byte in 4-bit mode).
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory_map.hpp"
#include "board_fixture.hpp"
#include "chip/gpio.hpp"
#include "chip/i2c.hpp"
#include "parts/hd44780.hpp"
#include "core/i2c_bus.hpp"
#include "parts/pcf8574.hpp"

namespace tw {
namespace {

constexpr int kScl = 8, kSda = 9;  // PB8, PB9
// One refresh: the display loop's 500 ms wait, the set-up of the LCD after a
// fault (14 ms of waits) and one pass of LCD traffic (about 11 ms).
constexpr double kOneRefreshS = 0.55;

using Rows = std::array<std::string, 4>;

std::string padded(std::string s) {
    s.resize(20, ' ');
    return s;
}

// The fault-free run, once: its display history, its transactions and its
// LCD at a few moments.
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
        r.board->run_until(from_seconds(4.5));
        r.ramp_end_s = to_seconds(*r.board->last_psc_write());
        return r;
    }();
    return run;
}

// Rows 0 and 1 of the fault-free run at time t (rows 2 and 3 stay blank
// there: checked at its end).
Rows clean_rows_at(double t) {
    Rows rows{padded(""), padded(""), padded(""), padded("")};
    for (const auto& c : clean_run().board->display_history()) {
        if (to_seconds(c.time) > t) {
            break;
        }
        rows[0] = c.row0;
        rows[1] = c.row1;
    }
    return rows;
}

// A transaction of the fault-free run after `after_s` whose first data
// byte is `first` (the upper nibble with E and the backlight), and the
// `index`-th such one.
const I2cTransaction& clean_transaction(double after_s, std::uint8_t first, int index = 0) {
    for (const auto& t : clean_run().transactions) {
        if (to_seconds(t.start) > after_s && !t.data.empty() && t.data[0].value == first) {
            if (index-- == 0) {
                return t;
            }
        }
    }
    throw std::runtime_error("no such transaction in the fault-free run");
}

bool is_whole(const I2cTransaction& t) {
    return t.address_acked && t.end == I2cTransaction::End::Stop &&
           std::all_of(t.data.begin(), t.data.end(),
                       [](const I2cByteRecord& d) { return d.acked; });
}

std::string text_at(Machine& m, std::uint32_t addr, std::size_t max) {
    std::string s;
    for (std::size_t i = 0; i < max; ++i) {
        const auto word = m.read_u32((addr + static_cast<std::uint32_t>(i)) & ~3u);
        const char c = static_cast<char>((word >> (8 * ((addr + i) & 3u))) & 0xFFu);
        if (c == '\0') {
            break;
        }
        s.push_back(c);
    }
    return s;
}

struct HealCase {
    const char* name;
    // Sets the fault up on a fresh board's options and scheduler; returns
    // the time (s) at which the fault ends.
    std::function<double(BoardOptions&)> options;
    std::function<void(Board&)> schedule;
};

void PrintTo(const HealCase& c, std::ostream* os) {
    *os << c.name;
}

// The SDA window that cuts into a transaction of the fault-free run,
// `from_us` after its start, for `for_us`.
std::pair<double, double> window_in(const I2cTransaction& t, double from_us, double for_us) {
    const double s = to_seconds(t.start) + from_us * 1e-6;
    return {s, s + for_us * 1e-6};
}

const HealCase kCases[] = {
    {"SdaLowAt3sFor200ms",
     [](BoardOptions& o) {
         o.sda_low = {{3.0, 3.2}};
         return 3.2;
     },
     nullptr},
    {"SdaLowDuringLcdSetUp",
     [](BoardOptions& o) {
         o.sda_low = {{0.04, 0.3}};
         return 0.3;
     },
     nullptr},
    {"ExpanderAbsentForTheFirst3s",
     [](BoardOptions& o) {
         o.expander_present = false;
         return 3.0;
     },
     [](Board& b) {
         Pcf8574& x = b.expander();
         b.scheduler().at(from_seconds(3.0), [&x] { x.set_presence(Pcf8574::Presence::Present); });
     }},
    // 0xCC: upper nibble of the set-address instruction 0xC0 (row 1), with E
    // and the backlight. 120 us after the start: inside the first data byte
    // (at 100 kHz the address byte takes the first 90 us), so the
    // instruction is lost and row 1's text would land on row 0.
    {"CursorCommandLost",
     [](BoardOptions& o) {
         const auto w = window_in(clean_transaction(3.0, 0xCC), 120, 40);
         o.sda_low = {w};
         return w.second;
     },
     nullptr},
    // 0x3D: upper nibble of '3' with RS, the first character of row 1.
    // 300 us after the start: inside the third data byte, after E has
    // fallen on the first nibble, so the controller holds half a byte.
    {"CharacterCutAfterItsFirstNibble",
     [](BoardOptions& o) {
         const auto w = window_in(clean_transaction(3.0, 0x3D), 300, 40);
         o.sda_low = {w};
         return w.second;
     },
     nullptr},
};

class DisplayHeals : public ::testing::TestWithParam<HealCase> {};

TEST_P(DisplayHeals, WithinOneRefreshTheLcdShowsWhatAFaultFreeRunShows) {
    const HealCase& c = GetParam();
    BoardOptions opt;
    const double fault_end = c.options(opt);
    Board b(test::firmware(), opt);
    if (c.schedule) {
        c.schedule(b);
    }
    // Transactions the expander took whole, up to the end of the fault.
    std::uint64_t whole = 0;
    const Picoseconds end_time = from_seconds(fault_end);
    b.i2c1().on_transaction_end([&whole, end_time](const I2cTransaction& t) {
        whole += is_whole(t) && t.start <= end_time ? 1 : 0;
    });
    // The display loop starts when the ramp is over; a fault that ends
    // before has its first refresh then.
    b.run_until(from_seconds(std::max(fault_end, clean_run().ramp_end_s)));
    Machine& m = b.machine();
    const double from = to_seconds(m.now());
    // The first pass from here sets the LCD up again, then writes the rows;
    // it ends where the display loop's wait begins.
    ASSERT_TRUE(m.run_to("lcd_restore", from_seconds(1))) << c.name << ": no set-up again";
    const double restore_at = to_seconds(m.now());
    ASSERT_TRUE(m.run_to("setCursor", from_ms(200)));
    ASSERT_TRUE(m.run_to("delay", from_ms(200)));
    const double right_at = to_seconds(m.now());

    // What the firmware meant to show in this pass, on a cleared LCD.
    const std::string speed = text_at(m, m.symbol("char_lcd"), 20);
    const Rows want{padded("Current RPM"), padded(speed), padded(""), padded("")};
    const auto rows = b.lcd().rows();
    for (std::size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(rows[r], want[r]) << c.name << ": row " << r << " at " << right_at << " s";
    }
    EXPECT_TRUE(b.lcd().four_bit());
    EXPECT_FALSE(b.lcd().expecting_lower_nibble()) << "4-bit transfers in step again";
    EXPECT_TRUE(b.lcd().two_lines());
    EXPECT_TRUE(b.lcd().display_on());
    EXPECT_FALSE(b.lcd().cursor_on());
    EXPECT_FALSE(b.lcd().blink_on());
    EXPECT_TRUE(b.lcd().increment());
    EXPECT_EQ(b.lcd().display_shift(), 0);
    // And they are the rows of the fault-free run at the same moment.
    const Rows clean = clean_rows_at(right_at);
    EXPECT_EQ(rows[0], clean[0]) << c.name;
    EXPECT_EQ(rows[1], clean[1]) << c.name;

    // The fault did cut the LCD's traffic.
    const auto clean_whole = std::count_if(
        clean_run().transactions.begin(), clean_run().transactions.end(),
        [end_time](const I2cTransaction& t) { return is_whole(t) && t.start <= end_time; });
    EXPECT_LT(whole, static_cast<std::uint64_t>(clean_whole)) << c.name;

    fmt::print(
        "{}: fault over at {:.4f} s, LCD set up again at {:.4f} s, display right at "
        "{:.4f} s ({:.1f} ms after the first refresh could begin); {} whole transactions "
        "against {} without the fault\n",
        c.name, fault_end, restore_at, right_at, (right_at - from) * 1e3, whole, clean_whole);
    EXPECT_LE(right_at - from, kOneRefreshS);
    EXPECT_EQ(b.diag().count("lcd-busy"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, DisplayHeals, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DisplayHeals, FaultFreeRunKeepsRowsTwoAndThreeBlank) {
    const auto rows = clean_run().board->lcd().rows();
    EXPECT_EQ(rows[0], padded("Current RPM"));
    EXPECT_EQ(rows[2], padded(""));
    EXPECT_EQ(rows[3], padded(""));
    EXPECT_EQ(clean_run().board->diag().total(), 0u);
}

// ---------------------------------------------------------------- bus clear

// A slave stuck in the middle of a byte: it holds SDA low until it has seen
// `clocks_to_release` falling edges of SCL, then lets go (the I2C-bus
// standard's bus clear). It also records every edge of both lines.
struct StuckSlave {
    struct Edge {
        Picoseconds t;
        int pin;
        bool level;
    };
    Board& b;
    int clocks_to_release;
    int falling_seen = 0;
    bool holding = false;
    std::vector<Edge> edges;

    StuckSlave(Board& board, int clocks) : b(board), clocks_to_release(clocks) {
        b.gpiob().on_change(kScl, [this](bool l) {
            edges.push_back({b.scheduler().now(), kScl, l});
            if (!l && holding && ++falling_seen >= clocks_to_release) {
                holding = false;
                b.i2c_bus().hold_sda_low(false);
            }
        });
        b.gpiob().on_change(kSda, [this](bool l) {
            edges.push_back({b.scheduler().now(), kSda, l});
        });
    }
    void grab() {
        holding = true;
        b.i2c_bus().hold_sda_low(true);
    }
};

// Writes of I2C1 CR1 that set SWRST (bit 15), RM0383 18.6.1.
std::size_t swrst_writes(const std::vector<Access>& trace) {
    return static_cast<std::size_t>(std::count_if(trace.begin(), trace.end(), [](const Access& a) {
        return a.write && a.addr == test::kI2c1Cr1 && (a.value & 0x8000u) != 0;
    }));
}

struct ClearCase {
    const char* name;
    int clocks_to_release;  // 0: never (a short, not a slave)
};

void PrintTo(const ClearCase& c, std::ostream* os) {
    *os << c.name;
}

class BusClear : public ::testing::TestWithParam<ClearCase> {};

// On the display loop of the shipped image: the slave grabs SDA between two
// passes; the next pass finds the bus BUSY and clears it.
TEST_P(BusClear, NineClocksAtMostThenAStopThenTheBlock) {
    const ClearCase& c = GetParam();
    Board b(test::firmware());
    b.run_until(from_seconds(3.2));  // between two passes of the display loop
    StuckSlave slave(b, c.clocks_to_release > 0 ? c.clocks_to_release : 1000);
    slave.grab();
    b.machine().bus().set_tracing(true);
    const Picoseconds grabbed = b.machine().now();
    ASSERT_EQ(b.run_until(from_seconds(3.7)), EndReason::Time);  // one pass later

    std::vector<StuckSlave::Edge> scl, sda;
    for (const auto& e : slave.edges) {
        (e.pin == kScl ? scl : sda).push_back(e);
    }
    ASSERT_FALSE(scl.empty()) << "SCL pulsed by hand";
    // SCL pulses: each low at least 4.7 us and high at least 4.0 us
    // (standard mode), at most nine.
    int pulses = 0;
    for (std::size_t k = 0; k + 1 < scl.size(); ++k) {
        const double us = to_seconds(scl[k + 1].t - scl[k].t) * 1e6;
        if (!scl[k].level) {
            ++pulses;
            EXPECT_GE(us, 4.7) << "SCL low, pulse " << pulses;
        } else {
            EXPECT_GE(us, 4.0) << "SCL high after pulse " << pulses;
        }
    }
    const double clear_us = to_seconds(scl.back().t - scl.front().t) * 1e6;
    fmt::print(
        "{}: {} SCL edges by hand over {:.1f} us, first {:.3f} ms after SDA was grabbed, "
        "{} software resets\n",
        c.name, scl.size(), clear_us, to_seconds(scl.front().t - grabbed) * 1e3,
        swrst_writes(b.machine().bus().trace()));
    if (c.clocks_to_release > 0) {
        // Clocked until SDA came free, then a STOP: SCL low, SDA low, SCL
        // high, SDA high (SDA rising while SCL is high).
        EXPECT_EQ(slave.falling_seen, c.clocks_to_release);
        // No clock after SDA came free but the STOP's own.
        const auto falls =
            std::count_if(scl.begin(), scl.end(), [](const auto& e) { return !e.level; });
        EXPECT_EQ(falls, c.clocks_to_release + 1);
        ASSERT_GE(sda.size(), 3u);
        const auto& rise = sda.back();
        EXPECT_TRUE(rise.level);
        EXPECT_TRUE(b.gpiob().level(kScl));
        EXPECT_GT(rise.t, scl.back().t) << "SDA rises after SCL: a stop condition";
        EXPECT_FALSE(sda[sda.size() - 2].level);
        EXPECT_EQ(swrst_writes(b.machine().bus().trace()), 0u)
            << "a bus freed by hand needs no software reset";
    } else {
        // SDA never comes free: nine pulses, no STOP, then the software reset.
        EXPECT_EQ(slave.falling_seen, 9);
        EXPECT_EQ(pulses, 9);
        EXPECT_GE(swrst_writes(b.machine().bus().trace()), 1u);
        b.i2c_bus().hold_sda_low(false);
        b.run_until(from_seconds(4.3));
    }
    // The pins are the block's again, and the display is right.
    EXPECT_EQ(b.gpiob().mode(kScl), PinMode::Alternate);
    EXPECT_EQ(b.gpiob().mode(kSda), PinMode::Alternate);
    EXPECT_EQ(b.gpiob().af(kScl), 4u);
    EXPECT_EQ(b.gpiob().af(kSda), 4u);
    EXPECT_TRUE(b.gpiob().open_drain(kScl) && b.gpiob().open_drain(kSda));
    EXPECT_EQ(b.diag().count("pin-contention"), 0u);
    EXPECT_EQ(b.diag().count("i2c-pins-unrouted"), 0u);
    EXPECT_EQ(b.lcd().rows()[0], padded("Current RPM"));
    EXPECT_EQ(b.lcd().rows()[1], clean_rows_at(to_seconds(b.machine().now()))[1]);
}

INSTANTIATE_TEST_SUITE_P(Slaves, BusClear,
                         ::testing::Values(ClearCase{"ReleasesAfterOneClock", 1},
                                           ClearCase{"ReleasesAfterNineClocks", 9},
                                           ClearCase{"NeverReleases", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw
