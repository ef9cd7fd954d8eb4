#pragma once
// The JSON report of one run.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"

namespace tw {

// Version of the report's layout (schema/report.schema.json): the major
// number changes when a key is removed or changes meaning, the minor one
// when keys are added.
inline constexpr const char* kReportSchemaVersion = "2.3";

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

// What moves a value of the report, for checks that follow it: the STEP
// and DIR lines and TIM2's update events (Steps), the encoder's lines
// (Encoder), what the display shows (Display), LD2 (Led), the I2C
// controller's bytes and transactions (I2c), the terminal's bytes
// (Console), warnings; Clock: simulated time itself or something without
// a change of its own to follow; None: fixed for the run.
enum class ReportSource : std::uint8_t {
    None, Clock, Warnings, Steps, Encoder, Display, Led, I2c, Console
};

struct ReportField;

// One value of the report, named by its JSON pointer (/i2c/nacks), read
// on its own without building the rest of the report.
class ReportValue {
public:
    // Nothing when no key of the report has that path (a pointer into a
    // list or into a value that may be absent is found: its value may
    // be null at times).
    static std::optional<ReportValue> find(const std::string& pointer);
    // The value now; null when the report has nothing there now.
    nlohmann::json read(Board& board) const;
    ReportSource source() const noexcept;
    // A figure of the host (host time, fast-path counts), not of the run.
    bool host() const noexcept;

private:
    friend std::vector<std::string> report_keys(const std::string& pointer);
    const ReportField* field_ = nullptr;
    nlohmann::json::json_pointer rest_;
};

// The pointers of the keys under `pointer` ("" : the top level), for
// messages that suggest one.
std::vector<std::string> report_keys(const std::string& pointer);

// The report as text: strings that are not valid UTF-8 (symbol names, the
// image's path, console bytes) have each bad byte replaced by U+FFFD.
std::string report_text(const nlohmann::json& report);

// "time", "fault" or "lockup".
std::string end_name(Board& board, EndReason end);

}  // namespace tw
