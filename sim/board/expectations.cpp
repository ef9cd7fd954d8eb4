#include "board/expectations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "board/board.hpp"
#include "chip/mcu.hpp"
#include "chip/gpio.hpp"
#include "chip/i2c.hpp"
#include "chip/timer.hpp"
#include "core/warning_kinds.hpp"
#include "parts/hd44780.hpp"
#include "parts/lcd_backpack.hpp"
#include "parts/led.hpp"
#include "parts/terminal.hpp"

namespace tw {

namespace {

// Console lines kept for a check that matches by line, and shown when one
// fails.
constexpr std::size_t kLineLimit = 4096, kTailLines = 3;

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

std::string strip(std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// Text from the image, made printable for a message.
std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c != 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("\\x{:02X}", c);
        }
    }
    return out;
}

// Numbers in a text: an optional sign (not after a letter or digit),
// digits with an optional fraction, an optional exponent.
std::vector<double> numbers_in(std::string_view s) {
    std::vector<double> out;
    auto digit = [&](std::size_t k) {
        return k < s.size() && std::isdigit(static_cast<unsigned char>(s[k])) != 0;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        bool negative = false;
        const bool after_word =
            i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) != 0 || s[i - 1] == '.');
        if (after_word) {
            // Digits in a word (PA2, x86) are no number: skip the word.
            while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i])) != 0) {
                ++i;
            }
            i += i == start ? 1 : 0;
            continue;
        }
        if ((s[i] == '-' || s[i] == '+') &&
            (digit(i + 1) || (i + 2 < s.size() && s[i + 1] == '.' && digit(i + 2)))) {
            negative = s[i] == '-';
            start = i + 1;
        } else if (!(digit(i) || (s[i] == '.' && digit(i + 1)))) {
            ++i;
            continue;
        }
        double v = 0;
        const auto r = std::from_chars(s.data() + start, s.data() + s.size(), v);
        if (r.ec != std::errc()) {
            i = start + 1;
            continue;
        }
        out.push_back(negative ? -v : v);
        i = static_cast<std::size_t>(r.ptr - s.data());
    }
    return out;
}

std::string seconds(Picoseconds t) {
    return fmt::format("{:.6f} s", to_seconds(t));
}

// What a counter's value reads as a number: booleans as 0 and 1.
std::optional<double> as_number(const nlohmann::json& v) {
    if (v.is_boolean()) {
        return v.get<bool>() ? 1.0 : 0.0;
    }
    if (v.is_number()) {
        return v.get<double>();
    }
    return std::nullopt;
}

std::string number_text(double v) {
    return fmt::format("{}", v);
}

}  // namespace

// ---- matches

bool TextMatch::matches(std::string_view s) const {
    switch (kind) {
        case Kind::Text:
            return s.find(text) != std::string_view::npos;
        case Kind::Regex:
            return std::regex_search(s.begin(), s.end(), *regex);
        case Kind::Number:
            for (const double v : numbers_in(s)) {
                if (std::fabs(v - value) <= tolerance) {
                    return true;
                }
            }
            return false;
    }
    return false;
}

std::string TextMatch::describe() const {
    switch (kind) {
        case Kind::Text:
            return fmt::format("\"{}\"", printable(text));
        case Kind::Regex:
            return fmt::format("/{}/", printable(text));
        case Kind::Number:
            return tolerance > 0 ? fmt::format("a number within {} ± {}", number_text(value),
                                               number_text(tolerance))
                                 : fmt::format("the number {}", number_text(value));
    }
    return text;
}

