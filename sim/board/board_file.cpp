/*
 * Turns YAML text that describes a board into a checked BoardDescription, or throws a
 * BoardFileError at the first fault found. parse_board_file loads the tree, checks the schema
 * version, then reads clocks, buses and parts in that order, and one PinUse record is shared by
 * buses and parts so that a pin claimed by one is refused to the next. Each mapping is read
 * through a Keys object, which notes the keys asked for so that done() can refuse the rest, while
 * Reader turns single nodes into values and builds the error text. References between parts are
 * checked only after the whole list is read, so parts may stand in any order in the file.
 * load_board_file feeds this from disk and shipped_board from built-in text.
 */
#include "board/board_file.hpp"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/bounds.hpp"

namespace tw {

namespace {

using PinId = stm32f411::PinId;
using D = BoardDescription;

// Errors name the file and the (1-based) line of the node at fault.
struct Reader {
    // Held by reference, so the string must outlive the Reader; parse_board_file builds its Reader
    // on its own parameter and keeps it within the call.
    const std::string& file;

    // Being [[noreturn]], it lets the value-returning readers below end in a call to fail() with
    // no return after it. It must keep throwing on each path.
    [[noreturn]] void fail(const YAML::Node& n, const std::string& msg) const {
        const auto m = n.Mark();
        throw BoardFileError(
            fmt::format("{}:{}: {}", file, m.line >= 0 ? m.line + 1 : 1, terminal_safe(msg)));
    }
    // Gives the scalar as it is written, with no YAML typing, so "1.10" stays distinct from "1.1".
    // A key with nothing after it holds a null node, which is not a scalar and is refused here.
    std::string text(const YAML::Node& n, const std::string& what) const {
        if (!n.IsScalar()) {
            fail(n, fmt::format("{} is a text", what));
        }
        return n.Scalar();
    }
    // A finite number within `b`, refused in the options' words.
    double number(const YAML::Node& n, const std::string& what, const Bounds& b) const {
        const std::string t = text(n, what);
        std::string why;
        const auto v = read_number(t, &why);
        if (!v) {
            fail(n, fmt::format("{}: {}", what, why));
        }
        // An empty string from out_of_bounds means that the value fits. The text as written goes
        // along with the number for use in the message.
        if (const std::string out = out_of_bounds(*v, t, b); !out.empty()) {
            fail(n, fmt::format("{}: {}", what, out));
        }
        return *v;
    }
    // A whole number: decimal, 0x hexadecimal or 0b binary, within [lo, hi].
    std::uint64_t whole(const YAML::Node& n, const std::string& what, std::uint64_t lo,
                        std::uint64_t hi) const {
        const std::string t = text(n, what);
        int base = 10;
        std::size_t from = 0;
        // The prefix counts only if something follows it. A bare "0x" is therefore read as decimal
        // and fails on the 'x'.
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
            base = 16;
            from = 2;
        } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
            base = 2;
            from = 2;
        }
        std::uint64_t v = 0;
        // An empty text fails here because from is not below the size. At most 20 digits are taken
        // after the prefix, which is the length of the largest 64-bit value in decimal; the cap
        // holds for hex and binary too.
        bool ok = from < t.size() && t.size() - from <= 20;
        for (std::size_t i = from; ok && i < t.size(); ++i) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
            // Anything that is neither a digit nor a to f becomes 99, which is above each base, so
            // the one test of d >= base refuses signs, spaces, dots and letters as well as digits
            // too large for the base.
            const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : c >= 'a' && c <= 'f'                      ? c - 'a' + 10
                                                                      : 99;
            // The overflow test comes before the multiplication: v * base + d fits in 64 bits
            // exactly when v <= (UINT64_MAX - d) / base. Testing afterwards would be too late, as
            // unsigned arithmetic wraps silently.
            if (d >= base || v > (UINT64_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
                ok = false;
                break;
            }
            v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        }
        if (!ok) {
            fail(n, fmt::format("{}: {} is not a whole number (decimal, 0x hex or 0b binary)",
                                what, quote_value(t)));
        }
        // The limits are shown in hex when the value was written in hex, so an address is compared
        // with limits in its own notation. Binary input gets decimal limits.
        if (v < lo || v > hi) {
            fail(n, base == 16 ? fmt::format("{}: {} is out of range (0x{:X} to 0x{:X})", what,
                                             quote_value(t), lo, hi)
                               : fmt::format("{}: {} is out of range ({} to {})", what,
                                             quote_value(t), lo, hi));
        }
        return v;
    }
    // The match is exact and case-sensitive: "True", "on" and "1" are refused.
    bool flag(const YAML::Node& n, const std::string& what) const {
        const std::string t = text(n, what);
        if (t == "true" || t == "yes") {
            return true;
        }
        if (t == "false" || t == "no") {
            return false;
        }
        fail(n, fmt::format("{}: {} is true or false", what, quote_value(t)));
    }
    // Returns the matching option exactly as listed, so callers can compare the result with == and
    // treat the last option as the remaining case. The list for the message is built during the
    // search and is complete only when nothing matched.
    std::string choice(const YAML::Node& n, const std::string& what,
                       std::initializer_list<const char*> options) const {
        const std::string t = text(n, what);
        std::string list;
        for (const char* o : options) {
            if (t == o) {
                return t;
            }
            list += (list.empty() ? "" : ", ") + std::string(o);
        }
        fail(n, fmt::format("{}: {} is one of {}", what, quote_value(t), list));
    }
    // A pin of the LQFP64 package: "PA5".
    PinId pin(const YAML::Node& n, const std::string& what) const {
        const std::string t = text(n, what);
        if (const auto id = parse_pin(t)) {
            return *id;
        }
        // parse_pin refuses both malformed texts and well-formed names that the chip's table
        // lacks. The same shape test is repeated here only to choose the message that fits.
        if (t.size() >= 3 && t.size() <= 4 && (t[0] == 'P' || t[0] == 'p') &&
            t.find_first_not_of("0123456789", 2) == std::string::npos) {
            fail(n, fmt::format("{}: {} is not a pin of the STM32F411RE's LQFP64 package", what,
                                quote_value(t)));
        }
        fail(n, fmt::format("{}: {} is not a pin (such as PA5)", what, quote_value(t)));
    }
};

