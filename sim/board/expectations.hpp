#pragma once
// Expectations on a run: what the LCD, the serial console, a pin or a
// counter of the report must show, or must never show, and by when.
//
// Each check watches from its start time `from` to its deadline (none: to
// the end of the run):
//   - positive checks (LCD text, serial text, a pin level, a counter) are met
//     the first time their condition holds in that window, and time out at
//     the deadline (or at the end of the run) if it never did;
//   - negative checks (a serial text that must not come, a kind of warning
//     that must not be given) fail the first time the condition holds in the
//     window, and are met when the deadline passes; without a deadline they
//     hold for as long as the run goes, and keep it going only when no other
//     check could end it.
// LCD, serial and pin checks are decided at the exact simulated time of the
// change that decides them (the byte's stop bit, the display change, the pin
// edge); counters and warnings are looked at after every slice of the run.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/time.hpp"

namespace tw {

class Board;

struct Check {
    enum class Kind : std::uint8_t { LcdText, UartText, UartAbsent, Pin, Counter, NoWarning };
    enum class State : std::uint8_t { Pending, Met, Failed, TimedOut };

    Kind kind = Kind::LcdText;
    std::string label;  // how the user wrote it, for messages and the report

    std::string text;  // LcdText, UartText, UartAbsent
    int row = -1;      // LcdText: 0..3, -1 any row
    char port = 'A';   // Pin
    int pin = 0;
    bool level = false;
    std::string pointer;  // Counter: JSON pointer into the report, e.g. /i2c/nacks
    std::string op;       // ==, !=, <, <=, >, >=
    double value = 0;
    std::string warning;  // NoWarning: the kind, or "any"

    Cycles from = 0;
    std::optional<Cycles> deadline;

    State state = State::Pending;
    Cycles decided_at = 0;
    std::string detail;  // what was seen when decided

    bool negative() const noexcept { return kind == Kind::UartAbsent || kind == Kind::NoWarning; }
};

// A malformed expectation or scenario value.
class ExpectationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Command-line forms (the deadline is an optional trailing @SECONDS):
//   lcd:  TEXT (any row)  or  ROW:TEXT (ROW 0..3)  or  *:TEXT (any row, for
//         a text that itself starts with a digit and a colon)
//   uart / fail-uart: TEXT
//   pin:  PIN=LEVEL, e.g. PA1=1
Check parse_lcd_expectation(const std::string& arg);
Check parse_uart_expectation(const std::string& arg, bool must_not_appear);
Check parse_pin_expectation(const std::string& arg);
// "POINTER OP VALUE", e.g. "/i2c/nacks == 0".
Check parse_counter_expectation(const std::string& arg);
Check parse_no_warning(const std::string& kind);
// Splits a trailing "@SECONDS" off `arg` (returns the deadline, if any).
std::optional<double> split_deadline(std::string& arg);
// "PA1" -> ('A', 1); throws ExpectationError.
std::pair<char, int> parse_pin_name(const std::string& name);

// Watches the checks on one board. Construct before the run; the board must
// outlive the watch.
class Watch {
public:
    enum class Verdict : std::uint8_t { Running, AllMet, Failed, TimedOut };

    Watch(Board& board, std::vector<Check> checks);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool empty() const noexcept { return checks_.empty(); }
    // Looks at the counters and warnings; call after every slice of the run.
    void poll();
    // The run has reached its end time: pending positive checks time out,
    // negative ones without a deadline are met.
    void finish();
    // Running while some positive check is pending or some negative check
    // waits for its deadline, and none has failed or timed out.
    Verdict verdict() const;
    const std::vector<Check>& checks() const noexcept { return checks_; }
    // The first check that failed or timed out, if any.
    const Check* first_unmet() const;

    nlohmann::json to_json() const;

private:
    bool active(const Check& c) const noexcept;
    void decide(Check& c, Check::State s, Cycles at, std::string detail);
    void look_lcd(Check& c);
    void look_pin(Check& c);
    void look_uart(Check& c, std::size_t index);
    void look_counter(Check& c);
    void look_warnings(Check& c);
    void at_deadline(Check& c);
    std::uint64_t warning_count(const Check& c) const;  // "any": all kinds

    Board& board_;
    std::vector<Check> checks_;
    std::vector<std::uint64_t> warnings_at_start_;  // NoWarning: count when it started
    std::vector<std::size_t> uart_start_;           // UartText: first byte index it sees
};

const char* state_name(Check::State s) noexcept;
const char* verdict_name(Watch::Verdict v) noexcept;

}  // namespace tw
