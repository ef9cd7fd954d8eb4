// tarnwick-sim: runs a firmware ELF on the virtual Tarnwick board.
//
// Exit codes: 0 ran for the time asked; 1 the firmware faulted or locked up;
// 2 bad usage or input, or an output that cannot be written; 3 warnings
// with --strict; 4 and 5 are the expectations' (failed, time ran out while
// waiting); 130 / 143 interrupted by SIGINT / SIGTERM; 137 killed by the
// debugger.
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/nucleo_options.hpp"
#include "app/options.hpp"
#include "board/board.hpp"
#include "checks_cli.hpp"
#include "board/gdb_server.hpp"
#include "board/report.hpp"
#include "board/vcd.hpp"
#include "chip/timer.hpp"
#include "parts/encoder.hpp"
#include "parts/hd44780.hpp"
#include "parts/lcd_backpack.hpp"
#include "parts/led.hpp"
#include "parts/push_button.hpp"
#include "parts/stepper.hpp"
#include "parts/terminal.hpp"

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "0"
#endif

namespace {

using namespace tw;

constexpr int kExitOk = 0, kExitFault = 1, kExitUsage = 2, kExitStrict = 3, kExitKilled = 137;

volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_signal(int sig) {
    g_signal = sig;
}

void install_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking wait for GDB returns
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// An output named on the command line: a file, or standard output for "-".
// Opened before the run, so a bad path fails at once.
class Output {
public:
    Output() = default;
    // Throws cli::UsageError when the file cannot be created.
    void open(const std::string& option, const std::string& path) {
        option_ = option;
        path_ = path;
        if (path == "-") {
            stream_ = &std::cout;
            return;
        }
        file_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!file_) {
            throw cli::UsageError(
                fmt::format("{}: cannot write '{}': {}", option, path, std::strerror(errno)));
        }
        stream_ = &file_;
    }
    bool is_open() const noexcept { return stream_ != nullptr; }
    std::ostream& stream() { return *stream_; }
    // Flushes; a one-line message on standard error if the writes failed.
    bool close() {
        if (stream_ == nullptr) {
            return true;
        }
        stream_->flush();
        bool ok = static_cast<bool>(*stream_);
        if (stream_ == &file_) {
            file_.close();
            ok = ok && !file_.fail();
        }
        stream_ = nullptr;
        if (!ok) {
            std::cerr << fmt::format("tarnwick-sim: {}: writing '{}' failed\n", option_, path_);
        }
        return ok;
    }
    // Starts the file again (a board restarted by the debugger).
    void restart() {
        if (stream_ == &file_) {
            file_.close();
            file_.open(path_, std::ios::out | std::ios::trunc | std::ios::binary);
        }
    }

private:
    std::string option_, path_;
    std::ofstream file_;
    std::ostream* stream_ = nullptr;
};

// Glyphs of the live and final LCD frame: box drawing in a UTF-8 locale,
// ASCII otherwise.
struct Glyphs {
    const char *h, *v, *tl, *tr, *bl, *br;
};
constexpr Glyphs kBox{"\u2500", "\u2502", "\u250C", "\u2510", "\u2514", "\u2518"};
constexpr Glyphs kAscii{"-", "|", "+", "+", "+", "+"};

bool utf8_locale() {
    std::setlocale(LC_CTYPE, "");
    const char* cs = nl_langinfo(CODESET);
    const bool utf8 =
        cs != nullptr && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
    std::setlocale(LC_CTYPE, "C");
    return utf8;
}

// Text the display or the console shows, made printable for a terminal.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return out;
}

std::vector<std::string> lcd_frame(Board& b, const Glyphs& g) {
    std::string edge;
    for (int i = 0; i < 20; ++i) {
        edge += g.h;
    }
    std::vector<std::string> lines;
    lines.push_back(fmt::format("{}{}{} LCD 20x4{}", g.tl, edge, g.tr,
                                b.backpack().backlight() ? "" : " (backlight off)"));
    for (const auto& row : b.lcd().rows()) {
        lines.push_back(fmt::format("{}{}{}", g.v, printable(row), g.v));
    }
    lines.push_back(fmt::format("{}{}{}", g.bl, edge, g.br));
    return lines;
}