// A mapping whose keys are checked: asked-for keys are marked used, and
// done() refuses any other.
class Keys {
public:
    // Refuses anything but a mapping at once, so the lookups in get() can rely on having one. The
    // text in what opens the messages about this mapping.
    Keys(const Reader& r, const YAML::Node& map, std::string what)
        : r_(r), map_(map), what_(std::move(what)) {
        if (!map.IsMap()) {
            r.fail(map, fmt::format("{} is a mapping of keys", what_));
        }
    }
    // Marks the key as known even if it is absent, and then returns an undefined node that tests
    // false. Each optional key must be asked for before done(), or a file that uses it is refused.
    // A key written with no value is defined and tests true.
    YAML::Node get(const std::string& key) {
        allowed_.push_back(key);
        return map_[key];
    }
    // An absent key is reported at the line of the mapping, since it has no node of its own to
    // point to.
    YAML::Node need(const std::string& key) {
        YAML::Node n = get(key);
        if (!n) {
            r_.fail(map_, fmt::format("{} needs '{}'", what_, key));
        }
        return n;
    }
    // Call this last, after each key of the mapping has been asked for. It complains of the first
    // key in the file that is not in allowed_ and lists the known ones.
    void done() const {
        for (const auto& kv : map_) {
            // A key that is itself a list or a mapping has no scalar text. The "?" stands in for
            // it and matches no allowed key, so it is refused.
            const std::string k = kv.first.IsScalar() ? kv.first.Scalar() : std::string("?");
            if (std::find(allowed_.begin(), allowed_.end(), k) == allowed_.end()) {
                std::string list;
                for (const auto& a : allowed_) {
                    list += (list.empty() ? "" : ", ") + a;
                }
                r_.fail(kv.first,
                        fmt::format("{}: unknown key {} (keys: {})", what_, quote_value(k), list));
            }
        }
    }
    const std::string& what() const noexcept { return what_; }
    const YAML::Node& node() const noexcept { return map_; }

private:
    // A reference: the Reader must outlive this object.
    const Reader& r_;
    // Const so that operator[] picks yaml-cpp's read-only lookup. The non-const one may prepare an
    // entry for a missing key in the tree being read.
    const YAML::Node map_;
    std::string what_;
    // Filled by get() and need() and read by done().
    std::vector<std::string> allowed_;
};

// Builds the subject of a message from the mapping and its key, such as "bus main: scl".
std::string key_what(const Keys& k, const std::string& key) {
    return fmt::format("{}: {}", k.what(), key);
}

// A name for parts and buses: letters, digits, '-', '_' and '.'.
std::string name_of(const Reader& r, const YAML::Node& n, const std::string& what) {
    // An empty name is refused, which leaves the empty string free to mean "none given" elsewhere,
    // as for a stepper without a shaft.
    const std::string t = r.text(n, what);
    if (t.empty() || t.size() > 64 ||
        t.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
            std::string::npos) {
        r.fail(n, fmt::format("{}: {} is not a name (letters, digits, '-', '_', '.'; at most 64)",
                              what, quote_value(t)));
    }
    return t;
}

// The pins each part takes, to refuse two parts driving one pin.
struct PinUse {
    // One record serves the whole board. A part that only listens to a pin or adds a resistor to
    // it does not call take().
    const Reader& r;
    std::map<std::pair<char, int>, std::string> by;
    void take(const YAML::Node& n, PinId p, const std::string& who) {
        // emplace leaves an existing entry alone, so on a clash it->second still names the first
        // owner and the message can say who holds the pin.
        const auto [it, fresh] = by.emplace(std::pair{p.port, p.pin}, who);
        if (!fresh) {
            r.fail(n, fmt::format("{}: {} is taken by {} already", who, pin_name(p), it->second));
        }
    }
};

// Keys left out keep the defaults of D::Clocks. The scalar "none" for hse is stored as a frequency
// of 0; any other scalar falls through to Keys and is refused as not being a mapping.
D::Clocks parse_clocks(const Reader& r, const YAML::Node& n) {
    D::Clocks c;
    Keys k(r, n, "clocks");
    if (const YAML::Node hse = k.get("hse")) {
        if (hse.IsScalar() && hse.Scalar() == "none") {
            c.hse_hz = 0;
        } else {
            Keys h(r, hse, "clocks: hse");
            const std::string source =
                r.choice(h.need("source"), "clocks: hse: source", {"bypass", "crystal"});
            // The source must be known before the frequency is read, because it selects the range:
            // 2000000 is accepted for bypass but is below the 4 MHz floor for a crystal.
            c.hse_bypass = source == "bypass";
            // RM0383 6.2.1 and the datasheet: a crystal of 4 to 26 MHz, an
            // external clock of 1 to 50 MHz.
            c.hse_hz = c.hse_bypass ? r.whole(h.need("hz"), "clocks: hse: hz", 1'000'000, 50'000'000)
                                    : r.whole(h.need("hz"), "clocks: hse: hz", 4'000'000, 26'000'000);
            h.done();
        }
    }
    if (const YAML::Node lse = k.get("lse")) {
        c.lse_crystal = r.choice(lse, "clocks: lse", {"crystal", "none"}) == "crystal";
    }
    if (const YAML::Node vdd = k.get("vdd")) {
        c.vdd = r.number(vdd, "clocks: vdd", Bounds{1.7, 3.6, " V"});
    }
    k.done();
    return c;
}

