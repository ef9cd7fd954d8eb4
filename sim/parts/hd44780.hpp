#pragma once
// HD44780 dot-matrix LCD controller (Hitachi datasheet), as used on a 20x4
// character module.
//
// Interface: RS, RW, E and DB7..DB0. A write (RW = 0) is taken on the
// falling edge of E. In 8-bit mode one edge carries a whole byte; in 4-bit
// mode two edges carry it on DB7..DB4, upper nibble first. Lines the board
// leaves undriven read 1 (internal pull-ups): a 4-bit wiring delivers 0xF on
// DB3..DB0 while the controller is still in 8-bit mode.
//
// Power-up (internal reset circuit): display clear (DDRAM filled with 0x20,
// the space), 8-bit interface, 1 line, 5x8 dots, display/cursor/blink off,
// increment, no shift; busy for power_up_busy (10 ms) after power_on. (When
// the reset circuit fails the DDRAM content is undefined; the model takes the
// working case.)
//
// Busy: every executed instruction or data write keeps the controller busy
// for its execution time: clear display and return home 1.52 ms, data write
// 37 us + 4 us, every other instruction 37 us, all at fosc = 270 kHz and
// scaled by 270 kHz / fosc. A byte strobed in while busy is reported
// ("lcd-busy", naming what it was and what was running) and NOT executed.
// In 4-bit mode each nibble still counts for the pairing; the completed byte
// is dropped when either of its nibbles arrived while busy.
//
// DDRAM: 80 cells. 2-line mode: line 1 at 0x00..0x27, line 2 at 0x40..0x67;
// the address counter runs 0x27 -> 0x40 and 0x67 -> 0x00 (backwards the
// other way). 1-line mode: 0x00..0x4F, wrapping 0x4F -> 0x00; the same
// cells (1-line address 0x28 is 2-line address 0x40). A set-DDRAM-address
// outside the valid range is reported ("lcd-address") and wraps into it.
// CGRAM: 64 bytes (8 characters of 5x8), addresses wrap within 0x00..0x3F.
// Display shift moves the visible window around each 40-cell line (80 in
// 1-line mode).
//
// 20x4 module: rows 0..3 show DDRAM 0x00, 0x40, 0x14, 0x54 onwards, 20
// cells each (rows 2 and 3 continue lines 1 and 2). In 1-line mode only rows
// 0 and 2 are driven. Display off: all rows blank. Character ROM A00:
// ASCII 0x20..0x7D except 0x5C = ¥, 0x7E = →, 0x7F = ←, 0xA1..0xDE the
// half-width katakana, 0xDF = °, 0xE0..0xFF Greek letters and symbols;
// 0x00..0x0F are the CGRAM characters (shown as ▯); codes without a glyph
// are blank.
//
// Reads (RW = 1): while E is high the controller drives the busy flag and
// address counter (RS = 0: BF on DB7, AC on DB6..DB0) or the data at the
// address counter (RS = 1) on DB7..DB0 (data_out()), as they are at that
// moment: BF reads 1 from the strobe that starts an instruction (or from
// power-on) until its execution time has passed, and 0 from then on. The
// falling edge of E ends the read; a data read advances the counter and
// keeps the controller busy for 37 us + 4 us like a data write (a data read
// while busy is reported: its byte is not valid). In
// 4-bit mode a read takes two E pulses like a write: DB7..DB4 carry bits
// 7..4 during the first and bits 3..0 during the second (the pairing is the
// one writes use). RS and RW are taken as they are when E falls; when they
// change with the same step (the address hold time tAH after E is not met)
// it is reported ("lcd-hold"), as a note, not a warning, at the first change
// of the inputs since power-up: behind a PCF8574-type expander they come up
// all high, and the first write drops E, RS and RW together, whatever the
// program does.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/scheduler.hpp"

namespace tw {

class Hd44780 {
public:
    struct Config {
        double fosc_hz = 270'000.0;
        Picoseconds power_on = 0;  // the moment VCC comes up
        Picoseconds power_up_busy = from_ms(10);
    };
    static constexpr int kColumns = 20, kRows = 4;
    using RawRows = std::array<std::array<std::uint8_t, kColumns>, kRows>;

    Hd44780(std::string name, Diagnostics& diag, Scheduler& sched);
    Hd44780(std::string name, Diagnostics& diag, Scheduler& sched, Config cfg);

