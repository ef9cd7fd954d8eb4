#include "app/options.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <sstream>

#include "chip/stm32f411.hpp"
#include "core/bounds.hpp"
#include "core/time.hpp"

namespace tw::cli {

namespace {

std::string quoted(const std::string& s) {
    return quote_value(s);
}

// Numbers in messages: short and readable ("1e+06" is not).
std::string num(double v) {
    return short_number(v);
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::stringstream ss(text);
    while (std::getline(ss, item, sep)) {
        out.push_back(item);
    }
    if (!text.empty() && text.back() == sep) {
        out.emplace_back();
    }
    return out;
}

}  // namespace

double parse_real(const std::string& option, const std::string& text) {
    std::string why;
    const auto v = read_number(text, &why);
    if (!v) {
        throw UsageError(fmt::format("{}: {}", option, why));
    }
    return *v;
}

long long parse_whole(const std::string& option, const std::string& text, long long lo,
                      long long hi) {
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s, &end, 10);
    if (text.empty() || end != s + text.size() || std::isspace(static_cast<unsigned char>(s[0]))) {
        throw UsageError(fmt::format("{}: {} is not a whole number", option, quoted(text)));
    }
    if (errno == ERANGE || v < lo || v > hi) {
        throw UsageError(
            fmt::format("{}: {} is out of range ({} to {})", option, quoted(text), lo, hi));
    }
    return v;
}

double parse_bounded(const std::string& option, const std::string& text, double lo, double hi,
                     const char* unit, bool lo_open) {
    const double v = parse_real(option, text);
    const std::string why = out_of_bounds(v, text, Bounds{lo, hi, unit, lo_open});
    if (!why.empty()) {
        throw UsageError(fmt::format("{}: {}", option, why));
    }
    return v;
}

std::vector<std::pair<double, double>> parse_intervals(const std::string& option,
                                                       const std::string& text, double max_s) {
    std::vector<std::pair<double, double>> out;
    for (const auto& item : split(text, ',')) {
        const auto colon = item.find(':');
        if (colon == std::string::npos) {
            throw UsageError(fmt::format("{}: {} is not FROM:TO seconds", option, quoted(item)));
        }
        const double a = parse_bounded(option, item.substr(0, colon), 0, max_s, " s");
        const double b = parse_bounded(option, item.substr(colon + 1), 0, max_s, " s");
        if (b <= a) {
            throw UsageError(
                fmt::format("{}: {} ends before it begins (FROM < TO)", option, quoted(item)));
        }
        out.emplace_back(a, b);
    }
    return out;
}

std::vector<Shaft::ProfilePoint> parse_profile(const std::string& option, const std::string& text,
                                               double max_rpm) {
    std::vector<Shaft::ProfilePoint> out;
    double last_t = -1;
    for (const auto& item : split(text, ',')) {
        const auto colon = item.find(':');
        if (colon == std::string::npos) {
            throw UsageError(fmt::format("{}: {} is not TIME:RPM", option, quoted(item)));
        }
        const double t = parse_bounded(option, item.substr(0, colon), 0, kMaxSeconds, " s");
        const double rpm =
            parse_bounded(option, item.substr(colon + 1), -max_rpm, max_rpm, " rpm");
        if (t <= last_t) {
            throw UsageError(fmt::format("{}: times must increase ({} after {} s)", option,
                                         quoted(item), num(last_t)));
        }
        last_t = t;
        out.push_back({t, rpm});
    }
    if (out.empty()) {
        throw UsageError(fmt::format("{}: no points", option));
    }
    return out;
}