D::I2cBusWiring parse_bus(const Reader& r, const YAML::Node& n, const std::string& name,
                          PinUse& pins, Keys& k) {
    // The caller has already asked k for name and kind, and calls done() after this returns.
    // Whether another bus uses the same controller is also left to the caller.
    D::I2cBusWiring b;
    b.name = name;
    b.controller = r.text(k.need("controller"), key_what(k, "controller"));
    // Upper case is needed because the name is compared below and then used as the start of a
    // signal name: "i2c1" becomes "I2C1", and its clock signal "I2C1_SCL".
    for (char& ch : b.controller) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    if (b.controller != "I2C1" && b.controller != "I2C2" && b.controller != "I2C3") {
        r.fail(k.get("controller"), fmt::format("{}: {} is I2C1, I2C2 or I2C3", key_what(k, "controller"),
                                                quote_value(b.controller)));
    }
    b.scl = r.pin(k.need("scl"), key_what(k, "scl"));
    b.sda = r.pin(k.need("sda"), key_what(k, "sda"));
    for (const auto& [p, sig, key] : {std::tuple{b.scl, b.controller + "_SCL", "scl"},
                                      std::tuple{b.sda, b.controller + "_SDA", "sda"}}) {
        // The pin must offer this signal as an alternate function. If not, the message lists the
        // pins that do, taken from the same chip table.
        if (!stm32f411::af_for(sig, p)) {
            std::string where;
            for (const auto& sp : stm32f411::pins_for(sig)) {
                where += (where.empty() ? "" : ", ") + pin_name(sp.id);
            }
            r.fail(k.get(key), fmt::format("{}: {} has no {} ({} is on {})", key_what(k, key),
                                           pin_name(p), sig, sig, where));
        }
    }
    if (const YAML::Node pu = k.get("pull-ups")) {
        b.pull_ups = r.flag(pu, key_what(k, "pull-ups"));
    }
    // Claimed only after both signals are checked, so a wrong pin is reported as wrong and not as
    // taken.
    pins.take(n, b.scl, "bus " + name);
    pins.take(n, b.sda, "bus " + name);
    return b;
}

// The pins of a USART's terminal, checked against the AF table.
ConsoleWiring usart_pins(const Reader& r, Keys& k) {
    // Shared by terminals and external UART models. It checks the pins but does not claim them:
    // each caller does so through PinUse, under its own name and at the node it wants reported.
    ConsoleWiring w;
    w.usart = r.text(k.need("usart"), key_what(k, "usart"));
    for (char& ch : w.usart) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    if (w.usart != "USART1" && w.usart != "USART2" && w.usart != "USART6") {
        r.fail(k.get("usart"), fmt::format("{}: {} is USART1, USART2 or USART6",
                                           key_what(k, "usart"), quote_value(w.usart)));
    }
    const PinId tx = r.pin(k.need("tx"), key_what(k, "tx"));
    const PinId rx = r.pin(k.need("rx"), key_what(k, "rx"));
    for (const auto& [p, sig, key] :
         {std::tuple{tx, w.usart + "_TX", "tx"}, std::tuple{rx, w.usart + "_RX", "rx"}}) {
        // TX and RX are checked separately, so any mix of valid pins for the USART is accepted,
        // such as TX from one group of pins and RX from another.
        if (!stm32f411::af_for(sig, p)) {
            std::string where;
            for (const auto& sp : stm32f411::pins_for(sig)) {
                where += (where.empty() ? "" : ", ") + pin_name(sp.id);
            }
            r.fail(k.get(key), fmt::format("{}: {} has no {} ({} is on {})", key_what(k, key),
                                           pin_name(p), sig, sig, where));
        }
    }
    w.tx_port = tx.port;
    w.tx_pin = tx.pin;
    w.rx_port = rx.port;
    w.rx_pin = rx.pin;
    return w;
}

// "7:4", "7-4" or "3": the bits of a field (high first).
std::uint32_t field_mask(const Reader& r, const YAML::Node& n, const std::string& what,
                         unsigned width) {
    const std::string t = r.text(n, what);
    const auto sep = t.find_first_of(":-");
    // The length and digit tests run before std::stoi, which therefore sees one or two digits and
    // cannot throw. An empty half, as in "7:" or "-3", is refused, and so is a second separator,
    // since it ends up in the low half.
    auto bit = [&](const std::string& s) {
        if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789") != std::string::npos ||
            static_cast<unsigned>(std::stoi(s)) >= width) {
            r.fail(n, fmt::format("{}: {} is a bit (0 to {}) or HIGH:LOW", what, quote_value(t),
                                  width - 1));
        }
        return static_cast<unsigned>(std::stoi(s));
    };
    unsigned hi = 0, lo = 0;
    if (sep == std::string::npos) {
        hi = lo = bit(t);
    } else {
        hi = bit(t.substr(0, sep));
        lo = bit(t.substr(sep + 1));
        // The order of the two ends does not matter: "4:7" gives the same mask as "7:4".
        if (lo > hi) {
            std::swap(lo, hi);
        }
    }
    // For "7:4" the field is 4 bits wide: (1 << 4) - 1 = 0xF, moved up by 4 gives 0xF0. A single
    // "3" gives 1 << 3 = 0x08. The shift is done in 64 bits because "31:0" shifts by 32, which is
    // undefined for a 32-bit type.
    const std::uint64_t ones = (std::uint64_t{1} << (hi - lo + 1)) - 1;
    return static_cast<std::uint32_t>(ones << lo);
}

// rw, ro or w1c into the register's masks.
void apply_access(const std::string& access, std::uint32_t mask, DeviceRegister& reg) {
    // Both masks are cleared first so that a later call overrides an earlier one on the same bits.
    // With a register marked ro (read_only 0xFF) and a field 3:0 marked rw, read_only ends as
    // 0xF0. For rw, clearing is all there is to do.
    reg.read_only &= ~mask;
    reg.write_1_clear &= ~mask;
    if (access == "ro") {
        reg.read_only |= mask;
    } else if (access == "w1c") {
        reg.write_1_clear |= mask;
    }
}

