// Fuzz target: the board's command line.
//
// The input is the argument list, one argument a line. The options either
// convert into what the run needs or are refused with one line (a usage
// error of the option parser or of the conversion); nothing else may
// escape. What is accepted is a run the board can simulate: every number
// finite, every time at least one core cycle and within the longest run,
// the encoder's edges no faster than the core clock, profile points in
// increasing time, SDA intervals that end after they begin, and only the
// listed choices for the enumerated options; expectations on pins the chip
// has, rows the display has, with a deadline after their start. (Arguments
// never hold a line break here; any other byte may be in them.)
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "app/checks_cli.hpp"
#include "app/options.hpp"
#include "core/time.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace tw;

bool finite_in(double v, double lo, double hi) {
    return std::isfinite(v) && v >= lo && v <= hi;
}

// A time the run can reach: finite, not negative, within the longest run.
bool usable_time(double s) {
    return finite_in(s, 0, cli::kMaxSeconds);
}

void check_accepted(const cli::RunOptions& o) {
    FUZZ_CHECK(!o.elf.empty(), "a run without an image was accepted");
    FUZZ_CHECK(usable_time(o.seconds) && from_seconds(o.seconds) >= 1,
               "a run time the board cannot simulate (or shorter than one core cycle)");
    if (o.pace) {
        FUZZ_CHECK(*o.pace == 0 || finite_in(*o.pace, cli::kMinPace, cli::kMaxPace),
                   "a pace out of bounds (or too slow for the host clock)");
    }
    const BoardOptions& b = o.board;
    // The board the options make: the settings they give on the parts.
    BoardDescription d;
    try {
        d = resolve_board(b);
    } catch (const std::invalid_argument&) {
        return;  // refused before the run (cli::check_board)
    }
    FUZZ_CHECK(d.encoder && d.encoder->counts_per_rev >= 4 &&
                   d.encoder->counts_per_rev <= (1u << 20),
               "encoder counts");
    FUZZ_CHECK(d.stepper && d.stepper->steps_per_rev >= 4 && d.stepper->steps_per_rev <= 100000,
               "motor steps");
    FUZZ_CHECK(std::set<unsigned>({1, 2, 4, 8, 16, 32}).count(d.stepper->microsteps) == 1,
               "microsteps");
    FUZZ_CHECK(std::set<std::string>({"tmc2209", "drv8825", "a4988"}).count(d.stepper->driver) == 1,
               "driver");
    FUZZ_CHECK(std::set<std::string>({"auto", "live", "final", "none"}).count(o.lcd) == 1,
               "lcd view");
    // Encoder edges per second (one a count): counts per revolution times
    // revolutions per second, at most one per core clock.
    const auto edge_rate = [&](double rpm) {
        return std::fabs(rpm) / 60.0 * static_cast<double>(d.encoder->counts_per_rev);
    };
    if (b.encoder_rpm) {
        FUZZ_CHECK(std::isfinite(*b.encoder_rpm), "an encoder speed that is not finite");
        FUZZ_CHECK(edge_rate(*b.encoder_rpm) <= static_cast<double>(kResetClockHz),
                   "encoder edges faster than the core clock");
    }
    double last_t = -1;
    for (const auto& p : b.encoder_profile) {
        FUZZ_CHECK(usable_time(p.time_s), "a profile time the board cannot simulate");
        FUZZ_CHECK(p.time_s > last_t, "profile times that do not increase");
        FUZZ_CHECK(std::isfinite(p.rpm) &&
                       edge_rate(p.rpm) <= static_cast<double>(kResetClockHz),
                   "a profile speed not finite or with edges faster than the core clock");
        last_t = p.time_s;
    }
    FUZZ_CHECK(d.lcd && finite_in(d.lcd->osc_hz, 50e3, 1e6), "an LCD oscillator out of range");
    for (const auto& [from, to] : b.sda_low) {
        FUZZ_CHECK(usable_time(from) && usable_time(to) && from < to, "an SDA-low interval");
    }
    FUZZ_CHECK(usable_time(b.uart_input_at_s), "a console start time");
    for (const auto& t : d.terminals) {
        FUZZ_CHECK(t.baud >= 300 && t.baud <= 4000000, "terminal baud rate");
    }
    if (b.hard_fault_at_s) {
        FUZZ_CHECK(usable_time(*b.hard_fault_at_s), "a HardFault time the board cannot reach");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args{"tarnwick-sim"};
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto nl = text.find('\n', start);
        const auto end = nl == std::string::npos ? text.size() : nl;
        if (end > start || nl != std::string::npos) {
            args.push_back(text.substr(start, end - start));
        }
        if (nl == std::string::npos) {
            break;
        }
        start = nl + 1;
    }
    std::vector<const char*> argv;
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }

    // As the front end reads them: the board's options, then expectations.
    CLI::App app{"tarnwick-sim"};
    cli::RawOptions raw;
    cli::add_options(app, raw);
    CheckOptions check_opt;
    add_check_options(app, check_opt);
    cli::refuse_empty_values(app);
    std::vector<Check> checks;
    cli::RunOptions run;
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
        run = cli::finish(raw);
        checks = make_checks(check_opt);
    } catch (const CLI::CallForHelp&) {
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        return 0;
    } catch (const CLI::ParseError& e) {
        // As the front end prints it.
        FUZZ_CHECK(tw::fuzz::one_line(cli::message_line(e.what())),
                   std::string("an option error is not one line: ") + e.what());
        return 0;
    } catch (const cli::UsageError& e) {
        FUZZ_CHECK(tw::fuzz::one_line(cli::message_line(e.what())),
                   std::string("an option refusal is not one line: ") + e.what());
        return 0;
    }
    check_accepted(run);
    for (const auto& c : checks) {
        if (c.deadline) {
            FUZZ_CHECK(*c.deadline >= c.from && *c.deadline <= from_seconds(kMaxRunSeconds),
                       "an expectation whose deadline is before its start or past any run");
        }
        FUZZ_CHECK(c.kind != Check::Kind::Pin || (c.pin >= 0 && c.pin <= 15),
                   "a pin expectation on a pin the chip does not have");
        FUZZ_CHECK(c.kind != Check::Kind::LcdText || (c.row >= -1 && c.row <= 3),
                   "an LCD row the display does not have");
        FUZZ_CHECK(c.kind != Check::Kind::Counter || std::isfinite(c.value),
                   "a counter compared with a value not finite");
    }
    return 0;
}
