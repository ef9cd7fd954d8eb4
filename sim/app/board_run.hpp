#pragma once
// One run of the board as the command line asks for it, in the order it
// happens: the outputs opened, the board built from the image (again each
// time the debugger restarts it) with the trace, the waveforms and the
// warnings attached, the checks and the console port, the debugger's
// session, the run loop with its pacing, live view and checks, and the end
// of the run: the report, the summary and the exit code.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/checks_cli.hpp"
#include "app/live_view.hpp"
#include "app/options.hpp"
#include "app/output_file.hpp"
#include "app/pacer.hpp"
#include "app/plot.hpp"
#include "board/board.hpp"
#include "board/expectations.hpp"
#include "board/vcd.hpp"
#include "core/elf_image.hpp"
#include "debug/gdb_server.hpp"
#include "observe/execution_recorder.hpp"
#include "observe/line_table.hpp"

namespace tw {

class KeyInput;  // key_input.hpp (termios.h, whose macros are register names here)

// Exit codes (checks_cli.hpp has the expectations' 4 and 5).
inline constexpr int kExitOk = 0, kExitFault = 1, kExitUsage = 2, kExitStrict = 3,
                     kExitExternal = 6, kExitKilled = 137;

class BoardRun {
public:
    BoardRun(const ElfImage& image, cli::RunOptions options, CheckOptions check_options,
             std::vector<Check> checks);
    ~BoardRun();
    BoardRun(const BoardRun&) = delete;
    BoardRun& operator=(const BoardRun&) = delete;

    // Everything the run needs, in this order: the board built from the
    // image, the checks and the console port attached, then the outputs
    // created (none is created for a run that is refused). False after a
    // one-line error on standard error (exit 2).
    bool prepare();
    // The run from here to its end; the exit code.
    int run();
    // Under --gdb: a client already connected on `fd` (a stream socket,
    // closed here) is served instead of one on the port (tests, fuzzing).
    void serve_client_on(int fd) noexcept { client_fd_ = fd; }

private:
    void decide_views();
    // The board at power-on, the checks and the outputs on it.
    bool build_board();
    // The checks and the console port, and the pacing they and the live
    // view ask for.
    bool attach_checks();
    // Every output, or none.
    bool open_outputs();
    void attach_outputs();
    void discard_outputs();
    Board& make_board();
    // A stimulus given by hand (a monitor command, a key): applied to the
    // board now, noted in the trace; the text for the user, nullopt for a
    // command that is not one.
    std::optional<std::string> hand_command(const std::string& command, const std::string& by);
    // The live view's keys typed since the last slice, each acted on.
    void take_keys();
    std::string keys_line() const;
    // The debugger's first session; an exit code when the run cannot go on.
    std::optional<int> serve_debugger();
    void serve_waiting_client();
    void serve_session();
    void note_session(GdbServer::Outcome outcome);
    // The run loop up to `limit` (the time limit by default) or until the
    // checks are decided; the snapshots due on the way written.
    std::optional<int> run_on(Picoseconds limit = kNever);
    // --restore: the snapshot read and checked against the image and the
    // options; then the board brought to its moment and compared with it.
    bool read_restore();
    std::optional<int> reach_snapshot();
    // The --snapshot-at snapshots whose time has come.
    void take_snapshots();
    // The report and the summary; the exit code.
    int end_run(double host_s);
    bool external_stop() const;
    bool write_outputs();
    void write_execution_outputs();
    void print_summary(double host_s);
    int exit_code(int sig);

    const ElfImage& image_;
    cli::RunOptions opt_;
    CheckOptions check_opt_;
    std::vector<Check> checks_;

    OutputFile report_out_, trace_out_, vcd_out_;
    OutputFile plot_out_;  // created at once, drawn into at the end
    // What the core did, function by function (--profile, --profile-folded,
    // --coverage, --stack-depth): over every board the run makes.
    OutputFile profile_out_, folded_out_, coverage_out_;
    // --snapshot-at: one file each (created with the other outputs), the
    // next one due; --restore: the snapshot.
    std::vector<std::unique_ptr<OutputFile>> snapshot_out_;
    std::size_t next_snapshot_ = 0;
    nlohmann::json restore_;
    std::unique_ptr<ExecutionRecorder> recorder_;
    std::unique_ptr<LineTable> lines_;
    std::ostream* human_ = nullptr;  // the summary's stream
    bool live_ = false;
    const Glyphs* glyphs_ = nullptr;

    std::unique_ptr<Board> board_;
    std::unique_ptr<VcdWriter> vcd_;
    std::unique_ptr<RunPlot> plot_;  // --plot (after the board: it lets go of it first)
    int restarts_ = 0;
    std::unique_ptr<RunChecks> run_checks_;
    std::unique_ptr<GdbServer> gdb_;
    int client_fd_ = -1;
    int sessions_ = 0;
    std::unique_ptr<LiveView> view_;
    std::unique_ptr<KeyInput> keys_;  // the live view's, without the debugger
    std::string key_note_;            // what the last key did
    Pacer pacer_;
    double pace_factor_ = 0;

    Picoseconds end_time_ = 0;
    EndReason end_ = EndReason::Time;
    std::string end_text_;
    nlohmann::json debugger_;
    double compute_s_ = 0;  // host time spent simulating, pacing excluded
    bool stop_ = false;
};

}  // namespace tw