// Width and auto-increment are read before the registers because they set the limits for reset
// values, field bits and addresses. Unknown keys are left for the caller's done().
RegisterMapLayout parse_register_map(const Reader& r, Keys& k) {
    RegisterMapLayout m;
    if (const YAML::Node w = k.get("register-width")) {
        m.width_bits = static_cast<unsigned>(r.whole(w, key_what(k, "register-width"), 8, 32));
        // The range alone would let odd widths through: 12 lies between 8 and 32, but 12 % 8 is 4,
        // so it is refused.
        if (m.width_bits % 8 != 0) {
            r.fail(w, fmt::format("{}: {} bits: a register is 8, 16, 24 or 32 bits wide",
                                  key_what(k, "register-width"), m.width_bits));
        }
    }
    if (const YAML::Node o = k.get("byte-order")) {
        m.big_endian = r.choice(o, key_what(k, "byte-order"), {"big", "little"}) == "big";
    }
    if (const YAML::Node a = k.get("auto-increment")) {
        const std::string how = r.choice(a, key_what(k, "auto-increment"), {"always", "never", "msb"});
        m.increment = how == "always"  ? AutoIncrement::Always
                      : how == "never" ? AutoIncrement::Never
                                       : AutoIncrement::AddressMsb;
    }
    // In the msb mode the top bit of the address byte carries the increment request, which leaves
    // 7 bits for the register address.
    const unsigned top_address = m.increment == AutoIncrement::AddressMsb ? 0x7F : 0xFF;
    // The largest value a register holds, also used as its all-bits mask: 24 bits give 0xFFFFFF.
    const std::uint64_t value_max =
        m.width_bits == 32 ? 0xFFFFFFFFull : (std::uint64_t{1} << m.width_bits) - 1;
    const YAML::Node regs = k.need("registers");
    if (!regs.IsSequence() || regs.size() == 0) {
        r.fail(regs, fmt::format("{} is a list of registers", key_what(k, "registers")));
    }
    std::set<unsigned> addresses;
    std::set<std::string> names;
    for (const auto& rn : regs) {
        // The name is looked up before Keys is built so that the messages for this register can
        // carry it. This is also why it is asked for again below: that call only marks the key as
        // known.
        if (!rn.IsMap() || !rn["name"]) {
            r.fail(rn, fmt::format("{}: each register is a mapping with a name", k.what()));
        }
        DeviceRegister reg;
        reg.name = name_of(r, rn["name"], key_what(k, "registers: name"));
        const std::string what = fmt::format("{}: register {}", k.what(), reg.name);
        Keys rk2(r, rn, what);
        rk2.get("name");
        reg.address =
            static_cast<unsigned>(r.whole(rk2.need("address"), what + ": address", 0, top_address));
        // insert() reports in .second whether the value was new, so one call both tests and
        // records. Addresses and names must each be unique within the device.
        if (!addresses.insert(reg.address).second) {
            r.fail(rk2.get("address"), fmt::format("{}: address {} is another register's", what,
                                                  i2c_address_text(reg.address)));
        }
        if (!names.insert(reg.name).second) {
            r.fail(rn, fmt::format("{}: two registers are named {}", k.what(), reg.name));
        }
        if (const YAML::Node reset = rk2.get("reset")) {
            reg.reset = static_cast<std::uint32_t>(r.whole(reset, what + ": reset", 0, value_max));
        }
        const std::uint32_t all = static_cast<std::uint32_t>(value_max);
        // The access of the whole register must be applied before its fields, which then change
        // only their own bits. Bits in no field keep the register's access.
        if (const YAML::Node a = rk2.get("access")) {
            apply_access(r.choice(a, what + ": access", {"rw", "ro", "w1c"}), all, reg);
        }
        if (const YAML::Node fields = rk2.get("fields")) {
            if (!fields.IsSequence()) {
                r.fail(fields, fmt::format("{}: fields is a list of fields", what));
            }
            // Bits taken so far in this register. Overlap is refused because the outcome would
            // otherwise depend on the order of the fields.
            std::uint32_t seen = 0;
            for (const auto& fn : fields) {
                Keys fk(r, fn, what + ": field");
                const std::string fname = name_of(r, fk.need("name"), what + ": field name");
                const std::string fwhat = fmt::format("{}: field {}", what, fname);
                const std::uint32_t mask = field_mask(r, fk.need("bits"), fwhat + ": bits", m.width_bits);
                if ((mask & seen) != 0) {
                    r.fail(fk.get("bits"), fmt::format("{}: its bits overlap another field's", fwhat));
                }
                // Only the masks survive: a field's name serves the messages and is not stored in
                // the layout.
                seen |= mask;
                apply_access(r.choice(fk.need("access"), fwhat + ": access", {"rw", "ro", "w1c"}),
                             mask, reg);
                fk.done();
            }
        }
        rk2.done();
        m.registers.push_back(reg);
    }
    return m;
}

D::External::Role external_role(const Reader& r, const YAML::Node& n, const std::string& what) {
    const std::string role = r.choice(n, what, {"i2c", "uart", "gpio", "tester"});
    using R = D::External::Role;
    return role == "i2c" ? R::I2c : role == "uart" ? R::Uart : role == "gpio" ? R::Gpio : R::Tester;
}

