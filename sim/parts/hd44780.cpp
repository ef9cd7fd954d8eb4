#include "parts/hd44780.hpp"

#include <fmt/format.h>

namespace tw {

namespace {

std::string utf8(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// A00 ROM, 0xE0..0xFF. The three kanji (0xFA..0xFC) are full-width in a
// terminal and break the 20-column row; they are shown as '?'. 0xE9 (the
// superscript -1) is shown as a superscript 1, 0xF8 (x bar) as 'x'.
constexpr char32_t kHighRom[32] = {
    U'α', U'ä', U'β', U'ε', U'μ', U'σ', U'ρ', U'g', U'√', U'¹', U'j', U'ˣ', U'¢', U'£', U'ñ', U'ö',
    U'p', U'q', U'θ', U'∞', U'Ω', U'ü', U'Σ', U'π', U'x', U'y', U'?', U'?', U'?', U'÷', U' ', U'█',
};

constexpr double kRefFoscHz = 270'000.0;
constexpr std::size_t kCells = 80;

}  // namespace

Hd44780::Hd44780(std::string name, Diagnostics& diag, Scheduler& sched)
    : Hd44780(std::move(name), diag, sched, Config{}) {}

Hd44780::Hd44780(std::string name, Diagnostics& diag, Scheduler& sched, Config cfg)
    : name_(std::move(name)), diag_(diag), sched_(sched), cfg_(cfg) {
    power_up(cfg_.power_on);
}

void Hd44780::power_up(Picoseconds power_on) {
    cfg_.power_on = power_on;
    inputs_changed_ = false;
    // The internal reset circuit: clear display, function set DL = 1 N = 0
    // F = 0, display off, entry mode increment without shift.
    ddram_.fill(0x20);
    cgram_.fill(0x00);
    dl8_ = true;
    two_lines_ = font_5x10_ = false;
    display_on_ = cursor_on_ = blink_on_ = false;
    increment_ = true;
    shift_on_write_ = false;
    ac_cgram_ = false;
    ac_ = 0;
    shift_ = 0;
    second_nibble_ = false;
    high_nibble_ = 0;
    high_arrived_busy_ = false;
    busy_until_ = power_on + cfg_.power_up_busy;
    busy_what_ = "the power-up initialisation";
}

void Hd44780::on_change(std::function<void()> listener) {
    listeners_.push_back(std::move(listener));
}

// ------------------------------------------------------------ addresses

std::size_t Hd44780::index_of(std::uint8_t address) const noexcept {
    if (two_lines_) {
        const std::size_t line = (address & 0x40) != 0 ? 1 : 0;
        return line * 40 + (address & 0x3Fu) % 40;
    }
    return (address & 0x7Fu) % kCells;
}

std::uint8_t Hd44780::address_of(std::size_t index) const noexcept {
    if (two_lines_) {
        return static_cast<std::uint8_t>(index < 40 ? index : 0x40 + (index - 40));
    }
    return static_cast<std::uint8_t>(index);
}

std::uint8_t Hd44780::cursor_address() const noexcept {
    return ac_cgram_ ? static_cast<std::uint8_t>(ac_ & 0x3F) : address_of(ac_);
}

void Hd44780::step_ac(bool up) {
    if (ac_cgram_) {
        ac_ = (ac_ + (up ? 1 : 63)) & 0x3F;
    } else {
        // Cell order is 0x00..0x27, 0x40..0x67 (2 lines) or 0x00..0x4F:
        // stepping the cell index gives 0x27 -> 0x40 and 0x67 -> 0x00.
        ac_ = (ac_ + (up ? 1 : kCells - 1)) % kCells;
    }
}

// ------------------------------------------------------------ interface

void Hd44780::set_inputs(std::uint8_t db7_db0, bool rs, bool rw, bool e) {
    const bool falling = e_ && !e;
    if (falling && (rs != rs_ || rw != rw_) && sched_.now() >= cfg_.power_on) {
        // RS and RW must hold for tAH (10 ns) after E falls.
        std::string what =
            fmt::format("{}: {} changed together with the falling edge of E (the "
                        "address hold time after E is not met); taken as RS = {}, RW = {}",
                        name_, rs != rs_ ? (rw != rw_ ? "RS and RW" : "RS") : "RW", rs ? 1 : 0,
                        rw ? 1 : 0);
        if (have_inputs_ && !inputs_changed_) {
            diag_.note("lcd-hold", what + ", at the first change of the inputs since power-up "
                                          "(they came up high together)");
        } else {
            diag_.warn("lcd-hold", std::move(what));
        }
    }
    if (have_inputs_ && (db7_db0 != db_ || rs != rs_ || rw != rw_ || e != e_)) {
        inputs_changed_ = true;
    }
    have_inputs_ = true;
    db_ = db7_db0;
    rs_ = rs;
    rw_ = rw;
    e_ = e;
    if (!falling || sched_.now() < cfg_.power_on) {
        return;
    }
    if (rw) {
        strobe_read();
    } else {
        strobe_write();
    }
}

std::optional<std::uint8_t> Hd44780::data_out() const {
    if (!rw_ || !e_) {
        return std::nullopt;
    }
    std::uint8_t v = 0;
    if (rs_) {
        v = ac_cgram_ ? cgram_[ac_ & 0x3F] : ddram_[ac_];
    } else {
        v = static_cast<std::uint8_t>((busy() ? 0x80 : 0x00) | (cursor_address() & 0x7F));
    }
    if (dl8_) {
        return v;
    }
    // 4-bit: DB7..DB4 carry the nibble, DB3..DB0 are left to the pull-ups.
    const std::uint8_t nib = second_nibble_ ? static_cast<std::uint8_t>(v << 4) : v;
    return static_cast<std::uint8_t>((nib & 0xF0) | 0x0F);
}

void Hd44780::strobe_read() {
    if (!dl8_) {
        second_nibble_ = !second_nibble_;
        if (second_nibble_) {
            return;  // the upper nibble of the read
        }
    }
    if (!rs_) {
        return;  // busy flag and address: no execution time
    }
    if (busy()) {
        diag_.warn("lcd-busy", fmt::format("{}: data read while busy with {} (busy until {:.3f} "
                                           "ms); the byte read is not valid",
                                           name_, busy_what_, to_seconds(busy_until_) * 1e3));
    }
    // A data read moves the address counter and fetches the next byte into
    // the data register: 37 us + 4 us, like a data write.
    step_ac(increment_);
    const Picoseconds until = sched_.now() + from_us(41.0 * kRefFoscHz / cfg_.fosc_hz);
    if (until > busy_until_) {
        busy_until_ = until;
        busy_what_ = "a data read";
    }
}

void Hd44780::strobe_write() {
    if (dl8_) {
        execute(db_, rs_, busy());
        return;
    }
    if (!second_nibble_) {
        high_nibble_ = db_ & 0xF0;
        high_arrived_busy_ = busy();
        second_nibble_ = true;
        return;
    }
    second_nibble_ = false;
    const auto byte = static_cast<std::uint8_t>(high_nibble_ | (db_ >> 4));
    execute(byte, rs_, high_arrived_busy_ || busy());
}

void Hd44780::execute(std::uint8_t byte, bool rs, bool arrived_busy) {
    if (arrived_busy) {
        ++dropped_;
        diag_.warn(
            "lcd-busy",
            fmt::format("{}: {} strobed in while busy with {} (busy until {:.3f} ms); "
                        "not executed",
                        name_, describe(byte, rs), busy_what_, to_seconds(busy_until_) * 1e3));
        return;
    }
    const Visible before = visible();
    if (rs) {
        write_data(byte);
    } else {
        instruction(byte);
    }
    busy_until_ = sched_.now() + execution_time(byte, rs);
    busy_what_ = describe(byte, rs);
    if (visible() != before) {
        for (auto& l : listeners_) {
            l();
        }
    }
}

Picoseconds Hd44780::execution_time(std::uint8_t byte, bool rs) const noexcept {
    double us = 37.0;
    if (rs) {
        us = 37.0 + 4.0;  // plus the address counter update
    } else if (byte == 0x00) {
        us = 0.0;  // not an instruction
    } else if (byte <= 0x03) {
        us = 1520.0;  // clear display, return home
    }
    return from_us(us * kRefFoscHz / cfg_.fosc_hz);
}

void Hd44780::instruction(std::uint8_t cmd) {
    if (cmd == 0x00) {
        return;
    }
    ++instructions_;
    const int line_len = two_lines_ ? 40 : 80;
    if ((cmd & 0x80) != 0) {
        const auto addr = static_cast<std::uint8_t>(cmd & 0x7F);
        const bool valid = two_lines_ ? (addr & 0x3F) < 0x28 : addr < 0x50;
        if (!valid) {
            diag_.warn("lcd-address",
                       fmt::format("{}: DDRAM address 0x{:02X} does not exist in {}-line mode",
                                   name_, addr, two_lines_ ? 2 : 1));
        }
        ac_cgram_ = false;
        ac_ = index_of(addr);
    } else if ((cmd & 0x40) != 0) {
        ac_cgram_ = true;
        ac_ = cmd & 0x3Fu;
    } else if ((cmd & 0x20) != 0) {
        const bool to8 = (cmd & 0x10) != 0;
        if (to8 != dl8_) {
            second_nibble_ = false;
        }
        dl8_ = to8;
        const bool was_two = two_lines_;
        two_lines_ = (cmd & 0x08) != 0;
        font_5x10_ = (cmd & 0x04) != 0;
        if (was_two != two_lines_ && !ac_cgram_) {
            // Keep the address counter's address, not its cell.
            const std::uint8_t a =
                was_two ? (ac_ < 40 ? ac_ : 0x40 + (ac_ - 40)) : static_cast<std::uint8_t>(ac_);
            ac_ = index_of(a);
        }
        shift_ %= two_lines_ ? 40 : 80;
    } else if ((cmd & 0x10) != 0) {
        const bool display = (cmd & 0x08) != 0, right = (cmd & 0x04) != 0;
        if (display) {
            shift_ = (shift_ + (right ? line_len - 1 : 1)) % line_len;
        } else {
            step_ac(right);
        }
    } else if ((cmd & 0x08) != 0) {
        display_on_ = (cmd & 0x04) != 0;
        cursor_on_ = (cmd & 0x02) != 0;
        blink_on_ = (cmd & 0x01) != 0;
    } else if ((cmd & 0x04) != 0) {
        increment_ = (cmd & 0x02) != 0;
        shift_on_write_ = (cmd & 0x01) != 0;
    } else if ((cmd & 0x02) != 0) {
        ac_cgram_ = false;
        ac_ = 0;
        shift_ = 0;
    } else {
        ddram_.fill(0x20);
        ac_cgram_ = false;
        ac_ = 0;
        shift_ = 0;
        increment_ = true;
    }
}

void Hd44780::write_data(std::uint8_t data) {
    ++data_writes_;
    if (ac_cgram_) {
        cgram_[ac_ & 0x3F] = data;
        step_ac(increment_);
        return;
    }
    ddram_[ac_] = data;
    step_ac(increment_);
    if (shift_on_write_) {
        const int line_len = two_lines_ ? 40 : 80;
        shift_ = (shift_ + (increment_ ? 1 : line_len - 1)) % line_len;
    }
}

// ------------------------------------------------------------ rendering

Hd44780::RawRows Hd44780::raw_rows() const {
    RawRows r{};
    for (int row = 0; row < kRows; ++row) {
        for (int col = 0; col < kColumns; ++col) {
            const int offset = (row >= 2 ? kColumns : 0) + col;
            std::uint8_t code = 0x20;
            if (two_lines_) {
                const int line = row & 1;
                code = ddram_[static_cast<std::size_t>(line * 40 + (offset + shift_) % 40)];
            } else if ((row & 1) == 0) {
                code = ddram_[static_cast<std::size_t>((offset + shift_) % 80)];
            }
            r[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] = code;
        }
    }
    return r;
}

std::array<std::string, Hd44780::kRows> Hd44780::rows() const {
    std::array<std::string, kRows> out;
    const RawRows raw = raw_rows();
    for (std::size_t row = 0; row < kRows; ++row) {
        for (const std::uint8_t code : raw[row]) {
            out[row] += display_on_ ? glyph(code) : std::string(" ");
        }
    }
    return out;
}

Hd44780::Visible Hd44780::visible() const {
    Visible v;
    v.on = display_on_;
    if (!display_on_) {
        return v;
    }
    v.cells = raw_rows();
    if ((cursor_on_ || blink_on_) && !ac_cgram_) {
        v.cursor = static_cast<int>(ac_);
        v.blink = blink_on_;
    }
    return v;
}

std::string Hd44780::glyph(std::uint8_t code) {
    if (code < 0x10) {
        return utf8(U'▯');  // CGRAM character
    }
    if (code < 0x20) {
        return " ";
    }
    if (code == 0x5C) {
        return utf8(U'¥');
    }
    if (code == 0x7E) {
        return utf8(U'→');
    }
    if (code == 0x7F) {
        return utf8(U'←');
    }
    if (code < 0x80) {
        return std::string(1, static_cast<char>(code));
    }
    if (code <= 0xA0) {
        return " ";
    }
    if (code <= 0xDE) {
        return utf8(static_cast<char32_t>(0xFF61 + (code - 0xA1)));  // half-width katakana
    }
    if (code == 0xDF) {
        return utf8(U'°');
    }
    return utf8(kHighRom[code - 0xE0]);
}

std::string Hd44780::describe(std::uint8_t byte, bool rs) {
    if (rs) {
        return fmt::format("data 0x{:02X} ('{}')", byte, glyph(byte));
    }
    const char* what = "no instruction";
    if ((byte & 0x80) != 0) {
        return fmt::format("instruction 0x{:02X} (set DDRAM address 0x{:02X})", byte, byte & 0x7F);
    }
    if ((byte & 0x40) != 0) {
        return fmt::format("instruction 0x{:02X} (set CGRAM address 0x{:02X})", byte, byte & 0x3F);
    }
    if ((byte & 0x20) != 0) {
        what = "function set";
    } else if ((byte & 0x10) != 0) {
        what = "cursor or display shift";
    } else if ((byte & 0x08) != 0) {
        what = "display on/off control";
    } else if ((byte & 0x04) != 0) {
        what = "entry mode set";
    } else if ((byte & 0x02) != 0) {
        what = "return home";
    } else if (byte == 0x01) {
        what = "clear display";
    }
    return fmt::format("instruction 0x{:02X} ({})", byte, what);
}

}  // namespace tw
