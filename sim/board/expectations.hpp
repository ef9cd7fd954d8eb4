#pragma once
// Expectations on a run: what the LCD, the serial console, a pin or a
// number of the report must show, or must never show, and when.
//
// Each check watches a window: from its start `from` to its deadline (none:
// to the end of the run). Over that window:
//   - an "eventually" check (an LCD text, a console text, a pin level, a
//     counter with `eventually`) is met the first time its condition holds
//     and times out at the end of the window if it never did;
//   - an invariant (a console text that must not come, a kind of warning
//     that must not be given, a counter with `always`) fails the first time
//     it is broken and is met only when the window is over;
//   - an `at-end` counter is decided on its value at the end of the window.
// A decided check stays decided. LCD, console, pin and warning checks are
// decided at the exact simulated time of the change that decides them (the
// byte's stop bit, the display change, the pin edge, the warning); a counter
// is looked at on the changes that move its value (report.hpp: the step
// pulses for /stepper, the bus for /i2c, ...) and after every slice of the
// run.
#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/time.hpp"
#include "board/report.hpp"

namespace tw {

class Board;

// How an LCD row or a console line is matched:
//   TEXT          the text appears in it (console: in the byte stream)
//   /REGEX/       a regular expression (ECMAScript) found in it
//   ~V+-T, ~V±T   a number in it lies within V ± T (~V: exactly V)
//   =TEXT         TEXT as it is (for a text that starts with / ~ or =)
struct TextMatch {
    enum class Kind : std::uint8_t { Text, Regex, Number };
    Kind kind = Kind::Text;
    std::string text;  // Text: the characters; Regex: the pattern
    std::shared_ptr<const std::regex> regex;
    double value = 0, tolerance = 0;

    bool matches(std::string_view s) const;
    // "\"HELLO\"", "/HEL+O/", "a number within 90 ± 1".
    std::string describe() const;
};

struct Check {
    enum class Kind : std::uint8_t { LcdText, UartText, UartAbsent, Pin, Counter, NoWarning };
    enum class State : std::uint8_t { Pending, Met, Failed, TimedOut };
    enum class When : std::uint8_t { Eventually, Always, AtEnd };

    Kind kind = Kind::LcdText;
    std::string label;  // how the user wrote it, for messages and the report

    TextMatch match;  // LcdText, UartText, UartAbsent
    int row = -1;     // LcdText: 0..3, -1 any row
    char port = 'A';  // Pin
    int pin = 0;
    bool level = false;
    std::string pointer;  // Counter: JSON pointer into the report, e.g. /i2c/nacks
    std::string op;       // ==, !=, <, <=, >, >=
    double value = 0;
    // Counter: as written; without a word, `eventually` when the check has
    // a deadline and `at-end` when it has none.
    std::optional<When> when_written;
    std::string warning;  // NoWarning: the kind, or "any"

    Picoseconds from = 0;
    std::optional<Picoseconds> deadline;

    State state = State::Pending;
    Picoseconds decided_at = 0;
    std::string detail;  // what was seen when decided
    // What the board showed when a check failed or timed out.
    std::array<std::string, 4> lcd_rows;
    std::vector<std::string> console_tail;

    When when() const noexcept {
        return when_written.value_or(deadline ? When::Eventually : When::AtEnd);
    }
    // Broken by one moment in the window, met only when it is over.
    bool invariant() const noexcept {
        return kind == Kind::UartAbsent || kind == Kind::NoWarning ||
               (kind == Kind::Counter && when() == When::Always);
    }
};

// A malformed expectation or scenario value.
class ExpectationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The forms the command line and scenario files share (on the command line
// a trailing @SECONDS is the deadline; `with_deadline` false: an '@' is
// part of the text):
//   lcd:  MATCH (any row), ROW:MATCH (ROW 0..3), *:MATCH (any row, for a
//         text that itself starts with digits and a colon)
//   uart / fail-uart: MATCH
//   pin:  PIN=LEVEL, e.g. PA1=1
//   counter: [eventually|always|at-end] POINTER OP VALUE, e.g.
//         "always /i2c/nacks == 0"
//   no-warning: KIND (one of warning_kinds()) or any
TextMatch parse_match(const std::string& text);
Check parse_lcd_expectation(const std::string& arg, bool with_deadline = true);
Check parse_uart_expectation(const std::string& arg, bool must_not_appear,
                             bool with_deadline = true);
Check parse_pin_expectation(const std::string& arg);
Check parse_counter_expectation(const std::string& arg);
Check parse_no_warning(const std::string& kind);
// A kind of warning as an option or a file names it: a listed kind (or,
// with `any_allowed`, "any"); otherwise an error naming the nearest.
void check_warning_kind(const std::string& kind, bool any_allowed);
// Splits a trailing "@SECONDS" off `arg` (returns the deadline, if any);
// an '@' followed by a '/' is part of a regular expression.
std::optional<double> split_deadline(std::string& arg);
// "PA1" -> ('A', 1); throws ExpectationError.
std::pair<char, int> parse_pin_name(const std::string& name);

// Watches the checks on one board. Construct before the run; the board must
// outlive the watch.
class Watch {
public:
    enum class Verdict : std::uint8_t { Running, AllMet, Failed, TimedOut };

    // `allowed`: kinds of warning the run accepts (no-warning any passes
    // over them).
    Watch(Board& board, std::vector<Check> checks, std::set<std::string> allowed = {});
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool empty() const noexcept { return checks_.empty(); }
    // Looks at the counters again; call after every slice of the run.
    void poll();
    // The run is over: every check still open is decided as its window
    // ends (eventually: timed out; invariants: met; at-end: on its value).
    void finish();
    // Every check decided.
    bool decided() const noexcept;
    // Failed when some check failed, else timed out when some timed out,
    // else running while some is open, else met.
    Verdict verdict() const;
    const std::vector<Check>& checks() const noexcept { return checks_; }
    // The checks that failed or timed out, in the order they were decided.
    std::vector<const Check*> unmet() const;

    nlohmann::json to_json() const;

private:
    struct CounterLook {
        std::optional<ReportValue> value;
        bool queued = false;  // a look is scheduled at the present time
    };

    bool active(const Check& c) const noexcept;
    void decide(Check& c, Check::State s, Picoseconds at, std::string detail);
    void follow(ReportSource source);
    void queue_counter(std::size_t i);
    void look_lcd(Check& c);
    void look_pin(Check& c);
    void look_byte(std::size_t i, std::size_t index);
    void look_line(std::size_t i, Picoseconds at);
    void look_counter(std::size_t i);
    void look_warning(std::size_t i, const Warning& w);
    void end_window(std::size_t i, Picoseconds at);
    std::string lcd_seen(const Check& c);
    std::string console_seen() const;

    Board& board_;
    std::vector<Check> checks_;
    std::set<std::string> allowed_;
    std::vector<CounterLook> counters_;        // by check
    std::vector<std::size_t> uart_start_;      // console checks: first byte index they see
    std::vector<std::string> uart_line_;       // console checks by line: the line so far
    std::vector<std::optional<Picoseconds>> pin_changed_at_;  // pin checks: the pin's last edge
    std::set<ReportSource> followed_;
};

const char* state_name(Check::State s) noexcept;
const char* verdict_name(Watch::Verdict v) noexcept;
const char* when_name(Check::When w) noexcept;

// The last `n` lines of console text (bytes made printable).
std::vector<std::string> console_tail(const std::string& text, std::size_t n);

}  // namespace tw