// Fills e by role, then reads the keys common to all roles. The caller has set the name and
// directory, and calls done() afterwards.
void parse_external(const Reader& r, Keys& k, D::External& e, PinUse& pins, const YAML::Node& n) {
    using R = D::External::Role;
    e.role = external_role(r, k.need("role"), key_what(k, "role"));
    switch (e.role) {
        case R::I2c:
            e.bus = name_of(r, k.need("bus"), key_what(k, "bus"));
            // The range leaves out the addresses that I2C reserves at both ends of the 7-bit
            // space.
            e.address = static_cast<unsigned>(r.whole(k.need("address"), key_what(k, "address"), 0x08, 0x77));
            break;
        case R::Uart: {
            e.wiring = usart_pins(r, k);
            if (const YAML::Node b = k.get("baud")) {
                e.baud = static_cast<std::uint32_t>(r.whole(b, key_what(k, "baud"), 300, 4'000'000));
            }
            const std::string who = fmt::format("{} ({})", k.what(), e.wiring.usart);
            pins.take(n, {e.wiring.tx_port, e.wiring.tx_pin}, who);
            pins.take(n, {e.wiring.rx_port, e.wiring.rx_pin}, who);
            break;
        }
        case R::Gpio:
        case R::Tester: {
            // A gpio model must list at least one pin, while a tester may leave the key out or
            // give an empty list. An absent list simply iterates zero times below.
            const YAML::Node list = e.role == R::Gpio ? k.need("pins") : k.get("pins");
            if (list && (!list.IsSequence() || (e.role == R::Gpio && list.size() == 0))) {
                r.fail(list, fmt::format("{} is a list of pins", key_what(k, "pins")));
            }
            for (const auto& pn : list) {
                const PinId p = r.pin(pn, key_what(k, "pins"));
                pins.take(pn, p, k.what());
                e.pins.push_back(p);
            }
            break;
        }
    }
    const YAML::Node cmd = k.get("command");
    const YAML::Node conn = k.get("connect");
    // The two negations are equal when both keys are given or both are missing, so this one test
    // demands exactly one of them.
    if (!cmd == !conn) {
        r.fail(n, fmt::format("{}: give either 'command' (the board starts the model) or 'connect' "
                              "(where it listens)",
                              k.what()));
    }
    if (cmd) {
        if (cmd.IsScalar()) {
            // A single text is split at white space and quotes have no meaning, so an argument
            // that contains a space must be given through the list form.
            std::istringstream words(cmd.Scalar());
            for (std::string w; words >> w;) {
                e.command.push_back(w);
            }
        } else if (cmd.IsSequence()) {
            for (const auto& a : cmd) {
                e.command.push_back(r.text(a, key_what(k, "command")));
            }
        }
        // Catches a blank text, an empty list, and a node that is neither text nor list, such as a
        // key with no value.
        if (e.command.empty()) {
            r.fail(cmd, fmt::format("{} is the program and its arguments", key_what(k, "command")));
        }
    } else {
        e.connect = r.text(conn, key_what(k, "connect"));
        // rfind with position 0 is a starts-with test. After the 5 characters of "unix:" the path
        // may have 1 to 107 characters, which leaves room for the closing null in the 108 bytes of
        // a Linux socket address.
        const bool unix_path = e.connect.rfind("unix:", 0) == 0 && e.connect.size() > 5 &&
                               e.connect.size() < 5 + 108;
        const bool loopback = e.connect.rfind("127.0.0.1:", 0) == 0;
        if (!unix_path && !loopback) {
            r.fail(conn, fmt::format("{}: {} is unix:PATH or 127.0.0.1:PORT", key_what(k, "connect"),
                                     quote_value(e.connect)));
        }
        if (loopback) {
            // The prefix is 10 characters long, so the rest is the port. It is wrapped in a node
            // because whole() reads nodes; the result is dropped, as e.connect keeps the text.
            r.whole(YAML::Node(e.connect.substr(10)), key_what(k, "connect") + " port", 1, 65535);
        }
    }
    if (const YAML::Node t = k.get("timeout")) {
        e.timeout_s = r.number(t, key_what(k, "timeout"), Bounds{0, 3600, " s", true});
    }
}

