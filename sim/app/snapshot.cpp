#include "app/snapshot.hpp"

#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "board/report.hpp"
#include "core/machine.hpp"

namespace tw {

using nlohmann::json;

std::string fnv1a_hex(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const std::uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return fmt::format("{:016x}", h);
}

json image_identity(const ElfImage& image) {
    json segments = json::array();
    for (const auto& s : image.segments()) {
        segments.push_back({{"paddr", s.paddr},
                            {"vaddr", s.vaddr},
                            {"memsz", s.memsz},
                            {"filesz", s.bytes.size()},
                            {"fnv1a", fnv1a_hex(s.bytes)}});
    }
    return {{"entry", image.entry()}, {"segments", segments}};
}

// The options as the board they make: the board file's settings with the
// options' on top (a different board file is a different board), and the
// run's stimuli.
json options_identity(const BoardOptions& o) {
    const BoardDescription d = resolve_board(o);
    json profile = json::array();
    for (const auto& p : o.encoder_profile) {
        profile.push_back({p.time_s, p.rpm});
    }
    json consoles = json::array();
    for (const auto& t : d.terminals) {
        const auto& c = t.wiring;
        consoles.push_back(fmt::format("{}:P{}{},P{}{}", c.usart, c.tx_port, c.tx_pin, c.rx_port,
                                       c.rx_pin));
    }
    const auto* button = d.button("B1") != nullptr ? d.button("B1") : d.button();
    return {{"board_file",
             fnv1a_hex({reinterpret_cast<const std::uint8_t*>(d.text.data()), d.text.size()})},
            {"encoder_rpm", o.encoder_rpm ? json(*o.encoder_rpm) : json(nullptr)},
            {"encoder_profile", profile},
            {"encoder_counts", d.encoder ? json(d.encoder->counts_per_rev) : json(nullptr)},
            {"motor_steps", d.stepper ? json(d.stepper->steps_per_rev) : json(nullptr)},
            {"microsteps", d.stepper ? json(d.stepper->microsteps) : json(nullptr)},
            {"driver", d.stepper ? json(d.stepper->driver) : json(nullptr)},
            {"expander_present", o.expander_present},
            {"expander_acks", o.expander_acks},
            {"expander_address", d.expander ? json(d.expander->address) : json(nullptr)},
            {"lcd_osc_hz", d.lcd ? json(d.lcd->osc_hz) : json(nullptr)},
            {"sda_low", o.sda_low},
            {"consoles", consoles},
            {"terminal_baud", d.terminals.empty() ? json(nullptr) : json(d.terminals.front().baud)},
            {"uart_input", fnv1a_hex({reinterpret_cast<const std::uint8_t*>(o.uart_input.data()),
                                      o.uart_input.size()})},
            {"uart_input_at_s", o.uart_input_at_s},
            {"button_presses", o.button_presses},
            {"button_bounce_s", button != nullptr ? json(button->bounce_s) : json(nullptr)},
            {"hse_crystal_hz", o.hse_crystal_hz ? json(*o.hse_crystal_hz) : json(nullptr)},
            {"semihosting", o.semihosting},
            {"hard_fault_at_s", o.hard_fault_at_s ? json(*o.hard_fault_at_s) : json(nullptr)},
            {"reset_at_s", o.reset_at_s}};
}

namespace {

std::string hex32(std::uint32_t v) {
    return fmt::format("0x{:08X}", v);
}

json core_registers(Machine& m) {
    json core = json::object();
    static const char* const kNames[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                           "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    for (int i = 0; i < 16; ++i) {
        core[kNames[i]] = hex32(m.reg(i));
    }
    using S = Machine::Special;
    const std::pair<const char*, S> specials[] = {
        {"xpsr", S::Xpsr},         {"fpscr", S::Fpscr},     {"msp", S::Msp},
        {"psp", S::Psp},           {"primask", S::Primask}, {"basepri", S::Basepri},
        {"faultmask", S::Faultmask}, {"control", S::Control}};
    for (const auto& [name, r] : specials) {
        core[name] = hex32(m.special(r));
    }
    json s = json::array();
    for (int i = 0; i < 32; ++i) {
        s.push_back(hex32(m.sreg_bits(i)));
    }
    core["s"] = s;
    return core;
}

}  // namespace

json board_state(Board& board) {
    Machine& m = board.machine();
    const CoreLayout& l = m.layout();
    json memory = json::object();
    for (const auto& [name, w] : {std::pair{"flash", l.flash}, std::pair{"sram", l.sram}}) {
        memory[name] = {{"base", hex32(w.base)},
                        {"size", w.size},
                        {"fnv1a", fnv1a_hex(m.read_memory(w.base, w.size))}};
    }
    json figures = make_report(board, RunSummary{});
    for (auto it = figures.begin(); it != figures.end();) {
        const auto v = ReportValue::find("/" + it.key());
        if (it.key() == "image" || it.key() == "end" || (v && v->host())) {
            it = figures.erase(it);
        } else {
            ++it;
        }
    }
    return {{"time_ps", m.now()},
            {"cycles", m.cycles()},
            {"instructions", m.instructions()},
            {"core", core_registers(m)},
            {"memory", memory},
            {"board", figures}};
}

json make_snapshot(Board& board, const ElfImage& image, Picoseconds at) {
    return {{"format", kSnapshotFormat},
            {"version", kSnapshotVersion},
            {"time_s", to_seconds(at)},
            {"at_ps", at},
            {"image", image_identity(image)},
            {"options", options_identity(board.options())},
            {"state", board_state(board)}};
}

json read_snapshot(const std::string& path, const ElfImage& image, const BoardOptions& options) {
    const std::string where = fmt::format("--restore: '{}'", path);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw SnapshotError(fmt::format("{} cannot be read", where));
    }
    json s = json::parse(in, nullptr, false);
    if (s.is_discarded() || !s.is_object()) {
        throw SnapshotError(fmt::format("{} is not a snapshot (not JSON)", where));
    }
    if (s.value("format", "") != kSnapshotFormat) {
        throw SnapshotError(fmt::format("{} is not a snapshot (no \"format\": \"{}\")", where,
                                        kSnapshotFormat));
    }
    if (!s.contains("version") || !s["version"].is_number_integer() ||
        s["version"].get<int>() != kSnapshotVersion) {
        throw SnapshotError(fmt::format("{} is a snapshot of format version {}; this board reads "
                                        "version {}",
                                        where, s.contains("version") ? s["version"].dump() : "?",
                                        kSnapshotVersion));
    }
    for (const char* key : {"image", "options", "state"}) {
        if (!s.contains(key) || !s[key].is_object()) {
            throw SnapshotError(fmt::format("{} has no \"{}\"", where, key));
        }
    }
    if (!s.contains("at_ps") || !s["at_ps"].is_number_unsigned() || s["at_ps"].get<Picoseconds>() == 0) {
        throw SnapshotError(fmt::format("{} has no time (\"at_ps\")", where));
    }
    if (s["image"] != image_identity(image)) {
        throw SnapshotError(fmt::format(
            "{} was taken of another image than '{}' (its loaded segments differ)", where,
            image.path()));
    }
    const json here = options_identity(options);
    if (s["options"] != here) {
        std::string first;
        for (const auto& [k, v] : here.items()) {
            if (!s["options"].contains(k) || s["options"][k] != v) {
                first = fmt::format(" (first: {} is {} there, {} here)", k,
                                    s["options"].contains(k) ? s["options"][k].dump() : "absent",
                                    v.dump());
                break;
            }
        }
        throw SnapshotError(fmt::format(
            "{} was taken with other board options{}: give the same ones", where, first));
    }
    return s;
}

Picoseconds snapshot_time(const json& snapshot) {
    return snapshot.at("at_ps").get<Picoseconds>();
}

std::string state_difference(const json& saved, const json& now) {
    const json patch = json::diff(saved, now);
    if (patch.empty()) {
        return {};
    }
    const json& op = patch.front();
    const std::string path = op.value("path", "");
    const json::json_pointer p(path);
    const std::string there = saved.contains(p) ? saved.at(p).dump() : std::string("nothing");
    const std::string here = now.contains(p) ? now.at(p).dump() : std::string("nothing");
    return fmt::format("{}: {} where the snapshot holds {}", path, here, there);
}

}  // namespace tw
