#include "app/part_summary.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/live_view.hpp"
#include "board/external_part.hpp"
#include "parts/hd44780.hpp"
#include "parts/led.hpp"
#include "parts/logic_probe.hpp"
#include "parts/push_button.hpp"
#include "parts/register_device.hpp"
#include "parts/encoder.hpp"
#include "parts/stepper.hpp"

namespace tw {

namespace {

// The motor, the shaft and what the display shows of its speed: only the
// parts that were driven (a motor that stepped, a shaft that turned, a
// display that was written); "" when none was.
std::string motor_line(Board& board) {
    const bool stepped = board.has_stepper() && board.stepper().total_steps() > 0;
    const bool turned = board.has_encoder() && board.encoder().edges() > 0;
    const bool written =
        board.has_display() && board.lcd().instructions() + board.lcd().data_writes() > 0;
    std::string shown;
    if (board.has_display()) {
        shown = printable(board.lcd().rows()[1]);
        shown.erase(shown.find_last_not_of(' ') + 1);
    }
    // The display's row 1 as the speed it shows when a shaft turns.
    const std::string display =
        fmt::format("display shows \"{}\"{}", shown, turned || !board.coupled() ? " rpm" : "");
    std::vector<std::string> parts;
    if (board.coupled()) {
        if (stepped) {
            parts.push_back(fmt::format("step rate {:.2f} Hz", board.stepper().step_rate()));
        }
        if (turned) {
            parts.push_back(fmt::format("shaft {:.2f} rpm (true)", board.shaft_rpm()));
        }
        if (written) {
            parts.push_back(display);
        }
        return fmt::format("{}", fmt::join(parts, ", "));
    }
    if (stepped) {
        const auto& st = *board.description().stepper;
        const double motor_rpm =
            board.stepper().step_rate() * 60.0 / (double(st.steps_per_rev) * st.microsteps);
        parts.push_back(fmt::format("step rate {:.2f} Hz (motor {:.2f} rpm)",
                                    board.stepper().step_rate(), motor_rpm));
    }
    if (board.has_encoder()) {
        const auto& bo = board.options();
        const auto& d = board.description();
        const std::string source =
            bo.encoder_rpm                ? fmt::format("--encoder-rpm {:g}", *bo.encoder_rpm)
            : !bo.encoder_profile.empty() ? std::string("--encoder-profile")
            : !d.stepper || d.stepper->shaft != d.encoder->shaft
                ? std::string("nothing (no motor on its shaft)")
                : std::string("a stimulus");
        parts.push_back(fmt::format("encoder {}driven by {}: shaft {:.2f} rpm",
                                    d.stepper ? "decoupled from the motor, " : "", source,
                                    board.shaft_rpm()));
    }
    if (written) {
        parts.push_back(display);
    }
    return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace

std::vector<std::string> part_lines(Board& board) {
    std::vector<std::string> lines;
    if (board.has_stepper() || board.has_encoder()) {
        if (std::string line = motor_line(board); !line.empty()) {
            lines.push_back(std::move(line));
        }
    } else if (board.has_display() && board.lcd().instructions() + board.lcd().data_writes() > 0) {
        std::vector<std::string> rows;
        for (const auto& r : board.lcd().rows()) {
            std::string t = printable(r);
            t.erase(t.find_last_not_of(' ') + 1);
            rows.push_back("\"" + t + "\"");
        }
        lines.push_back(fmt::format("display shows {}", fmt::join(rows, " ")));
    }
    const BoardDescription& d = board.description();
    for (std::size_t i = 0; i < board.leds().size(); ++i) {
        const auto& [name, led] = board.leds()[i];
        if (name != "LD2") {
            lines.push_back(fmt::format("{} (LED on {}): turned on {} times, lit {:.6f} s, {} now",
                                        name, pin_name(d.leds[i].pin), led->turned_on(),
                                        to_seconds(led->on_time()), led->on() ? "on" : "off"));
        }
    }
    for (std::size_t i = 0; i < board.buttons().size(); ++i) {
        const auto& [name, button] = board.buttons()[i];
        if (name != "B1") {
            lines.push_back(fmt::format("{} (button on {}): pressed {} times", name,
                                        pin_name(d.buttons[i].pin), button->presses()));
        }
    }
    for (std::size_t i = 0; i < board.probes().size(); ++i) {
        const auto& [name, p] = board.probes()[i];
        std::string pwm;
        if (const auto f = p->frequency_hz()) {
            pwm = fmt::format(", last period {:.3f} Hz at {:.1f} % duty", *f, *p->duty() * 100.0);
        }
        lines.push_back(fmt::format("{} (probe on {}): {} rising and {} falling edges, high {:.6f} s{}",
                                    name, pin_name(d.probes[i].pin), p->rising_edges(),
                                    p->falling_edges(), to_seconds(p->high_time()), pwm));
    }
    for (const auto& dev : board.register_devices()) {
        const auto& c = dev->registers().counts();
        lines.push_back(fmt::format(
            "{} (I2C registers at {}): {} transactions, {} registers written, {} read{}",
            dev->name(), i2c_address_text(dev->address7()), dev->transactions(),
            c.registers_written, c.registers_read,
            c.read_only_writes > 0 ? fmt::format(", {} writes to read-only bits", c.read_only_writes)
                                   : std::string()));
    }
    for (const auto& e : board.external_parts()) {
        static constexpr const char* roles[] = {"i2c", "uart", "gpio", "tester"};
        std::string verdicts;
        if (!e->verdicts().empty()) {
            std::size_t passed = 0;
            for (const auto& v : e->verdicts()) {
                passed += v.passed ? 1 : 0;
            }
            verdicts = fmt::format(", checks: {} passed, {} failed", passed,
                                   e->verdicts().size() - passed);
        }
        lines.push_back(fmt::format("{} (external {}): {} events{}{}", e->name(),
                                    roles[static_cast<int>(e->role())], e->events(), verdicts,
                                    e->failed() ? ", failed" : ""));
    }
    return lines;
}

}  // namespace tw
