#pragma once
// Scenario files: named runs of the board, each a list of timed steps. A step
// is a stimulus (something done to the board at its time) or a check (see
// expectations.hpp) that starts at its time and has an optional deadline.
//
//   scenarios:
//     - name: recovers after a bus fault
//       time: 8                      # longest run, simulated seconds
//       steps:
//         - at: 4.0
//           sda-low: 0.2             # SDA held low for 0.2 s
//         - at: 4.3
//           encoder-rpm: 120
//         - at: 4.3
//           expect-lcd: "1:120.0"    # the text as on the command line (row 1)
//           within: 1.5              # deadline 1.5 s after `at` (or by: SECONDS)
//       allow-warning: i2c-bus-held  # a kind (or a list) --strict accepts
//       tester: [python3, tester.py] # a script that drives and checks the
//                                    # board (docs/external-parts.md)
//
// Stimuli: encoder-rpm, encoder-profile, sda-low, expander, serial,
// hardfault, button (see stimulus_kinds()). Checks: expect-lcd,
// expect-uart, fail-uart, expect-pin, expect-counter, no-warning, each
// written as its option is on the command line (the deadline apart).
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/expectations.hpp"

namespace tw {

// A malformed scenario file: the message starts with FILE:LINE.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Stimulus {
    Picoseconds at = 0;
    Picoseconds until = 0;  // the end of what it does (a window, a profile); `at` for a moment
    std::string label;
    std::function<void(Board&)> apply;
    int line = 0;  // in the scenario file
};

struct Scenario {
    std::string name;
    std::string file;
    int line = 0;
    double time_s = 10.0;
    std::vector<Stimulus> stimuli;
    std::vector<Check> checks;
    std::set<std::string> allowed_warnings;  // allow-warning: kinds --strict accepts
    // tester: a script started beside the board (its arguments; it runs in
    // the scenario file's directory), with its answer timeout.
    std::vector<std::string> tester;
    double tester_timeout_s = 10;

    // When the last stimulus is done.
    Picoseconds stimuli_until() const;
};

// Encoder speeds are checked against what an encoder of `encoder_counts`
// counts a revolution can follow at the core clock.
std::vector<Scenario> load_scenarios(const std::string& path, unsigned encoder_counts = 1440);
std::vector<Scenario> parse_scenarios(const std::string& text, const std::string& file_name,
                                      unsigned encoder_counts = 1440);

// The stimulus kinds a step may name.
std::vector<std::string> stimulus_kinds();

// Schedules the scenario's stimuli on the board; throws ScenarioError
// (FILE:LINE) for a stimulus whose part the board lacks.
void arm(Board& board, const Scenario& s);

struct ScenarioResult {
    std::string name;
    Watch::Verdict verdict = Watch::Verdict::Running;
    EndReason end = EndReason::Time;
    double sim_time_s = 0;
    double host_time_s = 0;
    std::string message;  // why it did not pass (empty when it did)
    nlohmann::json report;
    // 0 passed, 1 fault/lockup, 3 warnings under --strict, 4 failed, 5 timed
    // out, the status the program exited with (semihosting), or 128 + the
    // signal that interrupted it.
    int exit_code = 0;
    // What kind of failure, for the JUnit XML: fault, failed, timed-out,
    // exit-status, warnings, interrupted.
    std::string failure;
    std::uint64_t warnings = 0;  // of kinds not allowed
    // What the board showed when the first check failed or timed out.
    std::vector<std::string> lcd_rows, console_tail;
};

// How scenarios are run: --strict, and the kinds of warning it accepts
// (beside a scenario's own allow-warning).
struct ScenarioPolicy {
    bool strict = false;
    std::set<std::string> allowed_warnings;
    // Asked after each millisecond of a run: a signal that asks the run to
    // end (SIGINT, SIGTERM), 0 for none. The run ends there (exit code
    // 128 + the signal, the report's end "interrupted").
    std::function<int()> interrupted;
    // Called with the fresh board before it runs, and with the board and
    // the result before the board goes (a picture of the run).
    std::function<void(Board&)> on_board;
    std::function<void(Board&, const ScenarioResult&)> on_end;
};

// Runs one scenario on a fresh board with the image: to its time, or less
// once every check is decided and every stimulus done (not under
// --strict).
ScenarioResult run_scenario(const ElfImage& image, const BoardOptions& options, const Scenario& s,
                            const ScenarioPolicy& policy = {});

// Warnings given on the board, those of the allowed kinds left out.
std::uint64_t unallowed_warnings(Board& board, const std::set<std::string>& allowed);

// JUnit XML with one test case per scenario result.
std::string junit_xml(const std::string& suite, const std::vector<ScenarioResult>& results);

}  // namespace tw