std::string unescape(const std::string& option, const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= text.size()) {
            throw UsageError(fmt::format("{}: a lone backslash ends {}", option, quoted(text)));
        }
        switch (const char e = text[i]) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'v': out.push_back('\v'); break;
            case 'e': out.push_back('\x1b'); break;
            case '\\': case '"': case '\'': case '?': out.push_back(e); break;
            case 'x': {
                unsigned v = 0;
                int n = 0;
                while (n < 2 && i + 1 < text.size() &&
                       std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
                    v = v * 16 + static_cast<unsigned>(std::stoi(text.substr(++i, 1), nullptr, 16));
                    ++n;
                }
                if (n == 0) {
                    throw UsageError(fmt::format("{}: \\x needs hex digits in {}", option,
                                                 quoted(text)));
                }
                out.push_back(static_cast<char>(v));
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    unsigned v = static_cast<unsigned>(e - '0');
                    for (int n = 1; n < 3 && i + 1 < text.size() && text[i + 1] >= '0' &&
                                    text[i + 1] <= '7';
                         ++n) {
                        v = v * 8 + static_cast<unsigned>(text[++i] - '0');
                    }
                    if (v > 0xFF) {
                        throw UsageError(fmt::format("{}: octal escape above \\377 in {}", option,
                                                     quoted(text)));
                    }
                    out.push_back(static_cast<char>(v));
                    break;
                }
                throw UsageError(fmt::format("{}: unknown escape \\{} in {}", option, e,
                                             quoted(text)));
        }
    }
    return out;
}

std::string message_line(const std::string& what) {
    return terminal_safe(what);
}

double max_encoder_rpm(unsigned counts_per_rev) {
    return 60.0 * static_cast<double>(kResetClockHz) / counts_per_rev;
}

void refuse_empty_values(CLI::App& app) {
    const CLI::Validator given(
        [](std::string& value) {
            return value.empty() ? std::string("an empty value (give one, or leave the option out)")
                                 : std::string();
        },
        "", "non-empty");
    for (CLI::Option* opt : app.get_options()) {
        if (opt->get_type_size() != 0 && opt->get_positional() == false) {
            opt->check(given);
        }
    }
}

