// tarnwick-sim: runs a firmware ELF on the virtual Tarnwick board.
//
// Exit codes: 0 ran for the time asked; 1 the firmware faulted or locked up;
// 2 bad usage or input; 3 warnings with --strict.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "board/board.hpp"
#include "board/gdb_server.hpp"
#include "board/report.hpp"
#include "board/vcd.hpp"
#include "chip/timer.hpp"
#include "parts/encoder.hpp"
#include "parts/hd44780.hpp"
#include "parts/lcd_backpack.hpp"
#include "parts/stepper.hpp"
#include "parts/terminal.hpp"

namespace {

using namespace tw;

constexpr int kExitOk = 0, kExitFault = 1, kExitUsage = 2, kExitStrict = 3;

std::vector<Shaft::ProfilePoint> parse_profile(const std::string& text) {
    // "t:rpm,t:rpm,..." with t in seconds.
    std::vector<Shaft::ProfilePoint> out;
    std::stringstream ss(text);
    std::string item;
    double last_t = -1;
    while (std::getline(ss, item, ',')) {
        const auto colon = item.find(':');
        if (colon == std::string::npos) {
            throw CLI::ValidationError("--encoder-profile",
                                       fmt::format("'{}' is not TIME:RPM", item));
        }
        std::size_t used = 0;
        double t = 0, rpm = 0;
        try {
            t = std::stod(item.substr(0, colon), &used);
            if (used != colon) {
                throw std::invalid_argument("time");
            }
            const std::string r = item.substr(colon + 1);
            rpm = std::stod(r, &used);
            if (used != r.size()) {
                throw std::invalid_argument("rpm");
            }
        } catch (const std::logic_error&) {
            throw CLI::ValidationError("--encoder-profile",
                                       fmt::format("'{}' is not TIME:RPM", item));
        }
        if (t < 0 || t <= last_t) {
            throw CLI::ValidationError("--encoder-profile",
                                       "times must be non-negative and increasing");
        }
        last_t = t;
        out.push_back({t, rpm});
    }
    if (out.empty()) {
        throw CLI::ValidationError("--encoder-profile", "no points");
    }
    return out;
}

std::pair<double, double> parse_interval(const std::string& text) {
    const auto colon = text.find(':');
    try {
        if (colon == std::string::npos) {
            throw std::invalid_argument("interval");
        }
        const double a = std::stod(text.substr(0, colon));
        const double b = std::stod(text.substr(colon + 1));
        if (a < 0 || b <= a) {
            throw std::invalid_argument("interval");
        }
        return {a, b};
    } catch (const std::logic_error&) {
        throw CLI::ValidationError("--sda-low", fmt::format("'{}' is not FROM:TO seconds", text));
    }
}

// The 20x4 display drawn with box characters.
std::vector<std::string> lcd_frame(Board& b) {
    std::string edge;
    for (int i = 0; i < 20; ++i) {
        edge += "\u2500";
    }
    std::vector<std::string> lines;
    lines.push_back(fmt::format("\u250C{}\u2510 LCD 20x4{}", edge,
                                b.backpack().backlight() ? "" : " (backlight off)"));
    for (const auto& row : b.lcd().rows()) {
        lines.push_back(fmt::format("\u2502{}\u2502", row));
    }
    lines.push_back(fmt::format("\u2514{}\u2518", edge));
    return lines;
}

std::string console_tail(const std::string& text, std::size_t lines) {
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
    std::string out;
    const std::size_t from = all.size() > lines ? all.size() - lines : 0;
    for (std::size_t i = from; i < all.size(); ++i) {
        out += "  " + all[i] + "\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tarnwick-sim: runs an STM32F411 firmware image on the virtual Tarnwick board"};
    std::string elf_path, report_path, trace_path, vcd_path, lcd_mode = "auto", profile_text,
                                                             uart_input;
    double seconds = 8.0;
    bool strict = false, quiet = false, no_expander = false, expander_nack = false,
         no_fast_forward = false;
    std::optional<double> encoder_rpm, hard_fault_at, pace;
    std::optional<unsigned> gdb_port;
    std::vector<std::string> sda_low;
    BoardOptions opt;

    app.add_option("ELF", elf_path, "firmware image (ARM ELF executable)")->required();
    app.add_option("--time", seconds, "simulated seconds to run (the last one given counts)")
        ->check(CLI::PositiveNumber)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->capture_default_str();
    app.add_option("--report", report_path, "write a JSON report of the run to FILE");
    app.add_option("--trace", trace_path,
                   "write every peripheral and system register access to FILE");
    app.add_option("--vcd", vcd_path,
                   "write the waveforms of STEP, DIR, USART2, the encoder and the LCD lines to "
                   "FILE (VCD)");
    app.add_option("--lcd", lcd_mode, "LCD view: live, final, none (auto: live on a terminal)")
        ->check(CLI::IsMember({"auto", "live", "final", "none"}));
    app.add_option("--pace", pace,
                   "simulated seconds per host second (1: real time; 0: as fast as possible; "
                   "default 1 with the live LCD, else 0)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--strict", strict, "any warning makes the exit code 3");
    app.add_flag("--no-fast-forward", no_fast_forward,
                 "execute every iteration of loops that only wait (same run, slower)");
    app.add_flag("-q,--quiet", quiet, "print only the summary");
    app.add_option("--encoder-rpm", encoder_rpm,
                   "drive the encoder at a constant speed (negative: reverse), decoupled from "
                   "the motor");
    app.add_option("--encoder-profile", profile_text,
                   "drive the encoder from a piecewise-linear profile TIME:RPM,TIME:RPM,...")
        ->excludes("--encoder-rpm");
    app.add_option("--encoder-counts", opt.encoder_counts, "encoder counts per revolution")
        ->check(CLI::Range(4u, 1u << 20))
        ->capture_default_str();
    app.add_option("--motor-steps", opt.motor_steps, "motor full steps per revolution")
        ->check(CLI::Range(4u, 100000u))
        ->capture_default_str();
    app.add_option("--microsteps", opt.microsteps, "driver microstepping")
        ->check(CLI::IsMember({1u, 2u, 4u, 8u, 16u, 32u}))
        ->capture_default_str();
    app.add_option("--driver", opt.driver, "STEP/DIR driver timing: tmc2209, drv8825, a4988")
        ->check(CLI::IsMember({"tmc2209", "drv8825", "a4988"}))
        ->capture_default_str();
    app.add_flag("--no-expander", no_expander, "no port expander on the I2C bus");
    app.add_flag("--expander-nack", expander_nack,
                 "the expander acknowledges its address but no data byte");
    app.add_option("--lcd-osc", opt.lcd_osc_hz, "HD44780 oscillator in Hz")
        ->check(CLI::Range(50e3, 1e6))
        ->capture_default_str();
    app.add_option("--sda-low", sda_low, "hold SDA low from FROM to TO seconds (FROM:TO)");
    app.add_option("--uart-input", uart_input, "bytes the terminal sends to the firmware");
    app.add_option("--terminal-baud", opt.terminal_baud, "baud rate of the serial terminal")
        ->check(CLI::Range(300u, 4000000u))
        ->capture_default_str();
    app.add_option("--gdb", gdb_port,
                   "serve GDB's remote protocol on 127.0.0.1:PORT (0: any free port, printed) "
                   "and run as the debugger commands; --time still bounds the run")
        ->check(CLI::Range(0u, 65535u));
    app.add_option("--inject-hardfault", hard_fault_at, "force a HardFault at this time (s)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--reset-at", opt.reset_at_s,
                   "press the board's reset button (NRST) at this time (s); repeatable: the "
                   "core and the chip reset and boot again, the parts keep their state")
        ->check(CLI::NonNegativeNumber)
        ->take_all();

    try {
        app.parse(argc, argv);
        if (!profile_text.empty()) {
            opt.encoder_profile = parse_profile(profile_text);
        }
        for (const auto& s : sda_low) {
            opt.sda_low.push_back(parse_interval(s));
        }
        for (const double t : opt.reset_at_s) {
            if (!std::isfinite(t)) {
                throw CLI::ValidationError("--reset-at", "a reset time must be a finite number");
            }
        }
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "tarnwick-sim: " << e.what() << "\n";
        return kExitUsage;
    }
    opt.encoder_rpm = encoder_rpm;
    opt.expander_present = !no_expander;
    opt.expander_acks = !expander_nack;
    opt.uart_input = uart_input;
    opt.hard_fault_at_s = hard_fault_at;

    std::unique_ptr<ElfImage> image;
    try {
        image = std::make_unique<ElfImage>(ElfImage::load(elf_path));
    } catch (const ElfError& e) {
        std::cerr << "tarnwick-sim: " << e.what() << "\n";
        return kExitUsage;
    }

    std::ofstream trace;
    std::unique_ptr<Board> board;
    try {
        board = std::make_unique<Board>(*image, opt);
    } catch (const std::exception& e) {  // an image or a board the options cannot make
        std::cerr << "tarnwick-sim: " << e.what() << "\n";
        return kExitUsage;
    }
    board->machine().fast_forward = !no_fast_forward;
    if (!trace_path.empty()) {
        trace.open(trace_path);
        if (!trace) {
            std::cerr << "tarnwick-sim: cannot write '" << trace_path << "'\n";
            return kExitUsage;
        }
        trace << "# time_s pc address size access value block\n";
        auto& bus = board->machine().bus();
        bus.set_tracing(true, false);
        bus.on_access = [&](const Access& a) {
            trace << fmt::format("{:.9f} 0x{:08X} 0x{:08X} {} {} 0x{:08X} {}{}\n",
                                 to_seconds(a.time), a.pc, a.addr, a.size, a.write ? "W" : "R",
                                 a.value, bus.block_name(a.addr), a.gated ? " (unclocked)" : "");
        };
    }

    std::unique_ptr<VcdWriter> vcd;
    if (!vcd_path.empty()) {
        try {
            vcd = std::make_unique<VcdWriter>(*board, vcd_path);
        } catch (const std::runtime_error& e) {
            std::cerr << "tarnwick-sim: " << e.what() << "\n";
            return kExitUsage;
        }
    }

    const bool tty = isatty(STDOUT_FILENO) != 0;
    if (lcd_mode == "auto") {
        lcd_mode = tty ? "live" : "final";
    }
    const bool live = lcd_mode == "live" && !quiet;
    if (!quiet) {
        board->diag().on_warning = [&](const Warning& w) {
            if (board->diag().count(w.kind) <= 3) {
                std::cerr << fmt::format("warning: {:.6f} s pc 0x{:08X} [{}] {}\n",
                                         to_seconds(w.time), w.pc, w.kind, w.message);
            }
        };
    }

    const auto host_start = std::chrono::steady_clock::now();
    const Cycles end_time = from_seconds(seconds);
    EndReason end = EndReason::Time;
    std::size_t drawn_lines = 0;
    auto draw = [&] {
        std::string out;
        if (drawn_lines > 0) {
            out += fmt::format("\x1b[{}F", drawn_lines);
        }
        auto lines = lcd_frame(*board);
        lines.push_back(fmt::format("t = {:8.3f} s   step rate {:9.2f} Hz   shaft {:9.2f} rpm",
                                    to_seconds(board->machine().cycles()),
                                    board->stepper().step_rate(), board->shaft_rpm()));
        const std::string console = console_tail(board->terminal().text(), 4);
        lines.push_back("console:");
        std::stringstream cs(console);
        std::string l;
        int n = 0;
        while (std::getline(cs, l) && n < 4) {
            lines.push_back(l);
            ++n;
        }
        for (; n < 4; ++n) {
            lines.push_back("");
        }
        for (const auto& line : lines) {
            out += line + "\x1b[K\n";
        }
        drawn_lines = lines.size();
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    };
    const double pace_factor = pace ? *pace : (live ? 1.0 : 0.0);
    double compute_s = 0;  // host time spent simulating, pacing excluded
    bool killed = false;
    if (gdb_port) {
        GdbServer gdb(board->machine(), end_time);
        gdb.log = [](const std::string& s) { std::cerr << s << std::endl; };
        try {
            const std::uint16_t port = gdb.listen(static_cast<std::uint16_t>(*gdb_port));
            std::cerr << fmt::format("gdb: listening on 127.0.0.1:{}", port) << std::endl;
            gdb.accept_client();
            killed = gdb.serve() == GdbServer::Outcome::Killed;
        } catch (const std::runtime_error& e) {
            std::cerr << "tarnwick-sim: " << e.what() << "\n";
            return kExitUsage;
        }
        end = gdb.last_end();
        if (end != EndReason::Fault && end != EndReason::Lockup) {
            end = EndReason::Time;
        }
    }
    try {
        const Cycles slice = live || pace_factor > 0 ? from_ms(50) : end_time;
        while (!killed && board->machine().cycles() < end_time) {
            const Cycles next = std::min(end_time, board->machine().cycles() + slice);
            const auto t0 = std::chrono::steady_clock::now();
            end = board->run_until(next);
            compute_s +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (live) {
                draw();
            }
            if (pace_factor > 0) {
                const auto due =
                    host_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(
                                         to_seconds(board->machine().cycles()) / pace_factor));
                std::this_thread::sleep_until(due);
            }
            if (end != EndReason::Time && end != EndReason::Lockup) {
                break;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "tarnwick-sim: internal error: " << e.what() << "\n";
        return kExitFault;
    }
    const double host_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();

    RunSummary run{end, compute_s};
    const auto report = make_report(*board, run);
    if (!report_path.empty()) {
        std::ofstream out(report_path);
        if (!out) {
            std::cerr << "tarnwick-sim: cannot write '" << report_path << "'\n";
            return kExitUsage;
        }
        out << report.dump(2) << "\n";
    }

    if (lcd_mode == "final" && !quiet) {
        for (const auto& line : lcd_frame(*board)) {
            std::cout << line << "\n";
        }
        const std::string console = board->terminal().text();
        if (!console.empty()) {
            std::cout << "console:\n" << console_tail(console, 20);
        }
    }
    const double sim_s = to_seconds(board->machine().cycles());
    std::cout << fmt::format("simulated {:.3f} s in {:.3f} s host time", sim_s, host_s);
    if (pace_factor > 0) {
        std::cout << fmt::format(" (paced at {:g}x)", pace_factor);
    }
    if (gdb_port) {
        std::cout << " (under the debugger)\n";
    } else {
        std::cout << fmt::format(
            "; the board runs at {:.1f}x real time ({:.1f} M cycles per host second)\n",
            compute_s > 0 ? sim_s / compute_s : 0.0,
            compute_s > 0 ? static_cast<double>(board->machine().cycles()) / compute_s / 1e6 : 0.0);
    }
    std::string shown = board->lcd().rows()[1];
    shown.erase(shown.find_last_not_of(' ') + 1);
    std::cout << fmt::format(
        "step rate {:.2f} Hz, shaft {:.2f} rpm (true), display shows \"{}\" rpm\n",
        board->stepper().step_rate(), board->shaft_rpm(), shown);
    const std::string end_text = end_name(*board, end);
    if (end_text != "time") {
        std::cout << "end: " << end_text << "\n";
        if (board->machine().lockup()) {
            const auto& l = *board->machine().lockup();
            std::cout << fmt::format("lockup in {} (exception {}) at {:.6f} s: {}\n", l.handler,
                                     l.exception, to_seconds(l.time), l.cause);
            std::cout << fmt::format(
                "  r0 {:08X} r1 {:08X} r2 {:08X} r3 {:08X} r12 {:08X} sp {:08X} lr {:08X} pc "
                "{:08X} xpsr {:08X}\n",
                l.regs[0], l.regs[1], l.regs[2], l.regs[3], l.regs[12], l.regs[13], l.regs[14],
                l.regs[15], l.xpsr);
        } else if (board->machine().fault()) {
            std::cout << "fault: " << board->machine().fault()->description << "\n";
        }
        return kExitFault;
    }
    const auto nwarn = board->diag().total();
    if (nwarn > 0) {
        std::cout << fmt::format("{} warning(s)\n", nwarn);
    }
    if (strict && nwarn > 0) {
        return kExitStrict;
    }
    return kExitOk;
}
