#pragma once
// The JSON report of one run.
#include <nlohmann/json.hpp>

#include "board.hpp"

namespace tw {

// Version of the report's layout (schema/report.schema.json): the major
// number changes when a key is removed or changes meaning, the minor one
// when keys are added.
inline constexpr const char* kReportSchemaVersion = "1.0";

struct RunSummary {
    EndReason end = EndReason::Time;
    double host_seconds = 0;
};

nlohmann::json make_report(Board& board, const RunSummary& run);

// "time", "fault" or "lockup".
std::string end_name(Board& board, EndReason end);

}  // namespace tw
