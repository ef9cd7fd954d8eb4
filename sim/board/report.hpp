#pragma once
// The JSON report of one run.
#include <nlohmann/json.hpp>

#include "board.hpp"

namespace tw {

// Version of the report's layout (schema/report.schema.json): the major
// number changes when a key is removed or changes meaning, the minor one
// when keys are added.
inline constexpr const char* kReportSchemaVersion = "1.5";

struct RunSummary {
    EndReason end = EndReason::Time;
    double host_seconds = 0;
    // How the run ended when not by the core: "interrupted" (SIGINT,
    // SIGTERM) or "killed" (by the debugger); empty otherwise.
    std::string end_text{};
    // The debugger session, when there was one (else left out).
    nlohmann::json debugger{};
};

nlohmann::json make_report(Board& board, const RunSummary& run);

// The report as text: strings that are not valid UTF-8 (symbol names, the
// image's path, console bytes) have each bad byte replaced by U+FFFD.
std::string report_text(const nlohmann::json& report);

// "time", "fault" or "lockup".
std::string end_name(Board& board, EndReason end);

}  // namespace tw
