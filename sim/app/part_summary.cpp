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
#include "parts/stepper.hpp"

namespace tw {

namespace {

// The motor, the shaft and what the display shows of its speed.
std::string motor_line(Board& board) {
    std::string shown;
    if (board.has_display()) {
        shown = printable(board.lcd().rows()[1]);
        shown.erase(shown.find_last_not_of(' ') + 1);
    }
    const std::string display =
        board.has_display() ? fmt::format(", display shows \"{}\" rpm", shown) : std::string();
    if (!board.has_stepper()) {
        return fmt::format("encoder shaft {:.2f} rpm{}", board.shaft_rpm(), display);
    }
    if (board.coupled()) {
        return fmt::format("step rate {:.2f} Hz, shaft {:.2f} rpm (true){}",
                           board.stepper().step_rate(), board.shaft_rpm(), display);
    }
    const auto& st = *board.description().stepper;
    const double motor_rpm =
        board.stepper().step_rate() * 60.0 / (double(st.steps_per_rev) * st.microsteps);
    if (!board.has_encoder()) {
        return fmt::format("step rate {:.2f} Hz (motor {:.2f} rpm){}", board.stepper().step_rate(),
                           motor_rpm, display);
    }
    const auto& bo = board.options();
    const std::string source = bo.encoder_rpm ? fmt::format("--encoder-rpm {:g}", *bo.encoder_rpm)
                               : !bo.encoder_profile.empty() ? std::string("--encoder-profile")
                               : board.description().stepper->shaft != board.description().encoder->shaft
                                   ? std::string("nothing (no motor on its shaft)")
                                   : std::string("a stimulus");
    return fmt::format(
        "step rate {:.2f} Hz (motor {:.2f} rpm); encoder decoupled from the motor, driven by {}: "
        "shaft {:.2f} rpm{}",
        board.stepper().step_rate(), motor_rpm, source, board.shaft_rpm(),
        board.has_display() ? fmt::format("; display shows \"{}\" rpm", shown) : std::string());
}

}  // namespace

std::vector<std::string> part_lines(Board& board) {
    std::vector<std::string> lines;
    if (board.has_stepper() || board.has_encoder()) {
        lines.push_back(motor_line(board));
    } else if (board.has_display()) {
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
