#include "app/live_view.hpp"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "parts/hd44780.hpp"
#include "parts/lcd_backpack.hpp"
#include "parts/led.hpp"
#include "parts/push_button.hpp"
#include "parts/stepper.hpp"
#include "parts/terminal.hpp"

namespace tw {

namespace {

constexpr Glyphs kBox{"\u2500", "\u2502", "\u250C", "\u2510", "\u2514", "\u2518"};
constexpr Glyphs kAscii{"-", "|", "+", "+", "+", "+"};

bool utf8_locale() {
    std::setlocale(LC_CTYPE, "");
    const char* cs = nl_langinfo(CODESET);
    const bool utf8 =
        cs != nullptr && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
    std::setlocale(LC_CTYPE, "C");
    return utf8;
}

// Columns a line takes on the terminal (UTF-8 sequences count one).
std::size_t columns(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        n += (c & 0xC0u) != 0x80u ? 1 : 0;
    }
    return n;
}

std::string clip(const std::string& s, std::size_t width) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0u) != 0x80u) {
            if (n == width) {
                break;
            }
            ++n;
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

const Glyphs& terminal_glyphs() {
    return utf8_locale() ? kBox : kAscii;
}

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return out;
}

std::vector<std::string> lcd_frame(Board& b, const Glyphs& g) {
    if (!b.has_display()) {
        return {};
    }
    std::string edge;
    for (int i = 0; i < 20; ++i) {
        edge += g.h;
    }
    std::vector<std::string> lines;
    lines.push_back(fmt::format("{}{}{} LCD 20x4{}", g.tl, edge, g.tr,
                                b.backpack().backlight() ? "" : " (backlight off)"));
    for (const auto& row : b.lcd().rows()) {
        lines.push_back(fmt::format("{}{}{}", g.v, printable(row), g.v));
    }
    lines.push_back(fmt::format("{}{}{}", g.bl, edge, g.br));
    return lines;
}

std::vector<std::string> console_lines(const std::string& text, std::size_t lines) {
    std::vector<std::string> all;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            all.push_back(cur);
            cur.clear();
        } else if (c != '\r') {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) {
        all.push_back(cur);
    }
    const std::size_t from = all.size() > lines ? all.size() - lines : 0;
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i) {
        out.push_back("  " + printable(all[i]));
    }
    return out;
}

std::string status_line(Board& b) {
    std::string line = fmt::format("t {:.3f} s", to_seconds(b.machine().now()));
    if (b.has_stepper()) {
        line += fmt::format("  step {:.2f} Hz", b.stepper().step_rate());
    }
    if (b.has_stepper() || b.has_encoder()) {
        line += fmt::format("  shaft {:.2f} rpm", b.shaft_rpm());
    }
    for (const auto& l : b.leds()) {
        line += fmt::format("  {} {}", l.name, l.led->on() ? "on" : "off");
    }
    for (const auto& bt : b.buttons()) {
        line += fmt::format("  {} {}", bt.name, bt.button->pressed() ? "down" : "up");
    }
    return line;
}

void LiveView::draw(Board& b, const std::string& keys) {
    winsize ws{};
    std::size_t cols = 80, rows = 24;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        cols = ws.ws_col;
        rows = ws.ws_row;
    }
    std::vector<std::string> lines = lcd_frame(b, g_);
    if (lines.empty()) {
        lines.push_back(fmt::format("board {}", b.description().name));
    }
    const std::size_t need_cols = columns(lines.size() > 1 ? lines[1] : lines[0]),
                      need_rows = lines.size() + 1;
    if (cols < need_cols + 1 || rows < need_rows + 1) {
        lines = {fmt::format("{}x{} needed for the live LCD (the terminal is {}x{})",
                             need_cols + 1, need_rows + 1, cols, rows)};
    } else {
        lines.push_back(status_line(b));
        for (std::size_t at = 0; at < keys.size();) {
            const auto nl = keys.find('\n', at);
            lines.push_back(keys.substr(at, nl == std::string::npos ? nl : nl - at));
            at = nl == std::string::npos ? keys.size() : nl + 1;
        }
        const std::size_t room = rows - 1 - lines.size();
        if (room >= 2) {
            lines.push_back("console:");
            for (auto& l : console_lines(b.console().text(), std::min<std::size_t>(4, room - 1))) {
                lines.push_back(l);
            }
        }
    }
    std::string out;
    if (drawn_ > 0) {
        out += fmt::format("\x1b[{}F", drawn_);
    }
    out += "\x1b[J";  // what the last frame left below
    for (const auto& line : lines) {
        out += clip(line, cols - 1) + "\n";
    }
    drawn_ = lines.size();
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace tw
