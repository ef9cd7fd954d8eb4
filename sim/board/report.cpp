/*
 * Builds the run's JSON report from tables of fields, each pairing a key with a getter that reads
 * the board. One recursive function turns a field into its value or, for an object, into the
 * values of the fields below it; a getter can also ask for its key to be left out. The same tables
 * serve three uses: the full report, the lookup and reading of a single value by JSON pointer, and
 * the listing of keys. A key added to a table therefore shows up in all three.
 */
#include "board/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>

#include "chip/i2c.hpp"
#include "chip/mcu.hpp"
#include "chip/rcc.hpp"
#include "chip/timer.hpp"
#include "chip/usart.hpp"
#include "parts/encoder.hpp"
#include "parts/hd44780.hpp"
#include "parts/lcd_backpack.hpp"
#include "parts/led.hpp"
#include "parts/logic_probe.hpp"
#include "parts/push_button.hpp"
#include "parts/register_device.hpp"
#include "board/external_part.hpp"
#include "parts/stepper.hpp"
#include "parts/terminal.hpp"

namespace tw {

using nlohmann::json;

namespace {

// Addresses and register values go out as text with eight digits: 0x1F becomes "0x0000001F".
std::string hex(std::uint32_t v) {
    return fmt::format("0x{:08X}", v);
}

const char* end_of(I2cTransaction::End e) {
    switch (e) {
        case I2cTransaction::End::Open:
            return "open";
        case I2cTransaction::End::Stop:
            return "stop";
        case I2cTransaction::End::RepeatedStart:
            return "repeated-start";
        case I2cTransaction::End::ArbitrationLost:
            return "arbitration-lost";
        case I2cTransaction::End::Disabled:
            return "disabled";
    }
    // Reached only for a value outside the enumeration; the switch has no default, so that a
    // compiler can warn when a new end is not handled.
    return "open";
}

json transaction_json(const I2cTransaction& t) {
    json data = json::array();
    // One flag for the whole transaction: the address and each data byte must have been
    // acknowledged. An address alone counts as acknowledged if its own bit says so, and a
    // transaction that sent no address does not.
    bool acked = t.address_sent && t.address_acked;
    for (const auto& b : t.data) {
        data.push_back(b.value);
        acked = acked && b.acked;
    }
    json j = {{"time_s", to_seconds(t.start)}, {"on_bus", t.on_bus}};
    if (t.address_sent) {
        // The byte on the wire holds the 7-bit address above the read bit: 0x4E gives address 39
        // (0x27) and a write, 0x4F the same address and a read. Without an address both keys stay,
        // with null.
        j["address"] = t.address_byte >> 1;
        j["read"] = (t.address_byte & 1u) != 0;
    } else {
        j["address"] = nullptr;
        j["read"] = nullptr;
    }
    j["data"] = data;
    j["acked"] = acked;
    j["end"] = end_of(t.end);
    return j;
}

json registers_json(const std::array<std::uint32_t, 16>& r, std::uint32_t xpsr) {
    // The position is the register number, so 13, 14 and 15 carry the names sp, lr and pc.
    static constexpr const char* names[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                              "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    json j = json::object();
    for (int i = 0; i < 16; ++i) {
        j[names[i]] = hex(r[i]);
    }
    j["xpsr"] = hex(xpsr);
    return j;
}

}  // namespace

// The order of the tests is the order of precedence. A program's exit wins over the rest, and a
// recorded lockup wins over a fault, so a run that faulted and then locked up is named "lockup".
// What the machine recorded and the reason the run gave are both looked at; "time" remains when
// neither tells of anything else.
std::string end_name(Board& board, EndReason end) {
    if (board.machine().exit_status() || end == EndReason::Exited) {
        return "exited";
    }
    if (const auto& l = board.machine().lockup()) {
        // The same record covers a true lockup and a handler that branches to itself; this flag
        // tells them apart, as it does in stuck_json.
        return l->architectural ? "lockup" : "handler-loop";
    }
    if (end == EndReason::Lockup) {
        return "lockup";
    }
    if (board.machine().fault() || end == EndReason::Fault) {
        return "fault";
    }
    return "time";
}

using Getter = json (*)(Board&, const RunSummary&);

// A key of the report: its value (or, for an object, the keys in it) and
// what moves it. A getter that returns a discarded value leaves its key out.
struct ReportField {
    // Used both as the key in the JSON and as the word matched against a pointer, so it must be
    // unique within its table.
    const char* key;
    // A plain function pointer: the lambdas in the tables can convert to it only because they
    // capture nothing.
    Getter get;
    // Read by ReportValue::source, so that a caller can tell what makes the value change.
    ReportSource source;
    std::span<const ReportField> fields{};  // an object: its keys (get unused)
    bool host = false;                      // measured on the host, not simulated
    // An object about a part: left out when the board lacks it.
    bool (*present)(Board&) = nullptr;
};

namespace {

using Field = ReportField;

// Not the same as null: a discarded value makes build and make_report drop the key, while null
// keeps the key and says there is nothing to tell.
json left_out() {
    return json(json::value_t::discarded);
}

// The time between TIM2 updates: the prescaler and the reload value each count from 0, hence the
// two additions. Prescaler 15 and reload 999 with a clock period of 62,500 ps give 16 * 1000 *
// 62,500 ps, which is 1 ms. It uses the prescaler in effect, and it does not look at whether the
// timer runs; the callers do.
Picoseconds step_period(Board& b) {
    auto& t2 = b.tim2();
    return static_cast<Picoseconds>(t2.active_prescaler() + 1) * (t2.arr() + 1) * t2.clock().period;
}

using S = ReportSource;

// The encoder's own count stands beside TIM3's counter, so that a report shows both what the shaft
// did and what the chip counted.
const Field kEncoder[] = {
    {"coupled_to_motor", [](Board& b, const RunSummary&) { return json(b.coupled()); }, S::None},
    {"counts_per_rev",
     [](Board& b, const RunSummary&) { return json(b.encoder().counts_per_rev()); }, S::None},
    {"counts", [](Board& b, const RunSummary&) { return json(b.encoder().count()); }, S::Encoder},
    {"revolutions", [](Board& b, const RunSummary&) { return json(b.encoder().revolutions()); },
     S::Encoder},
    {"edges", [](Board& b, const RunSummary&) { return json(b.encoder().edges()); }, S::Encoder},
    {"rpm", [](Board& b, const RunSummary&) { return json(b.shaft_rpm()); }, S::Encoder},
    {"tim3_counter", [](Board& b, const RunSummary&) { return json(b.tim3().counter()); },
     S::Encoder},
    {"tim3_updates", [](Board& b, const RunSummary&) { return json(b.tim3().update_count()); },
     S::Encoder},
};

// This and the functions after it exist because ReportField::present is a plain function pointer,
// which cannot hold a member function of Board.
bool has_encoder(Board& b) {
    return b.has_encoder();
}
bool has_stepper(Board& b) {
    return b.has_stepper();
}
bool has_lcd(Board& b) {
    return b.has_display();
}
bool has_ld2(Board& b) {
    return b.has_ld2();
}
bool has_bus(Board& b) {
    return b.has_i2c_bus();
}
bool has_terminal(Board& b) {
    return b.has_terminal();
}

// Holds two views of the speed. The last and measured figures come from the pulses the stepper
// received, while step_period_s and step_rate_hz are computed from TIM2's settings and are 0 while
// the timer is stopped.
const Field kStepper[] = {
    {"steps", [](Board& b, const RunSummary&) { return json(b.stepper().steps()); }, S::Steps},
    {"total_steps", [](Board& b, const RunSummary&) { return json(b.stepper().total_steps()); },
     S::Steps},
    {"direction",
     [](Board& b, const RunSummary&) {
         return json(b.stepper().clockwise() ? "clockwise" : "counter-clockwise");
     },
     S::Steps},
    {"last_step_period_s",
     [](Board& b, const RunSummary&) { return json(to_seconds(b.stepper().last_period())); },
     S::Steps},
    {"measured_step_rate_hz",
     [](Board& b, const RunSummary&) { return json(b.stepper().step_rate()); }, S::Steps},
    {"tim2_running", [](Board& b, const RunSummary&) { return json(b.tim2().enabled()); },
     S::Steps},
    {"tim2_prescaler",
     [](Board& b, const RunSummary&) { return json(b.tim2().active_prescaler()); }, S::Steps},
    {"tim2_arr", [](Board& b, const RunSummary&) { return json(b.tim2().arr()); }, S::Steps},
    {"step_period_s",
     [](Board& b, const RunSummary&) {
         return json(b.tim2().enabled() ? to_seconds(step_period(b)) : 0.0);
     },
     S::Steps},
    {"step_rate_hz",
     [](Board& b, const RunSummary&) {
         const Picoseconds period = step_period(b);
         // The period is tested as well as the timer, since dividing by a period of 0 would not
         // give a rate. A period of 1 ms gives 1000 Hz.
         return json(b.tim2().enabled() && period ? double(kTicksPerSecond) / double(period)
                                                  : 0.0);
     },
     S::Steps},
    {"prescaler_writes",
     [](Board& b, const RunSummary&) { return json(b.tim2().psc_writes().count); }, S::Steps},
    {"short_pulses", [](Board& b, const RunSummary&) { return json(b.stepper().short_pulses()); },
     S::Steps},
    {"dir_timing_violations",
     [](Board& b, const RunSummary&) { return json(b.stepper().dir_timing_violations()); },
     S::Steps},
    {"ramp_end_s",
     [](Board& b, const RunSummary&) {
         // The end of the ramp is taken to be the latest write to the prescaler, so the value
         // moves on with each write and is null until the first.
         return b.last_psc_write() ? json(to_seconds(*b.last_psc_write())) : json(nullptr);
     },
     S::Steps},
};

// The text and the on state come from the LCD controller, the backlight from the backpack that
// drives it.
const Field kLcd[] = {
    {"rows",
     [](Board& b, const RunSummary&) {
         json rows = json::array();
         for (const auto& row : b.lcd().rows()) {
             rows.push_back(row);
         }
         return rows;
     },
     S::Display},
    {"backlight", [](Board& b, const RunSummary&) { return json(b.backpack().backlight()); },
     S::Display},
    {"display_on", [](Board& b, const RunSummary&) { return json(b.lcd().display_on()); },
     S::Display},
};

// on_time_s has the clock as its source where the others have the LED: it is treated as moving
// with time and not only when the LED switches.
const Field kLd2[] = {
    {"on", [](Board& b, const RunSummary&) { return json(b.ld2().on()); }, S::Led},
    {"turned_on", [](Board& b, const RunSummary&) { return json(b.ld2().turned_on()); }, S::Led},
    {"on_time_s", [](Board& b, const RunSummary&) { return json(to_seconds(b.ld2().on_time())); },
     S::Clock},
};

// The counts cover the whole run, as the controller's statistics keep them; only the log at the
// end is limited in length.
const Field kI2c[] = {
    {"transactions", [](Board& b, const RunSummary&) { return json(b.bus_controller().stats().transactions); },
     S::I2c},
    {"bytes", [](Board& b, const RunSummary&) { return json(b.bus_controller().stats().bytes); }, S::I2c},
    {"data_bytes", [](Board& b, const RunSummary&) { return json(b.bus_controller().stats().data_bytes); },
     S::I2c},
    {"nacks", [](Board& b, const RunSummary&) { return json(b.bus_controller().stats().nacks); }, S::I2c},
    {"address_nacks",
     [](Board& b, const RunSummary&) { return json(b.bus_controller().stats().address_nacks); }, S::I2c},
    {"arbitration_lost",
     [](Board& b, const RunSummary&) { return json(b.bus_controller().stats().arbitration_lost); }, S::I2c},
    {"abandoned", [](Board& b, const RunSummary&) { return json(b.bus_controller().stats().abandoned); },
     S::I2c},
    {"scl_hz", [](Board& b, const RunSummary&) { return json(b.bus_controller().scl_hz()); }, S::I2c},
    // Every transaction in order (the first I2cController::kLogLimit), the
    // one still open at the end of the run last.
    {"log",
     [](Board& b, const RunSummary&) {
         json i2c_log = json::array();
         const auto& log = b.bus_controller().transactions();
         for (const auto& t : log) {
             i2c_log.push_back(transaction_json(t));
         }
         // There is no current transaction while the bus is idle, hence the null test. The test of
         // the size keeps the open transaction from taking the list past the limit.
         if (const auto* open = b.bus_controller().current();
             open != nullptr && log.size() < I2cController::kLogLimit) {
             i2c_log.push_back(transaction_json(*open));
         }
         return i2c_log;
     },
     S::I2c},
};

// USART2's own receiver: what the terminal sent, as the chip took it.
const Field kUsart2Rx[] = {
    {"frames", [](Board& b, const RunSummary&) { return json(b.usart2().frames_received()); },
     S::Clock},
    {"framing_errors",
     [](Board& b, const RunSummary&) { return json(b.usart2().framing_errors()); }, S::Clock},
    {"overruns", [](Board& b, const RunSummary&) { return json(b.usart2().overruns()); },
     S::Clock},
    {"noise_errors", [](Board& b, const RunSummary&) { return json(b.usart2().noise_errors()); },
     S::Clock},
    {"parity_errors",
     [](Board& b, const RunSummary&) { return json(b.usart2().parity_errors()); }, S::Clock},
};

// Covers both directions of the line: the keys at this level are what the terminal received from
// the chip, and usart2_rx holds what the chip's receiver made of the terminal's bytes.
const Field kUart[] = {
    {"text", [](Board& b, const RunSummary&) { return json(b.terminal().text()); }, S::Console},
    {"bytes", [](Board& b, const RunSummary&) { return json(b.terminal().received().size()); },
     S::Console},
    {"framing_errors",
     [](Board& b, const RunSummary&) { return json(b.terminal().framing_errors()); },
     S::Console},
    {"baud", [](Board& b, const RunSummary&) { return json(b.terminal().config().baud); },
     S::None},
    // Each byte the terminal received, with the time its start bit began
    // (the first 10,000).
    {"received",
     [](Board& b, const RunSummary&) {
         json received = json::array();
         for (const auto& byte : b.terminal().received()) {
             // Limits only this list. After 12,000 bytes the "bytes" key says 12000 and the list
             // has 10,000 entries.
             if (received.size() >= 10000) {
                 break;
             }
             received.push_back({{"time_s", to_seconds(byte.start)},
                                 {"value", byte.value},
                                 {"framing_error", byte.framing_error}});
         }
         return received;
     },
     S::Console},
    {"usart2_rx", nullptr, S::Clock, kUsart2Rx},
};

json fault_json(Board& b) {
    Machine& m = b.machine();
    const auto& f = m.fault();
    // Without a fault the key stays in the report as null, so a reader can test it without looking
    // for it first.
    if (!f) {
        return nullptr;
    }
    // The kind, place and time come from the fault's record, while the two status registers are
    // read from the NVIC when the report is made. Without an image there are no symbols, and the
    // function is an empty text.
    return {{"kind", f->kind},
            {"description", f->description},
            {"pc", hex(f->pc)},
            {"function", m.has_image() ? m.image().describe(f->pc) : ""},
            {"address", hex(f->address)},
            {"time_s", to_seconds(f->time)},
            {"cfsr", hex(m.nvic().cfsr())},
            {"hfsr", hex(m.nvic().hfsr())}};
}

// The core stuck for good (ARMv7-M B1.5.15 lockup, or a handler that
// branches to itself), under the key of its kind; null under the other.
json stuck_json(Board& b, bool architectural) {
    const auto& l = b.machine().lockup();
    if (!l || l->architectural != architectural) {
        return nullptr;
    }
    // The registers are the ones saved in the record, not read from the core now.
    return {{"handler", l->handler},
            {"exception", l->exception},
            {"cause", l->cause},
            {"pc", hex(l->pc)},
            {"time_s", to_seconds(l->time)},
            {"message", describe(*l)},
            {"registers", registers_json(l->regs, l->xpsr)}};
}

// Shared by the present clocks and each past change, so that both use the same four keys.
json clock_figures(const stm32f411::Clocks& c) {
    return {{"sysclk_hz", c.sysclk}, {"hclk_hz", c.hclk}, {"pclk1_hz", c.pclk1},
            {"pclk2_hz", c.pclk2}};
}

json clocks_json(Board& b) {
    // The clocks in effect now stand at the top level, and the changes that led to them are listed
    // beside them.
    json j = clock_figures(b.mcu().rcc().clocks());
    json changes = json::array();
    for (const auto& c : b.mcu().clock_changes()) {
        json one = {{"time_s", to_seconds(c.time)}};
        // Merges the four frequencies into the entry that already holds the time, so each change
        // is one flat object.
        one.update(clock_figures(c.clocks));
        changes.push_back(std::move(one));
    }
    j["changes"] = std::move(changes);
    return j;
}

// Resets after the power-on one (the board's NRST, the core's AIRCR),
// listed only when there were any.
json resets_json(Board& b) {
    Machine& m = b.machine();
    if (m.resets().empty()) {
        return left_out();
    }
    json resets = json::array();
    for (const auto& rr : m.resets()) {
        resets.push_back({{"time_s", to_seconds(rr.time)},
                          {"cause", reset_cause_name(rr.cause)},
                          {"pc", hex(rr.pc)},
                          {"function", m.has_image() ? m.image().describe(rr.pc) : ""}});
    }
    // The count is given beside the events, so a reader need not measure the list.
    return {{"count", m.resets().size()}, {"events", resets}};
}

// Serves both the warnings and the notes, which share one layout. An empty list stays in the
// report as [], unlike resets, which are left out.
json warning_list(Board& b, const std::vector<Warning>& list) {
    Machine& m = b.machine();
    json warnings = json::array();
    for (const auto& w : list) {
        warnings.push_back({{"time_s", to_seconds(w.time)},
                            {"pc", hex(w.pc)},
                            {"function", m.has_image() ? m.image().describe(w.pc) : ""},
                            {"kind", w.kind},
                            {"message", w.message}});
    }
    return warnings;
}

json warnings_json(Board& b) {
    return warning_list(b, b.diag().warnings());
}

// The blocks without a model the firmware touched (absent when none).
json unmodelled_json(Board& b) {
    // The uses come as one entry per block with totals, so only the first access carries a time
    // and a place in the code.
    const auto uses = b.mcu().unmodelled_uses();
    if (uses.empty()) {
        return left_out();
    }
    Machine& m = b.machine();
    json out = json::array();
    for (const auto& u : uses) {
        out.push_back({{"block", u.block},
                       {"reads", u.reads},
                       {"writes", u.writes},
                       {"first_time_s", to_seconds(u.first_time)},
                       {"first_pc", hex(u.first_pc)},
                       {"first_function", m.has_image() ? m.image().describe(u.first_pc) : ""}});
    }
    return out;
}

json injected_json(Board& b) {
    json injected = json::array();
    // The times are already in seconds here, so they are not converted. A fault with no set end
    // gets null as to_s.
    for (const auto& f : b.injected_faults()) {
        injected.push_back({{"kind", f.kind},
                            {"from_s", f.from_s},
                            {"to_s", f.to_s ? json(*f.to_s) : json(nullptr)},
                            {"description", f.description}});
    }
    return injected;
}

json display_json(Board& b) {
    // This key has a plain getter and no present function in the table, so the test for the
    // display is made here.
    if (!b.has_display()) {
        return left_out();
    }
    json display = json::array();
    for (const auto& d : b.display_history()) {
        display.push_back(
            {{"time_s", to_seconds(d.time)}, {"rows", {d.row0, d.row1, d.row2, d.row3}}});
    }
    return display;
}

// The console as the user saw it, when it is more than the terminal on
// USART2 (another USART, ITM port 0, semihosting): left out otherwise.
json console_json(Board& b) {
    const ConsoleLog& c = b.console();
    // When the console is only the terminal's own text, the uart object already has it, and a copy
    // here would add nothing.
    if (!c.mixed()) {
        return left_out();
    }
    json usarts = json::array();
    for (const auto& t : b.description().terminals) {
        const auto& w = t.wiring;
        usarts.push_back(fmt::format("{} (TX P{}{}, RX P{}{})", w.usart, w.tx_port, w.tx_pin,
                                     w.rx_port, w.rx_pin));
    }
    // Each logged byte is counted under one source, so these counts add up to the "bytes" key.
    std::map<std::string, std::uint64_t> by_source;
    for (const auto& byte : c.bytes()) {
        ++by_source[source_name(byte.source)];
    }
    return {{"usarts", usarts}, {"text", c.text()}, {"bytes", c.bytes().size()},
            {"bytes_by_source", by_source}};
}

// ITM stimulus ports that were written to (left out when none was).
json itm_json(Board& b) {
    Itm& itm = b.machine().itm();
    json ports = json::object();
    for (unsigned p = 0; p < itm_reg::kPorts; ++p) {
        // Silent ports are skipped. The keys are text because JSON allows no other kind: port 0
        // becomes "0".
        if (itm.bytes_sent(p) > 0) {
            ports[std::to_string(p)] = itm.bytes_sent(p);
        }
    }
    if (ports.empty()) {
        return left_out();
    }
    return {{"enabled", itm.enabled()}, {"bytes_by_port", ports}};
}

// With --semihosting: the calls, what the program wrote, how it ended.
json semihosting_json(Board& b) {
    const Semihosting* sh = b.semihosting();
    // A null pointer means that semihosting is not in use, so the whole key goes.
    if (sh == nullptr) {
        return left_out();
    }
    // Stays null when the program has not ended itself through a semihosting call. The reason is
    // shown in hex with at least five digits, such as "0x20026".
    json exit = nullptr;
    if (const auto& e = sh->exit()) {
        exit = {{"status", e->status},
                {"reason", fmt::format("0x{:05X}", e->reason)},
                {"time_s", to_seconds(e->time)}};
    }
    return {{"calls", sh->calls()}, {"stdout", sh->out()}, {"stderr", sh->err()}, {"exit", exit}};
}

// Converts a time only if there is one. Together with optional_json it carries an empty optional
// through to a JSON null, so a probe that has seen no edge does not report 0 s.
std::optional<double> seconds_or_null(std::optional<Picoseconds> t) {
    return t ? std::optional(to_seconds(*t)) : std::nullopt;
}

json optional_json(std::optional<double> v) {
    return v ? json(*v) : json(nullptr);
}

// The board file's parts that have no key of their own above (the Nucleo's
// LD2 and B1 have theirs: ld2, and B1's presses among injected_faults),
// each with what it saw; left out when there are none. Pull resistors see
// nothing and are not listed.
json parts_json(Board& b) {
    // The name of a part is its key, and the kinds share one object, so names have to be unique
    // across them: a later part of the same name would replace the earlier entry.
    const BoardDescription& d = b.description();
    json parts = json::object();
    auto pin_of = [](stm32f411::PinId p) { return pin_name(p); };
    // The part and its description are matched by position, which holds only while the board keeps
    // its LEDs in the order of the description. The loops over buttons, probes and register
    // devices depend on the same rule.
    for (std::size_t i = 0; i < b.leds().size(); ++i) {
        const auto& [name, led] = b.leds()[i];
        if (name == "LD2") {
            continue;
        }
        parts[name] = {{"kind", "led"},
                       {"pin", pin_of(d.leds[i].pin)},
                       {"on", led->on()},
                       {"turned_on", led->turned_on()},
                       {"toggles", led->toggles()},
                       {"on_time_s", to_seconds(led->on_time())}};
    }
    for (std::size_t i = 0; i < b.buttons().size(); ++i) {
        const auto& [name, button] = b.buttons()[i];
        if (name == "B1") {
            continue;
        }
        parts[name] = {{"kind", "button"},
                       {"pin", pin_of(d.buttons[i].pin)},
                       {"presses", button->presses()},
                       {"pressed", button->pressed()}};
    }
    for (std::size_t i = 0; i < b.probes().size(); ++i) {
        const auto& [name, p] = b.probes()[i];
        // The time and rate figures can be null, since a period or a duty needs edges to be
        // measured from; the level and the edge counts have a value from the start.
        parts[name] = {{"kind", "probe"},
                       {"pin", pin_of(d.probes[i].pin)},
                       {"level", p->level() ? 1 : 0},
                       {"rising_edges", p->rising_edges()},
                       {"falling_edges", p->falling_edges()},
                       {"high_time_s", to_seconds(p->high_time())},
                       {"last_period_s", optional_json(seconds_or_null(p->last_period()))},
                       {"last_high_s", optional_json(seconds_or_null(p->last_high()))},
                       {"duty", optional_json(p->duty())},
                       {"frequency_hz", optional_json(p->frequency_hz())},
                       {"first_edge_s", optional_json(seconds_or_null(p->first_edge()))},
                       {"last_edge_s", optional_json(seconds_or_null(p->last_edge()))}};
    }
    for (std::size_t i = 0; i < b.register_devices().size(); ++i) {
        const auto& dev = *b.register_devices()[i];
        const RegisterMap& map = dev.registers();
        json regs = json::object();
        for (const auto& r : map.layout().registers) {
            // Dereferenced without a test because the address comes from the map's own layout, so
            // a value is expected there.
            regs[r.name] = *map.value(r.address);
        }
        const auto& c = map.counts();
        // Registers are listed by name with their present values, beside counts of how the
        // firmware used them. The bus comes from the description, the rest from the device.
        parts[dev.name()] = {{"kind", "i2c-registers"},
                             {"bus", d.i2c_devices[i].bus},
                             {"address", dev.address7()},
                             {"transactions", dev.transactions()},
                             {"registers_written", c.registers_written},
                             {"registers_read", c.registers_read},
                             {"read_only_writes", c.read_only_writes},
                             {"unmapped_accesses", c.unmapped},
                             {"partial_writes", c.partial_writes},
                             {"pointer", map.pointer()},
                             {"registers", regs}};
    }
    for (const auto& e : b.external_parts()) {
        // Indexed by the number of the role, so the order here must follow the enumeration, and a
        // new role needs its text added at the same place.
        static constexpr const char* roles[] = {"i2c", "uart", "gpio", "tester"};
        json verdicts = json::array();
        for (const auto& v : e->verdicts()) {
            verdicts.push_back({{"time_s", to_seconds(v.time)},
                                {"name", v.name},
                                {"passed", v.passed},
                                {"detail", v.detail}});
        }
        // The error is null unless the part has failed, so an empty error text still differs from
        // no failure.
        parts[e->name()] = {{"kind", "external"},
                            {"role", roles[static_cast<int>(e->role())]},
                            {"events", e->events()},
                            {"commands", e->commands()},
                            {"error", e->failed() ? json(e->error()) : json(nullptr)},
                            {"verdicts", verdicts}};
    }
    if (parts.empty()) {
        return left_out();
    }
    return parts;
}

double sim_seconds(Board& b) {
    return to_seconds(b.machine().now());
}

// The top level of the report. Objects give a table in place of a getter, and for parts a test of
// whether the board has them. The order here is the order in which report_keys lists the keys; the
// JSON itself comes out sorted by key, because nlohmann::json keeps its objects in a sorted map.
const Field kReport[] = {
    {"schema_version", [](Board&, const RunSummary&) { return json(kReportSchemaVersion); },
     S::None},
    {"image",
     [](Board& b, const RunSummary&) {
         return json(b.machine().has_image() ? b.machine().image().path() : "");
     },
     S::None},
    {"sim_time_s", [](Board& b, const RunSummary&) { return json(sim_seconds(b)); }, S::Clock},
    {"cycles", [](Board& b, const RunSummary&) { return json(b.machine().cycles()); }, S::Clock},
    {"instructions", [](Board& b, const RunSummary&) { return json(b.machine().instructions()); },
     S::Clock},
    {"host_time_s", [](Board&, const RunSummary& run) { return json(run.host_seconds); },
     S::None, {}, true},
    {"realtime_factor",
     [](Board& b, const RunSummary& run) {
         // Simulated over host time: 10 s simulated in 2 s gives 5. Without a measured host time
         // it is 0 instead of a division by zero.
         return json(run.host_seconds > 0 ? sim_seconds(b) / run.host_seconds : 0.0);
     },
     S::None, {}, true},
    // How the host got there (differs with the fast paths; the run does
    // not): instructions and cycles of loop iterations not executed one by
    // one.
    {"host_instructions_skipped",
     [](Board& b, const RunSummary&) { return json(b.machine().instructions_skipped()); },
     S::None, {}, true},
    {"host_cycles_skipped",
     [](Board& b, const RunSummary&) {
         return json(b.machine().cycles_fast_forwarded() + b.machine().cycles_counted_skipped());
     },
     S::None, {}, true},
    {"host_events", [](Board& b, const RunSummary&) { return json(b.scheduler().fired()); },
     S::None, {}, true},
    {"end",
     [](Board& b, const RunSummary& run) {
         // A text given by the run takes the place of the name worked out from the board's state.
         return json(run.end_text.empty() ? end_name(b, run.end) : run.end_text);
     },
     S::Clock},
    {"debugger",
     [](Board&, const RunSummary& run) { return run.debugger.is_null() ? left_out() : run.debugger; },
     S::None},
    {"fault", [](Board& b, const RunSummary&) { return fault_json(b); }, S::Clock},
    {"lockup", [](Board& b, const RunSummary&) { return stuck_json(b, true); }, S::Clock},
    {"handler_loop", [](Board& b, const RunSummary&) { return stuck_json(b, false); }, S::Clock},
    {"clocks", [](Board& b, const RunSummary&) { return clocks_json(b); }, S::Clock},
    {"resets", [](Board& b, const RunSummary&) { return resets_json(b); }, S::Clock},
    {"warnings", [](Board& b, const RunSummary&) { return warnings_json(b); }, S::Warnings},
    {"notes", [](Board& b, const RunSummary&) { return warning_list(b, b.diag().notes()); },
     S::Warnings},
    {"warning_counts", [](Board& b, const RunSummary&) { return json(b.diag().counts()); },
     S::Warnings},
    {"unmodelled_blocks", [](Board& b, const RunSummary&) { return unmodelled_json(b); },
     S::Warnings},
    {"injected_faults", [](Board& b, const RunSummary&) { return injected_json(b); }, S::Clock},
    {"encoder", nullptr, S::Encoder, kEncoder, false, has_encoder},
    {"stepper", nullptr, S::Steps, kStepper, false, has_stepper},
    {"lcd", nullptr, S::Display, kLcd, false, has_lcd},
    {"ld2", nullptr, S::Led, kLd2, false, has_ld2},
    {"i2c", nullptr, S::I2c, kI2c, false, has_bus},
    {"uart", nullptr, S::Console, kUart, false, has_terminal},
    {"display", [](Board& b, const RunSummary&) { return display_json(b); }, S::Display},
    {"parts", [](Board& b, const RunSummary&) { return parts_json(b); }, S::Clock},
    {"console", [](Board& b, const RunSummary&) { return console_json(b); }, S::Clock},
    {"itm", [](Board& b, const RunSummary&) { return itm_json(b); }, S::Clock},
    {"semihosting", [](Board& b, const RunSummary&) { return semihosting_json(b); }, S::Clock},
};

// Turns one field into JSON: the test for the part comes first, so that an object's getters are
// not called for a part the board lacks. A field without sub-fields gives its getter's value; an
// object calls this function for each sub-field and keeps what is not discarded. An object whose
// parts are all left out is still an object, an empty one.
json build(Board& board, const RunSummary& run, const Field& f) {
    if (f.present != nullptr && !f.present(board)) {
        return left_out();
    }
    if (f.fields.empty()) {
        return f.get(board, run);
    }
    json obj = json::object();
    for (const auto& sub : f.fields) {
        json v = build(board, run, sub);
        if (!v.is_discarded()) {
            obj[sub.key] = std::move(v);
        }
    }
    return obj;
}

}  // namespace

// Goes over the top level in the way build goes over an object. It reads the board as it stands,
// so a report can be made in the middle of a run or after it.
json make_report(Board& board, const RunSummary& run) {
    json r = json::object();
    for (const auto& f : kReport) {
        json v = build(board, run, f);
        if (!v.is_discarded()) {
            r[f.key] = std::move(v);
        }
    }
    return r;
}

// Resolves a pointer against the tables alone, without a board. "/i2c/log/0/acked" stops at the
// field log and keeps "/0/acked" as the rest; "/encoder" gives the whole object. The rest is not
// checked here, so "/clocks/nothing" is found and reads as null later, while "/encoder/nothing" is
// refused at once, because that object's keys are known.
std::optional<ReportValue> ReportValue::find(const std::string& pointer) {
    json::json_pointer ptr;
    try {
        // Throws when the text is not a pointer, for instance when it does not begin with a slash
        // or has a bad escape; that counts as not found.
        ptr = json::json_pointer(pointer);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    // Walk the keys down as far as the fields go; the rest of the pointer
    // is looked up in the value the last field gives.
    std::vector<std::string> tokens;
    // A json_pointer gives up its words only from the back, so each goes in at the front to
    // restore the order. They come out unescaped, ready to compare with the keys.
    for (json::json_pointer p = ptr; !p.empty(); p.pop_back()) {
        tokens.insert(tokens.begin(), p.back());
    }
    // The empty pointer means the whole report, which is not a single field.
    if (tokens.empty()) {
        return std::nullopt;
    }
    std::span<const Field> level = kReport;
    const Field* at = nullptr;
    std::size_t used = 0;
    // One word is used up for each level. The walk ends when the words run out, when a word
    // matches no key, or at a field without sub-fields, whose value has its own structure.
    while (used < tokens.size()) {
        const auto it = std::find_if(level.begin(), level.end(),
                                     [&](const Field& f) { return tokens[used] == f.key; });
        if (it == level.end()) {
            break;
        }
        at = &*it;
        ++used;
        if (at->fields.empty()) {
            break;
        }
        level = at->fields;
    }
    // Not even the first word is a key of the report.
    if (at == nullptr) {
        return std::nullopt;
    }
    if (!at->fields.empty() && used < tokens.size()) {
        return std::nullopt;  // a key the object does not have
    }
    ReportValue v;
    // Points into the static tables, which last as long as the program, so a ReportValue can be
    // kept and copied freely.
    v.field_ = at;
    for (std::size_t i = used; i < tokens.size(); ++i) {
        v.rest_.push_back(tokens[i]);
    }
    return v;
}

// Belongs to the field as a whole: a value deeper inside it, such as one entry of the log, has the
// source of the log.
ReportSource ReportValue::source() const noexcept {
    return field_->source;
}

bool ReportValue::host() const noexcept {
    return field_->host;
}

// Computes only this one field, so polling a value does not cost a whole report. The getter gets a
// default RunSummary, so fields taken from the summary, such as host_time_s, show its defaults
// here and not the figures of a run.
json ReportValue::read(Board& board) const {
    const json v = build(board, RunSummary{}, *field_);
    if (rest_.empty()) {
        // A left-out value becomes null, so a caller always gets ordinary JSON and need not know
        // about discarded values.
        return v.is_discarded() ? json(nullptr) : v;
    }
    // Tested first because at() throws when the place does not exist. "/i2c/log/5" is null until a
    // sixth transaction is in the log, and then starts to give it.
    if (v.is_discarded() || !v.contains(rest_)) {
        return nullptr;
    }
    return v.at(rest_);
}

// Lists the keys one level below the pointer, as full pointers: "/encoder" gives
// "/encoder/coupled_to_motor" and so on. An empty pointer gives the top level, and so does one
// that names no field. The list comes from the tables, so it also has keys that a given board
// would leave out.
std::vector<std::string> report_keys(const std::string& pointer) {
    std::span<const Field> level = kReport;
    std::string prefix;
    if (const auto v = ReportValue::find(pointer); v && !pointer.empty()) {
        const Field* f = v->field_;
        // A field with a getter has no keys in the tables, even when its value is an object, so
        // the list is empty.
        if (f->fields.empty()) {
            return {};
        }
        level = f->fields;
        prefix = pointer;
    }
    std::vector<std::string> out;
    for (const auto& f : level) {
        out.push_back(prefix + "/" + f.key);
    }
    return out;
}

std::string report_text(const json& report) {
    // Indents by two spaces and writes UTF-8 as it is. Text from the firmware can hold bytes that
    // are not valid UTF-8; with the replace handler each becomes the replacement character, where
    // the default would throw and lose the report.
    return report.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace tw