// Every part of the file: its kind's keys into the description.
void parse_part(const Reader& r, const YAML::Node& n, D& d, PinUse& pins) {
    // Used only to learn the name and kind, and never finished with done(). A second Keys over the
    // same node, whose messages carry both, reads the rest and does the check for unknown keys.
    Keys head(r, n, "a part");
    const std::string name = name_of(r, head.need("name"), "a part's name");
    const std::string kind = r.choice(
        head.need("kind"), fmt::format("part {}: kind", name),
        {"stepper", "shaft", "encoder", "pcf8574", "hd44780", "terminal", "led", "button", "pull",
         "probe", "i2c-registers", "external"});
    // Works because each finished part is added to d.parts at the end of this function, so the
    // parts before this one are visible.
    if (d.kind_of(name)) {
        r.fail(head.get("name"), fmt::format("two parts are named {}", quote_value(name)));
    }
    // Parts and buses share one set of names. The buses are already in d, since the caller reads
    // them first.
    for (const auto& b : d.i2c_buses) {
        if (b.name == name) {
            r.fail(head.get("name"), fmt::format("part {}: a bus has that name", name));
        }
    }
    Keys k(r, n, fmt::format("part {} ({})", name, kind));
    k.get("name");
    k.get("kind");
    const std::string who = fmt::format("part {}", name);
    // For the kinds that the description holds as a single optional value; without this, a second
    // one would silently replace the first.
    auto only_one = [&](bool already) {
        if (already) {
            r.fail(n, fmt::format("{}: the board takes one {} at most", who, kind));
        }
    };
    if (kind == "stepper") {
        only_one(d.stepper.has_value());
        D::Stepper s;
        s.name = name;
        s.step = r.pin(k.need("step"), key_what(k, "step"));
        s.dir = r.pin(k.need("dir"), key_what(k, "dir"));
        pins.take(k.get("step"), s.step, who);
        pins.take(k.get("dir"), s.dir, who);
        if (const YAML::Node v = k.get("driver")) {
            s.driver = r.choice(v, key_what(k, "driver"), {"tmc2209", "drv8825", "a4988"});
        }
        if (const YAML::Node v = k.get("steps-per-rev")) {
            s.steps_per_rev = static_cast<unsigned>(r.whole(v, key_what(k, "steps-per-rev"), 4, 100000));
        }
        if (const YAML::Node v = k.get("microsteps")) {
            s.microsteps = static_cast<unsigned>(r.whole(v, key_what(k, "microsteps"), 1, 32));
            // A power of two has a single bit set, so v & (v - 1) is 0: 8 & 7 = 0 passes, while 6
            // & 5 = 4 is refused.
            if ((s.microsteps & (s.microsteps - 1)) != 0) {
                r.fail(v, fmt::format("{}: {} is 1, 2, 4, 8, 16 or 32", key_what(k, "microsteps"),
                                      s.microsteps));
            }
        }
        // Optional here, unlike an encoder's shaft. When it is left out, check_references makes no
        // check for it.
        if (const YAML::Node v = k.get("shaft")) {
            s.shaft = name_of(r, v, key_what(k, "shaft"));
        }
        d.stepper = s;
    } else if (kind == "shaft") {
        only_one(d.shaft.has_value());
        d.shaft = D::Shaft{name};
    } else if (kind == "encoder") {
        only_one(d.encoder.has_value());
        D::Encoder e;
        e.name = name;
        e.a = r.pin(k.need("a"), key_what(k, "a"));
        e.b = r.pin(k.need("b"), key_what(k, "b"));
        pins.take(k.get("a"), e.a, who);
        pins.take(k.get("b"), e.b, who);
        if (const YAML::Node v = k.get("counts-per-rev")) {
            e.counts_per_rev = static_cast<unsigned>(r.whole(v, key_what(k, "counts-per-rev"), 4, 1u << 20));
        }
        e.shaft = name_of(r, k.need("shaft"), key_what(k, "shaft"));
        d.encoder = e;
    } else if (kind == "pcf8574") {
        only_one(d.expander.has_value());
        D::Expander e;
        e.name = name;
        e.bus = name_of(r, k.need("bus"), key_what(k, "bus"));
        if (const YAML::Node v = k.get("address")) {
            // PCF8574: 0100 A2 A1 A0; PCF8574A: 0111 A2 A1 A0.
            e.address = static_cast<unsigned>(r.whole(v, key_what(k, "address"), 0x20, 0x3F));
            // The allowed addresses form two blocks, so the gap from 0x28 to 0x37 inside the range
            // is refused separately.
            if (e.address > 0x27 && e.address < 0x38) {
                r.fail(v, fmt::format("{}: {} is 0x20 to 0x27 (PCF8574) or 0x38 to 0x3F (PCF8574A)",
                                      key_what(k, "address"), i2c_address_text(e.address)));
            }
        }
        d.expander = e;
    } else if (kind == "hd44780") {
        only_one(d.lcd.has_value());
        D::Lcd l;
        l.name = name;
        l.expander = name_of(r, k.need("expander"), key_what(k, "expander"));
        if (const YAML::Node v = k.get("size")) {
            const std::string t = r.text(v, key_what(k, "size"));
            // Nothing is stored for the size: the key is accepted so that a file may state it,
            // provided it is the one size supported.
            if (t != "20x4") {
                r.fail(v, fmt::format("{}: {}: the board models the 20x4 module", key_what(k, "size"),
                                      quote_value(t)));
            }
        }
        if (const YAML::Node v = k.get("osc-hz")) {
            l.osc_hz = r.number(v, key_what(k, "osc-hz"), Bounds{50e3, 1e6, " Hz"});
        }
        d.lcd = l;
    } else if (kind == "terminal") {
        D::Terminal t;
        t.name = name;
        t.wiring = usart_pins(r, k);
        if (const YAML::Node v = k.get("baud")) {
            t.baud = static_cast<std::uint32_t>(r.whole(v, key_what(k, "baud"), 300, 4'000'000));
        }
        // PinUse alone would not catch this, since a USART can be routed to more than one pair of
        // pins. It runs before the pins are claimed, so the message speaks of the USART and not of
        // a pin.
        for (const auto& other : d.terminals) {
            if (other.wiring.usart == t.wiring.usart) {
                r.fail(k.get("usart"), fmt::format("{}: {} has a terminal already ({})", who,
                                                   t.wiring.usart, other.name));
            }
        }
        pins.take(k.get("tx"), {t.wiring.tx_port, t.wiring.tx_pin}, who);
        pins.take(k.get("rx"), {t.wiring.rx_port, t.wiring.rx_pin}, who);
        d.terminals.push_back(t);
    } else if (kind == "led") {
        D::Led l;
        l.name = name;
        l.pin = r.pin(k.need("pin"), key_what(k, "pin"));
        pins.take(k.get("pin"), l.pin, who);
        if (const YAML::Node v = k.get("active")) {
            l.active_high = r.choice(v, key_what(k, "active"), {"high", "low"}) == "high";
        }
        d.leds.push_back(l);
    } else if (kind == "button") {
        D::Button b;
        b.name = name;
        b.pin = r.pin(k.need("pin"), key_what(k, "pin"));
        pins.take(k.get("pin"), b.pin, who);
        if (const YAML::Node v = k.get("active")) {
            b.to_supply = r.choice(v, key_what(k, "active"), {"low", "high"}) == "high";
        }
        if (const YAML::Node v = k.get("bounce")) {
            b.bounce_s = r.number(v, key_what(k, "bounce"), Bounds{0, 0.05, " s"});
        }
        d.buttons.push_back(b);
    } else if (kind == "pull") {
        // A resistor: it shares its pin with whatever else is there.
        D::Pull p;
        p.name = name;
        p.pin = r.pin(k.need("pin"), key_what(k, "pin"));
        p.up = r.choice(k.need("to"), key_what(k, "to"), {"up", "down"}) == "up";
        // Pulls stay out of PinUse, so they keep their own rule: one resistor to a pin, whichever
        // way it goes.
        for (const auto& other : d.pulls) {
            if (other.pin == p.pin) {
                r.fail(k.get("pin"), fmt::format("{}: {} has a pull resistor already ({})", who,
                                                 pin_name(p.pin), other.name));
            }
        }
        d.pulls.push_back(p);
    } else if (kind == "probe") {
        // A probe only listens: any pin, shared.
        d.probes.push_back(D::Probe{name, r.pin(k.need("pin"), key_what(k, "pin"))});
    } else if (kind == "i2c-registers") {
        D::I2cRegisters dev;
        dev.name = name;
        dev.bus = name_of(r, k.need("bus"), key_what(k, "bus"));
        dev.address = static_cast<unsigned>(r.whole(k.need("address"), key_what(k, "address"), 0x08, 0x77));
        dev.map = parse_register_map(r, k);
        d.i2c_devices.push_back(std::move(dev));
    } else if (kind == "external") {
        D::External e;
        e.name = name;
        // The folder of the board file, set before any part is parsed, is copied into each
        // external part.
        e.directory = d.directory;
        parse_external(r, k, e, pins, n);
        d.externals.push_back(std::move(e));
    }
    // The branch for the kind has asked for its own keys by now, so a key that belongs to another
    // kind, such as baud on an led, is refused here.
    k.done();
    // Last, because kind_of() searches this list: an earlier entry would make the part clash with
    // itself.
    d.parts.push_back({name, kind});
}

