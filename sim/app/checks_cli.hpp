#pragma once
// The command line's expectations, scenario files and serial port.
#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/expectations.hpp"

namespace tw {

struct CheckOptions {
    std::vector<std::string> lcd, uart, fail_uart, pin, counter, no_warning;
    std::string scenario, scenario_name, junit, serial;
};

void add_check_options(CLI::App& app, CheckOptions& o);
// The checks the options ask for; throws CLI::ValidationError.
std::vector<Check> make_checks(const CheckOptions& o);

// Runs the scenarios of the file (or the one named) on fresh boards; prints
// one line per scenario and returns the exit code (the worst of them).
int run_scenarios(const ElfImage& image, const BoardOptions& options, const CheckOptions& o,
                  const std::string& report_path, bool quiet);

// Exit codes of a run with expectations.
inline constexpr int kExitExpectationFailed = 4, kExitExpectationTimeout = 5;

}  // namespace tw
