// HD44780 against the Hitachi datasheet: power-up state, initialisation by
// instruction, 4-bit nibble pairing, DDRAM layout and address counter,
// execution times and the busy window, the A00 character ROM; and the
// PCF8574 backpack wiring.
#include "parts/hd44780.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/scheduler.hpp"
#include "core/i2c_bus.hpp"
#include "parts/lcd_backpack.hpp"
#include "parts/pcf8574.hpp"
#include "support/param_names.hpp"

namespace tw {
namespace {

// The controller wired as on a 4-bit backpack: DB7..DB4 driven, DB3..DB0
// pulled high.
class Hd44780Test : public ::testing::Test {
protected:
    Scheduler sched;
    Diagnostics diag;
    Hd44780 lcd{"LCD", diag, sched};

    void SetUp() override {
        diag.time_source = [this] { return sched.now(); };
    }
    void wait_us(double us) { sched.run_until(sched.now() + from_us(us)); }
    void wait_idle() { sched.run_until(std::max(sched.now(), lcd.busy_until())); }
    // One E pulse with the nibble on DB7..DB4.
    void strobe(std::uint8_t nibble, bool rs) {
        const auto db = static_cast<std::uint8_t>((nibble << 4) | 0x0F);
        lcd.set_inputs(db, rs, false, true);
        wait_us(1);
        lcd.set_inputs(db, rs, false, false);
        wait_us(1);
    }
    // Two nibbles, upper first, without waiting for the controller.
    void send(std::uint8_t b, bool rs) {
        strobe(static_cast<std::uint8_t>(b >> 4), rs);
        strobe(static_cast<std::uint8_t>(b & 0xF), rs);
    }
    void cmd(std::uint8_t c) {
        wait_idle();
        send(c, false);
    }
    void data(std::uint8_t d) {
        wait_idle();
        send(d, true);
    }
    void text(const std::string& s) {
        for (char c : s) {
            data(static_cast<std::uint8_t>(c));
        }
    }
    // A read of the busy flag and address counter in 4-bit mode (RW = 1,
    // RS = 0): two E pulses, DB7..DB4 taken while E is high.
    std::uint8_t read_bf_ac() {
        const auto pulse = [this] {
            lcd.set_inputs(0xFF, false, true, true);
            const auto v = lcd.data_out();
            lcd.set_inputs(0xFF, false, true, false);
            return v.value_or(0x00);
        };
        const std::uint8_t hi = pulse();
        const std::uint8_t lo = pulse();
        EXPECT_EQ(hi & 0x0F, 0x0F) << "DB3..DB0 are not driven in 4-bit mode";
        return static_cast<std::uint8_t>((hi & 0xF0) | (lo >> 4));
    }
    // Initialisation by instruction to 4-bit, 2 lines, display on.
    void init_4bit() {
        sched.run_until(from_ms(40));
        strobe(0x3, false);
        wait_us(4100);
        strobe(0x3, false);
        wait_us(100);
        strobe(0x3, false);
        wait_idle();
        strobe(0x2, false);
        for (std::uint8_t c : {0x28, 0x08, 0x01, 0x06, 0x0C}) {
            cmd(c);
        }
        wait_idle();
    }
};

TEST_F(Hd44780Test, PowerUpState) {
    EXPECT_FALSE(lcd.four_bit());
    EXPECT_FALSE(lcd.two_lines());
    EXPECT_FALSE(lcd.display_on());
    EXPECT_TRUE(lcd.increment());
    EXPECT_EQ(lcd.cursor_address(), 0x00);
    EXPECT_EQ(lcd.busy_until(), from_ms(10));
    for (auto c : lcd.ddram()) {
        ASSERT_EQ(c, 0x20);
    }
    for (const auto& row : lcd.rows()) {
        EXPECT_EQ(row, std::string(20, ' '));
    }
}

TEST_F(Hd44780Test, InitialisationByInstructionEndsIn4BitMode) {
    sched.run_until(from_ms(40));
    // 8-bit mode: one strobe is a whole byte, DB3..DB0 read 1: 0x3F.
    strobe(0x3, false);
    EXPECT_FALSE(lcd.four_bit());
    EXPECT_TRUE(lcd.two_lines()) << "N came from the pulled-up DB3";
    wait_us(4100);
    strobe(0x3, false);
    wait_us(100);
    strobe(0x3, false);
    wait_idle();
    strobe(0x2, false);  // 0x2F: function set, DL = 0
    EXPECT_TRUE(lcd.four_bit());
    EXPECT_FALSE(lcd.expecting_lower_nibble()) << "the next nibble is an upper one";
    EXPECT_EQ(lcd.instructions(), 4u);
    cmd(0x28);
    EXPECT_TRUE(lcd.two_lines());
    EXPECT_FALSE(lcd.font_5x10());
    cmd(0x08);
    cmd(0x01);
    cmd(0x06);
    cmd(0x0C);
    EXPECT_TRUE(lcd.display_on());
    EXPECT_FALSE(lcd.cursor_on());
    EXPECT_EQ(lcd.cursor_address(), 0x00);
    EXPECT_EQ(diag.total(), 0u);
}

TEST_F(Hd44780Test, TwoNibbleWakeUpStepsAlsoReach4BitMode) {
    sched.run_until(from_ms(50));
    // Each wake-up value sent as a whole instruction: 0x0 nibble (0x0F in
    // 8-bit mode: display on, cursor, blink) then the function-set nibble.
    for (std::uint8_t v : {0x03, 0x03, 0x03, 0x02}) {
        wait_us(1000);
        strobe(0x0, false);
        wait_us(56);  // two bus bytes at 320 kHz: past the 37 us
        strobe(v, false);
    }
    EXPECT_TRUE(lcd.four_bit());
    EXPECT_FALSE(lcd.expecting_lower_nibble());
    EXPECT_TRUE(lcd.display_on()) << "the 0x0F of the undriven low lines";
    wait_us(1000);
    send(0x28, false);
    EXPECT_TRUE(lcd.two_lines());
    EXPECT_FALSE(lcd.font_5x10());
}

TEST_F(Hd44780Test, NibblePairingUpperFirst) {
    init_4bit();
    data(0x48);
    EXPECT_EQ(lcd.ddram_at(0x00), 0x48);
    wait_idle();
    strobe(0x4, true);  // a lone nibble: pairing now off by one
    EXPECT_TRUE(lcd.expecting_lower_nibble());
    EXPECT_EQ(lcd.data_writes(), 1u);
    wait_idle();
    send(0x21, true);  // lower of the lone one pairs with 0x2: 0x42 written
    EXPECT_EQ(lcd.ddram_at(0x01), 0x42);
    EXPECT_TRUE(lcd.expecting_lower_nibble());
}

struct WrapCase {
    const char* name;
    bool two_lines;
    bool increment;
    std::uint8_t from;
    std::uint8_t to;
};

class Hd44780Wrap : public Hd44780Test, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(Hd44780Wrap, AddressCounterAfterAWrite) {
    const auto& p = GetParam();
    init_4bit();
    cmd(p.two_lines ? 0x28 : 0x20);
    cmd(p.increment ? 0x06 : 0x04);
    cmd(static_cast<std::uint8_t>(0x80 | p.from));
    data('x');
    wait_idle();
    EXPECT_EQ(lcd.ddram_at(p.from), 'x');
    EXPECT_EQ(lcd.cursor_address(), p.to);
}

INSTANTIATE_TEST_SUITE_P(
    Counter, Hd44780Wrap,
    ::testing::Values(WrapCase{"line1_end_to_line2", true, true, 0x27, 0x40},
                      WrapCase{"line2_end_to_start", true, true, 0x67, 0x00},
                      WrapCase{"within_line1", true, true, 0x13, 0x14},
                      WrapCase{"down_line2_start_to_line1_end", true, false, 0x40, 0x27},
                      WrapCase{"down_start_to_line2_end", true, false, 0x00, 0x67},
                      WrapCase{"one_line_end_to_start", false, true, 0x4F, 0x00}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Hd44780Test, TwentyFourRowLayout) {
    init_4bit();
    const std::pair<std::uint8_t, int> starts[] = {{0x80, 0}, {0xC0, 1}, {0x94, 2}, {0xD4, 3}};
    for (auto [c, row] : starts) {
        cmd(c);
        data(static_cast<std::uint8_t>('0' + row));
    }
    wait_idle();
    const auto rows = lcd.rows();
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(rows[row][0], '0' + row) << "row " << row;
    }
}

TEST_F(Hd44780Test, TwentyFiveCharactersContinueOnRowTwo) {
    init_4bit();
    cmd(0x80);
    text("ABCDEFGHIJKLMNOPQRSTUVWXY");
    wait_idle();
    const auto rows = lcd.rows();
    EXPECT_EQ(rows[0], "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(rows[1], std::string(20, ' '));
    EXPECT_EQ(rows[2], "UVWXY" + std::string(15, ' '));
    EXPECT_EQ(lcd.cursor_address(), 0x19);
}

TEST_F(Hd44780Test, ByteWhileBusyIsReportedAndDropped) {
    init_4bit();
    cmd(0x80);
    data('A');
    send('B', true);  // about 4 us after 'A': still busy for 41 us
    wait_idle();
    EXPECT_EQ(diag.count("lcd-busy"), 1u);
    EXPECT_NE(diag.warnings().back().message.find("data 0x42 ('B')"), std::string::npos);
    EXPECT_NE(diag.warnings().back().message.find("data 0x41"), std::string::npos)
        << "names what was running";
    EXPECT_EQ(lcd.ddram_at(0x00), 'A');
    EXPECT_EQ(lcd.ddram_at(0x01), ' ');
    EXPECT_EQ(lcd.cursor_address(), 0x01);
    EXPECT_EQ(lcd.dropped(), 1u);
    EXPECT_FALSE(lcd.expecting_lower_nibble()) << "both nibbles counted";
    data('C');
    EXPECT_EQ(lcd.ddram_at(0x01), 'C');
}

struct ClearCase {
    double fosc_hz;
    double ms;
};

class Hd44780ClearTime : public ::testing::TestWithParam<ClearCase> {};

TEST_P(Hd44780ClearTime, ClearKeepsTheControllerBusy) {
    Scheduler sched;
    Diagnostics diag;
    Hd44780::Config cfg;
    cfg.fosc_hz = GetParam().fosc_hz;
    Hd44780 lcd{"LCD", diag, sched, cfg};
    sched.run_until(from_ms(20));
    lcd.set_inputs(0x01, false, false, true);  // 8-bit interface: one strobe
    lcd.set_inputs(0x01, false, false, false);
    EXPECT_EQ(lcd.busy_until() - from_ms(20), from_ms(GetParam().ms));
    sched.run_until(lcd.busy_until() - 1);
    lcd.set_inputs(0x0C, false, false, true);
    lcd.set_inputs(0x0C, false, false, false);
    EXPECT_EQ(diag.count("lcd-busy"), 1u);
    EXPECT_FALSE(lcd.display_on());
    sched.run_until(lcd.busy_until());
    lcd.set_inputs(0x0C, false, false, true);
    lcd.set_inputs(0x0C, false, false, false);
    EXPECT_TRUE(lcd.display_on());
}

INSTANTIATE_TEST_SUITE_P(Fosc, Hd44780ClearTime,
                         ::testing::Values(ClearCase{270'000.0, 1.52},
                                           ClearCase{190'000.0, 1.52 * 270.0 / 190.0}),
                         [](const auto& info) {
                             return fmt::format("{}kHz",
                                                static_cast<int>(info.param.fosc_hz / 1e3));
                         });

TEST(Hd44780Timing, ExecutionTimesAt270kHz) {
    Scheduler sched;
    Diagnostics diag;
    Hd44780 lcd{"LCD", diag, sched};
    EXPECT_EQ(lcd.execution_time(0x01, false), from_us(1520));
    EXPECT_EQ(lcd.execution_time(0x02, false), from_us(1520));
    EXPECT_EQ(lcd.execution_time(0x28, false), from_us(37));
    EXPECT_EQ(lcd.execution_time(0x80, false), from_us(37));
    EXPECT_EQ(lcd.execution_time('A', true), from_us(41));
}

TEST_F(Hd44780Test, StrobesDuringPowerUpAreDropped) {
    sched.run_until(from_ms(5));
    strobe(0x3, false);
    EXPECT_EQ(diag.count("lcd-busy"), 1u);
    EXPECT_FALSE(lcd.two_lines());
}

TEST(Hd44780Rom, A00Glyphs) {
    EXPECT_EQ(Hd44780::glyph(0xDF), "°");
    EXPECT_EQ(Hd44780::glyph(0x5C), "¥");
    EXPECT_EQ(Hd44780::glyph(0x7E), "→");
    EXPECT_EQ(Hd44780::glyph(0x7F), "←");
    EXPECT_EQ(Hd44780::glyph('A'), "A");
    EXPECT_EQ(Hd44780::glyph(0xB1), "ｱ");
    EXPECT_EQ(Hd44780::glyph(0xE4), "μ");
}

TEST_F(Hd44780Test, RendersDegreeSignAndBlanksWhenOff) {
    init_4bit();
    cmd(0xC0);
    text("25");
    data(0xDF);
    data('C');
    wait_idle();
    EXPECT_EQ(lcd.rows()[1], "25°C" + std::string(16, ' '));
    EXPECT_EQ(lcd.raw_rows()[1][2], 0xDF);
    cmd(0x08);
    wait_idle();
    EXPECT_EQ(lcd.rows()[1], std::string(20, ' '));
    EXPECT_EQ(lcd.ddram_at(0x42), 0xDF) << "display off keeps DDRAM";
}

TEST_F(Hd44780Test, ChangeListenerOnVisibleChangesOnly) {
    int changes = 0;
    lcd.on_change([&] { ++changes; });
    init_4bit();
    const int after_init = changes;
    data('Z');
    EXPECT_EQ(changes, after_init + 1);
    cmd(0x06);  // entry mode: nothing visible
    EXPECT_EQ(changes, after_init + 1);
}

TEST_F(Hd44780Test, CursorShiftAndDisplayShift) {
    init_4bit();
    cmd(0x80);
    cmd(0x14);
    cmd(0x14);
    wait_idle();
    EXPECT_EQ(lcd.cursor_address(), 0x02);
    data('Q');
    cmd(0x18);  // display shift left: the window moves one cell on
    wait_idle();
    EXPECT_EQ(lcd.rows()[0][1], 'Q');
    cmd(0x02);  // return home undoes the shift
    wait_idle();
    EXPECT_EQ(lcd.rows()[0][2], 'Q');
    EXPECT_EQ(lcd.cursor_address(), 0x00);
}

struct BusyCase {
    const char* name;
    std::vector<std::uint8_t> before;  // instructions sent (and finished) first
    std::uint8_t byte;
    bool rs;
    double exec_us;
    std::uint8_t ac_after;
};

void PrintTo(const BusyCase& c, std::ostream* os) {
    *os << c.name;
}

class Hd44780BusyRead : public Hd44780Test, public ::testing::WithParamInterface<BusyCase> {};

// BF is 1 from the strobe that starts an instruction until its execution
// time has passed, and the address counter reads as the instruction left it.
TEST_P(Hd44780BusyRead, BusyFlagExactlyWhileTheInstructionExecutes) {
    const auto c = GetParam();
    init_4bit();
    for (auto b : c.before) {
        cmd(b);
    }
    wait_idle();
    EXPECT_EQ(read_bf_ac(), 0x00 | lcd.cursor_address()) << "idle: BF = 0";
    send(c.byte, c.rs);
    const Picoseconds t_exec = sched.now() - from_us(1);  // the second falling edge of E
    EXPECT_EQ(read_bf_ac(), 0x80 | c.ac_after);
    sched.run_until(t_exec + from_us(c.exec_us) - 1);
    EXPECT_EQ(read_bf_ac(), 0x80 | c.ac_after) << "one cycle before the end";
    sched.run_until(t_exec + from_us(c.exec_us));
    EXPECT_EQ(read_bf_ac(), c.ac_after);
    data('x');  // the reads kept the nibble pairing
    EXPECT_EQ(diag.count("lcd-busy"), 0u);
    EXPECT_EQ(lcd.expecting_lower_nibble(), false);
}

INSTANTIATE_TEST_SUITE_P(
    Datasheet, Hd44780BusyRead,
    ::testing::Values(BusyCase{"clear_display", {0xC5}, 0x01, false, 1520, 0x00},
                      BusyCase{"return_home", {0xC5}, 0x02, false, 1520, 0x00},
                      BusyCase{"set_ddram_address_line2", {}, 0xC5, false, 37, 0x45},
                      BusyCase{"data_write_runs_0x27_to_0x40", {0xA7}, 'A', true, 41, 0x40},
                      BusyCase{"cursor_left_from_0x00_to_0x67", {0x80}, 0x10, false, 37, 0x67},
                      BusyCase{"set_cgram_address", {}, 0x48, false, 37, 0x08}),
    [](const auto& info) { return std::string(info.param.name); });

// 8-bit interface after power-up: one E pulse reads the whole byte; BF is 1
// through the internal reset's 10 ms.
TEST_F(Hd44780Test, BusyDuringPowerUpReadIn8BitMode) {
    const auto read8 = [this] {
        lcd.set_inputs(0xFF, false, true, true);
        const auto v = lcd.data_out();
        lcd.set_inputs(0xFF, false, true, false);
        return v;
    };
    sched.run_until(from_ms(10) - 1);
    EXPECT_EQ(read8(), std::optional<std::uint8_t>(0x80));
    sched.run_until(from_ms(10));
    EXPECT_EQ(read8(), std::optional<std::uint8_t>(0x00));
    lcd.set_inputs(0xFF, false, false, true);
    EXPECT_EQ(lcd.data_out(), std::nullopt) << "RW = 0: the controller drives nothing";
}

// The backpack: expander bytes as a 4-bit LCD driver sends them.
TEST(LcdBackpackTest, ExpanderBytesStrobeNibblesAndSwitchTheBacklight) {
    Scheduler sched;
    Diagnostics diag;
    I2cBus bus;
    Pcf8574 pcf{"PCF8574", diag};
    Hd44780 lcd{"LCD", diag, sched};
    bus.attach(pcf);
    LcdBackpack backpack{pcf, lcd};
    EXPECT_TRUE(backpack.backlight()) << "P3 powers up high";
    auto send4 = [&](std::uint8_t x, bool rs) {
        const std::uint8_t ctl = rs ? 0x0D : 0x0C;
        const std::uint8_t bytes[] = {static_cast<std::uint8_t>((x & 0xF0) | ctl),
                                      static_cast<std::uint8_t>((x & 0xF0) | (ctl & ~0x04)),
                                      static_cast<std::uint8_t>(((x << 4) & 0xF0) | ctl),
                                      static_cast<std::uint8_t>(((x << 4) & 0xF0) | (ctl & ~0x04))};
        bus.start(100e3);
        ASSERT_TRUE(bus.address(0x4E, 100e3));
        for (auto b : bytes) {
            ASSERT_TRUE(bus.write(b, 100e3));
            sched.run_until(sched.now() + from_us(90));
        }
        bus.stop();
        sched.run_until(sched.now() + from_ms(2));
    };
    sched.run_until(from_ms(50));
    for (std::uint8_t c : {0x03, 0x03, 0x03, 0x02, 0x28, 0x08, 0x01, 0x06, 0x0C}) {
        send4(c, false);
    }
    EXPECT_TRUE(lcd.four_bit());
    EXPECT_TRUE(lcd.two_lines());
    EXPECT_TRUE(lcd.display_on());
    send4('C', true);
    send4(0xDF, true);
    EXPECT_EQ(lcd.rows()[0].substr(0, 3), "C°");
    EXPECT_EQ(diag.total(), 0u);

    bus.start(100e3);
    bus.address(0x4E, 100e3);
    bus.write(0x00, 100e3);  // P3 low
    bus.stop();
    EXPECT_FALSE(backpack.backlight());
}

// Reads through the backpack (P0 RS, P1 RW, P2 E, P3 backlight, P4..P7
// D4..D7): the expander's weak 1s on P4..P7 follow what the controller
// drives, taken at the moment of the read.
class LcdBackpackRead : public ::testing::Test {
protected:
    Scheduler sched;
    Diagnostics diag;
    I2cBus bus;
    Pcf8574 pcf{"PCF8574", diag};
    Hd44780 lcd{"LCD", diag, sched};
    LcdBackpack backpack{pcf, lcd};

    void SetUp() override { bus.attach(pcf); }
    // One write transaction, a byte every 90 us as at 100 kHz.
    void put(std::initializer_list<std::uint8_t> bytes) {
        bus.start(100e3);
        ASSERT_TRUE(bus.address(0x4E, 100e3));
        for (auto b : bytes) {
            ASSERT_TRUE(bus.write(b, 100e3));
            sched.run_until(sched.now() + from_us(90));
        }
        bus.stop();
    }
    // One byte read (the levels at the address acknowledge).
    std::uint8_t get() {
        bus.start(100e3);
        EXPECT_TRUE(bus.address(0x4F, 100e3));
        const std::uint8_t v = bus.read(100e3, false);
        bus.stop();
        return v;
    }
    void instruction(std::uint8_t x, bool rs = false) {
        const std::uint8_t ctl = rs ? 0x0D : 0x0C;
        put({static_cast<std::uint8_t>((x & 0xF0) | ctl),
             static_cast<std::uint8_t>((x & 0xF0) | (ctl & ~0x04)),
             static_cast<std::uint8_t>(((x << 4) & 0xF0) | ctl),
             static_cast<std::uint8_t>(((x << 4) & 0xF0) | (ctl & ~0x04))});
    }
    void init() {
        sched.run_until(from_ms(50));
        for (std::uint8_t c : {0x03, 0x03, 0x03, 0x02, 0x28, 0x08, 0x01, 0x06, 0x0C}) {
            instruction(c);
            sched.run_until(sched.now() + from_ms(2));
        }
    }
};

TEST_F(LcdBackpackRead, BusyFlagAndAddressCounterNibbleByNibble) {
    init();
    instruction(0xC5);
    sched.run_until(sched.now() + from_ms(1));
    instruction(0x01);  // clear display: busy 1.52 ms from its last E edge
    const Picoseconds t_clear = sched.now() - from_us(90);
    put({0xFE});  // D7..D4 written 1, backlight, E, RW: read BF and AC
    EXPECT_EQ(get(), 0x8E) << "BF = 1 on P7, AC 6..4 = 000";
    put({0xFA, 0xFE});  // E low, E high: the second nibble
    EXPECT_EQ(get(), 0x0E) << "AC 3..0 = 0000";
    put({0xFA});
    put({0xFE});
    sched.run_until(t_clear + from_us(1520));  // E stays high across the end of the clear
    EXPECT_EQ(get(), 0x0E) << "BF as it is at the read, not as it was when E rose";
    put({0xFA, 0xFE});
    EXPECT_EQ(get(), 0x0E);
    put({0xFA});
    instruction(0xC5);
    sched.run_until(sched.now() + from_ms(1));
    put({0xFE});
    EXPECT_EQ(get(), 0x4E) << "AC 6..4 = 100 on P6..P4";
    put({0xFA, 0xFE});
    EXPECT_EQ(get(), 0x5E) << "AC 3..0 = 0101";
    put({0xFA});
    instruction(0x01);
    put({0x7E});  // P7 written 0: driven low whatever the controller puts out
    ASSERT_TRUE(lcd.busy());
    EXPECT_EQ(get(), 0x0E) << "P7 low although BF = 1";
    put({0x7A});
    EXPECT_EQ(diag.count("lcd-busy"), 0u);
}

// RS and RW must stay for tAH after E falls: a backpack byte that drops E
// and changes RW at once is reported.
TEST_F(LcdBackpackRead, RwChangedWithTheFallingEdgeOfEIsReported) {
    init();
    put({0xFE});  // RW = 1, E = 1
    put({0xFA});  // E falls, RW held
    EXPECT_EQ(diag.count("lcd-hold"), 0u);
    put({0xFE});
    put({0xF8});  // E falls and RW drops with it
    EXPECT_EQ(diag.count("lcd-hold"), 1u);
    EXPECT_NE(diag.warnings().back().message.find("RW changed"), std::string::npos);
}

// The expander's outputs come up all high (PCF8574 datasheet: power-on
// reset, the quasi-bidirectional ports high): the first write that drops E
// drops RS and RW with it, whatever a program does. That one is a note, not
// a warning; the same later is a warning.
TEST_F(LcdBackpackRead, TheHoldAtTheFirstWriteAfterPowerUpIsANoteLaterOnesWarnings) {
    sched.run_until(from_ms(50));
    put({0x08});  // backlight on, E, RS and RW low
    EXPECT_EQ(diag.count("lcd-hold"), 0u);
    ASSERT_EQ(diag.notes().size(), 1u);
    EXPECT_EQ(diag.notes()[0].kind, "lcd-hold");
    EXPECT_NE(diag.notes()[0].message.find("first change of the inputs since power-up"),
              std::string::npos);
    EXPECT_EQ(diag.total(), 0u);
    put({0xFE});
    put({0xF8});  // E falls and RW drops with it
    EXPECT_EQ(diag.count("lcd-hold"), 1u);
    EXPECT_EQ(diag.notes().size(), 1u);
}

TEST_F(LcdBackpackRead, DataReadWithRsOnP0) {
    init();
    instruction(0x80);
    sched.run_until(sched.now() + from_ms(1));
    instruction('C', true);
    sched.run_until(sched.now() + from_ms(1));
    instruction(0x80);
    sched.run_until(sched.now() + from_ms(1));
    put({0xFF});  // RS, RW, E, backlight: data at the address counter
    const std::uint8_t hi = get();
    put({0xFB, 0xFF});
    const std::uint8_t lo = get();
    put({0xFB});
    const Picoseconds t_read = sched.now() - from_us(90);  // E fell with the 0xFB
    EXPECT_EQ(hi, 0x4F);
    EXPECT_EQ(lo, 0x3F);
    EXPECT_EQ(lcd.cursor_address(), 0x01) << "a data read moves the address counter";
    EXPECT_EQ(lcd.ddram_at(0x00), 'C') << "a read writes nothing";
    EXPECT_EQ(lcd.busy_until(), t_read + from_us(41)) << "busy as for a data write";
    EXPECT_EQ(diag.count("lcd-busy"), 0u);
}

}  // namespace
}  // namespace tw
