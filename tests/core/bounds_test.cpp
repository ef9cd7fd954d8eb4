// Numbers and text from outside the board: read as strtod reads them (the
// whole text), a value nearer 0 than a double holds taken as that nearest
// double, bounds in one set of words, and text made safe for a terminal.
#include "core/bounds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace tw {
namespace {

TEST(ReadNumber, WholeTextFiniteAndUnderflowIsTiny) {
    const struct {
        const char* text;
        std::optional<double> value;
        const char* why;
    } cases[] = {
        {"0.25", 0.25, ""},
        {"-1e6", -1e6, ""},
        {"0x10", 16.0, ""},
        {"1e-400", 0.0, ""},                     // underflow: 0, not "infinite"
        {"5e-324", 4.9406564584124654e-324, ""},  // the least subnormal
        {"0x1p-1074", 4.9406564584124654e-324, ""},
        {"1e999", std::nullopt, "'1e999' is not a finite number"},
        {"-inf", std::nullopt, "'-inf' is not a finite number"},
        {"nan", std::nullopt, "'nan' is not a finite number"},
        {"", std::nullopt, "'' is not a number"},
        {" 1", std::nullopt, "' 1' is not a number"},
        {"1 ", std::nullopt, "'1 ' is not a number"},
        {"8s", std::nullopt, "'8s' is not a number"},
    };
    for (const auto& c : cases) {
        std::string why;
        const auto v = read_number(c.text, &why);
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

TEST(Bounds, OutOfBoundsInTheOptionsWords) {
    EXPECT_EQ(out_of_bounds(0, "0", kTimeBounds), "");
    EXPECT_EQ(out_of_bounds(1e6, "1e6", kTimeBounds), "");
    EXPECT_EQ(out_of_bounds(-1e-300, "-1e-300", kTimeBounds),
              "'-1e-300' is out of range (0 s to 1000000 s)");
    EXPECT_EQ(out_of_bounds(0, "0", kDurationBounds),
              "'0' is out of range (more than 0 s, at most 1000000 s)");
    EXPECT_EQ(out_of_bounds(2e7, "2e7", kDurationBounds),
              "'2e7' is out of range (more than 0 s, at most 1000000 s)");
    EXPECT_EQ(out_of_bounds(std::nan(""), "x", kTimeBounds), "") << "reading refuses NaN first";
    // A long value is shown cut, with its length.
    EXPECT_EQ(quote_value(std::string(45, '9')),
              "'" + std::string(40, '9') + "...' (45 characters)");
}

TEST(TerminalSafe, ControlsAndBytesThatAreNotUtf8Escaped) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"main", "main"},
        {"\x1b]0;title\x07", "\\x1B]0;title\\x07"},  // a window title
        {"a\r\nb", "a\\x0D\\x0Ab"},
        {"\x7f", "\\x7F"},
        {"\xc2\xb5s", "\xc2\xb5s"},                 // U+00B5, kept
        {"\xe2\x94\x80", "\xe2\x94\x80"},           // U+2500, kept
        {"\xc2\x9b" "2J", "\\xC2\\x9B2J"},          // C1 CSI as UTF-8
        {"\x9b" "2J", "\\x9B2J"},                   // C1 CSI as one byte
        {"\xc0\xaf", "\\xC0\\xAF"},                 // overlong '/'
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},        // a surrogate
        {"\xe2\x94", "\\xE2\\x94"},                 // cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal_safe(c.in), c.out) << c.out;
    }
}

}  // namespace
}  // namespace tw
