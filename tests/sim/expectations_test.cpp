// Expectations and scenario files on the command line, with the shipped
// image and the small echo program: exit codes, the early stop, what the
// report says about each check, and scenario files that are wrong.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "board/report.hpp"
#include "board/report_schema.hpp"
#include "board/scenario.hpp"
#include "board/board_fixture.hpp"
#include "chip/i2c.hpp"
#include "parts/stepper.hpp"
#include "support/programs.hpp"

namespace {

using tw::test::scratch_path;

struct Run {
    int code = -1;
    std::string out;
    nlohmann::json report;
};

Run run_sim(const std::string& args, const std::string& elf, const std::string& tag) {
    const std::string out = scratch_path(tag + "_out.txt"), rep = scratch_path(tag + ".json");
    std::remove(rep.c_str());
    const std::string cmd = std::string(TARNWICK_SIM_EXE) + " --lcd none --report " + rep + " " +
                            args + " " + elf + " >" + out + " 2>&1";
    const int status = std::system(cmd.c_str());
    Run r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream o(out);
    r.out.assign(std::istreambuf_iterator<char>(o), {});
    std::ifstream j(rep);
    if (j) {
        r.report = nlohmann::json::parse(j);
        EXPECT_TRUE(tw::test::report_matches_schema(rep)) << args;
    }
    return r;
}

std::string echo_elf() {
    return tw::test::program_path("echo");
}

// When the deciding change happened, read from the run's own record in the
// report (so the cases follow the firmware, not numbers copied from it).
using Reference = double (*)(const nlohmann::json& report);

// The first display entry where some row (or row `row`) holds `text`.
double shown_at(const nlohmann::json& r, const std::string& text, int row) {
    for (const auto& d : r["display"]) {
        for (int i = 0; i < 4; ++i) {
            if ((row < 0 || row == i) &&
                d["rows"][i].get<std::string>().find(text) != std::string::npos) {
                return d["time_s"].get<double>();
            }
        }
    }
    return -1;
}

// The end of the stop bit's sampling point of received byte k (its start
// bit's edge + 9.5 bit times).
double byte_done(const nlohmann::json& r, std::size_t k) {
    return r["uart"]["received"][k]["time_s"].get<double>() + 9.5 / 115200.0;
}

struct ExpectCase {
    const char* name;
    std::string args;
    bool echo;            // the echo program instead of the shipped image
    int code;             // exit code
    const char* end;      // report "end"
    const char* verdict;  // report expectations.verdict
    Reference when;       // time the deciding check was decided
    double tolerance_s;
};

class CommandLineExpectation : public ::testing::TestWithParam<ExpectCase> {};

TEST_P(CommandLineExpectation, ExitCodeStopAndReport) {
    const auto& c = GetParam();
    const auto r = run_sim(c.args, c.echo ? echo_elf() : TARNWICK_ELF, c.name);
    ASSERT_EQ(r.code, c.code) << r.out;
    ASSERT_TRUE(r.report.contains("expectations")) << r.out;
    EXPECT_EQ(r.report["end"], c.end);
    const auto& ex = r.report["expectations"];
    EXPECT_EQ(ex["verdict"], c.verdict);
    // The check that decided the run: the last one met, or the one that did
    // not pass.
    double decided = -1;
    for (const auto& k : ex["checks"]) {
        const double t = k["time_s"].is_null() ? -1 : k["time_s"].get<double>();
        if (c.code == 0 ? k["state"] == "met" && t > decided
                        : k["state"] != "met" && k["state"] != "pending") {
            decided = t;
            if (c.code != 0) {
                // The summary line names the check that did not pass.
                EXPECT_NE(r.out.find(k["check"].get<std::string>()), std::string::npos) << r.out;
                break;
            }
        }
    }
    const double want = c.when(r.report);
    ASSERT_GE(want, 0) << "the report does not show the change";
    EXPECT_NEAR(decided, want, c.tolerance_s);
    // A run decided early stops within a millisecond of it.
    if (std::string(c.end) == "expectations") {
        EXPECT_LE(r.report["sim_time_s"].get<double>(), decided + 0.0011);
    }
}

// The shipped image writes "Current RPM" when the ramp ends, then its speed
// twice a second, and sets DIR (PA1) before the ramp. The echo program sends
// back in upper case what the terminal sends from 0.5 s on, each byte one
// byte time after it came.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineExpectation,
    ::testing::Values(
        ExpectCase{"LcdRowMetStopsEarly", "--time 8 --expect-lcd '0:Current RPM@4'", false, 0,
                   "expectations", "met",
                   [](const nlohmann::json& r) { return shown_at(r, "Current RPM", 0); }, 1e-9},
        ExpectCase{"AnyRowAndPinBothNeeded", "--time 8 --expect-lcd 310.88@5 --expect-pin PA1=1@1",
                   false, 0, "expectations", "met",
                   [](const nlohmann::json& r) { return shown_at(r, "310.88", -1); }, 1e-9},
        ExpectCase{"TextOnTheWrongRowTimesOutAtItsDeadline",
                   "--time 8 --expect-lcd '1:Current RPM@3.5'", false, 5, "expectations",
                   "timed-out", [](const nlohmann::json&) { return 3.5; }, 1e-9},
        ExpectCase{"NoDeadlineTimesOutAtTheEndOfTheRun", "--time 2 --expect-lcd 'Current RPM'",
                   false, 5, "time", "timed-out",
                   [](const nlohmann::json& r) { return r["sim_time_s"].get<double>(); }, 1e-9},
        ExpectCase{"CounterReachesItsValueAtTheNextLook",
                   "--time 8 --expect-counter '/stepper/tim2_prescaler == 1401@4'", false, 0,
                   "expectations", "met",
                   [](const nlohmann::json& r) {
                       return r["stepper"]["ramp_end_s"].get<double>() + 0.0005;
                   },
                   0.0006},
        ExpectCase{"WarningOfTheKindFails", "--time 4 --lcd-osc 100000 --no-warning lcd-busy",
                   false, 4, "expectations", "failed",
                   [](const nlohmann::json& r) {
                       return r["warnings"][0]["kind"] == "lcd-busy"
                                  ? r["warnings"][0]["time_s"].get<double>()
                                  : -1.0;
                   },
                   1e-9},
        ExpectCase{"EchoedTextMet", "--time 2 --uart-input 'hello' --expect-uart HELLO@1", true, 0,
                   "expectations", "met", [](const nlohmann::json& r) { return byte_done(r, 4); },
                   1e-6},
        ExpectCase{"ForbiddenTextFailsAtItsLastByte",
                   "--time 2 --uart-input 'hello' --fail-uart ELL --expect-uart HELLO@1", true, 4,
                   "expectations", "failed",
                   [](const nlohmann::json& r) { return byte_done(r, 3); }, 1e-6},
        ExpectCase{"ForbiddenTextThatNeverComesHolds",
                   "--time 2 --uart-input 'hello' --fail-uart hello --expect-uart HELLO@1", true, 0,
                   "expectations", "met", [](const nlohmann::json& r) { return byte_done(r, 4); },
                   1e-6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineExpectation, MalformedExpectationIsAUsageError) {
    for (const char* args :
         {"--expect-pin PA1", "--expect-pin PA16=1", "--expect-pin PA1=2", "--expect-lcd x@soon",
          "--expect-counter '/i2c/nacks ~ 0'", "--expect-lcd '1:@2'",
          "--scenario x.yaml --expect-lcd Current", "--scenario x.yaml --vcd w.vcd",
          "--expect-uart x@1e308"}) {
        const auto r = run_sim(args, TARNWICK_ELF, "malformed");
        EXPECT_EQ(r.code, 2) << args << "\n" << r.out;
        EXPECT_TRUE(r.report.is_null()) << args;
        EXPECT_NE(r.out.find("tarnwick-sim: "), std::string::npos) << r.out;
    }
}

// Watching does not move the run: the run in 1 ms slices with checks on
// the display, a pin and a counter is the same run, cycle for cycle.
TEST(CommandLineExpectation, WatchedRunIsTheSameRun) {
    const auto plain = run_sim("--time 3.2", TARNWICK_ELF, "plain");
    const auto watched = run_sim(
        "--time 3.2 --expect-lcd 'not shown' --expect-pin PC0=1 "
        "--expect-counter '/i2c/nacks > 0'",
        TARNWICK_ELF, "watched");
    EXPECT_EQ(watched.code, 5) << watched.out;
    EXPECT_EQ(plain.report["cycles"], watched.report["cycles"]);
    EXPECT_EQ(plain.report["instructions"], watched.report["instructions"]);
    EXPECT_EQ(plain.report["display"], watched.report["display"]);
    EXPECT_EQ(plain.report["stepper"], watched.report["stepper"]);
}

// ---- scenario files

std::string write_scratch(const std::string& name, const std::string& text) {
    const std::string path = scratch_path(name);
    std::ofstream(path) << text;
    return path;
}

struct BadFile {
    const char* what;
    const char* yaml;
    int line;
    const char* message;
};

class BadScenarioFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadScenarioFile, NamesFileAndLine) {
    const auto& c = GetParam();
    try {
        tw::parse_scenarios(c.yaml, "s.yaml");
        FAIL() << "accepted";
    } catch (const tw::ScenarioError& e) {
        const std::string msg = e.what();
        EXPECT_EQ(msg.rfind("s.yaml:" + std::to_string(c.line) + ": ", 0), 0u) << msg;
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
        EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadScenarioFile,
    ::testing::Values(
        BadFile{"UnknownStep",
                "scenarios:\n  - name: a\n    steps:\n      - at: 1\n        wait-for: x\n", 5,
                "unknown step kind 'wait-for'"},
        BadFile{"ButtonHeldForNoTime",
                "scenarios:\n  - name: a\n    steps:\n      - at: 1\n        button: 0\n", 5,
                "button (press or seconds held): '0' is out of range (more than 0 s, at most "
                "1000000 s)"},
        BadFile{"YamlSyntax", "scenarios:\n  - name: a\n    steps: [\n", 4, ""},
        BadFile{"TwoActionsInAStep",
                "scenarios:\n  - name: a\n    steps:\n      - at: 1\n        serial: x\n"
                "        expect-uart: y\n",
                6, "one stimulus or check per step"},
        BadFile{"AtAfterTheTime",
                "scenarios:\n  - name: a\n    time: 2\n    steps:\n      - at: 3\n"
                "        expect-uart: y\n",
                5, "at must be from 0"},
        BadFile{"RowOnASerialCheck",
                "scenarios:\n  - name: a\n    steps:\n      - expect-uart: y\n        row: 1\n", 5,
                "row belongs to expect-lcd"},
        BadFile{"NotANumber",
                "scenarios:\n  - name: a\n    steps:\n      - at: 1\n        encoder-rpm: fast\n",
                5, "must be a number"},
        BadFile{"BadPin", "scenarios:\n  - name: a\n    steps:\n      - expect-pin: PQ3=1\n", 4,
                "no port Q"},
        BadFile{"SameNameTwice",
                "scenarios:\n  - name: a\n    steps:\n      - expect-uart: y\n"
                "  - name: a\n    steps:\n      - expect-uart: y\n",
                5, "two scenarios are named 'a'"},
        BadFile{"TimeNotFinite",
                "scenarios:\n  - name: a\n    time: .nan\n    steps:\n      - expect-uart: y\n",
                3, "time must be a finite number"},
        BadFile{"TimePastTheLongestRun",
                "scenarios:\n  - name: a\n    time: 2e6\n    steps:\n      - expect-uart: y\n",
                3, "at most 1000000 s"},
        BadFile{"AtNotFinite",
                "scenarios:\n  - name: a\n    steps:\n      - at: .nan\n        serial: x\n"
                "      - expect-uart: y\n",
                4, "at must be a finite number"},
        BadFile{"EncoderSpeedInfinite",
                "scenarios:\n  - name: a\n    steps:\n      - encoder-rpm: .inf\n"
                "      - expect-uart: y\n",
                4, "encoder-rpm must be a finite number"},
        BadFile{"EncoderFasterThanItsInput",
                "scenarios:\n  - name: a\n    steps:\n      - encoder-profile: [[0, 1], [1, 1e12]]\n"
                "      - expect-uart: y\n",
                4, "faster than the encoder input can follow (at most 666666 rpm"},
        BadFile{"DeadlineFarPastTheTime",
                "scenarios:\n  - name: a\n    steps:\n      - expect-uart: y\n        within: 1e300\n",
                5, "within: '1e300' is out of range (more than 0 s, at most 1000000 s)"},
        BadFile{"DeadlinePastTheScenariosTime",
                "scenarios:\n  - name: a\n    time: 2\n    steps:\n      - expect-uart: y\n"
                "        within: 3\n",
                5, "the deadline is after the scenario's time"},
        // Every time and duration within 0 to 10^6 s, refused in the
        // options' words.
        BadFile{"SdaLowPastTheLongestRun",
                "scenarios:\n  - name: a\n    steps:\n      - at: 1\n        sda-low: 2e7\n"
                "      - expect-uart: y\n",
                5, "sda-low (true, false or seconds): '2e7' is out of range (more than 0 s, at "
                   "most 1000000 s)"},
        BadFile{"ButtonHeldPastTheLongestRun",
                "scenarios:\n  - name: a\n    steps:\n      - button: 1e300\n"
                "      - expect-uart: y\n",
                4, "button (press or seconds held): '1e300' is out of range"},
        BadFile{"ProfilePointPastTheLongestRun",
                "scenarios:\n  - name: a\n    steps:\n      - at: 4\n"
                "        encoder-profile: [[0, 100], [2e7, 200]]\n      - expect-uart: y\n",
                5, "the point's time (seconds after the step): '2e7' is out of range (0 s to "
                   "999996 s)"},
        BadFile{"ProfilePointBeforeTheStep",
                "scenarios:\n  - name: a\n    steps:\n      - at: 1\n"
                "        encoder-profile: [[-0.5, 100], [1, 200]]\n      - expect-uart: y\n",
                5, "'-0.5' is out of range (0 s to"},
        BadFile{"AtBeforeTheStart",
                "scenarios:\n  - name: a\n    steps:\n      - at: -1e-300\n        serial: x\n"
                "      - expect-uart: y\n",
                4, "at: '-1e-300' is out of range (0 s to 1000000 s)"},
        BadFile{"LongValueShownCut",
                "scenarios:\n  - name: a\n    steps:\n      - expander: xxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n      - expect-uart: y\n",
                4, "not 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...' (139 characters)"},
        BadFile{"KeyWithALineBreak",
                "scenarios:\n  - name: a\n    steps:\n      - \"expect\\nuart\": y\n", 4,
                "unknown step kind 'expect\\x0Auart'"},
        BadFile{"ChecksNothing",
                "scenarios:\n  - name: a\n    steps:\n      - at: 1\n        serial: x\n", 2,
                "checks nothing"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ScenarioFile, BadFileExitsTwoWithOneLine) {
    const std::string f =
        write_scratch("bad.yaml", "scenarios:\n  - name: a\n    steps:\n      - at: x\n");
    const auto r = run_sim("--scenario " + f, TARNWICK_ELF, "badfile");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "tarnwick-sim: " + f + ":4: at must be a number, not 'x'\n");
}

// A wrong expectation in a scenario: its own exit code, the check named, a
// failed test case in the JUnit XML.
TEST(ScenarioFile, WrongExpectationFailsAndIsNamed) {
    const std::string f =
        write_scratch("wrong.yaml",
                      "scenarios:\n"
                      "  - name: right\n    time: 1\n    steps:\n"
                      "      - at: 0.5\n        serial: abc\n"
                      "      - at: 0.5\n        expect-uart: ABC\n        within: 0.1\n"
                      "  - name: too slow\n    time: 1\n    steps:\n"
                      "      - at: 0.5\n        serial: abc\n"
                      "      - at: 0.5\n        expect-uart: ABC\n        within: 0.0002\n"
                      "  - name: forbidden\n    time: 1\n    steps:\n"
                      "      - at: 0.5\n        serial: abc\n"
                      "      - at: 0\n        fail-uart: B\n");
    const std::string junit = scratch_path("wrong.xml");
    struct Want {
        const char* name;
        int code;
        const char* says;
    };
    for (const Want& w : {Want{"right", 0, "passed"},
                          Want{"too slow", 5, "expect-uart ABC timed-out at 0.500200 s"},
                          Want{"forbidden", 4, "fail-uart B failed at 0.500"}}) {
        const auto r =
            run_sim("--scenario " + f + " --scenario-name '" + w.name + "'", echo_elf(), "wrong");
        EXPECT_EQ(r.code, w.code) << r.out;
        EXPECT_NE(r.out.find(w.says), std::string::npos) << r.out;
        EXPECT_EQ(r.report["scenario"], w.name);
    }
    // All three at once: the worst code, one test case each in the XML.
    const std::string cmd = std::string(TARNWICK_SIM_EXE) + " --scenario " + f + " --junit " +
                            junit + " " + echo_elf() + " >/dev/null";
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 4);
    std::ifstream x(junit);
    const std::string xml((std::istreambuf_iterator<char>(x)), {});
    EXPECT_NE(xml.find("tests=\"3\" failures=\"2\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("name=\"too slow\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<failure type=\"failed\" message=\"fail-uart B failed"), std::string::npos)
        << xml;
}

// Stimuli change the parts mid-run: the encoder leaves the motor's shaft.
TEST(ScenarioStimulus, EncoderSpeedDecouplesTheShaftFromNowOn) {
    auto scenarios = tw::parse_scenarios(
        "scenarios:\n  - name: a\n    time: 3\n    steps:\n"
        "      - at: 1\n        encoder-rpm: -60\n"
        "      - at: 0\n        expect-pin: PA1=1\n",
        "s.yaml");
    tw::Board b(tw::test::firmware());
    tw::arm(b, scenarios.front());
    b.run_until(tw::from_seconds(0.999));
    EXPECT_TRUE(b.coupled());
    b.run_until(tw::from_seconds(2));
    EXPECT_FALSE(b.coupled());
    EXPECT_NEAR(b.shaft_rpm(), -60.0, 1e-9);
    // The motor goes on stepping on its own shaft.
    const auto steps = b.stepper().total_steps();
    b.run_until(tw::from_seconds(3));
    EXPECT_GT(b.stepper().total_steps(), steps);
}

}  // namespace

namespace {

// The display history holds all four rows: a change on row 3 alone (which
// the shipped image never writes) makes an entry of its own, and the report
// carries it.
TEST(DisplayHistory, ChangeOnTheLastRowIsRecorded) {
    tw::Board b(tw::test::firmware());
    b.run_until(tw::from_seconds(3.2));  // display initialised, first speed shown
    tw::Machine& m = b.machine();
    const auto before = b.display_history().size();
    ASSERT_TRUE(m.call("setCursor", {0, 3}, tw::from_ms(50)).returned);
    ASSERT_TRUE(m.call("lcd_send_data", {'Z'}, tw::from_ms(50)).returned);
    b.run_for(tw::from_ms(1));
    ASSERT_EQ(b.display_history().size(), before + 1);
    const auto& last = b.display_history().back();
    EXPECT_EQ(last.row3, "Z                   ");
    EXPECT_EQ(last.row2, std::string(20, ' '));
    EXPECT_EQ(last.row0.substr(0, 11), "Current RPM");
    const auto report = tw::make_report(b, tw::RunSummary{});
    EXPECT_EQ(report["display"].back()["rows"][3], "Z                   ");
}

}  // namespace

namespace {

// The expander's stimuli on the shipped image, which writes the display
// every 0.5 s from 3.04 s on (four data bytes an instruction or character):
// from the step's time the part answers as asked, and restored it answers
// again.
struct ExpanderCase {
    const char* name;
    const char* steps;
    bool address_nacked;  // some address byte not acknowledged in 3.2..5 s
    bool data_nacked;     // some data byte not acknowledged in 3.2..5 s
    bool clean_after;     // no NACK at all in 5..6 s
};

class ExpanderStimulus : public ::testing::TestWithParam<ExpanderCase> {};

TEST_P(ExpanderStimulus, PartAnswersAsAskedFromTheStepsTime) {
    const auto& c = GetParam();
    auto s = tw::parse_scenarios(std::string("scenarios:\n  - name: a\n    time: 6\n    steps:\n") +
                                     c.steps + "      - expect-pin: PA1=1\n",
                                 "s.yaml");
    tw::Board b(tw::test::firmware());
    tw::arm(b, s.front());
    b.run_until(tw::from_seconds(3.2));
    const auto before = b.i2c1().stats();
    EXPECT_EQ(before.nacks, 0u);
    b.run_until(tw::from_seconds(5));
    const auto during = b.i2c1().stats();
    EXPECT_EQ(during.address_nacks > before.address_nacks, c.address_nacked);
    EXPECT_EQ(during.nacks - during.address_nacks > 0, c.data_nacked);
    b.run_until(tw::from_seconds(6));
    const auto after = b.i2c1().stats();
    EXPECT_GT(after.transactions, during.transactions);
    EXPECT_EQ(after.nacks == during.nacks, c.clean_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpanderStimulus,
    ::testing::Values(ExpanderCase{"Absent", "      - at: 3.2\n        expander: absent\n", true,
                                   false, false},
                      ExpanderCase{"NotAcknowledgingData",
                                   "      - at: 3.2\n        expander: nack\n", false, true, false},
                      ExpanderCase{"DroppedAndRestored",
                                   "      - at: 3.2\n        expander: absent\n"
                                   "      - at: 4.6\n        expander: present\n",
                                   true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
