/*
 * Reads YAML scenario files, runs each scenario on a simulated board and turns the outcome into an
 * exit code, a message, a JSON report and JUnit XML. load_scenarios passes the text to
 * parse_scenarios, which has parse_one check each entry and build its stimuli (closures over
 * values already checked) and its checks; errors found there are thrown as ScenarioError.
 * run_scenario then builds a Board, has arm put the stimuli on its scheduler, and advances
 * simulated time in short slices, polling a Watch that decides the checks. Its results, gathered
 * by the caller, are what junit_xml prints.
 */
#include "board/scenario.hpp"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/bounds.hpp"
#include "core/i2c_bus.hpp"
#include "parts/pcf8574.hpp"
#include "parts/push_button.hpp"
#include "parts/terminal.hpp"
#include "board/external_part.hpp"
#include "board/report.hpp"

namespace tw {

namespace {

// Errors name the file and the (1-based) line of the node at fault.
struct Where {
    // A reference, so the string must outlive the Where. That holds in parse_scenarios, where both
    // last for the call; the functions a Maker returns must not keep the Where, since they run
    // long after it is gone.
    const std::string& file;
    double max_rpm;  // fastest shaft the encoder input can follow
    [[noreturn]] void fail(const YAML::Node& n, const std::string& msg) const {
        const auto m = n.Mark();
        throw ScenarioError(
            fmt::format("{}:{}: {}", file, m.line >= 0 ? m.line + 1 : 1, terminal_safe(msg)));
    }
    // A finite number: YAML's .nan and .inf are refused like text. Numbers
    // are read as the options read theirs (a value too close to 0 for a
    // double is that nearest double, not an error).
    double number(const YAML::Node& n, const std::string& what) const {
        if (!n.IsScalar()) {
            fail(n, fmt::format("{} must be a number", what));
        }
        // A text that read_number does not take gets a second try with yaml-cpp's own conversion.
        // That one turns .inf and .nan into doubles without complaint, which is why the finiteness
        // test has to come after it.
        if (const auto v = read_number(n.Scalar())) {
            return *v;
        }
        double v = 0;
        try {
            v = n.as<double>();
        } catch (const YAML::Exception&) {
            fail(n, fmt::format("{} must be a number, not {}", what, quote_value(n.Scalar())));
        }
        if (!std::isfinite(v)) {
            fail(n, fmt::format("{} must be a finite number, not {}", what,
                                quote_value(n.Scalar())));
        }
        return v;
    }
    // A number within `b`, refused in the options' words.
    double bounded(const YAML::Node& n, const std::string& what, const Bounds& b) const {
        const double v = number(n, what);
        // The bounds check gets both the value and its spelling in the file, and answers with the
        // reason for refusal; an empty reason means the value is accepted.
        const std::string why = out_of_bounds(v, n.Scalar(), b);
        if (!why.empty()) {
            fail(n, fmt::format("{}: {}", what, why));
        }
        return v;
    }
    // A shaft speed whose encoder edges come no faster than the core clock.
    double rpm(const YAML::Node& n, const std::string& what) const {
        const double v = number(n, what);
        // The sign gives the direction of rotation, so the limit applies to the magnitude.
        if (std::fabs(v) > max_rpm) {
            // The limit is rounded down because the format alone could round it up and name a
            // speed that is itself refused: 400000.7 would be shown as 400001.
            fail(n, fmt::format("{} {} is faster than the encoder input can follow (at most {:.0f} "
                                "rpm either way, one edge per core clock)",
                                what, quote_value(n.Scalar()), std::floor(max_rpm)));
        }
        return v;
    }
    // Returns the scalar as it is spelled, with no conversion: an unquoted true or 5 comes back as
    // those characters. The hardfault stimulus relies on this when it compares with "true".
    std::string text(const YAML::Node& n, const std::string& what) const {
        if (!n.IsScalar()) {
            fail(n, fmt::format("{} must be a text", what));
        }
        return n.Scalar();
    }
};

// Makes a step's action from its value; `lasts` is set to the seconds after
// the step's time that it goes on acting (a window, a profile).
using Maker = std::function<std::function<void(Board&)>(const YAML::Node&, double at,
                                                        const Where&, double& lasts)>;

// What a step can do to the board. New kinds go here.
const std::map<std::string, Maker>& stimuli() {
    // Built on the first call and shared from then on. Makers run while the file is parsed and do
    // the refusing there, so the functions they return hold copies of checked values and depend on
    // neither the YAML nodes nor the Where. The key also becomes the stimulus's label, which arm
    // compares: a new kind that needs a part some boards lack needs a line there too.
    static const std::map<std::string, Maker> kinds = {
        {"encoder-rpm",
         [](const YAML::Node& v, double, const Where& w, double&) -> std::function<void(Board&)> {
             const double rpm = w.rpm(v, "encoder-rpm");
             return [rpm](Board& b) { b.drive_encoder(rpm); };
         }},
        {"encoder-profile",
         [](const YAML::Node& v, double at, const Where& w,
            double& lasts) -> std::function<void(Board&)> {
             // [[seconds after the step, rpm], ...], times increasing.
             if (!v.IsSequence() || v.size() == 0) {
                 w.fail(v, "encoder-profile is a list of [seconds, rpm] pairs");
             }
             std::vector<Shaft::ProfilePoint> pts;
             for (const auto& p : v) {
                 if (!p.IsSequence() || p.size() != 2) {
                     w.fail(p, "each point of encoder-profile is [seconds, rpm]");
                 }
                 // The file gives times relative to the step, but the profile stores absolute
                 // ones. For a step at 2 s, points at 0.5 and 1.5 are stored as 2.5 and 3.5. The
                 // upper bound shrinks by `at` so that the sum stays within kMaxRunSeconds.
                 const double t =
                     at + w.bounded(p[0], "the point's time (seconds after the step)",
                                    Bounds{0, kMaxRunSeconds - at, " s"});
                 // Equal times are refused as well, so no two points share an instant.
                 if (!pts.empty() && t <= pts.back().time_s) {
                     w.fail(p, "the times of encoder-profile must increase");
                 }
                 pts.push_back({t, w.rpm(p[1], "the point's rpm")});
             }
             // Back to a length relative to the step, because parse_one adds `at` again: 3.5 - 2
             // gives 1.5 s.
             lasts = pts.back().time_s - at;
             return [pts](Board& b) { b.drive_encoder(pts); };
         }},
        {"sda-low",
         [](const YAML::Node& v, double, const Where& w,
            double& lasts) -> std::function<void(Board&)> {
             // true / false, or for how many seconds.
             if (v.IsScalar() && (v.Scalar() == "true" || v.Scalar() == "false")) {
                 // Only these two spellings switch the line without a time limit; anything else is
                 // read as a number of seconds. `lasts` stays 0 here, so a hold begun with true
                 // does not by itself keep the run going.
                 const bool held = v.Scalar() == "true";
                 return [held](Board& b) { b.inject_sda_low(held); };
             }
             const double s = w.bounded(v, "sda-low (true, false or seconds)", kDurationBounds);
             lasts = s;
             // The release is a separate event, counted from the moment the step is applied, and
             // the first call is also told that end as an absolute time. A step at 1 s with the
             // value 0.2 pulls the line low, passes 1.2, and releases it at 1.2 s.
             return [s](Board& b) {
                 b.inject_sda_low(true, to_seconds(b.scheduler().now()) + s);
                 b.scheduler().after(from_seconds(s), [&b] { b.inject_sda_low(false); });
             };
         }},
        {"expander",
         [](const YAML::Node& v, double, const Where& w, double&) -> std::function<void(Board&)> {
             const std::string s = w.text(v, "expander");
             Pcf8574::Presence p = Pcf8574::Presence::Present;
             if (s == "absent") {
                 p = Pcf8574::Presence::Absent;
             } else if (s == "nack") {
                 p = Pcf8574::Presence::NotAcknowledging;
             } else if (s != "present") {
                 w.fail(v, fmt::format("expander is present, absent or nack, not {}", quote_value(s)));
             }
             return [p](Board& b) { b.set_expander_presence(p); };
         }},
        {"serial",
         [](const YAML::Node& v, double, const Where& w, double&) -> std::function<void(Board&)> {
             const std::string s = w.text(v, "serial");
             return [s](Board& b) { b.terminal().send(s, b.scheduler().now()); };
         }},
        {"hardfault",
         [](const YAML::Node& v, double at, const Where& w, double&) -> std::function<void(Board&)> {
             // Anything but true is refused, so a step with false is an error and not a step that
             // quietly does nothing.
             if (w.text(v, "hardfault") != "true") {
                 w.fail(v, "hardfault: true forces a HardFault at the step's time");
             }
             return [at](Board& b) {
                 b.inject_hard_fault(
                     fmt::format("HardFault forced by the scenario at {:.6f} s", at));
             };
         }},
        {"button",
         [](const YAML::Node& v, double, const Where& w,
            double& lasts) -> std::function<void(Board&)> {
             // The Nucleo's B1: "press" (0.1 s) or for how many seconds.
             double s = 0.1;
             if (!(v.IsScalar() && v.Scalar() == "press")) {
                 s = w.bounded(v, "button (press or seconds held)", kDurationBounds);
             }
             // Reporting the hold time moves the stimulus's end to the release, so the run is not
             // cut short while the button is still down.
             lasts = s;
             return [s](Board& b) { b.button().press(b.scheduler().now(), from_seconds(s)); };
         }},
    };
    return kinds;
}

// Keep this in step with make_check: a kind added here without a branch of its own there would
// fall through to parse_no_warning.
const std::set<std::string> kCheckKinds = {"expect-lcd", "expect-uart",    "fail-uart",
                                           "expect-pin", "expect-counter", "no-warning"};
// (row: is refused with the form to write instead.)
const std::set<std::string> kStepModifiers = {"at", "within", "by", "row"};

// A check as the command line writes it, without the '@' deadline (a
// scenario gives it with within: or by:).
Check make_check(const std::string& kind, const YAML::Node& v, const YAML::Node& step,
                 const Where& w) {
    const std::string arg = w.text(v, kind);
    if (const auto r = step["row"]) {
        w.fail(r, kind == "expect-lcd"
                      ? fmt::format("the row is written in the text, as on the command line: "
                                    "expect-lcd: \"{}:{}\"",
                                    r.IsScalar() ? r.Scalar() : "ROW", arg)
                      : "row belongs to expect-lcd, in its text (\"1:TEXT\")");
    }
    Check c;
    try {
        if (kind == "expect-lcd") {
            c = parse_lcd_expectation(arg, false);
        } else if (kind == "expect-uart" || kind == "fail-uart") {
            c = parse_uart_expectation(arg, kind == "fail-uart", false);
        } else {
            // Only the pin, counter and no-warning kinds are tested for '@'. In the LCD and UART
            // kinds the character is not refused here, and their parsers are called with a flag
            // instead.
            if (arg.find('@') != std::string::npos) {
                w.fail(v, "a deadline in a scenario is given with within: or by:");
            }
            c = kind == "expect-pin"       ? parse_pin_expectation(arg)
                : kind == "expect-counter" ? parse_counter_expectation(arg)
                                           : parse_no_warning(arg);
        }
    } catch (const ExpectationError& e) {
        // The expectation parsers know nothing of the file, so their error is thrown again with
        // the file and line of the value.
        w.fail(v, e.what());
    }
    return c;
}

// Unknown keys are refused before anything is read, so a misspelt key cannot be silently ignored.
// The order after that matters: the time comes before the steps, whose times and deadlines are
// compared with it, and the tester before its timeout and the steps, which depend on whether there
// is one. Without a time key the Scenario's default stands.
Scenario parse_one(const YAML::Node& n, const Where& w) {
    if (!n.IsMap()) {
        w.fail(n, "a scenario is a map with name, time and steps");
    }
    Scenario s;
    s.file = w.file;
    s.line = n.Mark().line + 1;
    for (const auto& kv : n) {
        const std::string key = kv.first.Scalar();
        if (key != "name" && key != "time" && key != "steps" && key != "allow-warning" &&
            key != "tester" && key != "tester-timeout") {
            w.fail(kv.first,
                   fmt::format("unknown scenario key {} (name, time, steps, allow-warning, tester, "
                               "tester-timeout)",
                               quote_value(key)));
        }
    }
    // allow-warning: a kind, or a list of kinds, that --strict accepts.
    if (const auto a = n["allow-warning"]) {
        // A single kind and a list are brought to the same form, so that one loop checks both and
        // an error points at the entry concerned.
        std::vector<YAML::Node> kinds;
        if (a.IsSequence()) {
            for (const auto& k : a) {
                kinds.push_back(k);
            }
        } else {
            kinds.push_back(a);
        }
        for (const auto& k : kinds) {
            const std::string kind = w.text(k, "allow-warning");
            try {
                check_warning_kind(kind, false);
            } catch (const ExpectationError& e) {
                w.fail(k, fmt::format("allow-warning: {}", e.what()));
            }
            s.allowed_warnings.insert(kind);
        }
    }
    if (!n["name"]) {
        w.fail(n, "a scenario needs a name");
    }
    s.name = w.text(n["name"], "name");
    if (s.name.empty()) {
        w.fail(n["name"], "a scenario needs a name");
    }
    if (n["time"]) {
        s.time_s = w.bounded(n["time"], "time", kDurationBounds);
        // A tiny positive time can be within the bounds and still convert to zero picoseconds
        // (1e-15 s is 0.001 ps). The end time would then be 0 and the loop in run_scenario would
        // not run at all.
        if (from_seconds(s.time_s) < 1) {
            w.fail(n["time"], fmt::format("time must be at least one core cycle and at most {:.0f} s",
                                          kMaxRunSeconds));
        }
    }
    if (const auto t = n["tester"]) {
        if (t.IsScalar()) {
            // A plain string is split at white space only, with no quoting: "python3 tester.py -v"
            // gives three words. An argument that contains a space needs the list form.
            std::istringstream words(t.Scalar());
            for (std::string word; words >> word;) {
                s.tester.push_back(word);
            }
        } else if (t.IsSequence()) {
            for (const auto& a : t) {
                s.tester.push_back(w.text(a, "tester"));
            }
        }
        // An empty or blank string, an empty list, a null and a map all arrive here with no words,
        // so this one test refuses them all.
        if (s.tester.empty()) {
            w.fail(t, "tester is the program and its arguments ([python3, tester.py])");
        }
    }
    if (const auto t = n["tester-timeout"]) {
        if (s.tester.empty()) {
            w.fail(t, "tester-timeout goes with a tester");
        }
        s.tester_timeout_s = w.bounded(t, "tester-timeout", Bounds{0, 3600, " s", true});
    }
    const YAML::Node steps = n["steps"];
    // Only a missing steps key is excused by a tester. A steps key that is present but empty is
    // still refused below.
    if (!s.tester.empty() && !steps) {
        return s;  // the tester does the work
    }
    if (!steps || !steps.IsSequence() || steps.size() == 0) {
        // A missing key gives an undefined node, which has no position to report, so the error
        // then points at the scenario itself.
        w.fail(steps ? steps : n, "a scenario needs a list of steps (or a tester)");
    }
    for (const auto& step : steps) {
        if (!step.IsMap()) {
            w.fail(step, "a step is a map: at, and one stimulus or check");
        }
        double at = 0;
        if (step["at"]) {
            at = w.bounded(step["at"], "at", kTimeBounds);
            // The end itself is excluded: with a time of 2 s, a step at 1.999 is accepted and one
            // at 2 is not. A step without `at` happens at 0.
            if (at >= s.time_s) {
                w.fail(step["at"],
                       fmt::format("at must be from 0 to the scenario's time ({} s)", s.time_s));
            }
        }
        std::string what;
        YAML::Node value;
        for (const auto& kv : step) {
            const std::string key = kv.first.Scalar();
            if (kStepModifiers.count(key) != 0) {
                continue;
            }
            if (stimuli().count(key) == 0 && kCheckKinds.count(key) == 0) {
                w.fail(kv.first, fmt::format("unknown step kind {}", quote_value(key)));
            }
            // `what` is empty until the step's one stimulus or check has been found, so a second
            // key that is not a modifier is caught here. Modifiers were skipped above and do not
            // count.
            if (!what.empty()) {
                w.fail(kv.first,
                       fmt::format("one stimulus or check per step ({} and {})", quote_value(what),
                                   quote_value(key)));
            }
            what = key;
            value = kv.second;
        }
        if (what.empty()) {
            w.fail(step, "a step needs a stimulus or a check");
        }
        if (const auto it = stimuli().find(what); it != stimuli().end()) {
            // The key loop let these modifiers pass for any step. Without this test, a `within` on
            // a stimulus would be accepted and have no effect.
            for (const char* k : {"within", "by", "row"}) {
                if (step[k]) {
                    w.fail(step[k], fmt::format("{} belongs to checks, not to {}", k, what));
                }
            }
            Stimulus st;
            st.at = from_seconds(at);
            st.label = what;
            st.line = step.Mark().line + 1;
            double lasts = 0;
            // The maker validates the value now and sets `lasts` if the stimulus goes on acting;
            // an instantaneous one leaves it at 0 and so ends when it starts.
            st.apply = it->second(value, at, w, lasts);
            // Cut off at the scenario's time, when the run is over anyway: a step at 4 s lasting 3
            // s in a 5 s scenario ends at 5, not 7.
            st.until = from_seconds(std::min(at + lasts, s.time_s));
            s.stimuli.push_back(std::move(st));
            continue;
        }
        Check c = make_check(what, value, step, w);
        c.from = from_seconds(at);
        if (step["within"] && step["by"]) {
            w.fail(step["by"], "within or by, not both");
        }
        std::optional<double> deadline_s;
        if (const auto wn = step["within"]) {
            // `within` counts from the step and `by` from the start of the run: for a step at 1 s,
            // within: 0.5 and by: 1.5 both give a deadline of 1.5 s.
            deadline_s = at + w.bounded(wn, "within", kDurationBounds);
        } else if (const auto by = step["by"]) {
            const double d = w.bounded(by, "by", kTimeBounds);
            if (d <= at) {
                w.fail(by, "by must be after the step's time");
            }
            deadline_s = d;
        }
        // Compared in seconds, so that a far deadline is refused, not
        // converted past what a cycle count holds.
        if (deadline_s) {
            // A deadline exactly at the scenario's time is allowed, unlike a step's `at`.
            if (*deadline_s > s.time_s) {
                w.fail(step,
                       fmt::format("the deadline is after the scenario's time ({} s)", s.time_s));
            }
            c.deadline = from_seconds(*deadline_s);
        }
        s.checks.push_back(std::move(c));
    }
    // With neither checks nor a tester the scenario could pass without having shown anything, so
    // it is refused.
    if (s.checks.empty() && s.tester.empty()) {
        w.fail(n, fmt::format("scenario {} checks nothing", quote_value(s.name)));
    }
    return s;
}

std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // Control characters other than newline and tab are dropped, as XML 1.0 forbids
                // nearly all of them even when escaped. The cast matters where char is signed:
                // bytes of UTF-8 sequences, 0x80 and up, would otherwise compare as negative and
                // be lost.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') {
                    out.push_back(c);
                }
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> stimulus_kinds() {
    std::vector<std::string> out;
    for (const auto& [k, v] : stimuli()) {
        out.push_back(k);
    }
    return out;
}

double max_encoder_rpm(unsigned counts_per_rev) {
    // A shaft at r rpm makes r / 60 * counts_per_rev edges a second; setting that equal to the
    // clock and solving for r gives this. At 2400 counts, a 16 MHz clock would allow 400000 rpm.
    // The count must not be 0, which would give infinity and no limit.
    return 60.0 * static_cast<double>(kResetClockHz) / counts_per_rev;
}

std::vector<Scenario> parse_scenarios(const std::string& text, const std::string& file_name,
                                      unsigned encoder_counts) {
    const Where w{file_name, max_encoder_rpm(encoder_counts)};
    YAML::Node root;
    // DeepRecursion derives from ParserException, so its handler has to stay first or the general
    // one would take it.
    try {
        root = YAML::Load(text);
    } catch (const YAML::DeepRecursion& e) {
        throw ScenarioError(fmt::format("{}:{}: lists and maps nested deeper than the parser takes "
                                        "(a scenario file needs five levels)",
                                        file_name, e.mark.line >= 0 ? e.mark.line + 1 : 1));
    } catch (const YAML::ParserException& e) {
        // The parser's message may quote the offending byte: keep the line
        // printable.
        const std::string msg = terminal_safe(e.msg);
        throw ScenarioError(
            fmt::format("{}:{}: {}", file_name, e.mark.line >= 0 ? e.mark.line + 1 : 1, msg));
    }
    if (!root.IsMap() || !root["scenarios"]) {
        w.fail(root, "the file needs a 'scenarios' list");
    }
    for (const auto& kv : root) {
        if (kv.first.Scalar() != "scenarios") {
            w.fail(kv.first, fmt::format("unknown key {} (scenarios)", quote_value(kv.first.Scalar())));
        }
    }
    const YAML::Node list = root["scenarios"];
    if (!list.IsSequence() || list.size() == 0) {
        w.fail(list, "'scenarios' is a list of scenarios");
    }
    std::vector<Scenario> out;
    std::set<std::string> names;
    for (const auto& n : list) {
        Scenario s = parse_one(n, w);
        // insert reports false when the name is already there. Names have to differ because
        // results carry the name, not the line, to tell scenarios apart.
        if (!names.insert(s.name).second) {
            w.fail(n["name"], fmt::format("two scenarios are named {}", quote_value(s.name)));
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<Scenario> load_scenarios(const std::string& path, unsigned encoder_counts) {
    // With an error code, status does not throw on a path it cannot examine; the failure shows up
    // as a file that does not exist. Symbolic links are followed, so a link to a regular file is
    // accepted.
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(st)) {
        throw ScenarioError(fmt::format("{}: no such scenario file", path));
    }
    if (!std::filesystem::is_regular_file(st)) {
        // A FIFO or a device would block or never end.
        throw ScenarioError(fmt::format("{}: not a regular file", path));
    }
    std::ifstream in(path);
    if (!in) {
        throw ScenarioError(fmt::format("{}: cannot read the scenario file", path));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return parse_scenarios(ss.str(), path, encoder_counts);
}

void arm(Board& board, const Scenario& s) {
    // All stimuli are checked against the board before the first is scheduled, so a refused
    // scenario leaves no events behind on the scheduler.
    for (const auto& st : s.stimuli) {
        const std::string& k = st.label;
        const char* lacks = (k == "encoder-rpm" || k == "encoder-profile") && !board.has_encoder()
                                ? "encoder"
                            : k == "sda-low" && !board.has_i2c_bus()   ? "I2C bus"
                            : k == "expander" && !board.has_expander() ? "port expander"
                            : k == "serial" && !board.has_terminal()   ? "serial terminal"
                            : k == "button" && !board.has_button()     ? "user button"
                                                                       : nullptr;
        if (lacks != nullptr) {
            throw ScenarioError(fmt::format("{}:{}: {}: the board has no {}", s.file, st.line, k,
                                            lacks));
        }
    }
    for (const auto& st : s.stimuli) {
        // The event owns a copy of the function and so does not depend on the Scenario staying
        // alive. The board is held by reference and must still exist when the event runs.
        auto apply = st.apply;
        board.scheduler().at(st.at, [&board, apply] { apply(board); });
    }
}

// The time when the last stimulus has stopped acting, or 0 when there are none. run_scenario does
// not stop early before it.
Picoseconds Scenario::stimuli_until() const {
    Picoseconds t = 0;
    for (const auto& st : stimuli) {
        t = std::max({t, st.at, st.until});
    }
    return t;
}

namespace {
// A tester's checks that failed, each a reason.
bool tester_failed(Board& board, std::vector<std::string>& why) {
    // Looks at the verdicts of every external part, not just the tester's, and goes on after the
    // first failure so that each failed one adds its reason to `why`.
    bool failed = false;
    for (const auto& e : board.external_parts()) {
        for (const auto& v : e->verdicts()) {
            if (!v.passed) {
                failed = true;
                why.push_back(fmt::format("{} {} failed at {:.6f} s{}", e->name(), v.name,
                                          to_seconds(v.time), v.detail.empty() ? "" : ": " + v.detail));
            }
        }
    }
    return failed;
}
}  // namespace

std::uint64_t unallowed_warnings(Board& board, const std::set<std::string>& allowed) {
    // Counts by subtraction: 5 warnings in all, 3 of them of an allowed kind, leave 2. The kinds
    // must be distinct, as a set ensures, or one would be subtracted twice and the unsigned result
    // could wrap.
    std::uint64_t n = board.diag().total();
    for (const auto& kind : allowed) {
        n -= board.diag().count(kind);
    }
    return n;
}

ScenarioResult run_scenario(const ElfImage& image, const BoardOptions& options, const Scenario& s,
                            const ScenarioPolicy& policy) {
    const auto host_start = std::chrono::steady_clock::now();
    // The caller's options are const and may serve several scenarios, so the tester is added to a
    // copy.
    BoardOptions with_tester = options;
    if (!s.tester.empty()) {
        BoardDescription::External t;
        t.name = "tester";
        t.role = BoardDescription::External::Role::Tester;
        t.command = s.tester;
        // The tester runs in the scenario file's directory: for tests/a.yaml that is tests. A bare
        // file name has no parent, and the empty result is replaced by the current directory.
        t.directory = std::filesystem::path(s.file).parent_path().string();
        if (t.directory.empty()) {
            t.directory = ".";
        }
        t.timeout_s = s.tester_timeout_s;
        // Added after the caller's own extra parts. The loop below asks the last external part
        // whether it wants the run to stop, so this order matters.
        with_tester.extra_parts.push_back(std::move(t));
    }
    Board board(image, with_tester);
    std::set<std::string> allowed = policy.allowed_warnings;
    allowed.insert(s.allowed_warnings.begin(), s.allowed_warnings.end());
    Watch watch(board, s.checks, allowed);
    arm(board, s);
    if (policy.on_board) {
        policy.on_board(board);
    }
    const Picoseconds end_time = from_seconds(s.time_s);
    // The run may stop before its time once every check is decided and
    // every stimulus applied (under --strict, a warning may still come;
    // under --semihosting, the program's exit).
    const Picoseconds stimuli_until = s.stimuli_until();
    EndReason end = EndReason::Time;
    int signal = 0;
    while (board.machine().now() < end_time) {
        // Slices of 1 ms set how often the checks, the interrupt and the external parts are looked
        // at; the last is shortened to fit. A 2.5 ms scenario runs to 1, 2 and then 2.5 ms.
        end = board.run_until(std::min(end_time, board.machine().now() + from_ms(1)));
        // Polled before any of the exits below, so that what happened in the final slice still
        // counts, even when that slice ended the run.
        watch.poll();
        // A lockup does not leave the loop here: simulated time goes on, so the remaining stimuli
        // and deadlines still come due.
        if (end != EndReason::Time && end != EndReason::Lockup) {
            break;
        }
        // The assignment is intended: the signal number is kept for the exit code and the message,
        // and 0 means no interruption.
        if (policy.interrupted && (signal = policy.interrupted()) != 0) {
            break;
        }
        if (board.failed_part() != nullptr ||
            (!board.external_parts().empty() && board.external_parts().back()->stop_requested())) {
            break;
        }
        // A scenario with a tester is never cut short here, even with its own checks decided,
        // because the tester may have more to do; it runs until the tester asks to stop, something
        // fails or the time is up.
        if (!policy.strict && board.semihosting() == nullptr && watch.decided() &&
            board.machine().now() >= stimuli_until && s.tester.empty()) {
            break;
        }
    }
    board.end_external_parts();
    // The run is over at its time, or when the program ended (semihosting).
    const bool to_the_end = board.machine().now() >= end_time || end == EndReason::Exited;
    // A run that was cut short is not finished: checks still open then stay undecided instead of
    // being judged as if the whole time had passed.
    if (to_the_end) {
        watch.finish();
    }
    ScenarioResult r;
    r.name = s.name;
    r.end = end;
    r.verdict = watch.verdict();
    r.sim_time_s = to_seconds(board.machine().now());
    r.host_time_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    r.report = make_report(board, RunSummary{end, r.host_time_s, signal != 0 ? "interrupted" : ""});
    r.report["expectations"] = watch.to_json();
    r.report["scenario"] = s.name;
    r.warnings = unallowed_warnings(board, allowed);
    const std::string ended = end_name(board, end);
    std::vector<std::string> why;
    for (const Check* c : watch.unmet()) {
        why.push_back(fmt::format("{} {} at {:.6f} s: {}", c->label, state_name(c->state),
                                  to_seconds(c->decided_at), c->detail));
    }
    // The first branch that applies sets the result, from the causes that make the rest
    // meaningless down to the mildest. An interrupted run is not called a failure of the firmware,
    // and warnings count only when everything else passed. Reasons of unmet checks are already in
    // `why`; an interruption or a fault is put in front of them. Signal 2 gives exit code 130.
    if (signal != 0) {
        r.exit_code = 128 + signal;
        r.failure = "interrupted";
        why.insert(why.begin(), fmt::format("interrupted by signal {} at {:.6f} s", signal,
                                            r.sim_time_s));
    } else if (ended != "time" && ended != "exited") {
        r.exit_code = 1;
        r.failure = "fault";
        // The time given is that of the lockup if there was one, else of the fault, and only
        // failing both the end of the run, since the loop may have gone on after the event.
        why.insert(why.begin(),
                   fmt::format("the firmware ended in a {} at {:.6f} s", ended,
                               board.machine().lockup()  ? to_seconds(board.machine().lockup()->time)
                               : board.machine().fault() ? to_seconds(board.machine().fault()->time)
                                                         : r.sim_time_s));
    } else if (const ExternalPart* p = board.failed_part()) {
        r.exit_code = 6;
        r.failure = "external";
        why.push_back(fmt::format("external part {} failed: {}", p->name(), p->error()));
    } else if (r.verdict == Watch::Verdict::Failed || tester_failed(board, why)) {
        r.exit_code = 4;
        r.failure = "failed";
    } else if (r.verdict == Watch::Verdict::TimedOut) {
        r.exit_code = 5;
        r.failure = "timed-out";
    } else if (r.verdict != Watch::Verdict::AllMet) {
        // Reached when no check has failed or timed out but some are still undecided, as when the
        // tester asks to stop before the scenario's time.
        r.exit_code = 5;
        r.failure = "timed-out";
        why.push_back("the run ended before every check was decided");
    } else if (const auto status = board.machine().exit_status(); status && *status != 0) {
        r.exit_code = *status & 0xFF;
        r.failure = "exit-status";
        why.push_back(fmt::format("the program exited with status {} (semihosting)", *status));
    } else if (policy.strict && r.warnings > 0) {
        r.exit_code = 3;
        r.failure = "warnings";
        why.push_back(fmt::format("{} warning(s) under --strict", r.warnings));
    }
    for (std::size_t i = 0; i < why.size(); ++i) {
        r.message += (i == 0 ? "" : "; ") + why[i];
    }
    if (const auto unmet = watch.unmet(); !unmet.empty()) {
        // The display and console shown come from the first unmet check, as recorded with it, not
        // from the board's state at the end. Rows are copied only if one has text, so junit_xml
        // leaves out the LCD part otherwise.
        const auto& rows = unmet.front()->lcd_rows;
        if (std::any_of(rows.begin(), rows.end(), [](const auto& row) { return !row.empty(); })) {
            r.lcd_rows.assign(rows.begin(), rows.end());
        }
        r.console_tail = unmet.front()->console_tail;
    }
    // The report was built from `end`, which still says that time ran out when the loop stopped
    // early. The entry is replaced for runs that ended before their time without a fault or a
    // signal.
    if (r.exit_code != 1 && signal == 0 && !to_the_end) {
        r.report["end"] = "expectations";
    }
    // Called last, with the result complete, and while the board still exists; it is destroyed
    // when this function returns, so the callback must not keep a reference to it.
    if (policy.on_end) {
        policy.on_end(board, r);
    }
    return r;
}

std::string junit_xml(const std::string& suite, const std::vector<ScenarioResult>& results) {
    // The totals are attributes of the opening tags, so they are summed before any test case is
    // written. Every nonzero exit code counts as a failure, whatever its cause: codes 0, 4 and 3
    // give 3 tests and 2 failures.
    std::size_t failures = 0;
    double total = 0;
    for (const auto& r : results) {
        failures += r.exit_code != 0 ? 1 : 0;
        total += r.sim_time_s;
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += fmt::format("<testsuites tests=\"{}\" failures=\"{}\">\n", results.size(), failures);
    out += fmt::format("  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" time=\"{:.6f}\">\n",
                       xml_escape(suite), results.size(), failures, total);
    for (const auto& r : results) {
        // time: simulated seconds the scenario ran.
        out += fmt::format("    <testcase classname=\"{}\" name=\"{}\" time=\"{:.6f}\"",
                           xml_escape(suite), xml_escape(r.name), r.sim_time_s);
        if (r.exit_code == 0) {
            out += "/>\n";
        } else {
            // Written without xml_escape, since run_scenario sets it to fixed words such as
            // "fault" or "timed-out" that contain no markup characters.
            const std::string& type = r.failure;
            // The body: what the board showed when the first check failed.
            std::string body;
            // The body is put together from raw text and escaped once, when it is written out;
            // escaping the rows here as well would turn & into &amp;amp;.
            if (!r.lcd_rows.empty()) {
                body += "LCD at the failure:\n";
                for (const auto& row : r.lcd_rows) {
                    body += "  |" + row + "|\n";
                }
            }
            if (!r.console_tail.empty()) {
                body += "console at the failure:\n";
                for (const auto& line : r.console_tail) {
                    body += "  " + line + "\n";
                }
            }
            out += fmt::format(">\n      <failure type=\"{}\" message=\"{}\">{}</failure>\n"
                               "    </testcase>\n",
                               type, xml_escape(r.message), xml_escape(body));
        }
    }
    out += "  </testsuite>\n</testsuites>\n";
    return out;
}

}  // namespace tw