void add_options(CLI::App& app, RawOptions& r) {
    app.add_option("ELF", r.elf, "firmware image (ARM ELF executable)")
        ->type_name("");
    app.add_flag("--version", r.version, "print the version of the board and of Unicorn");
    app.add_flag("--not-modelled", r.not_modelled,
                 "print what the board's models leave out (the README's list) and exit");

    const char* run = "Run";
    app.add_option("--time", r.time,
                   fmt::format("simulated seconds to run, more than 0 and at most {}, or none: "
                               "no time limit (runs until stopped) (the last one given counts)",
                               num(kMaxSeconds)))
        ->group(run)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->capture_default_str()
        ->type_name("SECONDS");
    app.add_option("--pace", r.pace,
                   "simulated seconds per host second (1: real time; 0: as fast as possible; "
                   "default 1 with the live LCD, else 0)")
        ->group(run)
        ->type_name("FACTOR");
    app.add_flag("--strict", r.strict, "any warning makes the exit code 3")->group(run);
    app.add_flag("--semihosting", r.semihosting,
                 "answer semihosting calls (BKPT 0xAB) as a debug probe does: console output, "
                 "clocks, and an exit whose status becomes the exit code")
        ->group(run);
    app.add_flag("--no-fast-forward", r.no_fast_forward,
                 "execute every iteration of loops that only wait or count (same run, slower)")
        ->group(run);
    // Each fast path of --no-fast-forward on its own.
    app.add_flag("--no-loop-skip", r.no_loop_skip,
                 "execute every iteration of counted loops (same run, slower)")
        ->group(run);
    app.add_flag("--no-poll-skip", r.no_poll_skip,
                 "execute every iteration of loops that poll a peripheral flag (same run, "
                 "slower)")
        ->group(run);
    app.add_option("--gdb", r.gdb,
                   "serve GDB's remote protocol on 127.0.0.1:PORT (0: any free port, printed) "
                   "and run as the debugger commands; --time still bounds the run")
        ->group(run)
        ->type_name("PORT");
    app.add_option("--snapshot-at", r.snapshot_at,
                   "write a snapshot of the board at SECONDS to FILE (SECONDS:FILE; repeatable): "
                   "--restore FILE reproduces the run from there")
        ->group(run)
        ->allow_extra_args(false)
        ->type_name("SECONDS:FILE");
    app.add_option("--restore", r.restore,
                   "start from the snapshot in FILE (taken of the same image with the same board "
                   "options): the board is brought to its moment, checked against it, and runs on")
        ->group(run)
        ->type_name("FILE");

    app.add_option("--board", r.board,
                   "the board: a board file (YAML: clocks, buses, parts; docs/board-file.md) "
                   "instead of the Tarnwick board (boards/tarnwick.yaml)")
        ->group(run)
        ->type_name("FILE");

    const char* out = "Output";
    app.add_option("--report", r.report, "write a JSON report of the run to FILE (-: stdout)")
        ->group(out)
        ->type_name("FILE");
    app.add_option("--trace", r.trace,
                   "write every peripheral and system register access to FILE (-: stdout)")
        ->group(out)
        ->type_name("FILE");
    app.add_flag("--trace-names", r.trace_names,
                 "in the trace, also each register's name and the PC as function+offset")
        ->group(out);
    app.add_option("--plot", r.plot,
                   "draw the run into FILE (.png or .svg): shaft rpm, the rpm the LCD shows and "
                   "the step rate against time, faults, warnings and resets marked (a scenario: "
                   "its stimuli and check windows too)")
        ->group(out)
        ->type_name("FILE");
    app.add_option("--vcd", r.vcd,
                   "write the waveforms of STEP, DIR, USART2, the encoder, the I2C bus (SCL, "
                   "SDA), the LCD lines, LD2 and B1 to FILE (VCD, 1 ns timescale; -: stdout)")
        ->group(out)
        ->type_name("FILE");
    app.add_option("--vcd-pin", r.vcd_pin,
                   "one more pin on the VCD (PA0-PA15, PB0-PB15, PC0-PC15, PD2, PH0, PH1), as "
                   "the pin carries it; repeat for several")
        ->group(out)
        ->type_name("PIN")
        ->allow_extra_args(false);
    app.add_option("--profile", r.profile,
                   "write cycles and instructions per function (exclusive and inclusive, "
                   "exceptions apart), the time in each exception and the hottest loops to FILE "
                   "(JSON; -: stdout)")
        ->group(out)
        ->type_name("FILE");
    app.add_option("--profile-folded", r.profile_folded,
                   "write the cycles of every chain of calls to FILE as folded stacks, one line "
                   "each, for flame-graph tools (-: stdout)")
        ->group(out)
        ->type_name("FILE");
    app.add_option("--coverage", r.coverage,
                   "write the lines and functions that executed to FILE, an LCOV tracefile "
                   "(genhtml makes a report of it) from the image's line table (-: stdout)")
        ->group(out)
        ->type_name("FILE");
    app.add_flag("--stack-depth", r.stack_depth,
                 "in the report, the lowest MSP and PSP seen per exception level and the chain "
                 "of calls at the lowest (follows every instruction: slower)")
        ->group(out);
    app.add_option("--lcd", r.lcd, "LCD view: live, final, none (auto: live on a terminal)")
        ->group(out)
        ->check(CLI::IsMember({"auto", "live", "final", "none"}))
        ->type_name("VIEW");
    app.add_flag("-q,--quiet", r.quiet, "print only the summary")->group(out);

    const char* mech = "Motor and encoder";
    app.add_option("--encoder-rpm", r.encoder_rpm,
                   "drive the encoder at a constant speed (negative: reverse), decoupled from "
                   "the motor")
        ->group(mech)
        ->type_name("RPM");
    app.add_option("--encoder-profile", r.encoder_profile,
                   "drive the encoder from a piecewise-linear profile TIME:RPM,TIME:RPM,...")
        ->group(mech)
        ->excludes("--encoder-rpm")
        ->type_name("T:RPM,...");
    app.add_option("--encoder-counts", r.encoder_counts,
                   "encoder counts per revolution (4 to 1048576; default: the board file's, 1440 "
                   "on the Tarnwick board)")
        ->group(mech)
        ->type_name("N");
    app.add_option("--motor-steps", r.motor_steps,
                   "motor full steps per revolution (4 to 100000; default: the board file's, 200)")
        ->group(mech)
        ->type_name("N");
    app.add_option("--microsteps", r.microsteps, "driver microstepping (default: the board file's, 1)")
        ->group(mech)
        ->check(CLI::IsMember({"1", "2", "4", "8", "16", "32"}))
        ->type_name("N");
    app.add_option("--driver", r.driver,
                   "STEP/DIR driver timing: tmc2209, drv8825, a4988 (default: the board file's, "
                   "tmc2209)")
        ->group(mech)
        ->check(CLI::IsMember({"tmc2209", "drv8825", "a4988"}))
        ->type_name("NAME");

    const char* disp = "Display bus";
    app.add_flag("--no-expander", r.no_expander, "no port expander on the I2C bus")->group(disp);
    app.add_flag("--expander-nack", r.expander_nack,
                 "the expander acknowledges its address but no data byte")
        ->group(disp);
    app.add_option("--lcd-osc", r.lcd_osc,
                   "HD44780 oscillator in Hz (50000 to 1000000; default: the board file's, 270000)")
        ->group(disp)
        ->type_name("HZ");
    app.add_option("--sda-low", r.sda_low,
                   "hold SDA low from FROM to TO seconds (FROM:TO; repeat or separate with "
                   "commas)")
        ->group(disp)
        ->allow_extra_args(false)
        ->type_name("FROM:TO[,...]");

    const char* con = "Console";
    app.add_option("--console", r.console,
                   "the USART a serial terminal is wired to: usart2 (default, the Nucleo's "
                   "virtual COM port on PA2/PA3), usart1 (PA9/PA10), usart6 (PC6/PC7), or "
                   "NAME:TX,RX on other pins of it; repeat for several (the first gets the "
                   "input)")
        ->group(con)
        ->type_name("NAME[:TX,RX]")
        ->allow_extra_args(false);
    app.add_option("--uart-input", r.uart_input,
                   "bytes the terminal sends to the firmware (C escapes: \\r \\n \\xHH ...)")
        ->group(con)
        ->type_name("TEXT");
    app.add_option("--uart-input-at", r.uart_input_at,
                   "simulated time at which the terminal starts sending them (s)")
        ->group(con)
        ->capture_default_str()
        ->type_name("SECONDS");
    app.add_option("--terminal-baud", r.terminal_baud,
                   "baud rate of the serial terminal (300 to 4000000; default: the board file's, "
                   "115200)")
        ->group(con)
        ->type_name("BAUD");

    app.add_option("--hse", r.hse,
                   "an HSE crystal of HZ (4000000 to 26000000) instead of the Nucleo's 8 MHz "
                   "clock on OSC_IN (which needs the HSE bypass)")
        ->group("Clock")
        ->type_name("HZ");

    app.add_option("--spi-flash", r.spi_flash,
                   "the SPI NOR flash on SPI2 (1 MiB) reads its contents from FILE at the start "
                   "(erased if FILE does not exist yet) and writes them back at the end")
        ->group("Parts")
        ->type_name("FILE");
    app.add_flag("--spi-loopback", r.spi_loopback,
                 "a jumper from SPI1's MOSI (PA7) to its MISO (PA6)")
        ->group("Parts");
    app.add_option("--analog", r.analog,
                   "a fixed voltage (0 to 3.3 V) on an analog input of ADC1 (PA0-PA7, PB0, PB1, "
                   "PC0-PC5); repeat for several pins")
        ->group("Parts")
        ->type_name("PIN=VOLTS")
        ->allow_extra_args(false);
    app.add_option("--analog-profile", r.analog_profile,
                   "a voltage over time on an analog input: TIME:VOLTS points, linear between "
                   "them, held before the first and after the last")
        ->group("Parts")
        ->type_name("PIN=T:V,...")
        ->allow_extra_args(false);
    app.add_option("--pot", r.pot,
                   "a 10 kOhm potentiometer across VDDA on an analog input, its wiper at "
                   "POSITION (0: the ground end, 1: the supply end)")
        ->group("Parts")
        ->type_name("PIN=POSITION")
        ->allow_extra_args(false);

    app.add_option("--inject-hardfault", r.inject_hardfault, "force a HardFault at this time (s)")
        ->group("Faults")
        ->type_name("SECONDS");
    app.add_option("--reset-at", r.reset_at,
                   "press the board's reset button (NRST) at this time (s), repeatable: the core "
                   "and the chip reset and boot again, the parts keep their state")
        ->group("Faults")
        ->allow_extra_args(false)
        ->type_name("SECONDS");
}

