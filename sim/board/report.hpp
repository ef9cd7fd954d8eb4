#pragma once
// The JSON report of one run.
#include <nlohmann/json.hpp>

#include "board.hpp"

namespace tw {

struct RunSummary {
    EndReason end = EndReason::Time;
    double host_seconds = 0;
};

nlohmann::json make_report(Board& board, const RunSummary& run);

// "time", "fault" or "lockup".
std::string end_name(Board& board, EndReason end);

}  // namespace tw
