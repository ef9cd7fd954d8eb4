// tarnwick-sim: runs a firmware ELF on the virtual Tarnwick board.
//
// Exit codes: 0 ran for the time asked; 1 the firmware faulted or locked up;
// 2 bad usage or input, or an output that cannot be written; 3 warnings
// with --strict; 4 and 5 are the checks' (one failed; none failed, one
// timed out); 6 a part outside the board failed (it died, answered late
// or sent a bad message); with --semihosting, the status the program
// exited with;
// 130 / 143 interrupted by SIGINT / SIGTERM; 137 killed by the debugger.
#include <unicorn/unicorn.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <iostream>
#include <memory>
#include <optional>

#include "app/board_run.hpp"
#include "app/checks_cli.hpp"
#include "app/nucleo_options.hpp"
#include "app/options.hpp"
#include "app/signals.hpp"
#include "chip/mcu.hpp"
#include "core/elf_image.hpp"

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "0"
#endif

namespace {

using namespace tw;

// What the command line asks for.
struct Invocation {
    cli::RunOptions run;
    CheckOptions checks;  // expectations, scenarios, the console port
    std::vector<Check> expectations;
};

// Parses and converts the command line; an exit code when the program ends
// here (--version, --help, a refused option).
std::optional<int> parse_command_line(int argc, char** argv, Invocation& inv) {
    CLI::App app{"tarnwick-sim: runs an STM32F411 firmware image on the virtual Tarnwick board"};
    cli::RawOptions raw;
    cli::add_options(app, raw);
    cli::NucleoRaw nucleo_raw;
    cli::add_nucleo_options(app, nucleo_raw);
    add_check_options(app, inv.checks);
    cli::refuse_empty_values(app);
    try {
        app.parse(argc, argv);
        if (inv.checks.list_warnings) {
            list_warnings(std::cout);
            return kExitOk;
        }
        if (raw.not_modelled) {
            std::cout << Mcu::not_modelled_text();
            return kExitOk;
        }
        if (raw.version) {
            unsigned major = 0, minor = 0;
            uc_version(&major, &minor);
            std::cout << fmt::format("tarnwick-sim {} (Unicorn {}.{})\n", TARNWICK_VERSION, major,
                                     minor);
            return kExitOk;
        }
        inv.run = cli::finish(raw);
        cli::finish_nucleo(nucleo_raw, inv.run.board);
        cli::check_board(inv.run.board);
        inv.expectations = make_checks(inv.checks);
        allowed_warnings(inv.checks);  // kinds checked before anything runs
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
        return kExitUsage;
    } catch (const cli::UsageError& e) {
        std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
        return kExitUsage;
    }
    return std::nullopt;
}

// The firmware image; nullptr after a one-line error.
std::unique_ptr<ElfImage> load_image(const std::string& path) {
    try {
        return std::make_unique<ElfImage>(ElfImage::load(path));
    } catch (const ElfError& e) {
        std::cerr << "tarnwick-sim: " << cli::message_line(e.what()) << "\n";
        return nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a SIGINT or SIGTERM from here on ends the run with its
    // outputs written, never by the default action.
    install_signals();
    Invocation inv;
    if (const auto code = parse_command_line(argc, argv, inv)) {
        return *code;
    }
    const auto image = load_image(inv.run.elf);
    if (!image) {
        return kExitUsage;
    }
    const cli::RunOptions& opt = inv.run;
    if (!inv.checks.scenario.empty() && (!opt.restore.empty() || !opt.snapshot_at.empty())) {
        std::cerr << "tarnwick-sim: --scenario: not with --snapshot-at or --restore (each scenario "
                     "runs on a fresh board of its own)\n";
        return kExitUsage;
    }
    if (!inv.checks.scenario.empty()) {
        return run_scenarios(*image, opt.board, inv.checks, opt.report, opt.quiet,
                             !opt.trace.empty() || !opt.vcd.empty() || opt.gdb_port, opt.strict,
                             opt.plot);
    }
    BoardRun run(*image, inv.run, inv.checks, std::move(inv.expectations));
    if (!run.prepare()) {
        return kExitUsage;
    }
    return run.run();
}
