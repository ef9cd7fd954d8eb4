#pragma once
// Options for the Nucleo-64's own parts: presses of the user button B1.
#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "board/board.hpp"

namespace tw::cli {

struct NucleoRaw {
    std::vector<std::string> button;  // T[:DURATION], seconds
    std::string button_bounce;  // empty: the board file's (0 on the Tarnwick board)
};

// Longest contact bounce accepted (seconds).
inline constexpr double kMaxBounce = 0.05;

void add_nucleo_options(CLI::App& app, NucleoRaw& raw);
// Converts them into the board's options; throws UsageError.
void finish_nucleo(const NucleoRaw& raw, BoardOptions& board);

}  // namespace tw::cli