// What the parts name must be there: buses, the shaft, the expander.
void check_references(const Reader& r, const YAML::Node& parts, D& d) {
    // Finds the YAML node of a part again, because the description keeps no line numbers. The
    // whole list is the fallback if no name matches.
    auto node_of = [&](const std::string& name) -> YAML::Node {
        for (const auto& n : parts) {
            if (n["name"] && n["name"].IsScalar() && n["name"].Scalar() == name) {
                return n;
            }
        }
        return parts;
    };
    auto bus_index = [&](const std::string& part, const std::string& bus) {
        for (std::size_t i = 0; i < d.i2c_buses.size(); ++i) {
            if (d.i2c_buses[i].name == bus) {
                return i;
            }
        }
        r.fail(node_of(part)["bus"],
               fmt::format("part {}: no I2C bus is named {}", part, quote_value(bus)));
    };
    // Addresses on each bus.
    std::map<std::pair<std::size_t, unsigned>, std::string> on_bus;
    // An unknown bus name is refused inside bus_index, before any address is recorded.
    auto place = [&](const std::string& part, const std::string& bus, unsigned address) {
        const auto [it, fresh] = on_bus.emplace(std::pair{bus_index(part, bus), address}, part);
        if (!fresh) {
            r.fail(node_of(part)["address"],
                   fmt::format("part {}: {} on bus {} is {}'s already", part,
                               i2c_address_text(address), bus, it->second));
        }
    };
    if (d.expander) {
        place(d.expander->name, d.expander->bus, d.expander->address);
    }
    for (const auto& dev : d.i2c_devices) {
        place(dev.name, dev.bus, dev.address);
    }
    for (const auto& e : d.externals) {
        if (e.role == D::External::Role::I2c) {
            place(e.name, e.bus, e.address);
        }
    }
    // There is at most one expander, so comparing with it is enough. The first test must stay in
    // front, as it keeps the name from being read when there is none.
    if (d.lcd && (!d.expander || d.expander->name != d.lcd->expander)) {
        r.fail(node_of(d.lcd->name)["expander"],
               fmt::format("part {}: no pcf8574 is named {}", d.lcd->name, quote_value(d.lcd->expander)));
    }
    auto shaft_named = [&](const std::string& part, const std::string& shaft) {
        if (!d.shaft || d.shaft->name != shaft) {
            r.fail(node_of(part)["shaft"],
                   fmt::format("part {}: no shaft is named {}", part, quote_value(shaft)));
        }
    };
    if (d.stepper && !d.stepper->shaft.empty()) {
        shaft_named(d.stepper->name, d.stepper->shaft);
    }
    if (d.encoder) {
        shaft_named(d.encoder->name, d.encoder->shaft);
    }
    // Done here and not in parse_part because the terminal may come after the external part in the
    // file.
    for (const auto& e : d.externals) {
        if (e.role == D::External::Role::Uart) {
            for (const auto& t : d.terminals) {
                if (t.wiring.usart == e.wiring.usart) {
                    r.fail(node_of(e.name)["usart"],
                           fmt::format("part {}: {} has a terminal already ({})", e.name,
                                       e.wiring.usart, t.name));
                }
            }
        }
    }
}

}  // namespace

// Returns nothing for an unknown name, which parse_part uses as its test for duplicates.
std::optional<std::string> BoardDescription::kind_of(const std::string& n) const {
    for (const auto& p : parts) {
        if (p.name == n) {
            return p.kind;
        }
    }
    return std::nullopt;
}

// An empty name means the only button there is; with none or several the result is null, as it is
// for an unknown name. The pointer refers into the buttons vector, so it is valid only while that
// vector is unchanged.
const BoardDescription::Button* BoardDescription::button(const std::string& n) const {
    if (n.empty()) {
        return buttons.size() == 1 ? &buttons.front() : nullptr;
    }
    for (const auto& b : buttons) {
        if (b.name == n) {
            return &b;
        }
    }
    return nullptr;
}

std::string pin_name(stm32f411::PinId p) {
    return fmt::format("P{}{}", p.port, p.pin);
}

// Accepts either case and a leading zero: "pa5" and "PA05" both give port A, pin 5. The length
// check leaves one or two digits, so std::stoi cannot overflow.
std::optional<stm32f411::PinId> parse_pin(const std::string& t) {
    if (t.size() < 3 || t.size() > 4 || (t[0] != 'P' && t[0] != 'p') ||
        t.find_first_not_of("0123456789", 2) != std::string::npos) {
        return std::nullopt;
    }
    const PinId id{static_cast<char>(std::toupper(static_cast<unsigned char>(t[1]))),
                   std::stoi(t.substr(2))};
    // A pin exists if the chip's alternate-function table has an entry for it, so there is no
    // separate list of package pins to keep in step.
    for (const auto& p : stm32f411::af_table()) {
        if (p.id == id) {
            return id;
        }
    }
    return std::nullopt;
}

// Pads to two digits, so 8 becomes 0x08. The messages about register addresses use it too.
std::string i2c_address_text(unsigned address) {
    return fmt::format("0x{:02X}", address);
}

