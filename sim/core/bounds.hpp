#pragma once
// Numbers and text that come from outside the board (command-line options,
// scenario files, the debugger's monitor commands): one way to read a
// number, one set of bounds for every time and duration, and one way to
// show a refused value, so that a value gets the same words wherever it
// was given.
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace tw {

// A value as a message shows it: in quotes, control bytes as \xHH, a long
// value cut after its first 40 characters (its length said).
std::string quote_value(std::string_view text);
// A number in a message, short: "0.1", "1000000"; "1e+20" from 1e15 on.
std::string short_number(double v);

// The range a number must lie in, with its unit for messages (" s", "").
struct Bounds {
    double lo = 0, hi = 0;
    const char* unit = "";
    bool lo_open = false;  // lo itself excluded
};
// A point in simulated time, and a length of it (more than 0): both at
// most the longest run the board takes.
inline constexpr Bounds kTimeBounds{0, kMaxRunSeconds, " s", false};
inline constexpr Bounds kDurationBounds{0, kMaxRunSeconds, " s", true};

// The whole text as a finite number. A value nearer 0 than a double holds
// is that nearest double (0 or a subnormal), not an error; a non-number or
// an infinite one gives nothing, and `why` (when given) the message's end:
// "'x' is not a number", "'1e999' is not a finite number".
std::optional<double> read_number(std::string_view text, std::string* why = nullptr);
// Empty when v lies within b; else the message's end, with `text` as the
// value given: "'2e7' is out of range (0 s to 1000000 s)".
std::string out_of_bounds(double v, std::string_view text, const Bounds& b);

// Text from the firmware image or the user (symbol names, strings, the
// console's bytes) made safe for a terminal: control bytes (C0, DEL, and
// C1 as UTF-8 or as single bytes) and bytes that are not UTF-8 as \xHH,
// so that nothing printed can move the cursor, retitle the window or end
// a line.
std::string terminal_safe(std::string_view text);

}  // namespace tw
