#pragma once
// What the terminal shows of the board: the 20x4 LCD in a frame, the last
// lines of the serial console, and the live view that redraws both in
// place while the board runs.
#include <cstddef>
#include <string>
#include <vector>

#include "board/board.hpp"

namespace tw {

// Glyphs of the LCD's frame: box drawing in a UTF-8 locale, ASCII otherwise.
struct Glyphs {
    const char *h, *v, *tl, *tr, *bl, *br;
};
// The glyphs the terminal's locale can show.
const Glyphs& terminal_glyphs();

// Text the display or the console shows, made printable for a terminal.
std::string printable(const std::string& s);
// The LCD's four rows in a frame (six lines; none for a board without an
// LCD).
std::vector<std::string> lcd_frame(Board& b, const Glyphs& g);
// The time and what the board's motor, shaft, LEDs and buttons do now.
std::string status_line(Board& b);
// The last `lines` lines of the console's text, indented, made printable.
std::vector<std::string> console_lines(const std::string& text, std::size_t lines);

// The live view, redrawn in place: never wider than the terminal (no line
// wraps), the console lines dropped first when it is short, and a one-line
// note when even the LCD does not fit.
class LiveView {
public:
    explicit LiveView(const Glyphs& g) : g_(g) {}
    // `keys`: lines under the status line (the keys that act on the board
    // and what the last one did), none when empty.
    void draw(Board& b, const std::string& keys = {});

private:
    const Glyphs& g_;
    std::size_t drawn_ = 0;
};

}  // namespace tw
