/*
 * Lets a separate process play a role on the simulated board, exchanging JSON messages over a
 * link. Board activity such as bus calls, received bytes, pin edges and wake-ups becomes an event
 * for exchange(), which sends it and carries out the part's commands through command() until
 * "done" arrives. That "done" holds the answer an I2C call needs, and arrange_wake() reads from it
 * when to wake the part next. The constructor wires up the role before it sends "hello";
 * end_of_run() sends "end" and closes the link. busy_, error_ and ended_ decide whether an event
 * goes out at all.
 */
#include "board/external_part.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "board/board.hpp"
#include "chip/mcu.hpp"
#include "core/bounds.hpp"
#include "board/hand_stimuli.hpp"
#include "parts/hd44780.hpp"
#include "parts/push_button.hpp"
#include "parts/terminal.hpp"
#include "board/report.hpp"

namespace tw {

using nlohmann::json;

namespace {

constexpr const char* kProtocolVersion = "1.0";
// Host seconds a part may take to start and answer "hello".
constexpr double kStartSeconds = 10;

// A message the board cannot take: its answer is {"error": what()}.
class BadMessage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// These strings go to the part as "role" in the hello message, so changing one changes the
// protocol and not just the error texts.
const char* role_name(ExternalPart::Role r) {
    switch (r) {
        case ExternalPart::Role::I2c:
            return "i2c";
        case ExternalPart::Role::Uart:
            return "uart";
        case ExternalPart::Role::Gpio:
            return "gpio";
        case ExternalPart::Role::Tester:
            return "tester";
    }
    return "";
}

// Returns a reference into `msg`, which must outlive it. The contains() test has to come first:
// operator[] on a const json has no defined result for a missing key.
const json& field(const json& msg, const char* key) {
    if (!msg.contains(key)) {
        throw BadMessage(fmt::format("\"{}\" needs \"{}\"", msg.value("cmd", ""), key));
    }
    return msg[key];
}

std::string text_field(const json& msg, const char* key) {
    const json& v = field(msg, key);
    if (!v.is_string()) {
        throw BadMessage(fmt::format("\"{}\": \"{}\" is a string", msg.value("cmd", ""), key));
    }
    return v.get<std::string>();
}

bool bool_field(const json& msg, const char* key) {
    const json& v = field(msg, key);
    if (!v.is_boolean()) {
        throw BadMessage(fmt::format("\"{}\": \"{}\" is true or false", msg.value("cmd", ""), key));
    }
    return v.get<bool>();
}

// A command's answer: {"ok": true, ...}.
json ok(json extra = json::object()) {
    extra["ok"] = true;
    return extra;
}

// A refused value: the part hears why and goes on.
json refused(const std::string& why) {
    // Has the same shape as the reply to a bad message, but it is returned and not thrown, so
    // exchange() sends it and keeps reading commands.
    return {{"error", why}};
}

std::string seconds_text(Picoseconds t) {
    return fmt::format("{:.9f} s", to_seconds(t));
}

// A relative unix:PATH is the board file's, as a command's paths are.
std::string resolved_address(const BoardDescription::External& part) {
    // rfind() with position 0 tests for the prefix alone. With directory "boards/lab",
    // "unix:part.sock" becomes "unix:boards/lab/part.sock"; an absolute path or another kind of
    // address is passed on as written.
    if (part.connect.rfind("unix:", 0) != 0) {
        return part.connect;
    }
    const std::filesystem::path path(part.connect.substr(5));
    if (path.is_absolute() || part.directory.empty()) {
        return part.connect;
    }
    return "unix:" + (std::filesystem::path(part.directory) / path).string();
}

}  // namespace

ExternalPart::ExternalPart(Board& board, const BoardDescription::External& part)
    : board_(board), part_(part) {
    try {
        // Without a command the part is taken to be running already and is connected to; with one,
        // the board starts it in the board file's directory.
        link_.emplace(part_.command.empty()
                          ? ModelLink::connect(resolved_address(part_), part_.timeout_s)
                          : ModelLink::start(part_.command, part_.directory, part_.name,
                                             part_.timeout_s));
    } catch (const LinkError& e) {
        throw std::runtime_error(fmt::format("part {}: {}", part_.name, e.what()));
    }
    Mcu& mcu = board_.mcu();
    json hello = {{"protocol", kProtocolVersion},
                  {"part", part_.name},
                  {"role", role_name(part_.role)},
                  {"board", board_.description().name}};
    switch (part_.role) {
        case Role::I2c: {
            I2cBus* bus = board_.bus(part_.bus);
            if (bus == nullptr) {
                throw std::runtime_error(fmt::format("part {}: no I2C bus is named {}", part_.name,
                                                     part_.bus));
            }
            bus->attach(*this);
            hello["bus"] = part_.bus;
            hello["address"] = part_.address;
            break;
        }
        case Role::Uart: {
            const auto& w = part_.wiring;
            Line& tx = mcu.pin({w.tx_port, w.tx_pin});
            tx.set_pull(true);  // the peer's receiver input idles high
            SerialTerminal::Config cfg;
            cfg.baud = part_.baud;
            uart_ = std::make_unique<SerialTerminal>(board_.scheduler(), tx,
                                                     &mcu.pin({w.rx_port, w.rx_pin}), cfg);
            // The byte's answer carries nothing the terminal needs, so the result of exchange() is
            // dropped. Anything the part wants to say back goes through "send".
            uart_->on_byte([this](const SerialTerminal::Byte& b) {
                exchange("uart-byte", {{"byte", b.value}, {"framing_error", b.framing_error}});
            });
            hello["usart"] = w.usart;
            hello["baud"] = part_.baud;
            break;
        }
        case Role::Gpio:
        case Role::Tester:
            break;
    }
    // The lines it owns: their edges, made by anything but the part itself,
    // go to it (a tester's too, when it drives them).
    json pins = json::array();
    // Has to be sized before the callbacks below are registered, since they index it. An entry
    // goes false while drive() moves that pin.
    listening_.assign(part_.pins.size(), true);
    for (std::size_t i = 0; i < part_.pins.size(); ++i) {
        const stm32f411::PinId p = part_.pins[i];
        pins.push_back(pin_name(p));
        mcu.pin(p).on_change([this, i, p](bool level) {
            if (listening_[i]) {
                exchange("gpio-edge", {{"pin", pin_name(p)}, {"level", level ? 1 : 0}});
            }
        });
    }
    if (!part_.pins.empty() || part_.role == Role::Gpio) {
        hello["pins"] = pins;
    }
    if (part_.role == Role::Tester) {
        json parts = json::array();
        for (const auto& p : board_.description().parts) {
            parts.push_back({{"name", p.name}, {"kind", p.kind}});
        }
        hello["parts"] = parts;
        // A tester is not sent console bytes as events. They are used here to test a pending
        // console wait, and the check up front avoids a search when there is none.
        board_.console().on_byte([this](const ConsoleLog::Byte&) {
            if (condition_.active && !condition_.console.empty()) {
                look_condition();
            }
        });
    }
    // The greeting's answer waits for the process to start as well (an
    // interpreter on a busy host): at least kStartSeconds.
    link_->set_timeout(std::max(part_.timeout_s, kStartSeconds));
    const auto answer = exchange("hello", hello);
    // A failed greeting has already reset link_ in fail(), hence the test. With timeout_s = 2 the
    // greeting gets 10 s and later answers 2 s; with timeout_s = 30 both get 30 s.
    if (link_) {
        link_->set_timeout(part_.timeout_s);
    }
    if (!answer) {
        throw std::runtime_error(fmt::format("part {}: {}", part_.name, error_));
    }
}

ExternalPart::~ExternalPart() {
    // The queued wake-up captures `this`, so it must not outlive the object.
    board_.scheduler().cancel(wake_event_);
}

// Puts the part out of action for the rest of the run. failed() is read off error_, so setting it
// is what makes exchange() turn later events away, and the I2C methods then answer as an absent
// device. The first reason is the one kept.
void ExternalPart::fail(const std::string& why) {
    if (error_.empty()) {
        error_ = why;
    }
    condition_.active = false;
    board_.scheduler().cancel(wake_event_);
    link_.reset();  // closes the socket; a process the board started is ended
}

// Blocks in host time until the part says "done"; simulated time stands still meanwhile. Returns
// nullopt without sending when the part has failed, the run has ended or another exchange is in
// progress, for instance when a command moves a line whose callback lands here again. Callers must
// treat nullopt as no answer.
std::optional<json> ExternalPart::exchange(const std::string& event, json fields) {
    if (failed() || ended_ || busy_ || !link_) {
        return std::nullopt;
    }
    busy_ = true;
    const Picoseconds now = board_.scheduler().now();
    // An omitted `fields` arrives as a null json, so it is replaced with an empty object before
    // the common keys are added.
    json msg = fields.is_object() ? std::move(fields) : json::object();
    msg["event"] = event;
    msg["time_ps"] = now;
    const std::string waiting = fmt::format("\"{}\" at {}", event, seconds_text(now));
    try {
        link_->send(msg.dump());
        // Counted once the send has succeeded, so an event that could not be sent does not show in
        // the total.
        ++events_;
        for (;;) {
            const std::string line = link_->receive(waiting);
            json m;
            try {
                m = json::parse(line);
            } catch (const json::exception&) {
                throw BadMessage(
                    fmt::format("not a line of JSON: {}", quote_value(line.substr(0, 60))));
            }
            if (!m.is_object() || !m.contains("cmd") || !m["cmd"].is_string()) {
                throw BadMessage("each message is a JSON object with a \"cmd\" string");
            }
            // "done" counts as well: an answer made of two commands and a "done" adds 3.
            ++commands_;
            // Checked here so that address(), write() and read() can take "ack" and "byte" from
            // the result without testing them again. A "done" gets no reply; each other command
            // gets one.
            if (m["cmd"] == "done") {
                // What the event needs in its answer.
                if (event == "i2c-address" || event == "i2c-write") {
                    bool_field(m, "ack");
                } else if (event == "i2c-read") {
                    const json& b = field(m, "byte");
                    if (!b.is_number_integer() || b.get<long long>() < 0 || b.get<long long>() > 255) {
                        throw BadMessage("\"done\": \"byte\" is a number from 0 to 255");
                    }
                }
                // Runs while busy_ is still set and may throw BadMessage, in which case the part
                // fails even though its "done" was otherwise complete.
                arrange_wake(m);
                busy_ = false;
                return m;
            }
            link_->send(command(m).dump());
        }
    } catch (const BadMessage& e) {
        // The part is told why before fail() closes the link. The link may be gone by then, and
        // that second error must not hide the first.
        try {
            link_->send(json{{"error", e.what()}}.dump());
        } catch (const LinkError&) {
        }
        fail(fmt::format("a bad message in answer to {}: {}", waiting, e.what()));
    } catch (const LinkError& e) {
        fail(e.what());
    }
    busy_ = false;
    return std::nullopt;
}

// "drive" and "read-pin" are open to each role, "send" to a uart part or a tester, and the rest to
// a tester. A command outside the role falls through to the BadMessage at the end and fails the
// part, while refused() lets it carry on.
json ExternalPart::command(const json& msg) {
    const std::string cmd = msg["cmd"].get<std::string>();
    const bool tester = part_.role == Role::Tester;
    if (cmd == "drive") {
        return drive(msg);
    }
    if (cmd == "read-pin") {
        // Reading is allowed on pins the part does not own. The catch takes the invalid_argument
        // of pin_line() alone; a BadMessage from text_field() is a runtime_error and passes
        // through to exchange().
        try {
            const Line& l = pin_line(text_field(msg, "pin"), false);
            return ok({{"level", l.level() ? 1 : 0}});
        } catch (const std::invalid_argument& e) {
            return refused(e.what());
        }
    }
    if (cmd == "send") {
        return send_serial(msg);
    }
    if (cmd == "console" && tester) {
        return ok({{"text", board_.console().text()}});
    }
    if (cmd == "lcd" && tester) {
        if (!board_.has_display()) {
            return refused("the board has no LCD");
        }
        json rows = json::array();
        for (const auto& r : board_.lcd().rows()) {
            rows.push_back(r);
        }
        return ok({{"rows", rows}});
    }
    if (cmd == "button" && tester) {
        return button(msg);
    }
    if (cmd == "stimulus" && tester) {
        const auto r = hand_stimulus(board_, text_field(msg, "text"), "by the tester " + part_.name);
        // An empty result means the text was not recognised as a stimulus. A recognised one that
        // could not be applied comes back with `applied` false and the reason in `text`.
        if (!r) {
            return refused(fmt::format("{} is not a stimulus", quote_value(text_field(msg, "text"))));
        }
        return r->applied ? ok({{"text", r->text}}) : refused(r->text);
    }
    if (cmd == "report" && tester) {
        return report_value(msg);
    }
    if (cmd == "verdict" && tester) {
        // The entry is stored after its fields have been checked, so a malformed verdict leaves no
        // partial record.
        Verdict v;
        v.time = board_.scheduler().now();
        v.name = text_field(msg, "name");
        v.passed = bool_field(msg, "passed");
        if (msg.contains("detail")) {
            v.detail = text_field(msg, "detail");
        }
        verdicts_.push_back(std::move(v));
        return ok();
    }
    if (cmd == "stop" && tester) {
        // Just raises a flag that stop_requested() reports. The current exchange goes on to its
        // "done" as usual.
        stop_requested_ = true;
        return ok();
    }
    throw BadMessage(fmt::format("{} is not a command of a part in the {} role", quote_value(cmd),
                                 role_name(part_.role)));
}

// Throws std::invalid_argument for a name that is not a pin or, with `owned`, for a pin missing
// from the part's list. The caller picks the consequence: a refusal in drive() and "read-pin", a
// failed part in arrange_wake().
Line& ExternalPart::pin_line(const std::string& text, bool owned) {
    const auto p = parse_pin(text);
    if (!p) {
        throw std::invalid_argument(
            fmt::format("{} is not a pin of the package (such as PA5)", quote_value(text)));
    }
    if (owned && std::find(part_.pins.begin(), part_.pins.end(), *p) == part_.pins.end()) {
        throw std::invalid_argument(fmt::format("{} is not one of the part's pins", pin_name(*p)));
    }
    return board_.mcu().pin(*p);
}

json ExternalPart::drive(const json& msg) {
    const std::string pin = text_field(msg, "pin");
    const json& level = field(msg, "level");
    std::optional<bool> drive;
    // 1.0 and true are not JSON integers, so they are rejected along with 2. A null leaves `drive`
    // empty, which lets go of the line.
    if (level.is_number_integer() && (level.get<long long>() == 0 || level.get<long long>() == 1)) {
        drive = level.get<long long>() == 1;
    } else if (!level.is_null()) {
        throw BadMessage("\"drive\": \"level\" is 0, 1 or null (let go)");
    }
    try {
        Line& l = pin_line(pin, true);
        // Its own edges are not sent back to it.
        const auto p = *parse_pin(pin);
        const auto i = static_cast<std::size_t>(
            std::find(part_.pins.begin(), part_.pins.end(), p) - part_.pins.begin());
        listening_[i] = false;
        l.drive(drive);
        listening_[i] = true;
        // The level is read back from the line, so the part learns the state that resulted and not
        // just the one it asked for.
        return ok({{"level", l.level() ? 1 : 0}});
    } catch (const std::invalid_argument& e) {
        return refused(e.what());
    }
}

json ExternalPart::send_serial(const json& msg) {
    std::string bytes;
    // "text" wins when both keys are present; "bytes" is for values that JSON text cannot carry as
    // single bytes, such as 255.
    if (msg.contains("text")) {
        bytes = text_field(msg, "text");
    } else {
        const json& list = field(msg, "bytes");
        if (!list.is_array()) {
            throw BadMessage("\"send\": \"bytes\" is a list of numbers from 0 to 255");
        }
        for (const auto& b : list) {
            if (!b.is_number_integer() || b.get<long long>() < 0 || b.get<long long>() > 255) {
                throw BadMessage("\"send\": \"bytes\" is a list of numbers from 0 to 255");
            }
            bytes.push_back(static_cast<char>(b.get<long long>()));
        }
    }
    if (bytes.size() > 65536) {
        return refused("at most 65536 bytes at a time");
    }
    // A uart part talks over its own terminal and a tester over the board's. For the other roles
    // uart_ was not created, so the pointer stays null and the command is rejected below.
    SerialTerminal* line = uart_.get();
    if (part_.role == Role::Tester) {
        if (!board_.has_terminal()) {
            return refused("the board has no serial terminal");
        }
        line = &board_.terminal();
    }
    if (line == nullptr) {
        throw BadMessage(fmt::format("\"send\" is not a command of a part in the {} role",
                                     role_name(part_.role)));
    }
    const Picoseconds end = line->send(bytes, board_.scheduler().now());
    return ok({{"until_ps", end}});
}

json ExternalPart::button(const json& msg) {
    const std::string name = msg.contains("name") ? text_field(msg, "name") : board_.button_label();
    if (name.empty() || board_.button(name) == nullptr) {
        return refused(name.empty() ? std::string("the board has no user button")
                                    : fmt::format("the board has no button {}", name));
    }
    const std::string action = text_field(msg, "action");
    const std::string by = "by the tester " + part_.name;
    if (action == "press") {
        // nullopt gives no duration, so the press is ended by a separate "release". A click passes
        // its length instead, 0.1 s unless "seconds" says otherwise.
        board_.press_button(name, std::nullopt, by);
    } else if (action == "release") {
        board_.release_button(name);
    } else if (action == "click") {
        double s = 0.1;
        if (msg.contains("seconds")) {
            const json& v = msg["seconds"];
            if (!v.is_number() || !(v.get<double>() > 0) || v.get<double>() > kMaxRunSeconds) {
                return refused(fmt::format("\"seconds\" is a time above 0 and up to {:g} s",
                                           kMaxRunSeconds));
            }
            s = v.get<double>();
        }
        board_.press_button(name, from_seconds(s), by);
    } else {
        return refused("\"action\" is press, release or click");
    }
    return ok();
}

json ExternalPart::report_value(const json& msg) {
    const std::string pointer = text_field(msg, "pointer");
    const auto v = ReportValue::find(pointer);
    if (!v) {
        return refused(fmt::format("the report has no {}", quote_value(pointer)));
    }
    return ok({{"value", v->read(board_)}});
}

// ---- waking

void ExternalPart::arrange_wake(const json& done) {
    Scheduler& sched = board_.scheduler();
    // A missing "wake_ps" leaves an earlier wake-up standing, null cancels it, and a number
    // replaces it. A time already past is moved up to the present: at 5000 ps, a request for 3000
    // wakes the part at 5000.
    if (done.contains("wake_ps")) {
        const json& w = done["wake_ps"];
        sched.cancel(wake_event_);
        if (!w.is_null()) {
            if (!w.is_number_unsigned() && !(w.is_number_integer() && w.get<long long>() >= 0)) {
                throw BadMessage("\"done\": \"wake_ps\" is a time in picoseconds (or null)");
            }
            const Picoseconds at = std::max<Picoseconds>(w.get<Picoseconds>(), sched.now());
            wake_event_ = sched.at(at, [this] { wake("time"); });
        }
    }
    if (done.contains("wait")) {
        const json& c = done["wait"];
        // As with "wake_ps", leaving "wait" out keeps the current condition. Null clears it and an
        // object replaces it, so at most one condition is pending.
        condition_ = Condition{};
        if (!c.is_null()) {
            if (part_.role != Role::Tester || !c.is_object()) {
                throw BadMessage("\"done\": \"wait\" is a tester's, an object with \"console\" or "
                                 "\"pin\" and \"level\"");
            }
            if (c.contains("console")) {
                condition_.console = text_field(c, "console");
                // Text sent before the wait does not count. With 40 bytes already logged, the
                // search starts at index 40.
                condition_.console_from = board_.console().bytes().size();
            } else {
                condition_.pin = text_field(c, "pin");
                const json& level = field(c, "level");
                if (!level.is_number_integer() || (level.get<long long>() != 0 && level.get<long long>() != 1)) {
                    throw BadMessage("\"wait\": \"level\" is 0 or 1");
                }
                condition_.level = level.get<long long>() == 1;
                try {
                    Line& l = pin_line(condition_.pin, false);
                    const std::string name = pin_name(*parse_pin(condition_.pin));
                    // Callbacks are not removed when a wait ends, so one is registered per pin
                    // name and reused. It consults the current condition_, which may by then
                    // concern another pin; look_condition() reads the right level in either case.
                    if (std::find(waited_pins_.begin(), waited_pins_.end(), name) ==
                        waited_pins_.end()) {
                        waited_pins_.push_back(name);
                        l.on_change([this](bool) {
                            if (condition_.active && !condition_.pin.empty()) {
                                look_condition();
                            }
                        });
                    }
                } catch (const std::invalid_argument& e) {
                    throw BadMessage(e.what());
                }
            }
            condition_.active = true;
            // A pin may already be at the level asked for, and then no change would report it. The
            // look is put off because this code runs inside exchange().
            sched.after(0, [this] {
                if (condition_.active) {
                    look_condition();
                }
            });
        }
    }
}

// Tests the pending condition against the board's present state. It can be called on changes that
// have nothing to do with the condition; those find it unmet and return.
void ExternalPart::look_condition() {
    bool met = false;
    const char* reason = "";
    if (!condition_.console.empty()) {
        std::string since;
        const auto& bytes = board_.console().bytes();
        // The text is rebuilt from the start of the wait at each look, so a match that arrives one
        // byte at a time is still found.
        for (std::size_t i = condition_.console_from; i < bytes.size(); ++i) {
            since.push_back(bytes[i].value);
        }
        met = since.find(condition_.console) != std::string::npos;
        reason = "console";
    } else if (!condition_.pin.empty()) {
        met = pin_line(condition_.pin, false).level() == condition_.level;
        reason = "pin";
    }
    if (!met || waking_) {
        return;
    }
    // Cleared before the wake-up is queued, so further changes at this moment do not queue a
    // second one. The caller may be a callback raised by the tester's own "drive", with busy_ set,
    // where exchange() would turn a direct wake-up away.
    condition_.active = false;
    waking_ = true;
    // The wake-up waits for the end of the event that met the condition.
    board_.scheduler().after(0, [this, reason] {
        waking_ = false;
        board_.scheduler().cancel(wake_event_);
        wake(reason);
    });
}

void ExternalPart::wake(const char* reason) {
    exchange("wake", {{"reason", reason}});
}

void ExternalPart::end_of_run() {
    if (ended_) {
        return;
    }
    // Must come before ended_ is set, because exchange() refuses events after that. Verdicts given
    // in answer to "end" are still recorded, while a wake-up or wait it asks for is dropped below.
    exchange("end");
    ended_ = true;
    condition_.active = false;
    board_.scheduler().cancel(wake_event_);
    if (link_) {
        link_->close();
    }
}

// ---- the I2C device

void ExternalPart::start() {}

// The top seven bits hold the address and the lowest bit the direction: 0x4E is a write to 0x27,
// 0x4F a read from it. If the part was still selected, no stop came in between, so its own address
// is reported as repeated and another device's address as the end of its transfer. Without an
// acknowledgement it stays unselected, and later bytes are not sent to it.
bool ExternalPart::address(std::uint8_t addr_byte) {
    const bool was = selected_;
    selected_ = false;
    if ((addr_byte >> 1) != part_.address) {
        if (was) {
            exchange("i2c-stop");
        }
        return false;
    }
    const auto answer = exchange("i2c-address", {{"address", part_.address},
                                                 {"read", (addr_byte & 1u) != 0},
                                                 {"repeated", was}});
    selected_ = answer && (*answer)["ack"].get<bool>();
    return selected_;
}

bool ExternalPart::write(std::uint8_t byte) {
    if (!selected_) {
        return false;
    }
    const auto answer = exchange("i2c-write", {{"byte", byte}});
    return answer && (*answer)["ack"].get<bool>();
}

std::uint8_t ExternalPart::read() {
    // 0xFF is what a released I2C bus reads as, since its pull-ups hold the data line high. The
    // same value stands in when the part gives no answer.
    if (!selected_) {
        return 0xFF;
    }
    const auto answer = exchange("i2c-read");
    return answer ? static_cast<std::uint8_t>((*answer)["byte"].get<int>()) : std::uint8_t{0xFF};
}

void ExternalPart::stop() {
    // A bus stop also ends transfers with other devices, so the part is told just when it was the
    // one selected.
    if (selected_) {
        selected_ = false;
        exchange("i2c-stop");
    }
}

}  // namespace tw
