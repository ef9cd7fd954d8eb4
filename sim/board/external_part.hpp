#pragma once
// A part outside the board: a process on a local socket that is an I2C
// device, a UART's peer, a set of GPIO lines, or a tester that drives and
// reads the board from a script (docs/external-parts.md has the protocol).
//
// Time: the board is the master of simulated time. Each event it sends
// (a byte on the bus, an edge, the time the part asked to be woken at)
// carries its simulated time, and the board waits, in host time, for the
// part's answer before the run goes on: the part's commands take effect
// at that simulated time. A slow part only slows the run; a run with the
// same image, board and part is the same run.
//
// A part that dies, answers later than its timeout (host seconds) or sends
// a message the board cannot take fails: the board answers the bad message
// with an error, says what happened (failed(), error()), stops talking to
// it, and the part acts as absent (NACKs, drives nothing) until the run,
// which ends at the end of its present slice, is over.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "board/board_file.hpp"
#include "core/i2c_bus.hpp"
#include "core/scheduler.hpp"
#include "board/model_link.hpp"

namespace tw {

class Board;
class Line;
class SerialTerminal;

class ExternalPart final : private I2cDevice {
public:
    using Role = BoardDescription::External::Role;

    // Starts or connects to the part and greets it (at time 0); throws
    // std::runtime_error when it cannot be reached or does not answer.
    ExternalPart(Board& board, const BoardDescription::External& part);
    ~ExternalPart() override;
    ExternalPart(const ExternalPart&) = delete;
    ExternalPart& operator=(const ExternalPart&) = delete;

    const std::string& name() const noexcept { return part_.name; }
    Role role() const noexcept { return part_.role; }
    const BoardDescription::External& part() const noexcept { return part_; }
    bool failed() const noexcept { return !error_.empty(); }
    const std::string& error() const noexcept { return error_; }
    // The tester asked for the run to end.
    bool stop_requested() const noexcept { return stop_requested_; }

    // The run ends: the part's last word (a tester's final checks), then
    // the connection closes.
    void end_of_run();

    // What it saw, for the report.
    std::uint64_t events() const noexcept { return events_; }
    std::uint64_t commands() const noexcept { return commands_; }
    struct Verdict {
        Picoseconds time = 0;
        std::string name;
        bool passed = false;
        std::string detail;
    };
    // A tester's checks, in order.
    const std::vector<Verdict>& verdicts() const noexcept { return verdicts_; }
    // Host time spent waiting for its answers (seconds; not part of the run).
    double wait_seconds() const noexcept { return link_ ? link_->wait_seconds() : 0.0; }

private:
    // ---- I2cDevice (role i2c)
    void start() override;
    bool address(std::uint8_t addr_byte) override;
    bool write(std::uint8_t byte) override;
    std::uint8_t read() override;
    void stop() override;

    // Sends an event and carries out the part's commands up to its "done",
    // which it returns (nullopt once the part has failed).
    std::optional<nlohmann::json> exchange(const std::string& event, nlohmann::json fields = {});
    // One command: the answer to send back.
    nlohmann::json command(const nlohmann::json& msg);
    nlohmann::json drive(const nlohmann::json& msg);
    nlohmann::json send_serial(const nlohmann::json& msg);
    nlohmann::json button(const nlohmann::json& msg);
    nlohmann::json report_value(const nlohmann::json& msg);
    // The wake-up and the condition the part's "done" asks for.
    void arrange_wake(const nlohmann::json& done);
    void wake(const char* reason);
    void look_condition();
    void fail(const std::string& why);

    Line& pin_line(const std::string& text, bool owned);

    Board& board_;
    BoardDescription::External part_;
    std::optional<ModelLink> link_;
    std::string error_;
    bool busy_ = false;  // inside an exchange (an event from a command waits)
    bool selected_ = false;
    bool ended_ = false;
    bool stop_requested_ = false;
    std::uint64_t events_ = 0, commands_ = 0;
    std::vector<Verdict> verdicts_;
    std::unique_ptr<SerialTerminal> uart_;  // role uart: its own line
    // A wake-up asked for, and what ends it sooner.
    Scheduler::Handle wake_event_{};
    bool waking_ = false;
    struct Condition {
        std::string console;       // text the console has sent since
        std::size_t console_from = 0;
        std::string pin;           // a pin at a level
        bool level = false;
        bool active = false;
    } condition_;
    std::vector<bool> listening_;  // per part_.pins: edges are sent
    std::vector<std::string> waited_pins_;  // pins a wait listens to
};

}  // namespace tw