std::vector<std::string> console_lines(const std::string& text, std::size_t lines) {
    std::vector<std::string> all;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            all.push_back(cur);
            cur.clear();
        } else if (c != '\r') {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) {
        all.push_back(cur);
    }
    const std::size_t from = all.size() > lines ? all.size() - lines : 0;
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i) {
        out.push_back("  " + printable(all[i]));
    }
    return out;
}

// Columns a line takes on the terminal (UTF-8 sequences count one).
std::size_t columns(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        n += (c & 0xC0u) != 0x80u ? 1 : 0;
    }
    return n;
}

std::string clip(const std::string& s, std::size_t width) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0u) != 0x80u) {
            if (n == width) {
                break;
            }
            ++n;
        }
        out.push_back(s[i]);
    }
    return out;
}

// The live view, redrawn in place: never wider than the terminal (no line
// wraps), the console lines dropped first when it is short, and a one-line
// note when even the LCD does not fit.
class LiveView {
public:
    LiveView(const Glyphs& g) : g_(g) {}
    void draw(Board& b) {
        winsize ws{};
        std::size_t cols = 80, rows = 24;
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
            cols = ws.ws_col;
            rows = ws.ws_row;
        }
        std::vector<std::string> lines = lcd_frame(b, g_);
        const std::size_t need_cols = columns(lines[1]), need_rows = lines.size() + 1;
        if (cols < need_cols + 1 || rows < need_rows + 1) {
            lines = {fmt::format("{}x{} needed for the live LCD (the terminal is {}x{})",
                                 need_cols + 1, need_rows + 1, cols, rows)};
        } else {
            lines.push_back(fmt::format("t {:.3f} s  step {:.2f} Hz  shaft {:.2f} rpm  LD2 {}  "
                                        "B1 {}",
                                        to_seconds(b.machine().now()), b.stepper().step_rate(),
                                        b.shaft_rpm(), b.ld2().on() ? "on" : "off",
                                        b.button().pressed() ? "down" : "up"));
            const std::size_t room = rows - 1 - lines.size();
            if (room >= 2) {
                lines.push_back("console:");
                for (auto& l :
                     console_lines(b.terminal().text(), std::min<std::size_t>(4, room - 1))) {
                    lines.push_back(l);
                }
            }
        }
        std::string out;
        if (drawn_ > 0) {
            out += fmt::format("\x1b[{}F", drawn_);
        }
        out += "\x1b[J";  // what the last frame left below
        for (const auto& line : lines) {
            out += clip(line, cols - 1) + "\n";
        }
        drawn_ = lines.size();
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    }

private:
    const Glyphs& g_;
    std::size_t drawn_ = 0;
};

// Holds the simulation to `factor` simulated seconds per host second,
// counted from the last restart of the clock (a debugger's resume).
class Pacer {
public:
    explicit Pacer(double factor) : factor_(factor) {}
    void restart(Cycles now) {
        host0_ = std::chrono::steady_clock::now();
        sim0_ = now;
    }
    void wait(Cycles now) const {
        if (factor_ <= 0) {
            return;
        }
        const double s = to_seconds(now - sim0_) / factor_;
        std::this_thread::sleep_until(
            host0_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(s)));
    }
    double factor() const noexcept { return factor_; }

