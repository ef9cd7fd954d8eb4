#include "report.hpp"

#include <fmt/format.h>

#include "chip/i2c.hpp"
#include "chip/timer.hpp"
#include "chip/usart.hpp"
#include "parts/encoder.hpp"
#include "parts/hd44780.hpp"
#include "parts/lcd_backpack.hpp"
#include "parts/led.hpp"
#include "parts/stepper.hpp"
#include "parts/terminal.hpp"

namespace tw {

using nlohmann::json;

namespace {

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
    return "open";
}

json transaction_json(const I2cTransaction& t) {
    json data = json::array();
    bool acked = t.address_sent && t.address_acked;
    for (const auto& b : t.data) {
        data.push_back(b.value);
        acked = acked && b.acked;
    }
    json j = {{"time_s", to_seconds(t.start)}, {"on_bus", t.on_bus}};
    if (t.address_sent) {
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

std::string end_name(Board& board, EndReason end) {
    if (board.machine().lockup() || end == EndReason::Lockup) {
        return "lockup";
    }
    if (board.machine().fault() || end == EndReason::Fault) {
        return "fault";
    }
    return "time";
}

json make_report(Board& board, const RunSummary& run) {
    Machine& m = board.machine();
    json r;
    r["schema_version"] = kReportSchemaVersion;
    const double sim_s = to_seconds(m.now());
    r["image"] = m.has_image() ? m.image().path() : "";
    r["sim_time_s"] = sim_s;
    r["cycles"] = m.cycles();
    r["instructions"] = m.instructions();
    r["host_time_s"] = run.host_seconds;
    r["realtime_factor"] = run.host_seconds > 0 ? sim_s / run.host_seconds : 0.0;
    // How the host got there (differs with the fast paths; the run does not):
    // instructions and cycles of loop iterations not executed one by one.
    r["host_instructions_skipped"] = m.instructions_skipped();
    r["host_cycles_skipped"] = m.cycles_fast_forwarded() + m.cycles_counted_skipped();
    r["host_events"] = m.scheduler().fired();
    r["end"] = run.end_text.empty() ? end_name(board, run.end) : run.end_text;
    if (!run.debugger.is_null()) {
        r["debugger"] = run.debugger;
    }

    if (const auto& f = m.fault()) {
        r["fault"] = {{"kind", f->kind},
                      {"description", f->description},
                      {"pc", hex(f->pc)},
                      {"function", m.has_image() ? m.image().describe(f->pc) : ""},
                      {"address", hex(f->address)},
                      {"time_s", to_seconds(f->time)},
                      {"cfsr", hex(m.nvic().cfsr())},
                      {"hfsr", hex(m.nvic().hfsr())}};
    } else {
        r["fault"] = nullptr;
    }
    if (const auto& l = m.lockup()) {
        r["lockup"] = {{"handler", l->handler},
                       {"exception", l->exception},
                       {"cause", l->cause},
                       {"pc", hex(l->pc)},
                       {"time_s", to_seconds(l->time)},
                       {"registers", registers_json(l->regs, l->xpsr)}};
    } else {
        r["lockup"] = nullptr;
    }

    // Resets after the power-on one (the board's NRST, the core's AIRCR),
    // listed only when there were any.
    if (!m.resets().empty()) {
        json resets = json::array();
        for (const auto& rr : m.resets()) {
            resets.push_back({{"time_s", to_seconds(rr.time)},
                              {"cause", reset_cause_name(rr.cause)},
                              {"pc", hex(rr.pc)},
                              {"function", m.has_image() ? m.image().describe(rr.pc) : ""}});
        }
        r["resets"] = {{"count", m.resets().size()}, {"events", resets}};
    }

    json warnings = json::array();
    for (const auto& w : board.diag().warnings()) {
        warnings.push_back({{"time_s", to_seconds(w.time)},
                            {"pc", hex(w.pc)},
                            {"function", m.has_image() ? m.image().describe(w.pc) : ""},
                            {"kind", w.kind},
                            {"message", w.message}});
    }
    r["warnings"] = warnings;
    r["warning_counts"] = board.diag().counts();

    json injected = json::array();
    for (const auto& f : board.injected_faults()) {
        injected.push_back({{"kind", f.kind},
                            {"from_s", f.from_s},
                            {"to_s", f.to_s ? json(*f.to_s) : json(nullptr)},
                            {"description", f.description}});
    }
    r["injected_faults"] = injected;

    auto& enc = board.encoder();
    r["encoder"] = {{"coupled_to_motor", board.coupled()},
                    {"counts_per_rev", enc.counts_per_rev()},
                    {"counts", enc.count()},
                    {"revolutions", enc.revolutions()},
                    {"edges", enc.edges()},
                    {"rpm", board.shaft_rpm()},
                    {"tim3_counter", board.tim3().counter()},
                    {"tim3_updates", board.tim3().update_count()}};

    auto& st = board.stepper();
    auto& t2 = board.tim2();
    const Cycles period =
        static_cast<Cycles>(t2.active_prescaler() + 1) * (t2.arr() + 1) * t2.clock().period;
    json stepper = {{"steps", st.steps()},
                    {"total_steps", st.total_steps()},
                    {"direction", st.clockwise() ? "clockwise" : "counter-clockwise"},
                    {"last_step_period_s", to_seconds(st.last_period())},
                    {"measured_step_rate_hz", st.step_rate()},
                    {"tim2_running", t2.enabled()},
                    {"tim2_prescaler", t2.active_prescaler()},
                    {"tim2_arr", t2.arr()},
                    {"step_period_s", t2.enabled() ? to_seconds(period) : 0.0},
                    {"step_rate_hz",
                     t2.enabled() && period ? double(kTicksPerSecond) / double(period) : 0.0},
                    {"prescaler_writes", t2.psc_writes().count},
                    {"short_pulses", st.short_pulses()},
                    {"dir_timing_violations", st.dir_timing_violations()}};
    if (board.last_psc_write()) {
        stepper["ramp_end_s"] = to_seconds(*board.last_psc_write());
    } else {
        stepper["ramp_end_s"] = nullptr;
    }
    r["stepper"] = stepper;

    auto& lcd = board.lcd();
    json rows = json::array();
    for (const auto& row : lcd.rows()) {
        rows.push_back(row);
    }
    r["lcd"] = {{"rows", rows},
                {"backlight", board.backpack().backlight()},
                {"display_on", lcd.display_on()}};

    r["ld2"] = {{"on", board.ld2().on()},
                {"turned_on", board.ld2().turned_on()},
                {"on_time_s", to_seconds(board.ld2().on_time())}};

    const auto& is = board.i2c1().stats();
    // Every transaction in order (the first I2cController::kLogLimit), the
    // one still open at the end of the run last.
    json i2c_log = json::array();
    const auto& log = board.i2c1().transactions();
    for (const auto& t : log) {
        i2c_log.push_back(transaction_json(t));
    }
    if (const auto* open = board.i2c1().current();
        open != nullptr && log.size() < I2cController::kLogLimit) {
        i2c_log.push_back(transaction_json(*open));
    }
    r["i2c"] = {{"transactions", is.transactions},
                {"bytes", is.bytes},
                {"data_bytes", is.data_bytes},
                {"nacks", is.nacks},
                {"address_nacks", is.address_nacks},
                {"arbitration_lost", is.arbitration_lost},
                {"abandoned", is.abandoned},
                {"scl_hz", board.i2c1().scl_hz()},
                {"log", i2c_log}};

    auto& term = board.terminal();
    // Each byte the terminal received, with the time its start bit began
    // (the first 10,000).
    json received = json::array();
    for (const auto& byte : term.received()) {
        if (received.size() >= 10000) {
            break;
        }
        received.push_back({{"time_s", to_seconds(byte.start)},
                            {"value", byte.value},
                            {"framing_error", byte.framing_error}});
    }
    // USART2's own receiver: what the terminal sent, as the chip took it.
    const auto& u2 = board.usart2();
    r["uart"] = {{"text", term.text()},
                 {"bytes", term.received().size()},
                 {"framing_errors", term.framing_errors()},
                 {"baud", term.config().baud},
                 {"received", received},
                 {"usart2_rx",
                  {{"frames", u2.frames_received()},
                   {"framing_errors", u2.framing_errors()},
                   {"overruns", u2.overruns()},
                   {"noise_errors", u2.noise_errors()},
                   {"parity_errors", u2.parity_errors()}}}};

    json display = json::array();
    for (const auto& d : board.display_history()) {
        display.push_back({{"time_s", to_seconds(d.time)}, {"rows", {d.row0, d.row1, d.row2, d.row3}}});
    }
    r["display"] = display;
    return r;
}

std::string report_text(const json& report) {
    return report.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace tw
