#include "app/checks_cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "app/options.hpp"
#include "app/output_file.hpp"
#include "app/signals.hpp"
#include "board/report.hpp"
#include "app/plot.hpp"
#include "board/scenario.hpp"
#include "core/bounds.hpp"
#include "core/warning_kinds.hpp"
#include "parts/terminal.hpp"
#include "app/serial_port.hpp"

namespace tw {

void add_check_options(CLI::App& app, CheckOptions& o) {
    // Each occurrence takes one value, so that the ELF after it stays the ELF.
    const char* group = "Checks (a trailing @SECONDS is a deadline)";
    auto check = [&](const char* name, std::vector<std::string>& into, const char* value,
                     const std::string& what) {
        app.add_option(name, into, what)->group(group)->type_name(value)->allow_extra_args(false);
    };
    const std::string match = " (TEXT; /REGEX/; ~NUMBER+-TOLERANCE)";
    check("--expect-lcd", o.lcd, "[ROW:]MATCH",
          "the LCD shows MATCH on any row, or on row ROW (0-3)" + match);
    check("--expect-uart", o.uart, "MATCH", "the serial console receives MATCH" + match);
    check("--fail-uart", o.fail_uart, "MATCH",
          "fail (exit 4) if the console receives MATCH while the run goes on");
    check("--expect-pin", o.pin, "PIN=LEVEL", "the pin reaches the level, e.g. PA1=1");
    check("--expect-counter", o.counter, "\"[WHEN] POINTER OP VALUE\"",
          "a number of the report compares true, e.g. \"/i2c/nacks == 0\"; WHEN: eventually "
          "(default with a deadline), always, at-end (default without)");
    check("--no-warning", o.no_warning, "KIND",
          "fail (exit 4) on a warning of KIND (any: every kind) while the run goes on");
    check("--allow-warning", o.allow_warning, "KIND",
          "a kind of warning --strict and --no-warning any accept");
    app.add_flag("--list-warnings", o.list_warnings,
                 "list the kinds of warning, with what each means, and exit")
        ->group(group);
    app.add_option("--scenario", o.scenario,
                   "run the scenarios of a YAML file (each for its own time, on a fresh board "
                   "with the other board options)")
        ->group(group)
        ->type_name("FILE");
    app.add_option("--scenario-name", o.scenario_name, "run only this scenario of the file")
        ->group(group)
        ->type_name("NAME")
        ->needs("--scenario");
    app.add_option("--junit", o.junit, "write JUnit XML, one test case per scenario, to FILE")
        ->group(group)
        ->type_name("FILE")
        ->needs("--scenario");
    app.add_option("--serial", o.serial,
                   "open the console to the host: pty (prints its path) or tcp:PORT "
                   "(127.0.0.1; 0: any free port); paced to real time")
        ->group("Console")
        ->type_name("pty|tcp:PORT");
}

std::vector<Check> make_checks(const CheckOptions& o) {
    std::vector<Check> out;
    auto add = [&out](const char* opt, const std::vector<std::string>& args, auto parse) {
        for (const auto& a : args) {
            try {
                out.push_back(parse(a));
            } catch (const ExpectationError& e) {
                throw CLI::ValidationError(opt, e.what());
            }
        }
    };
    add("--expect-lcd", o.lcd, [](const std::string& a) { return parse_lcd_expectation(a); });
    add("--expect-uart", o.uart,
        [](const std::string& a) { return parse_uart_expectation(a, false); });
    add("--fail-uart", o.fail_uart,
        [](const std::string& a) { return parse_uart_expectation(a, true); });
    add("--expect-pin", o.pin, [](const std::string& a) { return parse_pin_expectation(a); });
    add("--expect-counter", o.counter,
        [](const std::string& a) { return parse_counter_expectation(a); });
    add("--no-warning", o.no_warning, [](const std::string& a) { return parse_no_warning(a); });
    if (!out.empty() && !o.scenario.empty()) {
        throw CLI::ValidationError("--scenario", "expectations go into the scenario file");
    }
    return out;
}

std::set<std::string> allowed_warnings(const CheckOptions& o) {
    std::set<std::string> out;
    for (const auto& k : o.allow_warning) {
        try {
            check_warning_kind(k, false);
        } catch (const ExpectationError& e) {
            throw CLI::ValidationError("--allow-warning", e.what());
        }
        out.insert(k);
    }
    return out;
}

void list_warnings(std::ostream& out) {
    std::size_t width = 0;
    for (const auto& k : warning_kinds()) {
        width = std::max(width, k.kind.size());
    }
    for (const auto& k : warning_kinds()) {
        out << fmt::format("{:<{}}  {}\n", k.kind, width, k.meaning);
    }
}

int run_scenarios(const ElfImage& image, const BoardOptions& options, const CheckOptions& o,
                  const std::string& report_path, bool quiet, bool other_outputs, bool strict,
                  const std::string& plot_path) {
    if (other_outputs || !o.serial.empty()) {
        std::cerr << "tarnwick-sim: --scenario runs on its own: no --trace, --vcd, --gdb or "
                     "--serial with it\n";
        return 2;
    }
    std::vector<Scenario> all;
    try {
        const BoardDescription board = resolve_board(options);
        all = load_scenarios(o.scenario, board.encoder ? board.encoder->counts_per_rev : 1440);
    } catch (const std::exception& e) {  // a scenario file or a board it cannot run on
        std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
        return 2;
    }
    std::vector<Scenario> chosen;
    for (auto& s : all) {
        if (o.scenario_name.empty() || s.name == o.scenario_name) {
            chosen.push_back(std::move(s));
        }
    }
    if (chosen.empty()) {
        std::cerr << cli::message_line(fmt::format("tarnwick-sim: {}: no scenario named '{}'",
                                                   o.scenario, o.scenario_name))
                  << "\n";
        return 2;
    }
    if (!report_path.empty() && chosen.size() > 1) {
        std::cerr << "tarnwick-sim: --report holds one run: choose one scenario with "
                     "--scenario-name\n";
        return 2;
    }
    // The outputs are created before the first scenario runs: a path that
    // cannot be written is refused at once, with the option and the reason.
    if (report_path == "-" && o.junit == "-") {
        std::cerr << "tarnwick-sim: only one of --report and --junit can go to standard "
                     "output (-)\n";
        return 2;
    }
    OutputFile report_out, junit_out;
    try {
        if (!report_path.empty()) {
            report_out.open("--report", report_path);
        }
        if (!o.junit.empty()) {
            junit_out.open("--junit", o.junit);
        }
    } catch (const cli::UsageError& e) {
        std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
        report_out.discard();
        return 2;
    }
    // With an output on standard output, the scenarios' lines go to
    // standard error.
    std::ostream& lines = report_path == "-" || o.junit == "-" ? std::cerr : std::cout;
    ScenarioPolicy policy;
    policy.strict = strict;
    policy.interrupted = [] { return signal_received(); };
    try {
        policy.allowed_warnings = allowed_warnings(o);
    } catch (const CLI::ValidationError& e) {
        std::cerr << "tarnwick-sim: " << e.what() << "\n";
        report_out.discard();
        junit_out.discard();
        return 2;
    }
    std::unique_ptr<RunPlot> plot;
    nlohmann::json plot_data;
    if (!plot_path.empty()) {
        if (chosen.size() > 1) {
            std::cerr << "tarnwick-sim: --plot draws one run: choose one scenario with "
                         "--scenario-name\n";
            return 2;
        }
        if (!std::ofstream(plot_path)) {
            std::cerr << "tarnwick-sim: --plot: cannot write '" << plot_path << "'\n";
            return 2;
        }
        plot = std::make_unique<RunPlot>(plot_path);
        policy.on_board = [&plot](Board& b) { plot->attach(b); };
        policy.on_end = [&](Board& b, const ScenarioResult& r) {
            plot->show_scenario(chosen.front(), r.report["expectations"]["checks"]);
            plot_data = plot->data(b, std::filesystem::path(image.path()).filename().string());
            plot->detach();
        };
    }
    std::vector<ScenarioResult> results;
    int code = 0;
    for (const auto& s : chosen) {
        try {
            results.push_back(run_scenario(image, options, s, policy));
        } catch (const std::exception& e) {  // a part the board lacks, a tester that cannot start
            std::cerr << fmt::format("tarnwick-sim: scenario \"{}\": {}\n", s.name, e.what());
            return 2;
        }
        const auto& r = results.back();
        // Names, texts and the LCD's rows come from the file and the image:
        // made safe for the terminal.
        lines << terminal_safe(fmt::format("scenario \"{}\": {} after {:.3f} s simulated{}{}",
                                           s.name, r.exit_code == 0 ? "passed" : "FAILED",
                                           r.sim_time_s, r.message.empty() ? "" : ": ",
                                           r.message))
              << "\n";
        if (!quiet && r.exit_code != 0) {
            for (const auto& c : r.report["expectations"]["checks"]) {
                lines << terminal_safe(fmt::format("  {:<9} {}: {}", c["state"].get<std::string>(),
                                                   c["check"].get<std::string>(),
                                                   c["detail"].get<std::string>()))
                      << "\n";
            }
            if (!r.lcd_rows.empty()) {
                std::string shown = "  the LCD at the failure:";
                for (const auto& row : r.lcd_rows) {
                    shown += " |" + row + "|";
                }
                lines << terminal_safe(shown) << "\n";
            }
        }
        // The worst: a fault, then a failed check, then a timeout, then a
        // program's own exit status, then warnings under --strict.
        auto rank = [](int c) {
            return c == 0 ? 0 : c == 3 ? 1 : c == 1 ? 5 : c == 4 ? 4 : c == 5 ? 3 : 2;
        };
        if (rank(r.exit_code) > rank(code)) {
            code = r.exit_code;
        }
        if (r.failure == "interrupted") {
            code = r.exit_code;  // a signal: the scenarios end here, their outputs written
            break;
        }
    }
    // Written, and every write checked (a full disk is an error, exit 2).
    bool written = true;
    if (report_out.is_open()) {
        report_out.stream() << report_text(results.front().report) << "\n";
        written = report_out.close() && written;
    }
    if (junit_out.is_open()) {
        junit_out.stream() << junit_xml(o.scenario, results);
        written = junit_out.close() && written;
    }
    if (!written) {
        return 2;
    }
    if (plot && !plot->render(plot_data)) {
        return 2;
    }
    return code;
}

RunChecks::RunChecks(Board& board, std::vector<Check> checks, bool strict,
                     std::set<std::string> allowed)
    : checks_(std::move(checks)), allowed_(std::move(allowed)), strict_(strict) {
    attach(board);
}

void RunChecks::detach() {
    watch_.reset();
    board_ = nullptr;
}

void RunChecks::attach(Board& board) {
    detach();
    board_ = &board;
    if (!checks_.empty()) {
        watch_ = std::make_unique<Watch>(board, checks_, allowed_);
    }
    drawn_ = false;
    stopped_early_ = false;
    feed_.restart();
    if (serial_) {
        attach_serial();
    }
}

// The port carries the console: what the console USART(s), ITM port 0 and
// semihosting send; what comes in goes to the first console USART.
void RunChecks::attach_serial() {
    SerialPort* port = serial_.get();
    board_->console().on_byte(
        [port](const ConsoleLog::Byte& b) { port->write(std::string_view(&b.value, 1)); });
}

RunChecks::~RunChecks() = default;

std::unique_ptr<RunChecks> RunChecks::make(Board& board, std::vector<Check> checks,
                                           const std::string& serial, bool under_debugger,
                                           bool strict, std::set<std::string> allowed) {
    auto r = std::make_unique<RunChecks>(board, std::move(checks), strict, std::move(allowed));
    if (serial.empty()) {
        return r;
    }
    if (under_debugger) {
        std::cerr << "tarnwick-sim: --serial and --gdb: one at a time\n";
        return nullptr;
    }
    try {
        r->serial_ = SerialPort::open(serial);
    } catch (const std::runtime_error& e) {
        std::cerr << "tarnwick-sim: " << e.what() << "\n";
        return nullptr;
    }
    std::cerr << "serial: " << r->serial_->where() << std::endl;
    r->attach_serial();
    return r;
}

Picoseconds RunChecks::slice(Picoseconds usual) const noexcept {
    if (watch_) {
        return std::min(usual, from_ms(1));
    }
    if (serial_) {
        return std::min(usual, from_ms(10));
    }
    return usual;
}

bool RunChecks::draw_due() {
    if (!watch_ && !serial_) {
        return true;  // the usual slices are the frames
    }
    const Picoseconds now = board_->machine().now();
    if (drawn_ && now < drawn_at_ + from_ms(50)) {
        return false;
    }
    drawn_ = true;
    drawn_at_ = now;
    return true;
}

namespace {
// The console port is read at most this much at a look (every 10 ms): a
// flood is drained (and dropped beyond the feed's buffer) without holding
// the run loop, and the line is given what it carries up to two looks on.
constexpr std::size_t kSerialReadPerLook = 1 << 20;
constexpr Picoseconds kSerialLineAhead = from_ms(20);
}  // namespace

bool RunChecks::after_slice() {
    if (serial_) {
        feed_.take(serial_->read_available(kSerialReadPerLook));
        const Picoseconds now = board_->machine().now();
        feed_.send(board_->terminal(), now, now + kSerialLineAhead);
    }
    if (!watch_) {
        return false;
    }
    watch_->poll();
    // Under --semihosting the program's own exit is an outcome still to
    // come: the run goes on to it (or to its time).
    return !strict_ && board_->semihosting() == nullptr && watch_->decided() &&
           board_->machine().now() >= board_->stimuli_until();
}

void RunChecks::end_run(Picoseconds end_time, bool program_ended) {
    if (serial_ && feed_.dropped() > 0) {
        board_->diag().warn(
            "serial-input-dropped",
            fmt::format("{} of the {} bytes from {} were dropped: they came faster than {} baud "
                        "carries while the {}-byte buffer was full",
                        feed_.dropped(), feed_.received(), serial_->where(),
                        board_->terminal().config().baud, SerialFeed::kBufferBytes));
    }
    stopped_early_ = board_->machine().now() < end_time && !program_ended;
    if (watch_ && !stopped_early_) {
        watch_->finish();
    }
}

void RunChecks::add_to(nlohmann::json& report) const {
    if (serial_) {
        report["serial"] = {{"endpoint", serial_->where()},
                            {"received_bytes", feed_.received()},
                            {"dropped_bytes", feed_.dropped()},
                            {"buffer_bytes", SerialFeed::kBufferBytes}};
    }
    if (!watch_) {
        return;
    }
    report["expectations"] = watch_->to_json();
    if (stopped_early_ && report["end"] == "time" && watch_->decided()) {
        report["end"] = "expectations";
    }
}

std::uint64_t RunChecks::warnings() const {
    return unallowed_warnings(*board_, allowed_);
}

std::optional<int> RunChecks::exit_code(std::ostream& out, std::ostream& errors) const {
    if (!watch_) {
        return std::nullopt;
    }
    const auto unmet = watch_->unmet();
    for (const Check* c : unmet) {
        errors << terminal_safe(fmt::format("expectation {}: {} at {:.6f} s: {}",
                                            state_name(c->state), c->label,
                                            to_seconds(c->decided_at), c->detail))
               << "\n";
    }
    if (!unmet.empty()) {
        return watch_->verdict() == Watch::Verdict::Failed ? kExitExpectationFailed
                                                           : kExitExpectationTimeout;
    }
    if (watch_->verdict() == Watch::Verdict::AllMet) {
        out << fmt::format("expectations met at {:.6f} s\n", to_seconds(board_->machine().now()));
    }
    return std::nullopt;
}

}  // namespace tw