private:
    double factor_;
    std::chrono::steady_clock::time_point host0_ = std::chrono::steady_clock::now();
    Cycles sim0_ = 0;
};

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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tarnwick-sim: runs an STM32F411 firmware image on the virtual Tarnwick board"};
    cli::RawOptions raw;
    cli::add_options(app, raw);
    cli::NucleoRaw nucleo_raw;
    cli::add_nucleo_options(app, nucleo_raw);
    cli::RunOptions opt;
    CheckOptions check_opt;  // expectations, scenarios, the console port
    add_check_options(app, check_opt);
    std::vector<Check> checks;
    std::set<std::string> allowed;
    try {
        app.parse(argc, argv);
        if (check_opt.list_warnings) {
            list_warnings(std::cout);
            return kExitOk;
        }
        if (raw.version) {
            unsigned major = 0, minor = 0;
            uc_version(&major, &minor);
            std::cout << fmt::format("tarnwick-sim {} (Unicorn {}.{})\n", TARNWICK_VERSION, major,
                                     minor);
            return kExitOk;
        }
        opt = cli::finish(raw);
        cli::finish_nucleo(nucleo_raw, opt.board);
        checks = make_checks(check_opt);
        allowed = allowed_warnings(check_opt);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
        return kExitUsage;
    } catch (const cli::UsageError& e) {
        std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
        return kExitUsage;
    }

    std::unique_ptr<ElfImage> image;
    try {
        image = std::make_unique<ElfImage>(ElfImage::load(opt.elf));
    } catch (const ElfError& e) {
        std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
        return kExitUsage;
    }

    if (!check_opt.scenario.empty()) {
        return run_scenarios(*image, opt.board, check_opt, opt.report, opt.quiet,
                             !opt.trace.empty() || !opt.vcd.empty() || opt.gdb_port, opt.strict);
    }

    // Every output opened before the run.
    Output report_out, trace_out, vcd_out;
    try {
        if (!opt.report.empty()) {
            report_out.open("--report", opt.report);
        }
        if (!opt.trace.empty()) {
            trace_out.open("--trace", opt.trace);
        }
        if (!opt.vcd.empty()) {
            vcd_out.open("--vcd", opt.vcd);
        }
    } catch (const cli::UsageError& e) {
        std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
        return kExitUsage;
    }
    // With an output on standard output, the summary goes to standard error.
    const bool stdout_taken = opt.report == "-" || opt.trace == "-" || opt.vcd == "-";
    std::ostream& human = stdout_taken ? std::cerr : std::cout;

    const bool tty = isatty(STDOUT_FILENO) != 0 && !stdout_taken;
    if (opt.lcd == "auto") {
        opt.lcd = tty ? "live" : "final";
    }
    const bool live = opt.lcd == "live" && !opt.quiet && !stdout_taken;
    const Glyphs& glyphs = utf8_locale() ? kBox : kAscii;

    std::unique_ptr<Board> board;
    std::unique_ptr<VcdWriter> vcd;
    int restarts = 0;
    // A board at power-on with the outputs attached (again after a
    // debugger's restart).
    auto make_board = [&]() -> Board& {
        vcd.reset();
        board.reset();
        if (restarts > 0) {
            vcd_out.restart();
            if (trace_out.is_open()) {
                trace_out.stream() << "# the debugger restarted the board\n";
            }
        }
        board = std::make_unique<Board>(*image, opt.board);
        board->machine().fast_forward = !opt.no_fast_forward;
        board->machine().counted_loops = !opt.no_loop_skip;
        board->machine().poll_loops = !opt.no_poll_skip;
        if (trace_out.is_open()) {
            std::ostream& trace = trace_out.stream();
            if (restarts == 0) {
                trace << "# time_s pc address size access value block\n";
            }
            auto& bus = board->machine().bus();
            bus.set_tracing(true, false);
            bus.on_access = [&trace, &bus](const Access& a) {
                trace << fmt::format("{:.9f} 0x{:08X} 0x{:08X} {} {} 0x{:08X} {}{}\n",
                                     to_seconds(a.time), a.pc, a.addr, a.size, a.write ? "W" : "R",
                                     a.value, bus.block_name(a.addr),
                                     a.gated ? " (unclocked)" : "");
            };
        }
        if (vcd_out.is_open()) {
            vcd = std::make_unique<VcdWriter>(*board, vcd_out.stream());
        }
        if (!opt.quiet) {
            Board* b = board.get();
            b->diag().on_warning = [b](const Warning& w) {
                if (b->diag().count(w.kind) <= 3) {
                    std::cerr << fmt::format("warning: {:.6f} s pc 0x{:08X} [{}] {}\n",
                                             to_seconds(w.time), w.pc, w.kind, w.message);
                }
            };
        }
        ++restarts;
        return *board;
    };
    try {
        make_board();
    } catch (const std::exception& e) {  // an image or a board the options cannot make
        std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
        return kExitUsage;
    }
    install_signals();
    const auto run_checks = RunChecks::make(*board, std::move(checks), check_opt.serial,
                                            opt.gdb_port.has_value(), opt.strict, allowed);
    if (!run_checks) {
        return kExitUsage;
    }

    LiveView view(glyphs);
    const double pace_factor =
        opt.pace ? *opt.pace : (live || run_checks->wants_pace() ? 1.0 : 0.0);
    Pacer pacer(pace_factor);
    const auto host_start = std::chrono::steady_clock::now();
    Cycles end_time = from_seconds(opt.seconds);
    EndReason end = EndReason::Time;
    std::string end_text;
    nlohmann::json debugger;
    double compute_s = 0;  // host time spent simulating, pacing excluded
    bool stop = false;

    if (opt.gdb_port) {
        GdbServer gdb(board->machine(), end_time);
        gdb.log = [](const std::string& s) { std::cerr << s << std::endl; };
        gdb.restart = [&]() -> Machine& { return make_board().machine(); };
        gdb.on_resume = [&] { pacer.restart(board->machine().now()); };
        gdb.on_slice = [&] {
            if (live) {
                view.draw(*board);
            }
            pacer.wait(board->machine().now());
        };
        gdb.slice = live || pace_factor > 0 ? from_ms(10) : from_ms(1);
        gdb.stop_requested = [] { return static_cast<int>(g_signal); };
        GdbServer::Outcome outcome = GdbServer::Outcome::Disconnected;
        try {
            const std::uint16_t port = gdb.listen(*opt.gdb_port);
            std::cerr << fmt::format("gdb: listening on 127.0.0.1:{}", port) << std::endl;
            gdb.accept_client();
            const auto t0 = std::chrono::steady_clock::now();
            outcome = gdb.serve();
            compute_s +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        } catch (const std::runtime_error& e) {
            if (g_signal == 0) {
                std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
                return kExitUsage;
            }
            outcome = GdbServer::Outcome::Interrupted;
        }
        end_time = gdb.end_time();
        end = gdb.last_end();
        if (end != EndReason::Fault && end != EndReason::Lockup) {
            end = EndReason::Time;
        }
        debugger = {{"session", outcome_name(outcome)},
                    {"ended_at_s", to_seconds(board->machine().now())},
                    {"board_starts", restarts}};
        if (outcome == GdbServer::Outcome::Killed) {
            end_text = "killed";
            stop = true;
        } else if (outcome == GdbServer::Outcome::Ended) {
            stop = true;
        }
        // Detached or gone away: the board runs on to its time limit.
    }
    try {
        const Cycles slice = run_checks->slice(live || pace_factor > 0 ? from_ms(50) : from_ms(10));
        pacer.restart(board->machine().now());
        while (!stop && g_signal == 0 && board->machine().now() < end_time) {
            const Cycles next = std::min(end_time, board->machine().now() + slice);
            const auto t0 = std::chrono::steady_clock::now();
            end = board->run_until(next);
            compute_s +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (live && run_checks->draw_due()) {
                view.draw(*board);
            }
            pacer.wait(board->machine().now());
            if (end != EndReason::Time && end != EndReason::Lockup) {
                break;
            }
            if (run_checks->after_slice()) {
                break;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "tarnwick-sim: internal error: " << e.what() << "\n";
        return kExitFault;
    }
    const int sig = g_signal;
    if (sig != 0 && end_text.empty()) {
        end_text = "interrupted";
    }
    const double host_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();

    run_checks->end_run(end_time);
    bool outputs_ok = true;
    if (vcd) {
        vcd->finish();
    }
    outputs_ok = vcd_out.close() && outputs_ok;
    outputs_ok = trace_out.close() && outputs_ok;
    if (report_out.is_open()) {
        RunSummary run{end, compute_s, end_text, debugger};
        auto report = make_report(*board, run);
        run_checks->add_to(report);
        report_out.stream() << report_text(report) << "\n";
        outputs_ok = report_out.close() && outputs_ok;
    }

    if (opt.lcd == "final" && !opt.quiet) {
        for (const auto& line : lcd_frame(*board, glyphs)) {
            human << line << "\n";
        }
        const std::string console = board->terminal().text();
        if (!console.empty()) {
            human << "console:\n";
            for (const auto& l : console_lines(console, 20)) {
                human << l << "\n";
            }
        }
    }
    const double sim_s = to_seconds(board->machine().now());
    human << fmt::format("simulated {:.3f} s in {:.3f} s host time", sim_s, host_s);
    if (pace_factor > 0) {
        human << fmt::format(" (paced at {:g}x)", pace_factor);
    }
    if (opt.gdb_port) {
        human << " (under the debugger)\n";
    } else {
        human << fmt::format(
            "; the board runs at {:.1f}x real time ({:.1f} M cycles per host second)\n",
            compute_s > 0 ? sim_s / compute_s : 0.0,
            compute_s > 0 ? static_cast<double>(board->machine().cycles()) / compute_s / 1e6 : 0.0);
    }
    std::string shown = printable(board->lcd().rows()[1]);
    shown.erase(shown.find_last_not_of(' ') + 1);
    if (board->coupled()) {
        human << fmt::format(
            "step rate {:.2f} Hz, shaft {:.2f} rpm (true), display shows \"{}\" rpm\n",
            board->stepper().step_rate(), board->shaft_rpm(), shown);
    } else {
        const auto& bo = board->options();
        const double motor_rpm =
            board->stepper().step_rate() * 60.0 / (double(bo.motor_steps) * bo.microsteps);
        const std::string source = bo.encoder_rpm
                                       ? fmt::format("--encoder-rpm {:g}", *bo.encoder_rpm)
                                       : std::string("--encoder-profile");
        human << fmt::format(
            "step rate {:.2f} Hz (motor {:.2f} rpm); encoder decoupled from the motor, driven by "
            "{}: shaft {:.2f} rpm; display shows \"{}\" rpm\n",
            board->stepper().step_rate(), motor_rpm, source, board->shaft_rpm(), shown);
    }
    if (!debugger.is_null()) {
        human << fmt::format("debugger: {} at {:.6f} s\n", debugger["session"].get<std::string>(),
                             debugger["ended_at_s"].get<double>());
    }
    const std::string end_shown = end_text.empty() ? end_name(*board, end) : end_text;
    if (end_shown != "time") {
        human << "end: " << end_shown << "\n";
    }
    if (!outputs_ok) {
        return kExitUsage;
    }
    if (sig != 0) {
        return 128 + sig;
    }
    if (end_text == "killed") {
        return kExitKilled;
    }
    const std::string end_core = end_name(*board, end);
    if (end_core != "time") {
        if (board->machine().lockup()) {
            const auto& l = *board->machine().lockup();
            human << fmt::format("lockup in {} (exception {}) at {:.6f} s: {}\n", l.handler,
                                 l.exception, to_seconds(l.time), l.cause);
            human << fmt::format(
                "  r0 {:08X} r1 {:08X} r2 {:08X} r3 {:08X} r12 {:08X} sp {:08X} lr {:08X} pc "
                "{:08X} xpsr {:08X}\n",
                l.regs[0], l.regs[1], l.regs[2], l.regs[3], l.regs[12], l.regs[13], l.regs[14],
                l.regs[15], l.xpsr);
        } else if (board->machine().fault()) {
            human << "fault: " << board->machine().fault()->description << "\n";
        }
        return kExitFault;
    }
    if (const auto code = run_checks->exit_code(human, std::cerr)) {
        return *code;
    }
    const auto nwarn = run_checks->warnings();
    if (board->diag().total() > 0) {
        human << fmt::format("{} warning(s){}\n", board->diag().total(),
                             nwarn < board->diag().total()
                                 ? fmt::format(", {} of the kinds allowed", board->diag().total() - nwarn)
                                 : std::string());
    }
    if (opt.strict && nwarn > 0) {
        return kExitStrict;
    }
    return kExitOk;
}
