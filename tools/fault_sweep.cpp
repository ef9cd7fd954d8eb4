// The fault sweep: the shipped image under faults on its display bus and
// its reset line, injected at many phases of its display loop, against a
// fault-free run of the same image.
//
//   fault_sweep FIRMWARE.elf [--quick]
//
// Faults: SDA held low (from 40 us, inside one transaction, to 200 ms over
// several), the expander absent and then present again, the expander
// acknowledging its address but no data, and NRST pressed. For each, the
// display must heal within one refresh of the fault's end (for a reset: of
// the display loop's start after the new boot): at the end of some pass of
// the display loop the LCD shows "Current RPM" and the text the firmware
// meant (its char_lcd buffer), the controller in 4-bit mode, in step, on,
// no cursor; and it still does one refresh later. Prints a line a fault
// kind and every case that did not heal; exit 1 if any did not.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "core/elf_image.hpp"
#include "chip/i2c.hpp"
#include "core/i2c_bus.hpp"
#include "parts/hd44780.hpp"
#include "parts/pcf8574.hpp"

namespace {

using namespace tw;

// One refresh: the display loop's 500 ms wait, the LCD's set-up again after
// a fault (14 ms of waits) and one pass of traffic (about 11 ms).
constexpr double kOneRefreshS = 0.55;

std::string padded(std::string s) {
    s.resize(20, ' ');
    return s;
}

std::string text_at(Machine& m, std::uint32_t addr, std::size_t max) {
    std::string s;
    for (std::size_t i = 0; i < max; ++i) {
        const auto word = m.read_u32((addr + static_cast<std::uint32_t>(i)) & ~3u);
        const char c = static_cast<char>((word >> (8 * ((addr + i) & 3u))) & 0xFFu);
        if (c == '\0') {
            break;
        }
        s.push_back(c);
    }
    return s;
}

// The LCD shows what the firmware meant, with the controller in step.
bool display_right(Board& b) {
    Machine& m = b.machine();
    const auto rows = b.lcd().rows();
    const std::string speed = text_at(m, m.symbol("char_lcd"), 20);
    return rows[0] == padded("Current RPM") && rows[1] == padded(speed) && rows[2] == padded("") &&
           rows[3] == padded("") && b.lcd().four_bit() && !b.lcd().expecting_lower_nibble() &&
           b.lcd().display_on() && !b.lcd().cursor_on() && !b.lcd().blink_on();
}

// Runs from now to `until` and says when the display was first right at the
// end of a pass (the entry of a delay: the display loop's wait), if it was.
std::optional<double> right_by(Board& b, double until) {
    Machine& m = b.machine();
    const Picoseconds end = from_seconds(until);
    while (m.now() < end) {
        if (!m.run_to("delay", end - m.now())) {
            break;
        }
        if (display_right(b)) {
            return to_seconds(m.now());
        }
        m.step_instruction();  // past the breakpoint's address
    }
    return std::nullopt;
}

struct Case {
    std::string name;
    double ends_s;  // when the fault is over
    std::function<void(BoardOptions&)> options;
    std::function<void(Board&)> schedule;
    bool reset = false;
};

struct Outcome {
    bool healed = false;
    double after_s = 0;  // from the first refresh that could heal it
};

const ElfImage* g_image = nullptr;

struct Reference {
    double ramp_end_s = 0;                      // the display loop starts here
    std::vector<std::pair<double, double>> transactions;  // start, end (s)
};

Reference reference() {
    Reference r;
    Board b(*g_image);
    b.i2c1().on_transaction_end([&r](const I2cTransaction& t) {
        if (t.stop) {
            r.transactions.emplace_back(to_seconds(t.start), to_seconds(*t.stop));
        }
    });
    b.run_until(from_seconds(7.0));
    r.ramp_end_s = to_seconds(*b.last_psc_write());
    return r;
}

Outcome run_case(const Case& c, const Reference& ref) {
    BoardOptions opt;
    if (c.options) {
        c.options(opt);
    }
    Board b(*g_image, opt);
    if (c.schedule) {
        c.schedule(b);
    }
    // The first refresh that can heal it: the fault over and the display
    // loop running (after a reset: as long after it as the loop takes to
    // start from power-on).
    const double from = c.reset ? c.ends_s + ref.ramp_end_s : std::max(c.ends_s, ref.ramp_end_s);
    b.run_until(from_seconds(from));
    const auto at = right_by(b, from + kOneRefreshS);
    Outcome o;
    if (!at) {
        return o;
    }
    o.after_s = *at - from;
    // And it stays right one refresh later.
    b.run_until(from_seconds(*at + kOneRefreshS));
    o.healed = right_by(b, *at + 2 * kOneRefreshS).has_value();
    return o;
}

std::vector<Case> sda_cases(const Reference& ref, bool quick) {
    std::vector<Case> out;
    // Inside transactions of a display pass, at offsets through each.
    std::vector<std::pair<double, double>> pass;
    for (const auto& t : ref.transactions) {
        if (t.first > ref.ramp_end_s + 0.6 && pass.size() < (quick ? 4u : 24u)) {
            pass.push_back(t);
        }
    }
    for (const auto& [s, e] : pass) {
        for (const double frac : {0.05, 0.3, 0.55, 0.8, 0.97}) {
            const double from = s + frac * (e - s);
            for (const double len : {40e-6, 400e-6}) {
                out.push_back({fmt::format("SDA low {:.0f} us at {:.6f} s", len * 1e6, from),
                               from + len,
                               [from, len](BoardOptions& o) { o.sda_low = {{from, from + len}}; },
                               nullptr});
            }
        }
    }
    // Long ones across passes, and during the set-up and the ramp.
    for (double from = 0.02; from < 8.0; from += quick ? 1.7 : 0.37) {
        for (const double len : {5e-3, 0.2}) {
            out.push_back({fmt::format("SDA low {:.0f} ms at {:.3f} s", len * 1e3, from),
                           from + len,
                           [from, len](BoardOptions& o) { o.sda_low = {{from, from + len}}; },
                           nullptr});
        }
    }
    return out;
}

std::vector<Case> expander_cases(bool quick, Pcf8574::Presence fault, const char* what) {
    std::vector<Case> out;
    for (double from = 0.01; from < 8.0; from += quick ? 1.9 : 0.29) {
        for (const double len : {1e-3, 0.05, 0.7}) {
            out.push_back({fmt::format("expander {} for {:.0f} ms at {:.3f} s", what, len * 1e3,
                                       from),
                           from + len, nullptr,
                           [from, len, fault](Board& b) {
                               b.scheduler().at(from_seconds(from),
                                                [&b, fault] { b.set_expander_presence(fault); });
                               b.scheduler().at(from_seconds(from + len), [&b] {
                                   b.set_expander_presence(Pcf8574::Presence::Present);
                               });
                           }});
        }
    }
    return out;
}

std::vector<Case> reset_cases(bool quick) {
    std::vector<Case> out;
    for (double at = 0.001; at < 8.0; at += quick ? 1.3 : 0.173) {
        Case c{fmt::format("NRST at {:.3f} s", at), at,
               [at](BoardOptions& o) { o.reset_at_s = {at}; }, nullptr, true};
        out.push_back(c);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: fault_sweep FIRMWARE.elf [--quick]\n");
        return 2;
    }
    const bool quick = argc > 2 && std::strcmp(argv[2], "--quick") == 0;
    const ElfImage image = ElfImage::load(argv[1]);
    g_image = &image;
    const Reference ref = reference();
    fmt::print("fault-free run: display loop from {:.3f} s, {} transactions to 7 s\n",
               ref.ramp_end_s, ref.transactions.size());
    const struct {
        const char* kind;
        std::vector<Case> cases;
    } kinds[] = {
        {"SDA held low", sda_cases(ref, quick)},
        {"expander absent", expander_cases(quick, Pcf8574::Presence::Absent, "absent")},
        {"expander NACKs its data", expander_cases(quick, Pcf8574::Presence::NotAcknowledging,
                                                   "not acknowledging")},
        {"NRST pressed", reset_cases(quick)},
    };
    int failed = 0, total = 0;
    for (const auto& k : kinds) {
        int healed = 0;
        double worst = 0;
        for (const auto& c : k.cases) {
            const Outcome o = run_case(c, ref);
            if (o.healed) {
                ++healed;
                worst = std::max(worst, o.after_s);
            } else {
                fmt::print("  NOT HEALED within {:.2f} s: {}\n", kOneRefreshS, c.name);
            }
        }
        total += static_cast<int>(k.cases.size());
        failed += static_cast<int>(k.cases.size()) - healed;
        fmt::print("{:<24} {:4} runs, {:4} healed within one refresh (the slowest {:.1f} ms after "
                   "the first refresh could begin)\n",
                   k.kind, k.cases.size(), healed, worst * 1e3);
    }
    fmt::print("{} runs, {} not healed\n", total, failed);
    return failed == 0 ? 0 : 1;
}
