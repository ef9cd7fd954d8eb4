#pragma once
// The command line of tarnwick-sim, in groups. Every option is taken as
// text and converted by finish(): numbers must parse whole, be finite and
// lie in the range the board can simulate, and each refusal is one line
// naming the option, the value and the allowed range.
//
// Another group of options goes in a file of its own: a struct with its raw
// values, a function that adds them to the CLI11 app, and a step in
// finish_* that converts them (throwing UsageError).
#include <CLI/CLI.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "core/time.hpp"

namespace tw::cli {

// A refused option value: what() is the one-line message.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Longest simulated run the board accepts (seconds).
inline constexpr double kMaxSeconds = kMaxRunSeconds;
// Fastest and slowest pacing (simulated seconds per host second; 0: none).
inline constexpr double kMaxPace = 1e4;
inline constexpr double kMinPace = 1e-6;

// Strict conversions: the whole text must be the number.
double parse_real(const std::string& option, const std::string& text);
long long parse_whole(const std::string& option, const std::string& text, long long lo,
                      long long hi);
// A real number in [lo, hi] (lo excluded with lo_open); `unit` for messages.
double parse_bounded(const std::string& option, const std::string& text, double lo, double hi,
                     const char* unit, bool lo_open = false);
// FROM:TO seconds, each in [0, max], FROM < TO; several with commas.
std::vector<std::pair<double, double>> parse_intervals(const std::string& option,
                                                       const std::string& text, double max_s);
// TIME:RPM,TIME:RPM,... with increasing times.
std::vector<Shaft::ProfilePoint> parse_profile(const std::string& option, const std::string& text,
                                               double max_rpm);
// C escapes: \n \r \t \0 \\ \" \' \a \b \f \v \e \xHH \NNN (octal).
std::string unescape(const std::string& option, const std::string& text);
// A message as the front end prints it: control bytes (a line break or a
// carriage return in an argument that a message repeats) as \xHH, so that
// every error stays one line.
std::string message_line(const std::string& what);
// Fastest shaft the encoder input can follow: one edge per core clock.
double max_encoder_rpm(unsigned counts_per_rev);

// What the options ask for, converted.
struct RunOptions {
    std::string elf;
    double seconds = 8.0;
    bool time_limit = true;  // false: --time none (seconds is then the longest run)
    std::string report, trace, vcd;  // "-" is standard output
    // More pins on the VCD, by port and number ("PA7").
    std::vector<std::pair<char, int>> vcd_pins;
    std::string plot;                // a .png or .svg picture of the run
    std::string lcd = "auto";
    std::optional<double> pace;
    bool strict = false, quiet = false, no_fast_forward = false;
    bool trace_names = false;  // the trace names registers and functions
    bool no_loop_skip = false;  // counted loops executed iteration by iteration
    bool no_poll_skip = false;  // polling loops executed iteration by iteration
    // What the core did, function by function (empty: not asked for).
    std::string profile, profile_folded, coverage;
    bool stack_depth = false;  // the report's "stack"
    // Snapshots written at these times (seconds, in time order), and the
    // one the run starts from (empty: none).
    std::vector<std::pair<double, std::string>> snapshot_at;
    std::string restore;
    std::optional<std::uint16_t> gdb_port;
    BoardOptions board;
};

// The raw text of every option, as CLI11 fills it.
struct RawOptions {
    std::string elf, time = "8", report, trace, vcd, lcd = "auto", pace, plot;
    bool strict = false, quiet = false, no_fast_forward = false, version = false,
         not_modelled = false;
    bool trace_names = false;
    bool no_loop_skip = false, no_poll_skip = false;
    std::string profile, profile_folded, coverage;
    bool stack_depth = false;
    std::vector<std::string> snapshot_at;
    std::string restore;
    std::string encoder_rpm, encoder_profile, encoder_counts = "1440", motor_steps = "200",
                                              microsteps = "1", driver = "tmc2209";
    bool no_expander = false, expander_nack = false;
    std::string lcd_osc = "270000";
    std::vector<std::string> sda_low;
    std::string uart_input, uart_input_at = "0.5", terminal_baud = "115200";
    std::vector<std::string> console;
    bool semihosting = false;
    std::string hse;
    std::vector<std::string> vcd_pin;
    std::string spi_flash;
    bool spi_loopback = false;
    std::vector<std::string> analog, analog_profile, pot;
    std::string gdb, inject_hardfault;
    std::vector<std::string> reset_at;
};

// Adds every option of the board to `app`, in groups.
void add_options(CLI::App& app, RawOptions& raw);
// An option given with an empty value ("--pace ''") is refused, not taken
// as left out: for every option of `app` that takes a value.
void refuse_empty_values(CLI::App& app);
// Converts and checks them all; throws UsageError.
RunOptions finish(const RawOptions& raw);

}  // namespace tw::cli
