#pragma once
// The command line's expectations, scenario files and serial port.
#include <CLI/CLI.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "app/serial_port.hpp"
#include "board/expectations.hpp"

namespace tw {

struct CheckOptions {
    std::vector<std::string> lcd, uart, fail_uart, pin, counter, no_warning, allow_warning;
    std::string scenario, scenario_name, junit, serial;
    bool list_warnings = false;
};

void add_check_options(CLI::App& app, CheckOptions& o);
// The checks the options ask for; throws CLI::ValidationError.
std::vector<Check> make_checks(const CheckOptions& o);
// The kinds of warning --allow-warning names; throws CLI::ValidationError.
std::set<std::string> allowed_warnings(const CheckOptions& o);
// --list-warnings: every kind with its meaning, one a line.
void list_warnings(std::ostream& out);

// Runs the scenarios of the file (or the one named) on fresh boards; prints
// one line per scenario and returns the exit code (the worst of them).
// `other_outputs`: options were given that a scenario run does not use
// (trace, waveforms, debugger): a usage error.
// `plot_path`: --plot of the one scenario run.
int run_scenarios(const ElfImage& image, const BoardOptions& options, const CheckOptions& o,
                  const std::string& report_path, bool quiet, bool other_outputs, bool strict,
                  const std::string& plot_path = {});

// What expectations and the console port add to an ordinary run: the run
// loop asks for its slice, calls after_slice() after each, and at the end
// adds to the report and asks for the exit code. A board the debugger
// restarts is attached again.
class RunChecks {
public:
    // nullptr after a one-line error on stderr (usage: exit 2). `strict`:
    // the run goes to its end (a warning may come at any time); `allowed`:
    // the kinds of warning that --strict and no-warning any pass over.
    static std::unique_ptr<RunChecks> make(Board& board, std::vector<Check> checks,
                                           const std::string& serial, bool under_debugger,
                                           bool strict = false,
                                           std::set<std::string> allowed = {});
    ~RunChecks();
    RunChecks(const RunChecks&) = delete;
    RunChecks& operator=(const RunChecks&) = delete;

    // The console port wants the run paced to real time.
    bool wants_pace() const noexcept { return serial_ != nullptr; }
    // The slice of the run between looks (checks: 1 ms; the port: 10 ms).
    Picoseconds slice(Picoseconds usual) const noexcept;
    // The live view is redrawn every 50 ms of simulated time.
    bool draw_due();
    // Feeds the console what came in, looks at the checks; true: every
    // check is decided and every stimulus applied, so the run may stop
    // (never under --strict).
    bool after_slice();
    // The run is over; `end_time`: the time it was asked to go to;
    // `program_ended`: the program ended it (semihosting) before that time,
    // and the checks are decided as at the end of a run.
    void end_run(Picoseconds end_time, bool program_ended = false);
    // The checks' part of the report (after end_run).
    void add_to(nlohmann::json& report) const;
    // The exit code the checks give (4: one failed, else 5: one timed out)
    // with a line for each such check on `errors`, or nothing when they
    // were met (said on `out`) or there are none.
    std::optional<int> exit_code(std::ostream& out, std::ostream& errors) const;
    // Warnings of the run, the allowed kinds left out (for --strict).
    std::uint64_t warnings() const;

    // Without the console port (make() opens it).
    RunChecks(Board& board, std::vector<Check> checks, bool strict = false,
              std::set<std::string> allowed = {});

    // A board restarted (by the debugger): the checks start over on the new
    // one and the console port is wired to it. detach() lets go of the old
    // board before it is destroyed.
    void detach();
    void attach(Board& board);

private:
    void attach_serial();

    Board* board_ = nullptr;
    std::vector<Check> checks_;  // as given, for every board
    std::unique_ptr<Watch> watch_;
    std::unique_ptr<SerialPort> serial_;
    SerialFeed feed_;  // the console port's bytes on their way to the line
    std::set<std::string> allowed_;
    bool strict_ = false;
    Picoseconds drawn_at_ = 0;
    bool drawn_ = false;
    bool stopped_early_ = false;
};

// Exit codes of a run with expectations.
inline constexpr int kExitExpectationFailed = 4, kExitExpectationTimeout = 5;

}  // namespace tw
