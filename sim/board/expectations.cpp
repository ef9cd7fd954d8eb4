#include "expectations.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>

#include "board.hpp"
#include "chip/gpio.hpp"
#include "parts/hd44780.hpp"
#include "parts/terminal.hpp"
#include "report.hpp"

namespace tw {

namespace {

double parse_number(const std::string& s, const std::string& what) {
    std::size_t used = 0;
    double v = 0;
    try {
        v = std::stod(s, &used);
    } catch (const std::logic_error&) {
        used = 0;
    }
    if (used == 0 || used != s.size() || !std::isfinite(v)) {
        throw ExpectationError(fmt::format("'{}' is not a number ({})", s, what));
    }
    return v;
}

void set_deadline(Check& c, const std::optional<double>& deadline) {
    if (deadline) {
        if (*deadline <= 0) {
            throw ExpectationError(fmt::format("'{}': the deadline must be after 0 s", c.label));
        }
        if (*deadline > kMaxRunSeconds) {
            throw ExpectationError(fmt::format("'{}': the deadline is past the longest run ({:.0f} s)",
                                               c.label, kMaxRunSeconds));
        }
        c.deadline = from_seconds(*deadline);
    }
}

bool compare(double a, const std::string& op, double b) {
    if (op == "==") {
        return a == b;
    }
    if (op == "!=") {
        return a != b;
    }
    if (op == "<") {
        return a < b;
    }
    if (op == "<=") {
        return a <= b;
    }
    if (op == ">") {
        return a > b;
    }
    return a >= b;
}

std::string trimmed(std::string s) {
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

}  // namespace

const char* state_name(Check::State s) noexcept {
    switch (s) {
        case Check::State::Pending:
            return "pending";
        case Check::State::Met:
            return "met";
        case Check::State::Failed:
            return "failed";
        case Check::State::TimedOut:
            return "timed-out";
    }
    return "pending";
}

const char* verdict_name(Watch::Verdict v) noexcept {
    switch (v) {
        case Watch::Verdict::Running:
            return "running";
        case Watch::Verdict::AllMet:
            return "met";
        case Watch::Verdict::Failed:
            return "failed";
        case Watch::Verdict::TimedOut:
            return "timed-out";
    }
    return "running";
}

std::optional<double> split_deadline(std::string& arg) {
    const auto at = arg.rfind('@');
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const double t = parse_number(arg.substr(at + 1), "deadline in seconds after '@'");
    arg.erase(at);
    return t;
}

std::pair<char, int> parse_pin_name(const std::string& name) {
    // P, the port letter, the pin number 0..15.
    if (name.size() < 3 || std::toupper(static_cast<unsigned char>(name[0])) != 'P') {
        throw ExpectationError(fmt::format("'{}' is not a pin such as PA1", name));
    }
    const char port = static_cast<char>(std::toupper(static_cast<unsigned char>(name[1])));
    if (std::string("ABCDEH").find(port) == std::string::npos) {
        throw ExpectationError(fmt::format("'{}': no port {} on the STM32F411", name, port));
    }
    const std::string num = name.substr(2);
    if (num.empty() || num.size() > 2 || num.find_first_not_of("0123456789") != std::string::npos) {
        throw ExpectationError(fmt::format("'{}' is not a pin such as PA1", name));
    }
    const int pin = std::stoi(num);
    if (pin > 15) {
        throw ExpectationError(fmt::format("'{}': pins are numbered 0 to 15", name));
    }
    return {port, pin};
}

Check parse_lcd_expectation(const std::string& arg) {
    Check c;
    c.kind = Check::Kind::LcdText;
    c.label = "expect-lcd " + arg;
    std::string text = arg;
    set_deadline(c, split_deadline(text));
    if (text.size() >= 2 && text[1] == ':' && text[0] >= '0' && text[0] <= '3') {
        c.row = text[0] - '0';
        text.erase(0, 2);
    } else if (text.size() >= 2 && text[0] == '*' && text[1] == ':') {
        text.erase(0, 2);
    }
    if (text.empty()) {
        throw ExpectationError(fmt::format("'{}': no text to look for", c.label));
    }
    if (text.size() > 20) {
        throw ExpectationError(fmt::format("'{}': longer than a row of the 20x4 display", c.label));
    }
    c.text = text;
    return c;
}

Check parse_uart_expectation(const std::string& arg, bool must_not_appear) {
    Check c;
    c.kind = must_not_appear ? Check::Kind::UartAbsent : Check::Kind::UartText;
    c.label = (must_not_appear ? "fail-uart " : "expect-uart ") + arg;
    std::string text = arg;
    set_deadline(c, split_deadline(text));
    if (text.empty()) {
        throw ExpectationError(fmt::format("'{}': no text to look for", c.label));
    }
    c.text = text;
    return c;
}

Check parse_pin_expectation(const std::string& arg) {
    Check c;
    c.kind = Check::Kind::Pin;
    c.label = "expect-pin " + arg;
    std::string text = arg;
    set_deadline(c, split_deadline(text));
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        throw ExpectationError(fmt::format("'{}' is not PIN=LEVEL, e.g. PA1=1", arg));
    }
    const auto [port, pin] = parse_pin_name(text.substr(0, eq));
    const std::string level = text.substr(eq + 1);
    if (level != "0" && level != "1") {
        throw ExpectationError(fmt::format("'{}': the level is 0 or 1", arg));
    }
    c.port = port;
    c.pin = pin;
    c.level = level == "1";
    return c;
}

Check parse_counter_expectation(const std::string& arg) {
    Check c;
    c.kind = Check::Kind::Counter;
    c.label = "expect-counter " + arg;
    std::string text = arg;
    set_deadline(c, split_deadline(text));
    const auto op_at = text.find_first_of("=!<>");
    if (op_at == std::string::npos || op_at == 0) {
        throw ExpectationError(
            fmt::format("'{}' is not POINTER OP VALUE, e.g. /i2c/nacks == 0", arg));
    }
    std::size_t op_len = 1;
    if (op_at + 1 < text.size() && text[op_at + 1] == '=') {
        op_len = 2;
    }
    c.op = text.substr(op_at, op_len);
    if (c.op == "=" || c.op == "!") {
        throw ExpectationError(fmt::format("'{}': the comparison is one of == != < <= > >=", arg));
    }
    auto strip = [](std::string s) {
        s.erase(0, s.find_first_not_of(' '));
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    };
    c.pointer = strip(text.substr(0, op_at));
    if (c.pointer.empty() || c.pointer[0] != '/') {
        throw ExpectationError(
            fmt::format("'{}': the counter is a path into the report, e.g. /i2c/nacks", arg));
    }
    c.value = parse_number(strip(text.substr(op_at + op_len)), "the value to compare with");
    return c;
}

Check parse_no_warning(const std::string& kind) {
    Check c;
    c.kind = Check::Kind::NoWarning;
    c.label = "no-warning " + kind;
    std::string text = kind;
    set_deadline(c, split_deadline(text));
    if (text.empty()) {
        throw ExpectationError("no-warning: which kind of warning?");
    }
    c.warning = text;
    return c;
}

// ---- the watch

Watch::Watch(Board& board, std::vector<Check> checks)
    : board_(board),
      checks_(std::move(checks)),
      warnings_at_start_(checks_.size(), 0),
      uart_start_(checks_.size(), 0) {
    Scheduler& sched = board_.scheduler();
    bool lcd = false, uart = false;
    for (std::size_t i = 0; i < checks_.size(); ++i) {
        Check& c = checks_[i];
        if (c.kind == Check::Kind::Pin) {
            board_.gpio(c.port).on_change(c.pin, [this, i](bool) { look_pin(checks_[i]); });
        }
        lcd = lcd || c.kind == Check::Kind::LcdText;
        uart = uart || c.kind == Check::Kind::UartText || c.kind == Check::Kind::UartAbsent;
        // At its start the check sees the state of things as they are then.
        sched.at(c.from, [this, i] {
            Check& k = checks_[i];
            warnings_at_start_[i] = warning_count(k);
            uart_start_[i] = board_.terminal().received().size();
            switch (k.kind) {
                case Check::Kind::LcdText:
                    look_lcd(k);
                    break;
                case Check::Kind::Pin:
                    look_pin(k);
                    break;
                case Check::Kind::Counter:
                    look_counter(k);
                    break;
                default:
                    break;
            }
        });
        if (c.deadline) {
            sched.at(*c.deadline, [this, i] { at_deadline(checks_[i]); });
        }
    }
    if (lcd) {
        board_.lcd().on_change([this] {
            for (auto& c : checks_) {
                if (c.kind == Check::Kind::LcdText) {
                    look_lcd(c);
                }
            }
        });
    }
    if (uart) {
        board_.terminal().on_byte([this](const SerialTerminal::Byte&) {
            const std::size_t index = board_.terminal().received().size() - 1;
            for (auto& c : checks_) {
                if (c.kind == Check::Kind::UartText || c.kind == Check::Kind::UartAbsent) {
                    look_uart(c, index);
                }
            }
        });
    }
}

std::uint64_t Watch::warning_count(const Check& c) const {
    return c.warning == "any" ? board_.diag().total() : board_.diag().count(c.warning);
}

bool Watch::active(const Check& c) const noexcept {
    const Cycles now = board_.machine().scheduler().now();
    return c.state == Check::State::Pending && now >= c.from && (!c.deadline || now <= *c.deadline);
}

void Watch::decide(Check& c, Check::State s, Cycles at, std::string detail) {
    if (c.state != Check::State::Pending) {
        return;
    }
    c.state = s;
    c.decided_at = at;
    c.detail = std::move(detail);
}

void Watch::look_lcd(Check& c) {
    if (!active(c)) {
        return;
    }
    const auto rows = board_.lcd().rows();
    for (int r = 0; r < 4; ++r) {
        if ((c.row < 0 || c.row == r) &&
            rows[static_cast<std::size_t>(r)].find(c.text) != std::string::npos) {
            decide(
                c, Check::State::Met, board_.scheduler().now(),
                fmt::format("row {} shows \"{}\"", r, trimmed(rows[static_cast<std::size_t>(r)])));
            return;
        }
    }
}

void Watch::look_pin(Check& c) {
    if (!active(c)) {
        return;
    }
    if (board_.gpio(c.port).level(c.pin) == c.level) {
        decide(c, Check::State::Met, board_.scheduler().now(),
               fmt::format("P{}{} is {}", c.port, c.pin, c.level ? 1 : 0));
    }
}

void Watch::look_uart(Check& c, std::size_t index) {
    const std::size_t i = static_cast<std::size_t>(&c - checks_.data());
    if (!active(c) || index < uart_start_[i]) {
        return;
    }
    // The text since the check started, up to this byte.
    const auto& bytes = board_.terminal().received();
    const std::size_t n = c.text.size();
    if (index + 1 < uart_start_[i] + n) {
        return;
    }
    std::string tail;
    for (std::size_t k = index + 1 - n; k <= index; ++k) {
        tail.push_back(static_cast<char>(bytes[k].value));
    }
    if (tail != c.text) {
        return;
    }
    const auto state = c.negative() ? Check::State::Failed : Check::State::Met;
    decide(c, state, bytes[index].stop, fmt::format("the console received \"{}\"", c.text));
}

void Watch::look_counter(Check& c) {
    if (!active(c)) {
        return;
    }
    const auto report = make_report(board_, RunSummary{});
    const nlohmann::json::json_pointer ptr(c.pointer);
    if (!report.contains(ptr) || !report.at(ptr).is_number()) {
        decide(c, Check::State::Failed, board_.scheduler().now(),
               fmt::format("the report has no number at {}", c.pointer));
        return;
    }
    const double v = report.at(ptr).get<double>();
    if (compare(v, c.op, c.value)) {
        decide(c, Check::State::Met, board_.scheduler().now(),
               fmt::format("{} is {}", c.pointer, v));
    } else {
        c.detail = fmt::format("{} was {}", c.pointer, v);
    }
}

void Watch::look_warnings(Check& c) {
    if (!active(c)) {
        return;
    }
    const std::size_t i = static_cast<std::size_t>(&c - checks_.data());
    if (warning_count(c) <= warnings_at_start_[i]) {
        return;
    }
    Cycles when = board_.scheduler().now();
    std::string message;
    for (auto it = board_.diag().warnings().rbegin(); it != board_.diag().warnings().rend(); ++it) {
        if ((c.warning == "any" || it->kind == c.warning) && it->time >= c.from) {
            when = it->time;
            message = it->message;
        }
    }
    decide(c, Check::State::Failed, when,
           fmt::format("warning {}", message.empty() ? "[" + c.warning + "] given" : message));
}

void Watch::at_deadline(Check& c) {
    if (c.state != Check::State::Pending) {
        return;
    }
    switch (c.kind) {
        case Check::Kind::Counter:
            look_counter(c);
            break;
        case Check::Kind::NoWarning:
            look_warnings(c);
            break;
        default:
            break;
    }
    if (c.state != Check::State::Pending) {
        return;
    }
    if (c.negative()) {
        decide(c, Check::State::Met, *c.deadline, "not seen before the deadline");
    } else {
        decide(c, Check::State::TimedOut, *c.deadline,
               c.detail.empty() ? "not seen before the deadline" : c.detail);
    }
}

void Watch::poll() {
    for (auto& c : checks_) {
        if (c.kind == Check::Kind::Counter) {
            look_counter(c);
        } else if (c.kind == Check::Kind::NoWarning) {
            look_warnings(c);
        }
    }
}

void Watch::finish() {
    poll();
    const Cycles now = board_.scheduler().now();
    for (auto& c : checks_) {
        if (c.state != Check::State::Pending) {
            continue;
        }
        if (c.negative()) {
            decide(c, Check::State::Met, now, "not seen while the run went on");
        } else {
            decide(c, Check::State::TimedOut, now,
                   c.detail.empty() ? "not seen before the run ended" : c.detail);
        }
    }
}

Watch::Verdict Watch::verdict() const {
    // Checks with an end of their own (positive ones, negative ones with a
    // deadline) decide when the run may stop; negative checks without a
    // deadline keep it going only when there is nothing else.
    bool waiting = false, open_negative = false, any_with_end = false;
    for (const auto& c : checks_) {
        if (c.state == Check::State::Failed) {
            return Verdict::Failed;
        }
        if (c.state == Check::State::TimedOut) {
            return Verdict::TimedOut;
        }
        const bool has_end = !c.negative() || c.deadline.has_value();
        any_with_end = any_with_end || has_end;
        if (c.state == Check::State::Pending) {
            waiting = waiting || has_end;
            open_negative = open_negative || !has_end;
        }
    }
    return waiting || (open_negative && !any_with_end) ? Verdict::Running : Verdict::AllMet;
}

const Check* Watch::first_unmet() const {
    const Check* first = nullptr;
    for (const auto& c : checks_) {
        if ((c.state == Check::State::Failed || c.state == Check::State::TimedOut) &&
            (first == nullptr || c.decided_at < first->decided_at)) {
            first = &c;
        }
    }
    return first;
}

nlohmann::json Watch::to_json() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : checks_) {
        nlohmann::json j = {{"check", c.label},
                            {"from_s", to_seconds(c.from)},
                            {"deadline_s", c.deadline ? nlohmann::json(to_seconds(*c.deadline))
                                                      : nlohmann::json(nullptr)},
                            {"state", state_name(c.state)},
                            {"detail", c.detail}};
        j["time_s"] = c.state == Check::State::Pending ? nlohmann::json(nullptr)
                                                       : nlohmann::json(to_seconds(c.decided_at));
        list.push_back(j);
    }
    return {{"verdict", verdict_name(verdict())}, {"checks", list}};
}

}  // namespace tw