    // The levels on the controller's inputs (DB7..DB0 as seen on the pins,
    // undriven lines high). An E falling edge with RW = 0 writes.
    void set_inputs(std::uint8_t db7_db0, bool rs, bool rw, bool e);
    // What the controller drives on DB7..DB0 (RW = 1 and E = 1), else none.
    std::optional<std::uint8_t> data_out() const;

    // ---- display as seen
    std::array<std::string, kRows> rows() const;  // UTF-8, 20 glyphs each
    RawRows raw_rows() const;                     // codes in the visible window
    static std::string glyph(std::uint8_t code);  // A00 ROM as UTF-8

    // ---- controller state
    bool display_on() const noexcept { return display_on_; }
    bool cursor_on() const noexcept { return cursor_on_; }
    bool blink_on() const noexcept { return blink_on_; }
    bool four_bit() const noexcept { return !dl8_; }
    bool two_lines() const noexcept { return two_lines_; }
    bool font_5x10() const noexcept { return font_5x10_; }
    bool increment() const noexcept { return increment_; }
    bool shift_on_write() const noexcept { return shift_on_write_; }
    // The address counter as the busy-flag read shows it (DDRAM address, or
    // CGRAM address when cgram_selected()).
    std::uint8_t cursor_address() const noexcept;
    bool cgram_selected() const noexcept { return ac_cgram_; }
    // Nibble pairing in 4-bit mode: true when the next nibble is the lower.
    bool expecting_lower_nibble() const noexcept { return second_nibble_; }
    int display_shift() const noexcept { return shift_; }
    // DDRAM cells in address order: [0..39] = 0x00..0x27, [40..79] =
    // 0x40..0x67 (in 1-line mode the cell of address a is [a]).
    const std::array<std::uint8_t, 80>& ddram() const noexcept { return ddram_; }
    std::uint8_t ddram_at(std::uint8_t address) const noexcept { return ddram_[index_of(address)]; }
    const std::array<std::uint8_t, 64>& cgram() const noexcept { return cgram_; }

    Picoseconds busy_until() const noexcept { return busy_until_; }
    bool busy() const noexcept { return sched_.now() < busy_until_; }
    // Execution time of an instruction (rs = false) or data write.
    Picoseconds execution_time(std::uint8_t byte, bool rs) const noexcept;

    std::uint64_t instructions() const noexcept { return instructions_; }
    std::uint64_t data_writes() const noexcept { return data_writes_; }
    std::uint64_t dropped() const noexcept { return dropped_; }

    // Called whenever what the display shows changes (characters in the
    // window, display on/off, cursor position or style while visible).
    void on_change(std::function<void()> listener);

    // Power-up state again (a supply cycle at time `power_on`).
    void power_up(Picoseconds power_on);

private:
    struct Visible {
        bool on = false;
        RawRows cells{};
        int cursor = -1;  // DDRAM index when the cursor or blink shows
        bool blink = false;
        bool operator==(const Visible&) const = default;
    };
    Visible visible() const;
    void strobe_write();
    void strobe_read();
    void execute(std::uint8_t byte, bool rs, bool arrived_busy);
    void instruction(std::uint8_t cmd);
    void write_data(std::uint8_t data);
    void step_ac(bool up);
    std::size_t index_of(std::uint8_t address) const noexcept;
    std::uint8_t address_of(std::size_t index) const noexcept;
    static std::string describe(std::uint8_t byte, bool rs);

    std::string name_;
    Diagnostics& diag_;
    Scheduler& sched_;
    Config cfg_;

    // inputs
    std::uint8_t db_ = 0xFF;
    bool rs_ = false, rw_ = false, e_ = false;
    bool have_inputs_ = false;     // the levels the inputs came up with are known
    bool inputs_changed_ = false;  // and they changed since power-up

    // controller
    bool dl8_ = true, two_lines_ = false, font_5x10_ = false;
    bool display_on_ = false, cursor_on_ = false, blink_on_ = false;
    bool increment_ = true, shift_on_write_ = false;
    bool ac_cgram_ = false;
    std::size_t ac_ = 0;  // DDRAM index (or CGRAM address)
    int shift_ = 0;
    bool second_nibble_ = false;
    std::uint8_t high_nibble_ = 0;
    bool high_arrived_busy_ = false;
    std::array<std::uint8_t, 80> ddram_{};
    std::array<std::uint8_t, 64> cgram_{};
    Picoseconds busy_until_ = 0;
    std::string busy_what_;

    std::uint64_t instructions_ = 0, data_writes_ = 0, dropped_ = 0;
    std::vector<std::function<void()>> listeners_;
};

}  // namespace tw
