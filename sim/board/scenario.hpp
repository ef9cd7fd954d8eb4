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
//           expect-lcd: "120.0"
//           row: 1
//           within: 1.5              # deadline 1.5 s after `at` (or by: SECONDS)
//
// Stimuli: encoder-rpm, encoder-profile, sda-low, expander, serial,
// hardfault, button (see stimulus_kinds()). Checks: expect-lcd (with an
// optional row), expect-uart, fail-uart, expect-pin, expect-counter,
// no-warning.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.hpp"
#include "expectations.hpp"

namespace tw {

// A malformed scenario file: the message starts with FILE:LINE.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Stimulus {
    Cycles at = 0;
    std::string label;
    std::function<void(Board&)> apply;
};

struct Scenario {
    std::string name;
    std::string file;
    int line = 0;
    double time_s = 10.0;
    std::vector<Stimulus> stimuli;
    std::vector<Check> checks;
};

// Encoder speeds are checked against what an encoder of `encoder_counts`
// counts a revolution can follow at the core clock.
std::vector<Scenario> load_scenarios(const std::string& path, unsigned encoder_counts = 1440);
std::vector<Scenario> parse_scenarios(const std::string& text, const std::string& file_name,
                                      unsigned encoder_counts = 1440);

// The stimulus kinds a step may name.
std::vector<std::string> stimulus_kinds();

// Schedules the scenario's stimuli on the board.
void arm(Board& board, const Scenario& s);

struct ScenarioResult {
    std::string name;
    Watch::Verdict verdict = Watch::Verdict::Running;
    EndReason end = EndReason::Time;
    double sim_time_s = 0;
    double host_time_s = 0;
    std::string message;  // why it did not pass (empty when it did)
    nlohmann::json report;
    int exit_code = 0;  // 0 passed, 1 fault/lockup, 4 failed, 5 timed out
};

// Runs one scenario on a fresh board with the image.
ScenarioResult run_scenario(const ElfImage& image, const BoardOptions& options, const Scenario& s);

// JUnit XML with one test case per scenario result.
std::string junit_xml(const std::string& suite, const std::vector<ScenarioResult>& results);

}  // namespace tw
