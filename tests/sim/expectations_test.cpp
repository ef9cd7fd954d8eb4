// Expectations and scenario files on the command line, with the shipped
// image and the small echo program: each kind of check and how it ends,
// exit codes, when a run may stop, what the report, stderr and the JUnit
// XML say about each check, matches, and scenario files that are wrong.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "board/report.hpp"
#include "board/report_schema.hpp"
#include "board/scenario.hpp"
#include "board/board_fixture.hpp"
#include "chip/i2c.hpp"
#include "core/warning_kinds.hpp"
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

std::string write_scratch(const std::string& name, const std::string& text) {
    const std::string path = scratch_path(name);
    std::ofstream(path) << text;
    return path;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// When the deciding change happened, read from the run's own record in the
// report (so the cases follow the firmware, not numbers copied from it).
using Reference = double (*)(const nlohmann::json& report);

// The first display entry where row `row` (-1: any) satisfies `pred`.
template <class Pred>
double shown_when(const nlohmann::json& r, int row, Pred pred) {
    for (const auto& d : r["display"]) {
        for (int i = 0; i < 4; ++i) {
            if ((row < 0 || row == i) && pred(d["rows"][i].get<std::string>())) {
                return d["time_s"].get<double>();
            }
        }
    }
    return -1;
}

double shown_at(const nlohmann::json& r, const std::string& text, int row) {
    return shown_when(r, row, [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

// The end of the stop bit's sampling point of received byte k (its start
// bit's edge + 9.5 bit times).
double byte_done(const nlohmann::json& r, std::size_t k) {
    return r["uart"]["received"][k]["time_s"].get<double>() + 9.5 / 115200.0;
}

// The last byte of the first `text` on the console.
double text_done(const nlohmann::json& r, const std::string& text) {
    const auto at = r["uart"]["text"].get<std::string>().find(text);
    return at == std::string::npos ? -1 : byte_done(r, at + text.size() - 1);
}

double first_warning(const nlohmann::json& r, const std::string& kind) {
    for (const auto& w : r["warnings"]) {
        if (w["kind"] == kind) {
            return w["time_s"].get<double>();
        }
    }
    return -1;
}

double run_end(const nlohmann::json& r) {
    return r["sim_time_s"].get<double>();
}

// ---- one table: each kind of check and each way it can end, on the
// command line and as a scenario (the same text in both), with the exit
// code, the report, the diagnosis on stderr and the JUnit XML.

struct CheckSpec {
    const char* option;  // as on the command line, without the dashes
    const char* value;
    double deadline;  // 0: none
};

struct OutcomeCase {
    const char* name;
    bool echo;  // the echo program instead of the shipped image
    double time_s;
    const char* cli_stimuli;   // the stimuli as options
    const char* yaml_stimuli;  // the same as scenario steps
    std::vector<CheckSpec> checks;  // the first is the one the case is about
    const char* state;              // its state
    int code;                       // the exit code
    const char* end;                // the report's "end"
    Reference when;                 // when it was decided (nullptr: inside its window)
    double tolerance_s;
    // What its detail (and stderr, and the JUnit message) must say.
    std::string (*seen)(const nlohmann::json& report);
    bool same_stimuli = true;  // the options and the steps do the same
};

std::string says(const char* s) {
    return s;
}

class CheckOutcome : public ::testing::TestWithParam<OutcomeCase> {};

std::string cli_args(const OutcomeCase& c) {
    std::string a = fmt::format("--time {} {}", c.time_s, c.cli_stimuli);
    for (const auto& k : c.checks) {
        a += fmt::format(" --{} '{}{}'", k.option, k.value,
                         k.deadline > 0 ? fmt::format("@{}", k.deadline) : std::string());
    }
    return a;
}

std::string scenario_yaml(const OutcomeCase& c) {
    std::string y = fmt::format("scenarios:\n  - name: {}\n    time: {}\n    steps:\n{}", c.name,
                                c.time_s, c.yaml_stimuli);
    for (const auto& k : c.checks) {
        y += fmt::format("      - at: 0\n        {}: '{}'\n", k.option, k.value);
        if (k.deadline > 0) {
            y += fmt::format("        within: {}\n", k.deadline);
        }
    }
    return y;
}

// The report's record of the first check of the case (the command line
// lists its checks by kind, a scenario in the order of the file).
const nlohmann::json& subject(const OutcomeCase& c, const Run& r) {
    const std::string label = fmt::format("{} {}", c.checks[0].option, c.checks[0].value);
    for (const auto& k : r.report["expectations"]["checks"]) {
        if (k["check"].get<std::string>().rfind(label, 0) == 0) {
            return k;
        }
    }
    static const nlohmann::json none;
    ADD_FAILURE() << "no check " << label << " in " << r.report["expectations"];
    return none;
}

void expect_outcome(const OutcomeCase& c, const Run& r, const std::string& how) {
    ASSERT_EQ(r.code, c.code) << how << "\n" << r.out;
    ASSERT_TRUE(r.report.contains("expectations")) << how << "\n" << r.out;
    EXPECT_EQ(r.report["end"], c.end) << how;
    const auto& k = subject(c, r);
    ASSERT_TRUE(k.is_object());
    EXPECT_EQ(k["state"], c.state) << how << ": " << k;
    const double decided = k["time_s"].get<double>();
    if (c.when != nullptr) {
        const double want = c.when(r.report);
        ASSERT_GE(want, 0) << how << ": the report does not show the change";
        EXPECT_NEAR(decided, want, c.tolerance_s) << how;
    } else {
        EXPECT_GE(decided, k["from_s"].get<double>()) << how;
        EXPECT_LE(decided, k["deadline_s"].get<double>()) << how;
    }
    const std::string seen = c.seen(r.report);
    EXPECT_NE(k["detail"].get<std::string>().find(seen), std::string::npos)
        << how << ": " << k["detail"] << " does not say " << seen;
    // A run that stopped early stops within a slice (1 ms) of its last
    // decision or the end of its last stimulus, whichever is later.
    if (std::string(c.end) == "expectations") {
        double last = 0;
        for (const auto& each : r.report["expectations"]["checks"]) {
            last = std::max(last, each["time_s"].get<double>());
        }
        for (const auto& f : r.report["injected_faults"]) {
            last = std::max(last, f["to_s"].is_null() ? f["from_s"].get<double>()
                                                      : f["to_s"].get<double>());
        }
        EXPECT_LE(run_end(r.report), last + 0.0011) << how;
    }
}

TEST_P(CheckOutcome, CommandLineAndScenarioAgree) {
    const auto& c = GetParam();
    const std::string elf = c.echo ? echo_elf() : TARNWICK_ELF;
    const auto cli = run_sim(cli_args(c), elf, std::string(c.name) + "-cli");
    expect_outcome(c, cli, "command line: " + cli_args(c));
    if (c.code != 0) {
        // Each check not met has its line on stderr, with what was seen.
        const std::string label = subject(c, cli)["check"];
        EXPECT_NE(cli.out.find(fmt::format("expectation {}: {}", c.state, label)),
                  std::string::npos)
            << cli.out;
        EXPECT_NE(cli.out.find(c.seen(cli.report)), std::string::npos) << cli.out;
    }

    const std::string yaml = write_scratch(std::string(c.name) + ".yaml", scenario_yaml(c));
    const std::string junit = scratch_path(std::string(c.name) + ".xml");
    std::remove(junit.c_str());
    const auto sc = run_sim("--scenario " + yaml + " --junit " + junit, elf,
                            std::string(c.name) + "-scenario");
    expect_outcome(c, sc, "scenario:\n" + scenario_yaml(c));
    // The same run either way (where the stimuli are the same).
    if (c.same_stimuli) {
        EXPECT_EQ(sc.report["cycles"], cli.report["cycles"]);
        EXPECT_EQ(subject(c, sc)["time_s"], subject(c, cli)["time_s"]);
    }

    // JUnit: well formed and of the layout CI tools read, a failure element
    // exactly when the scenario did not pass, its message saying what was
    // seen.
    const std::string xsd = std::string(TARNWICK_SOURCE_DIR) + "/tests/sim/junit.xsd";
    const std::string lint = "xmllint --noout --schema " + xsd + " " + junit;
    EXPECT_EQ(std::system((lint + " >/dev/null 2>&1").c_str()), 0) << lint;
    const std::string xml = read_file(junit);
    if (c.code == 0) {
        EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;
    } else {
        const std::string type = c.code == 4 ? "failed" : "timed-out";
        EXPECT_NE(xml.find("<failure type=\"" + type + "\""), std::string::npos) << xml;
        std::string escaped;
        for (char ch : c.seen(sc.report)) {
            escaped += ch == '"' ? std::string("&quot;") : std::string(1, ch);
        }
        EXPECT_NE(xml.find(escaped), std::string::npos) << xml;
    }
}

// The shipped image sets DIR (PA1) before the ramp, writes "Current RPM"
// on row 0 when the ramp ends (about 2.5 s), then the measured speed on row
// 1 twice a second. The echo program sends back in upper case what the
// terminal sends (from 0.5 s on), each byte one byte time after it came.
const char* kHelloCli = "--uart-input hello";
const char* kHelloYaml = "      - at: 0.5\n        serial: hello\n";
const char* kNackCli = "--expander-nack";
const char* kNackYaml = "      - at: 0\n        expander: nack\n";
const char* kRpm90Cli = "--encoder-rpm 90";
const char* kRpm90Yaml = "      - at: 0\n        encoder-rpm: 90\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckOutcome,
    ::testing::Values(
        OutcomeCase{"LcdTextMet", false, 4, "", "", {{"expect-lcd", "0:Current RPM", 4}}, "met", 0,
                    "expectations",
                    [](const nlohmann::json& r) { return shown_at(r, "Current RPM", 0); }, 1e-9,
                    [](const nlohmann::json&) { return says("row 0 shows \"Current RPM"); }},
        OutcomeCase{"LcdNumberWithinTolerance", false, 8, kRpm90Cli, kRpm90Yaml,
                    {{"expect-lcd", "1:~90+-0.1", 7}}, "met", 0, "expectations",
                    [](const nlohmann::json& r) {
                        return shown_when(r, 1, [](const std::string& s) {
                            return std::fabs(std::atof(s.c_str()) - 90) <= 0.1;
                        });
                    },
                    1e-9, [](const nlohmann::json&) { return says("row 1 shows \"89.9"); }},
        OutcomeCase{"LcdTimedOutSaysWhatTheRowShowed", false, 8, kRpm90Cli, kRpm90Yaml,
                    {{"expect-lcd", "1:90.0", 7}}, "timed-out", 5, "expectations",
                    [](const nlohmann::json&) { return 7.0; }, 1e-9,
                    [](const nlohmann::json& r) {
                        std::string row = r["lcd"]["rows"][1];
                        row.erase(row.find_last_not_of(' ') + 1);
                        return "row 1 showed \"" + row + "\" (since";
                    }},
        OutcomeCase{"ConsoleTextMet", true, 2, kHelloCli, kHelloYaml,
                    {{"expect-uart", "HELLO", 1}}, "met", 0, "expectations",
                    [](const nlohmann::json& r) { return byte_done(r, 4); }, 1e-6,
                    [](const nlohmann::json&) { return says("the console received \"HELLO\""); }},
        OutcomeCase{"ConsoleLineMatchesARegularExpression", true, 2,
                    "--uart-input 'hello 42\\n'", "      - at: 0.5\n        serial: \"hello 42\\n\"\n",
                    {{"expect-uart", "/^HEL+O [0-9]+$/", 1}}, "met", 0, "expectations",
                    [](const nlohmann::json& r) { return byte_done(r, 8); }, 1e-6,
                    [](const nlohmann::json&) { return says("line \"HELLO 42\" matches"); }},
        OutcomeCase{"ConsoleTimedOutSaysTheLastLine", true, 2, kHelloCli, kHelloYaml,
                    {{"expect-uart", "WORLD", 1}}, "timed-out", 5, "expectations",
                    [](const nlohmann::json&) { return 1.0; }, 1e-9,
                    [](const nlohmann::json&) { return says("last line(s): \"HELLO\""); }},
        OutcomeCase{"ForbiddenTextHeldToTheEnd", true, 2, kHelloCli, kHelloYaml,
                    {{"fail-uart", "ERROR", 0}, {"expect-uart", "HELLO", 1}}, "met", 0, "time",
                    run_end, 1e-9, [](const nlohmann::json&) { return says("did not come"); }},
        OutcomeCase{"ForbiddenTextComingLateFails", true, 2,
                    "--uart-input 'hello..................................................error'",
                    "      - at: 0.5\n        serial: hello\n      - at: 1.0\n        serial: error\n",
                    {{"fail-uart", "ERROR", 0}, {"expect-uart", "HELLO", 1}}, "failed", 4,
                    "expectations", [](const nlohmann::json& r) { return text_done(r, "ERROR"); },
                    1e-6, [](const nlohmann::json&) { return says("\"ERROR\" came at"); },
                    false},
        OutcomeCase{"PinMet", false, 1, "", "", {{"expect-pin", "PA1=1", 0.5}}, "met", 0,
                    "expectations", nullptr, 0, [](const nlohmann::json&) { return says("PA1 is 1"); }},
        OutcomeCase{"PinTimedOutSaysTheLevel", false, 1, "", "", {{"expect-pin", "PC0=1", 0.5}},
                    "timed-out", 5, "expectations", [](const nlohmann::json&) { return 0.5; },
                    1e-9, [](const nlohmann::json&) { return says("PC0 was 0 all along"); }},
        OutcomeCase{"CounterEventuallyMet", false, 4, "", "",
                    {{"expect-counter", "/stepper/tim2_prescaler == 1401", 4}}, "met", 0,
                    "expectations",
                    // The prescaler written at the ramp's end takes effect at
                    // TIM2's next update, within one step period.
                    [](const nlohmann::json& r) {
                        return r["stepper"]["ramp_end_s"].get<double>() + 0.0005;
                    },
                    0.0005, [](const nlohmann::json&) { return says("is 1401"); }},
        OutcomeCase{"CounterFollowsTheConsoleByteByByte", true, 2, kHelloCli, kHelloYaml,
                    {{"expect-counter", "/uart/bytes >= 3", 1}}, "met", 0, "expectations",
                    [](const nlohmann::json& r) { return byte_done(r, 2); }, 1e-6,
                    [](const nlohmann::json&) { return says("/uart/bytes is 3"); }},
        OutcomeCase{"CounterAtTheEndFailsWithItsValue", false, 3, kNackCli, kNackYaml,
                    {{"expect-counter", "/i2c/nacks == 0", 0}}, "failed", 4, "time", run_end,
                    1e-9,
                    [](const nlohmann::json& r) {
                        return fmt::format("/i2c/nacks was {} at", r["i2c"]["nacks"].get<int>());
                    }},
        OutcomeCase{"CounterAlwaysBrokenLate", false, 4, kNackCli, kNackYaml,
                    {{"expect-counter", "always /i2c/nacks == 0", 0}, {"expect-pin", "PA1=1", 0.5}},
                    "failed", 4, "expectations",
                    [](const nlohmann::json& r) { return first_warning(r, "i2c-data-nack"); },
                    1e-9, [](const nlohmann::json&) { return says("/i2c/nacks was 1 at"); }},
        OutcomeCase{"CounterAlwaysHeldToTheEnd", false, 3, "", "",
                    {{"expect-counter", "always /i2c/nacks == 0", 0}}, "met", 0, "time", run_end,
                    1e-9, [](const nlohmann::json&) { return says("held from 0.000000 s"); }},
        OutcomeCase{"CounterEventuallyTimedOutWithItsValue", false, 3, "", "",
                    {{"expect-counter", "eventually /i2c/nacks > 0", 2}}, "timed-out", 5,
                    "expectations", [](const nlohmann::json&) { return 2.0; }, 1e-9,
                    [](const nlohmann::json&) { return says("/i2c/nacks was 0 at 2.000000 s"); }},
        OutcomeCase{"WarningComingLateFails", false, 4, "--sda-low 3:3.1",
                    "      - at: 3\n        sda-low: 0.1\n",
                    {{"no-warning", "i2c-bus-held", 0}, {"expect-lcd", "0:Current RPM", 4}},
                    "failed", 4, "expectations",
                    [](const nlohmann::json& r) { return first_warning(r, "i2c-bus-held"); }, 1e-9,
                    [](const nlohmann::json&) { return says("[i2c-bus-held] SDA held low"); }},
        OutcomeCase{"NoWarningHeldToTheEnd", false, 3, "", "", {{"no-warning", "lcd-busy", 0}},
                    "met", 0, "time", run_end, 1e-9,
                    [](const nlohmann::json&) { return says("no warning [lcd-busy] from"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// What a new user tried first.
TEST(CheckSemantics, AnInvariantUnderStrictFailsAndSaysTheValue) {
    const auto r = run_sim("--expander-nack --strict --expect-counter '/i2c/nacks == 0'",
                           TARNWICK_ELF, "nack-strict");
    EXPECT_EQ(r.code, 4) << r.out;
    EXPECT_NEAR(run_end(r.report), 8.0, 1e-6);
    const auto nacks = r.report["i2c"]["nacks"].get<int>();
    ASSERT_GT(nacks, 0);
    EXPECT_NE(r.out.find(fmt::format("/i2c/nacks == 0 at 8.000000 s: /i2c/nacks was {} at", nacks)),
              std::string::npos)
        << r.out;
}

TEST(CheckSemantics, TheReadmeExampleRunsToItsEnd) {
    const auto r = run_sim(
        "--expect-pin PA1=1@0.5 --expect-counter '/i2c/nacks == 0' --no-warning lcd-busy",
        TARNWICK_ELF, "readme");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.report["end"], "time");
    EXPECT_NEAR(run_end(r.report), 8.0, 1e-6);
    // The LCD was written (at 0.083 s, where the run used to stop, it was not).
    EXPECT_GE(shown_at(r.report, "Current RPM", 0), 2.0);
    for (const auto& k : r.report["expectations"]["checks"]) {
        EXPECT_EQ(k["state"], "met") << k;
    }
}

TEST(CheckSemantics, AStimulusAfterTheChecksAreMetIsApplied) {
    const std::string f = write_scratch("hardfault.yaml",
                                        "scenarios:\n  - name: hardfault\n    time: 5\n    steps:\n"
                                        "      - at: 3\n        hardfault: true\n"
                                        "      - at: 0\n        expect-lcd: \"0:Current RPM\"\n"
                                        "        within: 4\n");
    const auto r = run_sim("--scenario " + f, TARNWICK_ELF, "hardfault");
    ASSERT_FALSE(r.report.is_null()) << r.out;
    // The check was met at about 2.5 s; the fault still came at 3 s, and the
    // scenario ends on what it did to the board (the core stays in the
    // default handler: exit 1).
    EXPECT_EQ(r.report["expectations"]["checks"][0]["state"], "met");
    ASSERT_EQ(r.report["injected_faults"].size(), 1u) << r.report["injected_faults"];
    EXPECT_EQ(r.report["injected_faults"][0]["kind"], "hardfault");
    EXPECT_EQ(r.report["injected_faults"][0]["from_s"], 3.0);
    EXPECT_EQ(r.report["end"], "handler-loop");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("FAILED"), std::string::npos) << r.out;
}

TEST(CheckSemantics, AForbiddenTextAfterTheExpectedOneFailsTheScenario) {
    const std::string f = write_scratch("error.yaml",
                                        "scenarios:\n  - name: error\n    time: 2\n    steps:\n"
                                        "      - at: 0.5\n        serial: hello\n"
                                        "      - at: 1.0\n        serial: error\n"
                                        "      - at: 0\n        expect-uart: HELLO\n"
                                        "      - at: 0\n        fail-uart: ERROR\n");
    const auto r = run_sim("--scenario " + f, echo_elf(), "error");
    EXPECT_EQ(r.code, 4) << r.out;
    const auto& checks = r.report["expectations"]["checks"];
    EXPECT_EQ(checks[0]["state"], "met");
    EXPECT_EQ(checks[1]["state"], "failed");
    EXPECT_NEAR(checks[1]["time_s"].get<double>(), text_done(r.report, "ERROR"), 1e-6);
    EXPECT_GT(checks[1]["time_s"].get<double>(), 1.0);
    // The report carries the console as it was at the failure.
    const auto& at = r.report["expectations"]["at_failure"];
    EXPECT_EQ(at["check"], "fail-uart ERROR");
    EXPECT_EQ(at["console_tail"].back(), "HELLOERROR");
}

// A scenario's report, at the failure of an LCD check, holds the rows as
// they were then (not at the end of the run).
TEST(CheckSemantics, TheReportHoldsTheDisplayAtTheFailure) {
    const std::string f = write_scratch("lcd.yaml",
                                        "scenarios:\n  - name: lcd\n    time: 6\n    steps:\n"
                                        "      - at: 0\n        expect-lcd: \"0:Current RPM\"\n"
                                        "        within: 1\n"
                                        "      - at: 0\n        no-warning: any\n");
    const auto r = run_sim("--scenario " + f, TARNWICK_ELF, "lcd-failure");
    EXPECT_EQ(r.code, 5) << r.out;
    const auto& at = r.report["expectations"]["at_failure"];
    EXPECT_EQ(at["time_s"], 1.0);
    // At 1 s the display was still blank; at the end of the run it is not.
    EXPECT_EQ(at["lcd_rows"], nlohmann::json::array({"", "", "", ""}));
    EXPECT_NE(r.report["lcd"]["rows"][0].get<std::string>().find("Current RPM"),
              std::string::npos);
}

TEST(CommandLineExpectation, MalformedExpectationIsAUsageError) {
    struct Bad {
        const char* args;
        const char* says;
    };
    for (const Bad& b : {
             Bad{"--expect-pin PA1", "PIN=LEVEL"},
             Bad{"--expect-pin PA16=1", "0 to 15"},
             Bad{"--expect-pin PA1=2", "the level is 0 or 1"},
             Bad{"--expect-lcd x@soon", "not a number"},
             Bad{"--expect-counter '/i2c/nacks ~ 0'", "POINTER OP VALUE"},
             Bad{"--expect-counter '/i2c/nack == 0'", "nearest: /i2c/nacks"},
             Bad{"--expect-counter '/host_time_s < 1'", "measured on the host"},
             Bad{"--expect-lcd '1:@2'", "no text"},
             Bad{"--expect-lcd '5:x'", "row 5 does not exist"},
             Bad{"--expect-lcd '12:30'", "*:TEXT"},
             Bad{"--expect-lcd '/a(b/'", "not a regular expression"},
             Bad{"--expect-lcd '1:~90+-x'", "not a number"},
             Bad{"--expect-uart '~90+--1'", "the tolerance is not negative"},
             Bad{"--no-warning lcd-bussy", "nearest: lcd-busy"},
             Bad{"--allow-warning i2c-adress-nack", "nearest: i2c-address-nack"},
             Bad{"--scenario x.yaml --expect-lcd Current", "go into the scenario file"},
             Bad{"--scenario x.yaml --vcd w.vcd", "on its own"},
             Bad{"--expect-uart x@1e308", "past the longest run"},
         }) {
        const auto r = run_sim(b.args, TARNWICK_ELF, "malformed");
        EXPECT_EQ(r.code, 2) << b.args << "\n" << r.out;
        EXPECT_TRUE(r.report.is_null()) << b.args;
        EXPECT_EQ(r.out.rfind("tarnwick-sim: ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(b.says), std::string::npos) << b.args << "\n" << r.out;
    }
}

// Every option that may be repeated takes one value per use: the ELF after
// it stays the ELF.
TEST(CommandLineOptions, RepeatableOptionsTakeOneValueEach) {
    for (const char* args :
         {"--time 3 --reset-at 2", "--time 3 --sda-low 1:1.1", "--time 3 --button 1",
          "--time 3 --console usart1", "--time 3 --expect-pin PA1=1", "--time 3 --no-warning any",
          "--time 3 --allow-warning reset --reset-at 1 --reset-at 2"}) {
        const std::string out = scratch_path("out.txt");
        const std::string cmd = std::string(TARNWICK_SIM_EXE) + " --lcd none -q " + args + " " +
                                TARNWICK_ELF + " >" + out + " 2>&1";
        const int status = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args << "\n" << read_file(out);
    }
}

// --help names each option's value and lists the checks in a group of
// their own, the fast-path switches among the run's options.
TEST(CommandLineOptions, HelpNamesTheValues) {
    const std::string out = scratch_path("help.txt");
    ASSERT_EQ(std::system((std::string(TARNWICK_SIM_EXE) + " --help >" + out).c_str()), 0);
    const std::string help = read_file(out);
    const auto checks = help.find("\nChecks (a trailing @SECONDS is a deadline):\n");
    ASSERT_NE(checks, std::string::npos) << help;
    for (const char* opt : {"--expect-lcd [ROW:]MATCH", "--expect-counter \"[WHEN] POINTER OP VALUE\"",
                            "--no-warning KIND", "--allow-warning KIND", "--list-warnings",
                            "--scenario FILE"}) {
        EXPECT_GT(help.find(opt), checks) << opt;
    }
    for (const char* opt : {"--time SECONDS", "--reset-at SECONDS", "--gdb PORT", "--report FILE",
                            "--plot FILE", "--console NAME[:TX,RX]", "--no-loop-skip",
                            "--no-poll-skip", "--semihosting"}) {
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
    }
}

// Watching does not move the run: the run in 1 ms slices with checks on
// the display, a pin and counters looked at on their changes is the same
// run, cycle for cycle.
TEST(CommandLineExpectation, WatchedRunIsTheSameRun) {
    const auto plain = run_sim("--time 3.2", TARNWICK_ELF, "plain");
    const auto watched = run_sim(
        "--time 3.2 --expect-lcd 'not shown' --expect-pin PC0=1 "
        "--expect-counter 'eventually /i2c/nacks > 0' --expect-counter 'always /stepper/steps >= 0' "
        "--expect-counter 'always /encoder/counts > -1'",
        TARNWICK_ELF, "watched");
    EXPECT_EQ(watched.code, 5) << watched.out;
    EXPECT_EQ(plain.report["cycles"], watched.report["cycles"]);
    EXPECT_EQ(plain.report["instructions"], watched.report["instructions"]);
    EXPECT_EQ(plain.report["display"], watched.report["display"]);
    EXPECT_EQ(plain.report["stepper"], watched.report["stepper"]);
    EXPECT_EQ(plain.report["i2c"], watched.report["i2c"]);
}

// ---- kinds of warning

// Every kind a model warns with is listed (with its meaning), and every
// listed kind is one a model gives: read from the board's sources (the
// list itself is not a warn call, so it does not count).
TEST(WarningKinds, TheListIsTheKindsTheSourcesGive) {
    std::set<std::string> given;
    // A warn("kind", ...) call, a model's warn_once(..., "kind", ...) (the
    // kind as its first string), or a register bank's map with its kind.
    const std::regex warn_call(
        R"re((?:\bwarn\(|\bwarn_once\([^";]*?,\s*|BlockMap\s+\w+\s*\{)\s*"([a-z0-9-]+)")re");
    for (const auto& f : std::filesystem::recursive_directory_iterator(
             std::string(TARNWICK_SOURCE_DIR) + "/sim")) {
        if (f.path().extension() != ".cpp" && f.path().extension() != ".hpp") {
            continue;
        }
        const std::string text = read_file(f.path().string());
        for (std::sregex_iterator m(text.begin(), text.end(), warn_call), e; m != e; ++m) {
            given.insert((*m)[1]);
        }
    }
    ASSERT_GT(given.size(), 20u);  // the scan found the calls
    std::set<std::string> listed;
    for (const auto& k : tw::warning_kinds()) {
        listed.insert(std::string(k.kind));
        EXPECT_FALSE(k.meaning.empty()) << k.kind;
    }
    for (const auto& k : given) {
        EXPECT_TRUE(listed.count(k)) << "warned but not listed: " << k;
    }
    for (const auto& k : listed) {
        EXPECT_TRUE(given.count(k)) << "listed but never warned: " << k;
    }
}

// --list-warnings prints each kind and its meaning; each is accepted where
// a kind is asked for.
TEST(WarningKinds, ListedKindsAreTheOnesOptionsAccept) {
    const std::string out = scratch_path("kinds.txt");
    ASSERT_EQ(std::system((std::string(TARNWICK_SIM_EXE) + " --list-warnings >" + out).c_str()), 0);
    const std::string text = read_file(out);
    std::string args = "--time 0.01";
    for (const auto& k : tw::warning_kinds()) {
        EXPECT_NE(text.find(std::string(k.kind) + " "), std::string::npos) << k.kind;
        EXPECT_NE(text.find(std::string(k.meaning)), std::string::npos) << k.kind;
        args += " --no-warning " + std::string(k.kind) + " --allow-warning " + std::string(k.kind);
    }
    const auto r = run_sim(args, TARNWICK_ELF, "all-kinds");
    EXPECT_EQ(r.code, 0) << r.out;
}

// --allow-warning (and a scenario's allow-warning) lets --strict pass a run
// whose warnings are of the kinds it names; a kind not named still counts,
// and no-warning any passes over the allowed kinds.
struct AllowCase {
    const char* name;
    std::string args;
    const char* scenario;  // a scenario's steps instead (nullptr: the command line)
    int code;
};

class AllowedWarning : public ::testing::TestWithParam<AllowCase> {};

TEST_P(AllowedWarning, StrictCountsTheOthers) {
    const auto& c = GetParam();
    std::string args = "--time 4 --strict " + c.args;
    if (c.scenario != nullptr) {
        args = "--strict " + c.args + " --scenario " +
               write_scratch(std::string(c.name) + ".yaml",
                             std::string("scenarios:\n  - name: a\n    time: 4\n") + c.scenario);
    }
    const auto r = run_sim(args, TARNWICK_ELF, c.name);
    EXPECT_EQ(r.code, c.code) << args << "\n" << r.out;
    ASSERT_FALSE(r.report.is_null()) << r.out;
    EXPECT_GT(r.report["warning_counts"].value("i2c-address-nack", 0), 0) << r.report["warning_counts"];
}

const char* kAbsentSteps = "    steps:\n      - at: 0\n        expander: absent\n"
                           "      - at: 0\n        no-warning: any\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowedWarning,
    ::testing::Values(
        AllowCase{"StrictAlone", "--no-expander", nullptr, 3},
        AllowCase{"KindAllowed", "--no-expander --allow-warning i2c-address-nack", nullptr, 0},
        AllowCase{"OtherKindAllowed", "--no-expander --allow-warning i2c-data-nack", nullptr, 3},
        AllowCase{"NoWarningAnyPassesOverIt",
                  "--no-expander --allow-warning i2c-address-nack --no-warning any", nullptr, 0},
        AllowCase{"NoWarningOfTheKindStillFails",
                  "--no-expander --allow-warning i2c-address-nack --no-warning i2c-address-nack",
                  nullptr, 4},
        AllowCase{"ScenarioStrict", "", kAbsentSteps, 4},
        AllowCase{"ScenarioAllows", "",
                  "    allow-warning: [i2c-address-nack]\n"
                  "    steps:\n      - at: 0\n        expander: absent\n"
                  "      - at: 0\n        no-warning: any\n",
                  0},
        AllowCase{"ScenarioAllowedFromTheCommandLine", "--allow-warning i2c-address-nack",
                  kAbsentSteps, 0},
        AllowCase{"ScenarioWithoutChecksOfWarnings", "",
                  "    steps:\n      - at: 0\n        expander: absent\n"
                  "      - at: 0\n        expect-pin: PA1=1\n",
                  3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- matches

struct MatchCase {
    const char* name;
    const char* match;
    const char* text;
    bool matches;
};

class TextMatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(TextMatchTable, MatchesAsWritten) {
    const auto& c = GetParam();
    EXPECT_EQ(tw::parse_match(c.match).matches(c.text), c.matches) << c.match << " in " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextMatchTable,
    ::testing::Values(MatchCase{"TextAnywhere", "0.880", "  310.88080", true},
                      MatchCase{"TextIsNotARegex", "3.0", "310", false},
                      MatchCase{"RegexAnchored", "/^3[0-9]+\\.8/", "310.88080", true},
                      MatchCase{"RegexNotFound", "/^88/", "310.88080", false},
                      MatchCase{"NumberWithinTolerance", "~90+-0.1", "89.95502", true},
                      MatchCase{"NumberOutsideTolerance", "~90+-0.01", "89.95502", false},
                      MatchCase{"NumberPlusMinusSign", "~90\xC2\xB1" "1", "rpm 89.1", true},
                      MatchCase{"AnyNumberOfTheText", "~120+-1", "0.5 s: 119.6 rpm", true},
                      MatchCase{"NegativeNumber", "~-12+-0.5", "dir -12.25", true},
                      MatchCase{"HyphenBetweenIsNoSign", "~-2+-0.5", "1-2", false},
                      MatchCase{"DigitsOfAWordAreNoNumber", "~2+-0.1", "PA2 high", false},
                      MatchCase{"ExactNumber", "~310.88", "310.88", true},
                      MatchCase{"ExactNumberIsWhole", "~310.88", "310.8808", false},
                      MatchCase{"EqualsIsLiteral", "=~90", "x ~90 y", true},
                      MatchCase{"EqualsSlashIsLiteral", "=/x/", "a /x/ b", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- scenario files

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
        BadFile{"RowKeyOnAnLcdCheck",
                "scenarios:\n  - name: a\n    steps:\n      - expect-lcd: \"120.0\"\n        row: 1\n",
                5, "the row is written in the text, as on the command line: expect-lcd: \"1:120.0\""},
        BadFile{"RowOutsideTheDisplay",
                "scenarios:\n  - name: a\n    steps:\n      - expect-lcd: \"7:x\"\n", 4,
                "row 7 does not exist, the display has rows 0 to 3"},
        BadFile{"UnknownWarningKind",
                "scenarios:\n  - name: a\n    steps:\n      - no-warning: lcd-bussy\n", 4,
                "'lcd-bussy' is not a kind of warning (nearest: lcd-busy"},
        BadFile{"UnknownAllowedWarningKind",
                "scenarios:\n  - name: a\n    allow-warning: [reset, i2c-adress-nack]\n    steps:\n"
                "      - expect-uart: y\n",
                3, "allow-warning: 'i2c-adress-nack' is not a kind of warning (nearest: "
                   "i2c-address-nack"},
        BadFile{"CounterNamesNothing",
                "scenarios:\n  - name: a\n    steps:\n      - expect-counter: /stepper/step > 3\n",
                4, "the report has no /stepper/step (nearest: /stepper/steps)"},
        BadFile{"BadRegularExpression",
                "scenarios:\n  - name: a\n    steps:\n      - fail-uart: /[a/\n", 4,
                "is not a regular expression"},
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

// A device or a FIFO named as the file is refused as what it is (not
// read: it would never end or block); YAML nested deeper than the parser
// goes says so, with its line.
TEST(ScenarioFile, NotARegularFileAndNestingTooDeepSaySo) {
    try {
        tw::load_scenarios("/dev/zero");
        FAIL() << "accepted";
    } catch (const tw::ScenarioError& e) {
        EXPECT_STREQ(e.what(), "/dev/zero: not a regular file");
    }
    const std::string deep = "scenarios:\n  - " + std::string(1000, '[') + std::string(1000, ']');
    try {
        tw::parse_scenarios(deep, "s.yaml");
        FAIL() << "accepted";
    } catch (const tw::ScenarioError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("s.yaml:2: lists and maps nested deeper", 0), 0u)
            << e.what();
    }
}

TEST(ScenarioFile, BadFileExitsTwoWithOneLine) {
    const std::string f =
        write_scratch("bad.yaml", "scenarios:\n  - name: a\n    steps:\n      - at: x\n");
    const auto r = run_sim("--scenario " + f, TARNWICK_ELF, "badfile");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "tarnwick-sim: " + f + ":4: at must be a number, not 'x'\n");
}

// Scenario mode's outputs are created before the first scenario runs (a
// path that cannot be written is refused at once, with the option and the
// reason) and every write is checked; --strict means what it means outside
// scenarios (the shipped bus-fault scenario warns of the address NACKs its
// expander window causes).
struct ScenarioOutputCase {
    const char* name;
    std::string args;
    int code;
    const char* says;  // on standard error
    bool ran;          // a scenario line came (on stdout, or stderr with an output on stdout)
};

class ScenarioOutputs : public ::testing::TestWithParam<ScenarioOutputCase> {};

TEST_P(ScenarioOutputs, CheckedBeforeTheFirstRunAndWrittenOrRefused) {
    const auto& c = GetParam();
    const std::string yaml =
        write_scratch("quick.yaml", "scenarios:\n  - name: quick\n    time: 0.2\n    steps:\n"
                                    "      - at: 0\n        expect-pin: PA0=1\n");
    std::string args = c.args;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"DIR", scratch_path("d")},
                                  {"YAML", yaml}}) {
        for (auto at = args.find(from); at != std::string::npos; at = args.find(from)) {
            args.replace(at, from.size(), to);
        }
    }
    std::filesystem::create_directories(scratch_path("d"));
    const std::string out = scratch_path("out.txt"), err = scratch_path("err.txt");
    const int status = std::system((std::string(TARNWICK_SIM_EXE) + " --lcd none " + args + " " +
                                    TARNWICK_ELF + " >" + out + " 2>" + err)
                                       .c_str());
    std::ifstream o(out), e(err);
    const std::string so((std::istreambuf_iterator<char>(o)), {}),
        se((std::istreambuf_iterator<char>(e)), {});
    EXPECT_EQ(WEXITSTATUS(status), c.code) << so << se;
    EXPECT_NE(se.find(c.says), std::string::npos) << se;
    EXPECT_EQ((so + se).find("scenario \"") != std::string::npos, c.ran) << so << se;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioOutputs,
    ::testing::Values(
        ScenarioOutputCase{"ReportOnAFullDisk", "--scenario YAML --report /dev/full", 2,
                           "--report: writing '/dev/full' failed", true},
        ScenarioOutputCase{"JunitOnAFullDisk", "--scenario YAML --junit /dev/full", 2,
                           "--junit: writing '/dev/full' failed", true},
        ScenarioOutputCase{"ReportIntoADirectory", "--scenario YAML --report DIR", 2,
                           "--report: cannot write '", false},
        ScenarioOutputCase{"JunitWithoutItsDirectory",
                           "--scenario YAML --junit /nonexistent/dir/j.xml", 2,
                           "--junit: cannot write '/nonexistent/dir/j.xml': No such file", false},
        ScenarioOutputCase{"BothOnStandardOutput", "--scenario YAML --report - --junit -", 2,
                           "only one of --report and --junit", false},
        // The report alone on stdout: the scenario's line goes to stderr.
        ScenarioOutputCase{"ReportOnStandardOutput", "--scenario YAML --report -", 0,
                           "scenario \"quick\": passed", true},
        ScenarioOutputCase{"ShippedBusFaultStrict",
                           "--scenario " TARNWICK_SOURCE_DIR "/scenarios/tarnwick.yaml "
                           "--scenario-name 'recovery after a bus fault' --strict --junit DIR/j.xml",
                           3, "", true},
        ScenarioOutputCase{"ShippedBusFaultWithoutStrict",
                           "--scenario " TARNWICK_SOURCE_DIR "/scenarios/tarnwick.yaml "
                           "--scenario-name 'recovery after a bus fault' --junit DIR/j.xml",
                           0, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A SIGTERM in scenario mode (here at the first instant: sent while the
// program started, held blocked until it takes it) ends the scenarios at
// once, by the handler: exit 143, the report and the JUnit XML written.
TEST(ScenarioFile, ASignalEndsTheScenariosWithTheirOutputsWritten) {
    const std::string yaml = write_scratch(
        "long.yaml", "scenarios:\n  - name: long\n    time: 1000\n    steps:\n"
                     "      - at: 0\n        expect-uart: never\n");
    const std::string rep = scratch_path("r.json"), junit = scratch_path("j.xml");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        ::raise(SIGTERM);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(TARNWICK_SIM_EXE, TARNWICK_SIM_EXE, "--scenario", yaml.c_str(), "--report",
                rep.c_str(), "--junit", junit.c_str(), TARNWICK_ELF, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal's default action";
    EXPECT_EQ(WEXITSTATUS(status), 143);
    std::ifstream r(rep);
    const auto j = nlohmann::json::parse(r, nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["end"], "interrupted");
    EXPECT_LT(j["sim_time_s"].get<double>(), 0.01);
    std::ifstream x(junit);
    const std::string xml((std::istreambuf_iterator<char>(x)), {});
    EXPECT_NE(xml.find("<failure type=\"interrupted\""), std::string::npos) << xml;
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