TextMatch parse_match(const std::string& text) {
    TextMatch m;
    if (text.empty()) {
        throw ExpectationError("no text to look for");
    }
    if (text[0] == '=') {
        m.text = text.substr(1);
        if (m.text.empty()) {
            throw ExpectationError("no text to look for after '='");
        }
        return m;
    }
    if (text[0] == '/') {
        if (text.size() < 3 || text.back() != '/') {
            throw ExpectationError(fmt::format(
                "'{}': a regular expression is /PATTERN/ (=TEXT for a text that starts with /)",
                text));
        }
        m.kind = TextMatch::Kind::Regex;
        m.text = text.substr(1, text.size() - 2);
        try {
            m.regex = std::make_shared<const std::regex>(m.text, std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
            throw ExpectationError(fmt::format("'{}' is not a regular expression: {}", text,
                                               e.what()));
        }
        return m;
    }
    if (text[0] == '~') {
        m.kind = TextMatch::Kind::Number;
        std::string body = text.substr(1);
        std::string tol;
        for (const char* sep : {"+-", "\xC2\xB1"}) {  // +- or ±
            if (const auto at = body.find(sep); at != std::string::npos) {
                tol = body.substr(at + std::string_view(sep).size());
                body.erase(at);
                break;
            }
        }
        const char* form = "a number with a tolerance, ~VALUE+-TOLERANCE";
        m.value = parse_number(strip(body), form);
        if (!tol.empty() || body.size() + 1 < text.size()) {
            m.tolerance = parse_number(strip(tol), form);
            if (m.tolerance < 0) {
                throw ExpectationError(fmt::format("'{}': the tolerance is not negative", text));
            }
        }
        return m;
    }
    m.text = text;
    return m;
}

// ---- names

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

const char* when_name(Check::When w) noexcept {
    switch (w) {
        case Check::When::Eventually:
            return "eventually";
        case Check::When::Always:
            return "always";
        case Check::When::AtEnd:
            return "at-end";
    }
    return "eventually";
}

// ---- parsing

std::optional<double> split_deadline(std::string& arg) {
    const auto at = arg.rfind('@');
    if (at == std::string::npos || arg.find('/', at) != std::string::npos) {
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

Check parse_lcd_expectation(const std::string& arg, bool with_deadline) {
    Check c;
    c.kind = Check::Kind::LcdText;
    c.label = "expect-lcd " + arg;
    std::string text = arg;
    if (with_deadline) {
        set_deadline(c, split_deadline(text));
    }
    // ROW: digits then a colon; *: any row.
    const auto digits = text.find_first_not_of("0123456789");
    if (text.size() >= 2 && text[0] == '*' && text[1] == ':') {
        text.erase(0, 2);
    } else if (digits != 0 && digits != std::string::npos && text[digits] == ':') {
        const std::string row = text.substr(0, digits);
        if (row.size() > 1 || row[0] > '3') {
            throw ExpectationError(fmt::format(
                "'{}': row {} does not exist, the display has rows 0 to 3 (*:TEXT for a text "
                "that starts with digits and a colon)",
                arg, row));
        }
        c.row = row[0] - '0';
        text.erase(0, digits + 1);
    }
    try {
        c.match = parse_match(text);
    } catch (const ExpectationError& e) {
        throw ExpectationError(fmt::format("'{}': {}", c.label, e.what()));
    }
    if (c.match.kind == TextMatch::Kind::Text && c.match.text.size() > 20) {
        throw ExpectationError(fmt::format("'{}': longer than a row of the 20x4 display", c.label));
    }
    return c;
}

Check parse_uart_expectation(const std::string& arg, bool must_not_appear, bool with_deadline) {
    Check c;
    c.kind = must_not_appear ? Check::Kind::UartAbsent : Check::Kind::UartText;
    c.label = (must_not_appear ? "fail-uart " : "expect-uart ") + arg;
    std::string text = arg;
    if (with_deadline) {
        set_deadline(c, split_deadline(text));
    }
    try {
        c.match = parse_match(text);
    } catch (const ExpectationError& e) {
        throw ExpectationError(fmt::format("'{}': {}", c.label, e.what()));
    }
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

namespace {

// The report's key nearest to a pointer that names none: among the keys
// under the longest prefix that exists.
std::string nearest_key(const std::string& pointer) {
    std::string parent = pointer.substr(0, pointer.rfind('/'));
    while (!parent.empty() && !ReportValue::find(parent)) {
        parent = parent.substr(0, parent.rfind('/'));
    }
    std::string best;
    std::size_t best_d = std::string::npos;
    for (const auto& k : report_keys(parent)) {
        // Edit distance of the last token.
        const std::string a = pointer.substr(parent.size()), b = k.substr(parent.size());
        std::vector<std::size_t> row(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j) {
            row[j] = j;
        }
        for (std::size_t i = 1; i <= a.size(); ++i) {
            std::size_t diag = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t up = row[j];
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
                diag = up;
            }
        }
        if (row[b.size()] < best_d) {
            best_d = row[b.size()];
            best = k;
        }
    }
    return best;
}

}  // namespace

Check parse_counter_expectation(const std::string& arg) {
    Check c;
    c.kind = Check::Kind::Counter;
    c.label = "expect-counter " + arg;
    std::string text = arg;
    set_deadline(c, split_deadline(text));
    text = strip(text);
    for (const auto w : {Check::When::Eventually, Check::When::Always, Check::When::AtEnd}) {
        const std::string word = when_name(w);
        if (text.rfind(word + " ", 0) == 0) {
            c.when_written = w;
            text.erase(0, word.size());
            break;
        }
    }
    const auto op_at = text.find_first_of("=!<>");
    if (op_at == std::string::npos || op_at == 0) {
        throw ExpectationError(fmt::format(
            "'{}' is not [eventually|always|at-end] POINTER OP VALUE, e.g. /i2c/nacks == 0", arg));
    }
    std::size_t op_len = 1;
    if (op_at + 1 < text.size() && text[op_at + 1] == '=') {
        op_len = 2;
    }
    c.op = text.substr(op_at, op_len);
    if (c.op == "=" || c.op == "!") {
        throw ExpectationError(fmt::format("'{}': the comparison is one of == != < <= > >=", arg));
    }
    c.pointer = strip(text.substr(0, op_at));
    if (c.pointer.empty() || c.pointer[0] != '/') {
        throw ExpectationError(
            fmt::format("'{}': the counter is a path into the report, e.g. /i2c/nacks", arg));
    }
    const auto found = ReportValue::find(c.pointer);
    if (!found) {
        throw ExpectationError(fmt::format("'{}': the report has no {} (nearest: {})", arg,
                                           c.pointer, nearest_key(c.pointer)));
    }
    if (found->host()) {
        throw ExpectationError(fmt::format(
            "'{}': {} is measured on the host, not simulated: a check on it would not give the "
            "same verdict twice",
            arg, c.pointer));
    }
    c.value = parse_number(strip(text.substr(op_at + op_len)), "the value to compare with");
    return c;
}

void check_warning_kind(const std::string& kind, bool any_allowed) {
    if (kind.empty()) {
        throw ExpectationError("which kind of warning? (--list-warnings lists them)");
    }
    if ((any_allowed && kind == "any") || is_warning_kind(kind)) {
        return;
    }
    throw ExpectationError(
        fmt::format("'{}' is not a kind of warning (nearest: {}; --list-warnings lists them)",
                    printable(kind), nearest_warning_kind(kind)));
}

Check parse_no_warning(const std::string& kind) {
    Check c;
    c.kind = Check::Kind::NoWarning;
    c.label = "no-warning " + kind;
    std::string text = kind;
    set_deadline(c, split_deadline(text));
    try {
        check_warning_kind(text, true);
    } catch (const ExpectationError& e) {
        throw ExpectationError(fmt::format("no-warning: {}", e.what()));
    }
    c.warning = text;
    return c;
}

std::vector<std::string> console_tail(const std::string& text, std::size_t n) {
    std::vector<std::string> lines;
    std::string cur;
    for (char ch : text) {
        if (ch == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else if (ch != '\r') {
            cur.push_back(ch);
        }
    }
    if (!cur.empty()) {
        lines.push_back(cur);
    }
    const std::size_t from = lines.size() > n ? lines.size() - n : 0;
    std::vector<std::string> out;
    for (std::size_t i = from; i < lines.size(); ++i) {
        out.push_back(printable(lines[i]));
    }
    return out;
}

// ---- the watch

Watch::Watch(Board& board, std::vector<Check> checks, std::set<std::string> allowed)
    : board_(board),
      checks_(std::move(checks)),
      allowed_(std::move(allowed)),
      counters_(checks_.size()),
      uart_start_(checks_.size(), 0),
      uart_line_(checks_.size()),
      pin_changed_at_(checks_.size()) {
    // Counters name keys of the report (the parser made sure of it).
    for (std::size_t i = 0; i < checks_.size(); ++i) {
        if (checks_[i].kind == Check::Kind::Counter) {
            counters_[i].value = ReportValue::find(checks_[i].pointer);
            if (!counters_[i].value) {
                throw ExpectationError(fmt::format("'{}': the report has no {}",
                                                   checks_[i].label, checks_[i].pointer));
            }
        }
    }
    Scheduler& sched = board_.scheduler();
    bool lcd = false, uart = false, warnings = false;
    for (std::size_t i = 0; i < checks_.size(); ++i) {
        Check& c = checks_[i];
        switch (c.kind) {
            case Check::Kind::Pin:
                board_.gpio(c.port).on_change(c.pin, [this, i](bool) {
                    pin_changed_at_[i] = board_.scheduler().now();
                    look_pin(checks_[i]);
                });
                break;
            case Check::Kind::Counter:
                follow(counters_[i].value->source());
                break;
            case Check::Kind::LcdText:
                lcd = true;
                break;
            case Check::Kind::UartText:
            case Check::Kind::UartAbsent:
                uart = true;
                break;
            case Check::Kind::NoWarning:
                warnings = true;
                break;
        }
        // At its start the check sees the state of things as they are then.
        sched.at(c.from, [this, i] {
            Check& k = checks_[i];
            uart_start_[i] = board_.console().bytes().size();
            switch (k.kind) {
                case Check::Kind::LcdText:
                    look_lcd(k);
                    break;
                case Check::Kind::Pin:
                    look_pin(k);
                    break;
                case Check::Kind::Counter:
                    if (k.when() != Check::When::AtEnd) {
                        look_counter(i);
                    }
                    break;
                default:
                    break;
            }
        });
        if (c.deadline) {
            sched.at(*c.deadline, [this, i] { end_window(i, *checks_[i].deadline); });
        }
    }
    if (lcd && !board_.has_display()) {
        throw ExpectationError("expect-lcd: the board has no LCD");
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
        board_.console().on_byte([this](const ConsoleLog::Byte&) {
            const std::size_t index = board_.console().bytes().size() - 1;
            for (std::size_t i = 0; i < checks_.size(); ++i) {
                const auto k = checks_[i].kind;
                if (k == Check::Kind::UartText || k == Check::Kind::UartAbsent) {
                    look_byte(i, index);
                }
            }
        });
    }
    if (warnings) {
        board_.diag().listen([this](const Warning& w) {
            for (std::size_t i = 0; i < checks_.size(); ++i) {
                if (checks_[i].kind == Check::Kind::NoWarning) {
                    look_warning(i, w);
                }
            }
        });
    }
}

// Counters are looked at again on the changes that can move them; the look
// itself waits for the end of the present event (so that the change is
// complete) and is made once however many changes come at that time.
void Watch::follow(ReportSource source) {
    if (!followed_.insert(source).second) {
        return;
    }
    auto on_change = [this, source] {
        for (std::size_t i = 0; i < checks_.size(); ++i) {
            if (counters_[i].value && counters_[i].value->source() == source) {
                queue_counter(i);
            }
        }
    };
    switch (source) {
        case ReportSource::Steps:
            if (const auto& st = board_.description().stepper) {
                board_.mcu().pin(st->step).on_change([on_change](bool) { on_change(); });
                board_.mcu().pin(st->dir).on_change([on_change](bool) { on_change(); });
            }
            board_.tim2().on_update(on_change);
            break;
        case ReportSource::Encoder:
            if (const auto& enc = board_.description().encoder) {
                board_.mcu().pin(enc->a).on_change([on_change](bool) { on_change(); });
                board_.mcu().pin(enc->b).on_change([on_change](bool) { on_change(); });
            }
            break;
        case ReportSource::Display:
            if (board_.has_display()) {
                board_.lcd().on_change(on_change);
                board_.backpack().on_backlight([on_change](bool) { on_change(); });
            }
            break;
        case ReportSource::Led:
            if (board_.has_ld2()) {
                board_.ld2().on_change([on_change](bool) { on_change(); });
            }
            break;
        case ReportSource::I2c:
            if (board_.has_i2c_bus()) {
                board_.bus_controller().on_wire([on_change](const I2cSegment&) { on_change(); });
                board_.bus_controller().on_transaction_end(
                    [on_change](const I2cTransaction&) { on_change(); });
            }
            break;
        case ReportSource::Console:
            if (board_.has_terminal()) {
                board_.terminal().on_byte(
                    [on_change](const SerialTerminal::Byte&) { on_change(); });
            }
            break;
        case ReportSource::Warnings:
            board_.diag().listen([on_change](const Warning&) { on_change(); });
            break;
        case ReportSource::Clock:
        case ReportSource::None:
            break;  // looked at after every slice
    }
}

void Watch::queue_counter(std::size_t i) {
    CounterLook& look = counters_[i];
    if (look.queued || checks_[i].state != Check::State::Pending ||
        checks_[i].when() == Check::When::AtEnd) {
        return;
    }
    look.queued = true;
    board_.scheduler().after(0, [this, i] {
        counters_[i].queued = false;
        look_counter(i);
    });
}

bool Watch::active(const Check& c) const noexcept {
    const Picoseconds now = board_.machine().scheduler().now();
    return c.state == Check::State::Pending && now >= c.from && (!c.deadline || now <= *c.deadline);
}

void Watch::decide(Check& c, Check::State s, Picoseconds at, std::string detail) {
    if (c.state != Check::State::Pending) {
        return;
    }
    c.state = s;
    c.decided_at = at;
    c.detail = std::move(detail);
    if (s != Check::State::Met) {
        if (board_.has_display()) {
            const auto rows = board_.lcd().rows();
            for (std::size_t r = 0; r < rows.size(); ++r) {
                c.lcd_rows[r] = trimmed(rows[r]);
            }
        }
        c.console_tail = console_tail(board_.console().text(), kTailLines);
    }
}

std::string Watch::lcd_seen(const Check& c) {
    const auto rows = board_.lcd().rows();
    if (c.row >= 0) {
        const std::string now = rows[static_cast<std::size_t>(c.row)];
        // Since when the row has shown it: the display's history, back to
        // the first entry of the run of entries with this text.
        Picoseconds since = 0;
        const auto& h = board_.display_history();
        for (auto it = h.rbegin(); it != h.rend(); ++it) {
            const std::string* row[] = {&it->row0, &it->row1, &it->row2, &it->row3};
            if (*row[c.row] != now) {
                break;
            }
            since = it->time;
        }
        return fmt::format("row {} showed \"{}\" (since {})", c.row, printable(trimmed(now)),
                           seconds(since));
    }
    std::string out = "the rows showed";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out += fmt::format("{} \"{}\"", r == 0 ? "" : " |", printable(trimmed(rows[r])));
    }
    return out;
}

std::string Watch::console_seen() const {
    const auto& bytes = board_.console().bytes();
    if (bytes.empty()) {
        return "the console received nothing";
    }
    const auto tail = console_tail(board_.console().text(), kTailLines);
    std::string out = fmt::format("the console received {} byte(s), the last at {}; its last "
                                  "line(s):",
                                  bytes.size(), seconds(bytes.back().time));
    for (std::size_t k = 0; k < tail.size(); ++k) {
        out += fmt::format("{} \"{}\"", k == 0 ? "" : " |", tail[k]);
    }
    return out;
}

void Watch::look_lcd(Check& c) {
    if (!active(c)) {
        return;
    }
    const auto rows = board_.lcd().rows();
    for (int r = 0; r < 4; ++r) {
        const std::string row = trimmed(rows[static_cast<std::size_t>(r)]);
        if ((c.row < 0 || c.row == r) && c.match.matches(row)) {
            decide(c, Check::State::Met, board_.scheduler().now(),
                   fmt::format("row {} shows \"{}\"", r, printable(row)));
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

void Watch::look_byte(std::size_t i, std::size_t index) {
    Check& c = checks_[i];
    if (!active(c) || index < uart_start_[i]) {
        return;
    }
    const auto& bytes = board_.console().bytes();
    if (c.match.kind != TextMatch::Kind::Text) {
        // Matched by line: each line when it ends.
        const char ch = bytes[index].value;
        if (ch == '\n' || ch == '\r') {
            look_line(i, bytes[index].time);
            uart_line_[i].clear();
        } else {
            std::string& line = uart_line_[i];
            line.push_back(ch);
            if (line.size() > kLineLimit) {
                line.erase(0, line.size() - kLineLimit);
            }
        }
        return;
    }
    // The text since the check started, up to this byte.
    const std::size_t n = c.match.text.size();
    if (index + 1 < uart_start_[i] + n) {
        return;
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (bytes[index + 1 - n + k].value != c.match.text[k]) {
            return;
        }
    }
    if (c.kind == Check::Kind::UartAbsent) {
        decide(c, Check::State::Failed, bytes[index].time,
               fmt::format("{} came at {}; {}", c.match.describe(), seconds(bytes[index].time),
                           console_seen()));
    } else {
        decide(c, Check::State::Met, bytes[index].time,
               fmt::format("the console received {}", c.match.describe()));
    }
}

void Watch::look_line(std::size_t i, Picoseconds at) {
    Check& c = checks_[i];
    const std::string& line = uart_line_[i];
    if (line.empty() || !c.match.matches(line)) {
        return;
    }
    if (c.kind == Check::Kind::UartAbsent) {
        decide(c, Check::State::Failed, at,
               fmt::format("the console line \"{}\" matches {} (at {})", printable(line),
                           c.match.describe(), seconds(at)));
    } else {
        decide(c, Check::State::Met, at,
               fmt::format("the console line \"{}\" matches {}", printable(line),
                           c.match.describe()));
    }
}

void Watch::look_counter(std::size_t i) {
    Check& c = checks_[i];
    if (!active(c)) {
        return;
    }
    const Picoseconds now = board_.scheduler().now();
    const auto v = as_number(counters_[i].value->read(board_));
    const bool holds = v && compare(*v, c.op, c.value);
    const std::string was =
        v ? fmt::format("{} was {}", c.pointer, number_text(*v))
          : fmt::format("the report had no number at {}", c.pointer);
    switch (c.when()) {
        case Check::When::Eventually:
            if (holds) {
                decide(c, Check::State::Met, now,
                       fmt::format("{} is {}", c.pointer, number_text(*v)));
            } else {
                c.detail = was;
            }
            break;
        case Check::When::Always:
            if (!holds) {
                decide(c, Check::State::Failed, now,
                       fmt::format("{} at {} (it must stay {} {})", was, seconds(now), c.op,
                                   number_text(c.value)));
            }
            break;
        case Check::When::AtEnd:
            decide(c, holds ? Check::State::Met : Check::State::Failed, now,
                   fmt::format("{} at {}", was, seconds(now)));
            break;
    }
}

void Watch::look_warning(std::size_t i, const Warning& w) {
    Check& c = checks_[i];
    if (!active(c) || w.time < c.from) {
        return;
    }
    if (c.warning == "any" ? allowed_.count(w.kind) != 0 : w.kind != c.warning) {
        return;
    }
    decide(c, Check::State::Failed, w.time,
           fmt::format("warning at {} pc 0x{:08X} [{}] {}", seconds(w.time), w.pc, w.kind,
                       w.message));
}

// The window of check i ends at `at` (its deadline, or the end of the run).
void Watch::end_window(std::size_t i, Picoseconds at) {
    Check& c = checks_[i];
    if (c.state != Check::State::Pending) {
        return;
    }
    switch (c.kind) {
        case Check::Kind::Counter:
            look_counter(i);
            break;
        case Check::Kind::UartText:
        case Check::Kind::UartAbsent:
            if (c.match.kind != TextMatch::Kind::Text) {
                look_line(i, at);  // the line not ended yet
            }
            break;
        default:
            break;
    }
    if (c.state != Check::State::Pending) {
        return;
    }
    const std::string window = c.deadline ? "its deadline" : "the end of the run";
    switch (c.kind) {
        case Check::Kind::LcdText:
            decide(c, Check::State::TimedOut, at,
                   fmt::format("{} not shown by {}: {}", c.match.describe(), window, lcd_seen(c)));
            break;
        case Check::Kind::UartText:
            decide(c, Check::State::TimedOut, at,
                   fmt::format("{} not received by {}: {}", c.match.describe(), window,
                               console_seen()));
            break;
        case Check::Kind::Pin: {
            const bool level = board_.gpio(c.port).level(c.pin);
            decide(c, Check::State::TimedOut, at,
                   pin_changed_at_[i]
                       ? fmt::format("P{}{} was {} (since its last edge at {})", c.port, c.pin,
                                     level ? 1 : 0, seconds(*pin_changed_at_[i]))
                       : fmt::format("P{}{} was {} all along", c.port, c.pin, level ? 1 : 0));
            break;
        }
        case Check::Kind::Counter:
            if (c.when() == Check::When::Always) {
                decide(c, Check::State::Met, at,
                       fmt::format("{} {} {} held from {} to {}", c.pointer, c.op,
                                   number_text(c.value), seconds(c.from), seconds(at)));
            } else {  // eventually, never met
                decide(c, Check::State::TimedOut, at,
                       fmt::format("{} at {} ({})", c.detail.empty() ? "not looked at" : c.detail,
                                   seconds(at), window));
            }
            break;
        case Check::Kind::UartAbsent:
            decide(c, Check::State::Met, at,
                   fmt::format("{} did not come from {} to {}", c.match.describe(),
                               seconds(c.from), seconds(at)));
            break;
        case Check::Kind::NoWarning:
            decide(c, Check::State::Met, at,
                   fmt::format("no warning{} from {} to {}",
                               c.warning == "any" ? std::string() : " [" + c.warning + "]",
                               seconds(c.from), seconds(at)));
            break;
    }
}

void Watch::poll() {
    for (std::size_t i = 0; i < checks_.size(); ++i) {
        if (checks_[i].kind == Check::Kind::Counter && checks_[i].when() != Check::When::AtEnd) {
            look_counter(i);
        }
    }
}

void Watch::finish() {
    poll();
    const Picoseconds now = board_.scheduler().now();
    for (std::size_t i = 0; i < checks_.size(); ++i) {
        end_window(i, now);
    }
}

bool Watch::decided() const noexcept {
    return std::none_of(checks_.begin(), checks_.end(),
                        [](const Check& c) { return c.state == Check::State::Pending; });
}

Watch::Verdict Watch::verdict() const {
    bool failed = false, timed_out = false, open = false;
    for (const auto& c : checks_) {
        failed = failed || c.state == Check::State::Failed;
        timed_out = timed_out || c.state == Check::State::TimedOut;
        open = open || c.state == Check::State::Pending;
    }
    return failed      ? Verdict::Failed
           : timed_out ? Verdict::TimedOut
           : open      ? Verdict::Running
                       : Verdict::AllMet;
}

std::vector<const Check*> Watch::unmet() const {
    std::vector<const Check*> out;
    for (const auto& c : checks_) {
        if (c.state == Check::State::Failed || c.state == Check::State::TimedOut) {
            out.push_back(&c);
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Check* a, const Check* b) { return a->decided_at < b->decided_at; });
    return out;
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
        if (c.kind == Check::Kind::Counter) {
            j["when"] = when_name(c.when());
        }
        j["time_s"] = c.state == Check::State::Pending ? nlohmann::json(nullptr)
                                                       : nlohmann::json(to_seconds(c.decided_at));
        list.push_back(j);
    }
    nlohmann::json out = {{"verdict", verdict_name(verdict())}, {"checks", list}};
    if (const auto bad = unmet(); !bad.empty()) {
        const Check& c = *bad.front();
        out["at_failure"] = {{"check", c.label},
                             {"time_s", to_seconds(c.decided_at)},
                             {"lcd_rows", c.lcd_rows},
                             {"console_tail", c.console_tail}};
    }
    return out;
}

}  // namespace tw
