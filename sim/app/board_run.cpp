#include "app/board_run.hpp"

#include <filesystem>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <iostream>

#include "app/key_input.hpp"
#include "app/signals.hpp"
#include "app/snapshot.hpp"
#include "board/hand_stimuli.hpp"
#include "board/board_monitor.hpp"
#include "board/external_part.hpp"
#include "app/part_summary.hpp"
#include "board/report.hpp"
#include "chip/stm32f411.hpp"
#include "core/bounds.hpp"
#include "observe/reports.hpp"
#include "debug/gdb_server.hpp"
#include "parts/encoder.hpp"
#include "parts/hd44780.hpp"
#include "parts/push_button.hpp"
#include "parts/stepper.hpp"
#include "parts/terminal.hpp"

namespace tw {

namespace {

const char* outcome_name(GdbServer::Outcome o) {
    switch (o) {
        case GdbServer::Outcome::Killed:
            return "killed";
        case GdbServer::Outcome::Detached:
            return "detached";
        case GdbServer::Outcome::Disconnected:
            return "disconnected";
        case GdbServer::Outcome::Ended:
            return "ended";
        case GdbServer::Outcome::Interrupted:
            return "interrupted";
    }
    return "";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

BoardRun::BoardRun(const ElfImage& image, cli::RunOptions options, CheckOptions check_options,
                   std::vector<Check> checks)
    : image_(image),
      opt_(std::move(options)),
      check_opt_(std::move(check_options)),
      checks_(std::move(checks)) {}

BoardRun::~BoardRun() {
    if (recorder_) {
        recorder_->detach();  // before the board goes
    }
    if (client_fd_ >= 0) {
        ::close(client_fd_);  // never served
    }
}

// Where the summary and the LCD go, decided from the options alone.
void BoardRun::decide_views() {
    // With an output on standard output, the summary goes to standard error.
    const bool stdout_taken = opt_.report == "-" || opt_.trace == "-" || opt_.vcd == "-" ||
                              opt_.profile == "-" || opt_.profile_folded == "-" ||
                              opt_.coverage == "-";
    human_ = stdout_taken ? &std::cerr : &std::cout;
    const bool tty = isatty(STDOUT_FILENO) != 0 && !stdout_taken;
    if (opt_.lcd == "auto") {
        opt_.lcd = tty ? "live" : "final";
    }
    live_ = opt_.lcd == "live" && !opt_.quiet && !stdout_taken;
    glyphs_ = &terminal_glyphs();
}

bool BoardRun::prepare() {
    decide_views();
    return build_board() && read_restore() && attach_checks() && open_outputs();
}

bool BoardRun::read_restore() {
    if ((!opt_.restore.empty() || !opt_.snapshot_at.empty()) && !check_opt_.serial.empty()) {
        // What the host sends comes when the host sends it: a run that
        // takes it cannot be run again to the same state.
        std::cerr << fmt::format("tarnwick-sim: {}: not with --serial (the host's input comes at "
                                 "moments a second run cannot repeat)\n",
                                 opt_.restore.empty() ? "--snapshot-at" : "--restore");
        return false;
    }
    if (opt_.restore.empty()) {
        return true;
    }
    try {
        restore_ = read_snapshot(opt_.restore, image_, opt_.board);
    } catch (const SnapshotError& e) {
        std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
        return false;
    }
    const Picoseconds at = snapshot_time(restore_);
    if (at > from_seconds(opt_.seconds)) {
        std::cerr << fmt::format(
            "tarnwick-sim: --restore: '{}' is a snapshot at {:.9f} s, after the end of this run "
            "(--time {:g})\n",
            cli::message_line(opt_.restore), to_seconds(at), opt_.seconds);
        return false;
    }
    return true;
}

// Every output, or none: a file this run created is removed again when a
// later one cannot be.
bool BoardRun::open_outputs() {
    try {
        if (!opt_.report.empty()) {
            report_out_.open("--report", opt_.report);
        }
        if (!opt_.trace.empty()) {
            trace_out_.open("--trace", opt_.trace);
            trace_out_.stream() << (opt_.trace_names ? "# time_s pc address size access value "
                                                       "register function block\n"
                                                     : "# time_s pc address size access value "
                                                       "block\n");
        }
        if (!opt_.vcd.empty()) {
            vcd_out_.open("--vcd", opt_.vcd);
        }
        if (!opt_.plot.empty()) {
            // Created now, so that a path that cannot be written fails at
            // once; the picture is drawn into it at the end.
            plot_out_.open("--plot", opt_.plot);
            plot_out_.close();
            plot_ = std::make_unique<RunPlot>(opt_.plot);
        }
        if (!opt_.profile.empty()) {
            profile_out_.open("--profile", opt_.profile);
        }
        if (!opt_.profile_folded.empty()) {
            folded_out_.open("--profile-folded", opt_.profile_folded);
        }
        if (!opt_.coverage.empty()) {
            coverage_out_.open("--coverage", opt_.coverage);
        }
        for (const auto& [t, path] : opt_.snapshot_at) {
            snapshot_out_.push_back(std::make_unique<OutputFile>());
            snapshot_out_.back()->open("--snapshot-at", path);
        }
        if (!opt_.coverage.empty() || !opt_.profile.empty()) {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> code;
            for (const auto& s : image_.segments()) {
                if (s.executable) {
                    code.emplace_back(s.vaddr, s.vaddr + s.memsz);
                }
            }
            lines_ = std::make_unique<LineTable>(image_.path(), code);
            if (!opt_.coverage.empty() && lines_->lines().empty()) {
                throw cli::UsageError(fmt::format(
                    "--coverage: '{}' has no line table (DWARF .debug_line): build it with -g",
                    image_.path()));
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
        discard_outputs();
        return false;
    }
    if (plot_) {
        plot_->attach(*board_);
    }
    attach_outputs();
    return true;
}

void BoardRun::discard_outputs() {
    report_out_.discard();
    trace_out_.discard();
    vcd_.reset();
    vcd_out_.discard();
    plot_.reset();
    plot_out_.discard();
    profile_out_.discard();
    folded_out_.discard();
    coverage_out_.discard();
    for (auto& f : snapshot_out_) {
        f->discard();
    }
}

// The trace and the waveforms of the board as it is now.
void BoardRun::attach_outputs() {
    if (trace_out_.is_open()) {
        std::ostream& trace = trace_out_.stream();
        auto& bus = board_->machine().bus();
        bus.set_tracing(true, false);
        if (opt_.trace_names) {
            // The register as its block declares it ("-": none declared);
            // the function from the command line's image's symbols.
            bus.on_access = [&trace, &bus, this](const Access& a) {
                const std::string reg = bus.register_name(a.addr);
                trace << fmt::format("{:.9f} 0x{:08X} 0x{:08X} {} {} 0x{:08X} {} {} {}{}\n",
                                     to_seconds(a.time), a.pc, a.addr, a.size,
                                     a.write ? "W" : "R", a.value, reg.empty() ? "-" : reg,
                                     image_.describe(a.pc), bus.block_name(a.addr),
                                     a.gated ? " (unclocked)" : "");
            };
        } else {
            bus.on_access = [&trace, &bus](const Access& a) {
                trace << fmt::format("{:.9f} 0x{:08X} 0x{:08X} {} {} 0x{:08X} {}{}\n",
                                     to_seconds(a.time), a.pc, a.addr, a.size,
                                     a.write ? "W" : "R", a.value, bus.block_name(a.addr),
                                     a.gated ? " (unclocked)" : "");
            };
        }
    }
    if (vcd_out_.is_open()) {
        vcd_ = std::make_unique<VcdWriter>(*board_, vcd_out_.stream(), opt_.vcd_pins);
    }
    if (profile_out_.is_open() || folded_out_.is_open() || coverage_out_.is_open() ||
        opt_.stack_depth) {
        if (!recorder_) {
            recorder_ = std::make_unique<ExecutionRecorder>(image_, opt_.stack_depth);
        }
        recorder_->attach(board_->machine());
    }
}

// A board at power-on with the outputs attached (again after a debugger's
// restart).
Board& BoardRun::make_board() {
    // Flash keeps what it holds across a restart (a debugger may have
    // programmed another image): the new board boots that.
    std::vector<std::uint8_t> flash;
    if (board_) {
        const AddressWindow f = board_->machine().layout().flash;
        flash = board_->machine().read_memory(f.base, f.size);
    }
    // Whatever holds the board lets go of it before it goes.
    if (run_checks_) {
        run_checks_->detach();
    }
    if (plot_) {
        plot_->detach();
    }
    vcd_.reset();
    if (recorder_) {
        recorder_->detach();
    }
    board_.reset();
    if (restarts_ > 0) {
        vcd_out_.restart();
        if (trace_out_.is_open()) {
            trace_out_.stream() << "# the debugger restarted the board\n";
        }
    }
    board_ = std::make_unique<Board>(image_, opt_.board);
    if (!flash.empty()) {
        Machine& m = board_->machine();
        m.write_memory(m.layout().flash.base, flash);
        m.reset_core();  // at power-on, from the vector table flash now holds
    }
    board_->machine().fast_forward = !opt_.no_fast_forward;
    board_->machine().counted_loops = !opt_.no_loop_skip;
    board_->machine().poll_loops = !opt_.no_poll_skip;
    if (!opt_.quiet) {
        Board* b = board_.get();
        b->diag().on_warning = [b](const Warning& w) {
            if (b->diag().count(w.kind) <= 3) {
                std::cerr << terminal_safe(fmt::format("warning: {:.6f} s pc 0x{:08X} [{}] {}",
                                                       to_seconds(w.time), w.pc, w.kind,
                                                       w.message))
                          << "\n";
            }
        };
        b->diag().on_note = [](const Warning& w) {
            std::cerr << terminal_safe(fmt::format("note: {:.6f} s pc 0x{:08X} [{}] {}",
                                                   to_seconds(w.time), w.pc, w.kind, w.message))
                      << "\n";
        };
    }
    if (Semihosting* sh = board_->semihosting(); sh != nullptr && !live_ && !opt_.quiet) {
        // What the program writes through semihosting goes to the host's
        // standard output and error as it comes, as a probe prints it.
        sh->on_output([this](int stream, std::string_view text) {
            std::ostream& out = stream == 2 ? std::cerr : *human_;
            out << text;
            out.flush();
        });
    }
    if (run_checks_) {
        run_checks_->attach(*board_);
    }
    if (plot_) {
        plot_->attach(*board_);
    }
    attach_outputs();
    ++restarts_;
    return *board_;
}

bool BoardRun::build_board() {
    try {
        make_board();
    } catch (const std::exception& e) {  // an image or a board the options cannot make
        std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
        return false;
    }
    return true;
}

bool BoardRun::attach_checks() {
    run_checks_ = RunChecks::make(*board_, std::move(checks_), check_opt_.serial,
                                  opt_.gdb_port.has_value(), opt_.strict,
                                  allowed_warnings(check_opt_));
    if (!run_checks_) {
        return false;
    }
    view_ = std::make_unique<LiveView>(*glyphs_);
    // Keys come at moments a second run cannot repeat: none with snapshots.
    if (live_ && !opt_.gdb_port && opt_.snapshot_at.empty() && opt_.restore.empty()) {
        keys_ = std::make_unique<KeyInput>();
    }
    pace_factor_ = opt_.pace ? *opt_.pace : (live_ || run_checks_->wants_pace() ? 1.0 : 0.0);
    pacer_ = Pacer(pace_factor_);
    return true;
}

int BoardRun::run() {
    const auto host_start = std::chrono::steady_clock::now();
    end_time_ = from_seconds(opt_.seconds);
    if (!restore_.is_null()) {
        if (const auto code = reach_snapshot()) {
            return *code;
        }
    }
    if (opt_.gdb_port) {
        if (const auto code = serve_debugger()) {
            return *code;
        }
    }
    if (const auto code = run_on()) {
        return *code;
    }
    return end_run(seconds_since(host_start));
}

int BoardRun::end_run(double host_s) {
    const int sig = signal_received();
    if (sig != 0 && end_text_.empty()) {
        end_text_ = "interrupted";
    }
    // The parts outside the board have their last word (a tester's final
    // checks) before the report.
    board_->end_external_parts();
    // A program that ended (semihosting) ends the run: its checks are
    // decided as at the end of a run.
    run_checks_->end_run(end_time_, end_ == EndReason::Exited);
    const bool outputs_ok = write_outputs();
    print_summary(host_s);
    if (!outputs_ok) {
        return kExitUsage;
    }
    return exit_code(sig);
}

std::optional<std::string> BoardRun::hand_command(const std::string& command,
                                                   const std::string& by) {
    const auto r = hand_stimulus(*board_, command, by);
    if (!r) {
        return std::nullopt;
    }
    if (r->applied && trace_out_.is_open()) {
        trace_out_.stream() << "# " << r->text << ", " << by << "\n";
    }
    return r->text;
}

// The live view's keys: each the stimulus of the same name.
std::string BoardRun::keys_line() const {
    std::string line = "keys: b click B1, p hold B1, +/- encoder, s SDA low, r NRST, e expander";
    if (!key_note_.empty()) {
        line += "\n" + key_note_;
    }
    return line;
}

void BoardRun::take_keys() {
    if (!keys_ || !keys_->active()) {
        return;
    }
    for (const char k : keys_->pending()) {
        std::string cmd;
        switch (k) {
            case 'b':
                cmd = "button click";
                break;
            case 'p':
                cmd = board_->has_button() && board_->button().pressed() ? "button release"
                                                                         : "button press";
                break;
            case '+':
            case '-': {
                const double rpm = std::round(board_->shaft_rpm() / 10.0) * 10.0;
                cmd = fmt::format("encoder-rpm {:g}", rpm + (k == '+' ? 10.0 : -10.0));
                break;
            }
            case 's':
                cmd = "sda-low 0.2";
                break;
            case 'r':
                cmd = "reset-pin";
                break;
            case 'e': {
                if (!board_->has_expander()) {
                    continue;
                }
                using P = Pcf8574::Presence;
                const P p = board_->expander().presence();
                cmd = p == P::Present  ? "expander absent"
                      : p == P::Absent ? "expander nack"
                                       : "expander present";
                break;
            }
            default:
                continue;
        }
        if (const auto text = hand_command(cmd, "from the live view")) {
            key_note_ = *text;
        }
    }
}

std::optional<int> BoardRun::serve_debugger() {
    gdb_ = std::make_unique<GdbServer>(board_->machine(), end_time_);
    GdbServer& gdb = *gdb_;
    gdb.flash_sectors.assign(std::begin(stm32f411::kFlashSectorSizes),
                             std::end(stm32f411::kFlashSectorSizes));
    // Names and strings from the image reach these lines: escaped.
    gdb.log = [](const std::string& s) { std::cerr << terminal_safe(s) << std::endl; };
    gdb.restart = [this]() -> Machine& { return make_board().machine(); };
    gdb.on_resume = [this] { pacer_.restart(board_->machine().now()); };
    gdb.on_slice = [this] {
        if (live_) {
            view_->draw(*board_);
        }
        pacer_.wait(board_->machine().now());
    };
    gdb.slice = live_ || pace_factor_ > 0 ? from_ms(10) : from_ms(1);
    gdb.stop_requested = [] { return signal_received(); };
    // The board's monitor commands: its logs, and the stimuli by hand.
    gdb.board_monitor = [this](const std::string& c) -> std::optional<std::string> {
        if (auto text = board_monitor(*board_, c)) {
            return text;
        }
        return hand_command(c, "by the debugger");
    };
    gdb.board_monitor_help = board_monitor_help() + "\n" + hand_stimuli_help("monitor ");
    try {
        if (client_fd_ >= 0) {
            gdb.attach(client_fd_);
            client_fd_ = -1;
        } else {
            const std::uint16_t port = gdb.listen(*opt_.gdb_port);
            std::cerr << fmt::format("gdb: listening on 127.0.0.1:{}", port) << std::endl;
            gdb.accept_client();
        }
    } catch (const std::runtime_error& e) {
        if (signal_received() == 0) {
            std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
            discard_outputs();  // refused: nothing left behind
            return kExitUsage;
        }
        note_session(GdbServer::Outcome::Interrupted);
        return std::nullopt;
    }
    serve_session();
    return std::nullopt;
}

// A client that connected while the board ran on after a detach or a
// disconnect: the core stops where it is and the client has it.
void BoardRun::serve_waiting_client() {
    try {
        gdb_->accept_client();
    } catch (const std::runtime_error& e) {
        if (signal_received() == 0) {
            std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
        }
        return;
    }
    serve_session();
}

void BoardRun::serve_session() {
    const auto t0 = std::chrono::steady_clock::now();
    const GdbServer::Outcome outcome = gdb_->serve();
    compute_s_ += seconds_since(t0);
    ++sessions_;
    note_session(outcome);
}

void BoardRun::note_session(GdbServer::Outcome outcome) {
    end_time_ = gdb_->end_time();
    end_ = gdb_->last_end();
    if (end_ != EndReason::Fault && end_ != EndReason::Lockup && end_ != EndReason::Exited) {
        end_ = EndReason::Time;
    }
    debugger_ = {{"session", outcome_name(outcome)},
                 {"ended_at_s", to_seconds(board_->machine().now())},
                 {"board_starts", restarts_},
                 {"sessions", sessions_}};
    if (outcome == GdbServer::Outcome::Killed) {
        end_text_ = "killed";
        stop_ = true;
    } else if (outcome == GdbServer::Outcome::Ended ||
               outcome == GdbServer::Outcome::Interrupted) {
        stop_ = true;
    }
    // Detached or gone away: the board runs on to its time limit, and
    // another client may connect meanwhile.
}

// The board run again from power-on to the snapshot's moment, then held
// against what the snapshot saved: a board that does not reach the same
// state (another build of the board, a run that depends on the host) is
// refused rather than run on from somewhere else.
std::optional<int> BoardRun::reach_snapshot() {
    const Picoseconds at = snapshot_time(restore_);
    if (const auto code = run_on(at)) {
        return code;
    }
    const std::string file = cli::message_line(opt_.restore);
    if (signal_received() != 0) {
        return std::nullopt;  // interrupted: the run ends as any other
    }
    Machine& m = board_->machine();
    std::string why;
    if (m.now() < at) {
        why = fmt::format("the run stops at {:.9f} s ({}), not at the snapshot's {:.9f} s",
                          to_seconds(m.now()), end_name(*board_, end_), to_seconds(at));
    } else {
        why = state_difference(restore_["state"], board_state(*board_));
    }
    if (!why.empty()) {
        std::cerr << fmt::format(
            "tarnwick-sim: --restore: '{}': this board does not reach the snapshot's state: {}\n",
            file, why);
        discard_outputs();
        return kExitUsage;
    }
    return std::nullopt;
}

void BoardRun::take_snapshots() {
    Board& b = *board_;
    while (next_snapshot_ < opt_.snapshot_at.size() &&
           b.machine().now() >= from_seconds(opt_.snapshot_at[next_snapshot_].first)) {
        const Picoseconds at = from_seconds(opt_.snapshot_at[next_snapshot_].first);
        snapshot_out_[next_snapshot_]->stream() << make_snapshot(b, image_, at).dump(1) << "\n";
        ++next_snapshot_;
    }
}

std::optional<int> BoardRun::run_on(Picoseconds limit) {
    limit = std::min(limit, end_time_);
    try {
        const Picoseconds slice =
            run_checks_->slice(live_ || pace_factor_ > 0 ? from_ms(50) : from_ms(10));
        pacer_.restart(board_->machine().now());
        while (!stop_ && signal_received() == 0 && board_->machine().now() < limit) {
            Picoseconds next = std::min(limit, board_->machine().now() + slice);
            if (next_snapshot_ < opt_.snapshot_at.size()) {
                next = std::min(next, from_seconds(opt_.snapshot_at[next_snapshot_].first));
            }
            const auto t0 = std::chrono::steady_clock::now();
            end_ = board_->run_until(next);
            compute_s_ += seconds_since(t0);
            take_snapshots();
            take_keys();
            if (live_ && run_checks_->draw_due()) {
                view_->draw(*board_, keys_ && keys_->active() ? keys_line() : std::string());
            }
            pacer_.wait(board_->machine().now());
            if (end_ != EndReason::Time && end_ != EndReason::Lockup) {
                break;
            }
            if (run_checks_->after_slice()) {
                break;
            }
            if (external_stop()) {
                break;
            }
            if (gdb_ && gdb_->client_waiting()) {
                serve_waiting_client();
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "tarnwick-sim: internal error: " << e.what() << "\n";
        return kExitFault;
    }
    return std::nullopt;
}

// A part outside the board failed, or a tester asked for the end.
bool BoardRun::external_stop() const {
    if (board_->failed_part() != nullptr) {
        return true;
    }
    for (const auto& e : board_->external_parts()) {
        if (e->stop_requested()) {
            return true;
        }
    }
    return false;
}

bool BoardRun::write_outputs() {
    bool ok = true;
    try {
        board_->save_spi_flash();
    } catch (const std::runtime_error& e) {
        std::cerr << "tarnwick-sim: --spi-flash: " << cli::message_line(e.what()) << "\n";
        ok = false;
    }
    if (vcd_) {
        vcd_->finish();
    }
    ok = vcd_out_.close() && ok;
    ok = trace_out_.close() && ok;
    for (std::size_t i = 0; i < snapshot_out_.size(); ++i) {
        if (i >= next_snapshot_) {
            std::cerr << fmt::format(
                "tarnwick-sim: --snapshot-at: the run ended at {:.9f} s, before {:g} s: '{}' "
                "holds no snapshot\n",
                to_seconds(board_->machine().now()), opt_.snapshot_at[i].first,
                cli::message_line(opt_.snapshot_at[i].second));
            snapshot_out_[i]->discard();
            ok = false;
        } else {
            ok = snapshot_out_[i]->close() && ok;
        }
    }
    if (recorder_) {
        recorder_->settle();
        write_execution_outputs();
        ok = profile_out_.close() && ok;
        ok = folded_out_.close() && ok;
        ok = coverage_out_.close() && ok;
    }
    if (report_out_.is_open()) {
        RunSummary run{end_, compute_s_, end_text_, debugger_};
        auto report = make_report(*board_, run);
        run_checks_->add_to(report);
        if (recorder_ && opt_.stack_depth) {
            report["stack"] = stack_json(*recorder_);
        }
        report_out_.stream() << report_text(report) << "\n";
        ok = report_out_.close() && ok;
    }
    if (plot_) {
        ok = plot_->render(plot_->data(*board_, std::filesystem::path(opt_.elf).filename().string())) &&
             ok;
    }
    return ok;
}

void BoardRun::write_execution_outputs() {
    if (profile_out_.is_open()) {
        profile_out_.stream() << profile_json(*recorder_, image_, lines_.get()).dump(2) << "\n";
    }
    if (folded_out_.is_open()) {
        folded_out_.stream() << folded_stacks(*recorder_);
    }
    if (coverage_out_.is_open()) {
        // Sources the image names that are not on this machine (a C
        // library's, built elsewhere) are left out: genhtml reads each file
        // a tracefile names.
        std::size_t missing = 0;
        const auto here = [&missing](const std::string& file) {
            std::error_code ec;
            const bool found = std::filesystem::is_regular_file(file, ec);
            missing += found ? 0 : 1;
            return found;
        };
        coverage_out_.stream() << lcov_tracefile(*recorder_, *lines_, "tarnwick", here);
        if (missing > 0 && !opt_.quiet) {
            *human_ << fmt::format(
                "coverage: {} source file(s) of the image's line table are not on this machine "
                "(a library built elsewhere): left out of the tracefile\n",
                missing);
        }
    }
}

void BoardRun::print_summary(double host_s) {
    std::ostream& human = *human_;
    Board& board = *board_;
    if (opt_.lcd == "final" && !opt_.quiet) {
        for (const auto& line : lcd_frame(board, *glyphs_)) {
            human << line << "\n";
        }
        // (semihosting output went to standard output as it came)
        std::string console;
        for (const auto& byte : board.console().bytes()) {
            if (byte.source != ConsoleLog::Source::Semihosting) {
                console.push_back(byte.value);
            }
        }
        if (!console.empty()) {
            human << "console:\n";
            for (const auto& l : console_lines(console, 20)) {
                human << l << "\n";
            }
        }
    }
    const double sim_s = to_seconds(board.machine().now());
    human << fmt::format("simulated {:.3f} s in {:.3f} s host time", sim_s, host_s);
    if (pace_factor_ > 0) {
        human << fmt::format(" (paced at {:g}x)", pace_factor_);
    }
    if (opt_.gdb_port) {
        human << " (under the debugger)\n";
    } else {
        human << fmt::format(
            "; the board runs at {:.1f}x real time ({:.1f} M cycles per host second)\n",
            compute_s_ > 0 ? sim_s / compute_s_ : 0.0,
            compute_s_ > 0 ? static_cast<double>(board.machine().cycles()) / compute_s_ / 1e6
                           : 0.0);
    }
    for (const auto& line : part_lines(board)) {
        human << line << "\n";
    }
    if (!debugger_.is_null()) {
        human << fmt::format("debugger: {} at {:.6f} s\n", debugger_["session"].get<std::string>(),
                             debugger_["ended_at_s"].get<double>());
    }
    const std::string end_shown = end_text_.empty() ? end_name(board, end_) : end_text_;
    if (end_shown != "time") {
        human << "end: " << end_shown << "\n";
    }
    if (const ExternalPart* p = board.failed_part()) {
        human << fmt::format("external part {} failed: {}\n", p->name(),
                             cli::message_line(p->error()));
    }
}

// The signal, the debugger's kill, a fault or lockup (with its line), the
// checks, then --strict on warnings.
int BoardRun::exit_code(int sig) {
    std::ostream& human = *human_;
    Board& board = *board_;
    if (sig != 0) {
        return 128 + sig;
    }
    if (end_text_ == "killed") {
        return kExitKilled;
    }
    if (board.failed_part() != nullptr) {
        return kExitExternal;
    }
    const std::string ended = end_name(board, end_);
    if (ended != "time" && ended != "exited") {
        if (board.machine().lockup()) {
            const auto& l = *board.machine().lockup();
            // The handler's name and the cause come from the image's symbols.
            human << terminal_safe(describe(l)) << "\n";
            human << fmt::format(
                "  r0 {:08X} r1 {:08X} r2 {:08X} r3 {:08X} r12 {:08X} sp {:08X} lr {:08X} pc "
                "{:08X} xpsr {:08X}\n",
                l.regs[0], l.regs[1], l.regs[2], l.regs[3], l.regs[12], l.regs[13], l.regs[14],
                l.regs[15], l.xpsr);
        } else if (board.machine().fault()) {
            human << "fault: " << terminal_safe(board.machine().fault()->description) << "\n";
        }
        return kExitFault;
    }
    if (const auto code = run_checks_->exit_code(human, std::cerr)) {
        return *code;
    }
    // A tester's checks that failed fail the run as a check does.
    int failed_verdicts = 0;
    for (const auto& e : board.external_parts()) {
        for (const auto& v : e->verdicts()) {
            if (!v.passed) {
                ++failed_verdicts;
                human << fmt::format("FAILED {} {} at {:.6f} s{}\n", e->name(), v.name,
                                     to_seconds(v.time),
                                     v.detail.empty() ? "" : ": " + cli::message_line(v.detail));
            }
        }
    }
    if (failed_verdicts > 0) {
        return kExitExpectationFailed;
    }
    // A program that ended through semihosting gives its status.
    if (const auto status = board.machine().exit_status()) {
        human << fmt::format("the program exited with status {} at {:.6f} s (semihosting)\n",
                             *status, to_seconds(board.semihosting()->exit()->time));
        if (*status != 0) {
            return *status & 0xFF;
        }
    }
    // Warnings of kinds --allow-warning names do not count for --strict.
    const auto nwarn = run_checks_->warnings(), total = board.diag().total();
    if (total > 0) {
        human << fmt::format("{} warning(s){}\n", total,
                             nwarn < total ? fmt::format(", {} of the kinds allowed", total - nwarn)
                                           : std::string());
    }
    if (opt_.strict && nwarn > 0) {
        return kExitStrict;
    }
    return kExitOk;
}

}  // namespace tw