BoardDescription parse_board_file(const std::string& text, const std::string& file) {
    const Reader r{file};
    YAML::Node root;
    try {
        // The parser's own exceptions are turned into BoardFileError, so a syntax error reaches
        // the caller in the same form as a wrong value.
        root = YAML::Load(text);
    } catch (const YAML::DeepRecursion& e) {
        throw BoardFileError(fmt::format("{}:{}: lists and maps nested deeper than the parser takes",
                                         file, e.mark.line >= 0 ? e.mark.line + 1 : 1));
    } catch (const YAML::ParserException& e) {
        throw BoardFileError(fmt::format("{}:{}: {}", file, e.mark.line >= 0 ? e.mark.line + 1 : 1,
                                         terminal_safe(e.msg)));
    }
    // An empty file loads as a null node and is refused here.
    if (!root.IsMap()) {
        r.fail(root, "a board file is a mapping with board-schema, name, clocks, buses and parts");
    }
    Keys top(r, root, "the board");
    BoardDescription d;
    d.file = file;
    d.text = text;
    // For "boards/x.yaml" this is "boards". A bare file name has an empty parent, which becomes
    // "." below.
    d.directory = std::filesystem::path(file).parent_path().string();
    if (d.directory.empty()) {
        d.directory = ".";
    }
    {
        // The version is checked before any other key, so a file for another schema is refused for
        // its version and not for some key that this reader does not know.
        const YAML::Node v = top.need("board-schema");
        const std::string t = r.text(v, "board-schema");
        const auto dot = t.find('.');
        const std::string major = t.substr(0, dot);
        // A version without a dot counts as minor 0, so "1" means 1.0. "1." leaves the minor empty
        // and is refused, as is "1.2.3", whose second dot is not a digit.
        const std::string minor = dot == std::string::npos ? "0" : t.substr(dot + 1);
        const bool digits = !major.empty() && !minor.empty() &&
                            major.find_first_not_of("0123456789") == std::string::npos &&
                            minor.find_first_not_of("0123456789") == std::string::npos &&
                            major.size() < 5 && minor.size() < 5;
        if (!digits) {
            r.fail(v, fmt::format("board-schema: {} is a version such as \"{}.{}\"", quote_value(t),
                                  kBoardSchemaMajor, kBoardSchemaMinor));
        }
        // The major number must match. An older minor is accepted and a newer one refused.
        if (std::stoi(major) != kBoardSchemaMajor || std::stoi(minor) > kBoardSchemaMinor) {
            r.fail(v, fmt::format("board-schema: {} is not a version this board reads (it reads "
                                  "{}.0 to {}.{})",
                                  quote_value(t), kBoardSchemaMajor, kBoardSchemaMajor,
                                  kBoardSchemaMinor));
        }
    }
    if (const YAML::Node v = top.get("name")) {
        d.name = r.text(v, "name");
    }
    if (const YAML::Node v = top.get("chip")) {
        // Called for its check alone: the result is dropped, as one chip is the only choice.
        r.choice(v, "chip", {"STM32F411RE"});
    }
    if (const YAML::Node v = top.get("clocks")) {
        d.clocks = parse_clocks(r, v);
    }
    // Created before the buses and handed on to each part, so that a part cannot claim a pin that
    // a bus already uses.
    PinUse pins{r, {}};
    if (const YAML::Node buses = top.get("buses")) {
        if (!buses.IsSequence()) {
            r.fail(buses, "buses is a list of buses");
        }
        for (const auto& n : buses) {
            Keys head(r, n, "a bus");
            const std::string name = name_of(r, head.need("name"), "a bus's name");
            Keys k(r, n, fmt::format("bus {}", name));
            k.get("name");
            // i2c is the one kind of bus taken; the key is still required.
            r.choice(k.need("kind"), key_what(k, "kind"), {"i2c"});
            for (const auto& b : d.i2c_buses) {
                if (b.name == name) {
                    r.fail(head.get("name"), fmt::format("two buses are named {}", quote_value(name)));
                }
            }
            auto bus = parse_bus(r, n, name, pins, k);
            // Run after parse_bus because that is where the controller's name is put in upper
            // case; before that, "i2c1" and "I2C1" would not compare equal.
            for (const auto& b : d.i2c_buses) {
                if (b.controller == bus.controller) {
                    r.fail(k.get("controller"), fmt::format("bus {}: {} drives bus {} already", name,
                                                            bus.controller, b.name));
                }
            }
            k.done();
            d.i2c_buses.push_back(bus);
        }
    }
    const YAML::Node parts = top.get("parts");
    if (parts) {
        if (!parts.IsSequence()) {
            r.fail(parts, "parts is a list of parts");
        }
        for (const auto& n : parts) {
            parse_part(r, n, d, pins);
        }
        // Needs the full description, so it must follow the loop over the parts.
        check_references(r, parts, d);
    }
    // Comes last, once the optional keys have been asked for. An unknown top-level key is
    // therefore reported only if the rest of the file holds no fault.
    top.done();
    return d;
}

BoardDescription load_board_file(const std::string& path) {
    std::error_code ec;
    // Opening a directory as a stream can succeed on some systems, so it is refused by name first.
    // With the error code this call does not throw: a missing path gives false and fails at the
    // open below.
    if (std::filesystem::is_directory(path, ec)) {
        throw BoardFileError(fmt::format("{}: is a directory, not a board file", path));
    }
    // Binary mode leaves the line ends as they are on disk, and the same text is kept in the
    // description.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw BoardFileError(fmt::format("{}: cannot be read", path));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
        throw BoardFileError(fmt::format("{}: cannot be read", path));
    }
    return parse_board_file(text.str(), path);
}

const BoardDescription& shipped_board() {
    // Parsed once, on the first call; C++ makes this initialisation safe across threads. If the
    // parse throws, the variable stays uninitialised and the next call tries again.
    static const BoardDescription d = [] {
        // The path is not opened: it labels error messages and sets the directory to "boards",
        // which remains after the file name is cleared.
        BoardDescription b = parse_board_file(shipped_board_text(), "boards/tarnwick.yaml");
        b.file.clear();  // built in
        return b;
    }();
    return d;
}

}  // namespace tw