RunOptions finish(const RawOptions& r) {
    RunOptions o;
    if (r.elf.empty()) {
        throw UsageError("ELF: an image to run is required");
    }
    o.elf = r.elf;
    if (r.time == "none") {
        o.seconds = kMaxSeconds;  // as long as the board can run
        o.time_limit = false;
    } else {
        o.seconds = parse_bounded("--time", r.time, 0, kMaxSeconds, " s", true);
    }
    if (from_seconds(o.seconds) < kResetClockPeriod) {
        throw UsageError(fmt::format("--time: {} is shorter than one core cycle (62.5 ns)",
                                     quoted(r.time)));
    }
    if (!r.pace.empty()) {
        // 0 runs unpaced; anything slower than kMinPace would hold the board
        // for longer than a host clock counts.
        const double pace = parse_real("--pace", r.pace);
        if (pace != 0 && !out_of_bounds(pace, r.pace, Bounds{kMinPace, kMaxPace}).empty()) {
            throw UsageError(fmt::format("--pace: {} is out of range (0, or {} to {})",
                                         quoted(r.pace), num(kMinPace), num(kMaxPace)));
        }
        o.pace = pace;
    }
    o.report = r.report;
    o.trace = r.trace;
    o.trace_names = r.trace_names;
    if (o.trace_names && o.trace.empty()) {
        throw UsageError("--trace-names: names go into the trace: --trace FILE is needed too");
    }
    o.vcd = r.vcd;
    for (const auto& pin : r.vcd_pin) {
        const bool form = pin.size() >= 3 && pin.size() <= 4 &&
                          std::toupper(static_cast<unsigned char>(pin[0])) == 'P' &&
                          pin.substr(2).find_first_not_of("0123456789") == std::string::npos;
        const char port = form ? static_cast<char>(std::toupper(static_cast<unsigned char>(pin[1])))
                               : '?';
        const int n = form ? std::stoi(pin.substr(2)) : -1;
        bool known = false;
        for (const auto& p : stm32f411::af_table()) {
            known = known || (p.id.port == port && p.id.pin == n);
        }
        if (!known) {
            throw UsageError(fmt::format("--vcd-pin: {} is not a pin of the LQFP64 package",
                                         quoted(pin)));
        }
        o.vcd_pins.emplace_back(port, n);
        if (o.vcd_pins.size() > 32) {
            throw UsageError("--vcd-pin: at most 32 pins");
        }
    }
    o.profile = r.profile;
    o.profile_folded = r.profile_folded;
    o.coverage = r.coverage;
    o.stack_depth = r.stack_depth;
    if (o.stack_depth && o.report.empty()) {
        throw UsageError("--stack-depth: the stack goes into the report: --report FILE is needed too");
    }
    o.plot = r.plot;
    if (!o.plot.empty()) {
        std::string l = o.plot;
        for (char& c : l) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const auto ends = [&](const char* e) {
            return l.size() >= 4 && l.compare(l.size() - 4, 4, e) == 0;
        };
        if (!ends(".png") && !ends(".svg")) {
            throw UsageError(
                fmt::format("--plot: {} is not a .png or an .svg file", quote_value(o.plot)));
        }
    }
    int to_stdout = 0;
    for (const auto* p : {&o.report, &o.trace, &o.vcd, &o.profile, &o.profile_folded, &o.coverage}) {
        to_stdout += *p == "-" ? 1 : 0;
    }
    if (to_stdout > 1) {
        throw UsageError(
            "only one of --report, --trace, --vcd, --profile, --profile-folded and --coverage can "
            "go to standard output (-)");
    }
    for (const auto& s : r.snapshot_at) {
        const auto colon = s.find(':');
        if (colon == std::string::npos || colon + 1 == s.size()) {
            throw UsageError(fmt::format("--snapshot-at: {} is not SECONDS:FILE", quoted(s)));
        }
        const double t =
            parse_bounded("--snapshot-at", s.substr(0, colon), 0, o.seconds, " s", true);
        o.snapshot_at.emplace_back(t, s.substr(colon + 1));
    }
    std::stable_sort(o.snapshot_at.begin(), o.snapshot_at.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    o.restore = r.restore;
    o.lcd = r.lcd;
    o.strict = r.strict;
    o.quiet = r.quiet;
    o.no_fast_forward = r.no_fast_forward;
    o.no_loop_skip = r.no_loop_skip;
    o.no_poll_skip = r.no_poll_skip;
    if (!r.gdb.empty()) {
        o.gdb_port = static_cast<std::uint16_t>(parse_whole("--gdb", r.gdb, 0, 65535));
    }
    if (!o.snapshot_at.empty() && o.gdb_port) {
        throw UsageError(
            "--snapshot-at: not with --gdb (the debugger's single steps are charged as steps: a "
            "board it stopped and stepped is not one a run without it passes through)");
    }

    BoardOptions& b = o.board;
    if (!r.board.empty()) {
        try {
            b.board_file = std::make_shared<const BoardDescription>(load_board_file(r.board));
        } catch (const BoardFileError& e) {
            throw UsageError(e.what());
        }
    }
    const BoardDescription& file = b.board_file ? *b.board_file : shipped_board();
    if (!r.encoder_counts.empty()) {
        b.encoder_counts = static_cast<unsigned>(
            parse_whole("--encoder-counts", r.encoder_counts, 4, 1 << 20));
    }
    if (!r.motor_steps.empty()) {
        b.motor_steps =
            static_cast<unsigned>(parse_whole("--motor-steps", r.motor_steps, 4, 100000));
    }
    if (!r.microsteps.empty()) {
        b.microsteps = static_cast<unsigned>(parse_whole("--microsteps", r.microsteps, 1, 32));
    }
    if (!r.driver.empty()) {
        b.driver = r.driver;
    }
    const unsigned counts =
        b.encoder_counts.value_or(file.encoder ? file.encoder->counts_per_rev : 1440);
    const double max_rpm = max_encoder_rpm(counts);
    if (!r.encoder_rpm.empty()) {
        const double rpm = parse_real("--encoder-rpm", r.encoder_rpm);
        if (std::fabs(rpm) > max_rpm) {
            throw UsageError(fmt::format(
                "--encoder-rpm: {} is out of range: at most {} rpm either way, where {} counts a "
                "revolution come at the 16 MHz core clock",
                quoted(r.encoder_rpm), num(std::floor(max_rpm)), counts));
        }
        b.encoder_rpm = rpm;
    }
    if (!r.encoder_profile.empty()) {
        b.encoder_profile = parse_profile("--encoder-profile", r.encoder_profile, max_rpm);
    }
    b.expander_present = !r.no_expander;
    b.expander_acks = !r.expander_nack;
    if (!r.lcd_osc.empty()) {
        b.lcd_osc_hz = parse_bounded("--lcd-osc", r.lcd_osc, 50e3, 1e6, " Hz");
    }
    for (const auto& s : r.sda_low) {
        for (const auto& iv : parse_intervals("--sda-low", s, kMaxSeconds)) {
            b.sda_low.push_back(iv);
        }
    }
    if (!r.console.empty()) {
        b.consoles.emplace();
        for (const auto& c : r.console) {
            ConsoleWiring w;
            try {
                w = parse_console(c);
            } catch (const std::invalid_argument& e) {
                throw UsageError(fmt::format("--console: {}", e.what()));
            }
            // The board's other parts keep their pins.
            for (const auto& [port, pin] :
                 {std::pair{w.tx_port, w.tx_pin}, std::pair{w.rx_port, w.rx_pin}}) {
                if (const auto owner = pin_owner(file, {port, pin})) {
                    throw UsageError(fmt::format("--console: {}: P{}{} is wired to the board's "
                                                 "part {}",
                                                 quoted(c), port, pin, *owner));
                }
            }
            for (const auto& other : *b.consoles) {
                if (other.usart == w.usart || (other.tx_port == w.tx_port && other.tx_pin == w.tx_pin) ||
                    (other.rx_port == w.rx_port && other.rx_pin == w.rx_pin)) {
                    throw UsageError(fmt::format("--console: {} is given twice", quoted(c)));
                }
            }
            b.consoles->push_back(w);
        }
    }
    b.semihosting = r.semihosting;
    b.uart_input = unescape("--uart-input", r.uart_input);
    b.uart_input_at_s = parse_bounded("--uart-input-at", r.uart_input_at, 0, kMaxSeconds, " s");
    if (!r.terminal_baud.empty()) {
        b.terminal_baud = static_cast<std::uint32_t>(
            parse_whole("--terminal-baud", r.terminal_baud, 300, 4000000));
    }
    if (!r.hse.empty()) {
        b.hse_crystal_hz =
            static_cast<std::uint64_t>(parse_whole("--hse", r.hse, 4000000, 26000000));
    }
    if (!r.spi_flash.empty()) {
        b.spi_flash_file = r.spi_flash;
    }
    b.spi_loopback = r.spi_loopback;
    const auto analog_pin = [&b](const char* option, const std::string& item) {
        const auto eq = item.find('=');
        const std::string pin = item.substr(0, eq);
        BoardOptions::AnalogInput a;
        if (eq == std::string::npos || pin.size() < 3 || pin.size() > 4 ||
            std::toupper(static_cast<unsigned char>(pin[0])) != 'P') {
            throw UsageError(fmt::format("{}: {} is not PIN=VALUE", option, quoted(item)));
        }
        a.port = static_cast<char>(std::toupper(static_cast<unsigned char>(pin[1])));
        const std::string num_text = pin.substr(2);
        if (num_text.find_first_not_of("0123456789") != std::string::npos) {
            throw UsageError(fmt::format("{}: {} is not a pin", option, quoted(pin)));
        }
        a.pin = std::stoi(num_text);
        if (!stm32f411::adc_channel({a.port, a.pin})) {
            throw UsageError(fmt::format("{}: {} is not an analog input of ADC1 (PA0-PA7, PB0, "
                                         "PB1, PC0-PC5)",
                                         option, quoted(pin)));
        }
        for (const auto& other : b.analog) {
            if (other.port == a.port && other.pin == a.pin) {
                throw UsageError(fmt::format("{}: {} has a part on it already", option,
                                             quoted(pin)));
            }
        }
        return std::make_pair(a, item.substr(eq + 1));
    };
    for (const auto& item : r.analog) {
        auto [a, value] = analog_pin("--analog", item);
        a.value = parse_bounded("--analog", value, 0, 3.3, " V");
        b.analog.push_back(a);
    }
    for (const auto& item : r.analog_profile) {
        auto [a, value] = analog_pin("--analog-profile", item);
        a.kind = BoardOptions::AnalogInput::Kind::Profile;
        double last_t = -1;
        for (const auto& point : split(value, ',')) {
            const auto colon = point.find(':');
            if (colon == std::string::npos) {
                throw UsageError(
                    fmt::format("--analog-profile: {} is not TIME:VOLTS", quoted(point)));
            }
            const double t =
                parse_bounded("--analog-profile", point.substr(0, colon), 0, kMaxSeconds, " s");
            if (t <= last_t) {
                throw UsageError(fmt::format("--analog-profile: times must increase ({} after "
                                             "{} s)",
                                             quoted(point), num(last_t)));
            }
            last_t = t;
            a.profile.emplace_back(
                t, parse_bounded("--analog-profile", point.substr(colon + 1), 0, 3.3, " V"));
        }
        if (a.profile.empty()) {
            throw UsageError("--analog-profile: no points");
        }
        b.analog.push_back(a);
    }
    for (const auto& item : r.pot) {
        auto [a, value] = analog_pin("--pot", item);
        a.kind = BoardOptions::AnalogInput::Kind::Potentiometer;
        a.value = parse_bounded("--pot", value, 0, 1, "");
        b.analog.push_back(a);
    }
    if (!r.inject_hardfault.empty()) {
        b.hard_fault_at_s =
            parse_bounded("--inject-hardfault", r.inject_hardfault, 0, kMaxSeconds, " s");
    }
    for (const auto& t : r.reset_at) {
        b.reset_at_s.push_back(parse_bounded("--reset-at", t, 0, kMaxSeconds, " s"));
    }
    return o;
}

void check_board(const BoardOptions& board) {
    try {
        resolve_board(board);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
}

}  // namespace tw::cli
