// On-target unit tests and consoles as users meet them on the command
// line: a test image of our own (tests/programs/unittest*.c, a tiny runner)
// reports through semihosting and ITM port 0 and ends with its number of
// failures as its exit status; a console on any USART.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "board/report_schema.hpp"
#include "support/programs.hpp"
#include "support/scratch.hpp"

namespace {

using tw::test::program_path;
using tw::test::scratch_path;

struct Run {
    int code = -1;
    std::string out, err;
    nlohmann::json report;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Run run_sim(const std::string& args, const std::string& elf) {
    const std::string out = scratch_path("out.txt"), err = scratch_path("err.txt"),
                      rep = scratch_path("report.json");
    std::remove(rep.c_str());
    const std::string cmd = std::string(TARNWICK_SIM_EXE) + " --lcd final --report " + rep + " " +
                            args + " " + elf + " >" + out + " 2>" + err;
    const int status = std::system(cmd.c_str());
    Run r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    if (std::ifstream j(rep); j) {
        r.report = nlohmann::json::parse(j);
        EXPECT_TRUE(tw::test::report_matches_schema(rep)) << args;
    }
    return r;
}

// Three of five tests fail: the runner writes its lines with SYS_WRITE0
// and SYS_WRITE (stdout), each failed check to stderr, and ends with
// SYS_EXIT_EXTENDED, status 3: the board's exit code.
TEST(OnTargetTests, FailuresBecomeTheExitCode) {
    const auto r = run_sim("--semihosting", program_path("unittest_fail"));
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    // SYS_WRITE0, then SYS_WRITE on the console's stdout handle.
    EXPECT_EQ(r.out.rfind("unit tests on the target\n[ RUN  ] passes\n[ PASS ] passes\n", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("[ FAIL ] wrong_sum\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("5 tests, 3 failed\n"), std::string::npos) << r.out;
    // SYS_WRITE on stderr's handle: each check that failed, with its line.
    EXPECT_NE(r.err.find("check failed in wrong_sign, line 19: v > 0\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("the program exited with status 3"), std::string::npos) << r.out;
    ASSERT_FALSE(r.report.is_null());
    EXPECT_EQ(r.report["end"], "exited");
    const auto& sh = r.report["semihosting"];
    EXPECT_EQ(sh["exit"]["status"], 3);
    EXPECT_EQ(sh["exit"]["reason"], "0x20026");
    EXPECT_EQ(sh["exit"]["time_s"], r.report["sim_time_s"]);
    EXPECT_NE(sh["stderr"].get<std::string>().find("line 24: z == 1"), std::string::npos);
}

// Every test passes: SYS_EXIT with ApplicationExit, exit 0; SYS_CLOCK moved
// with simulated time (the clock test passes); the runner's ITM port-0
// line reaches the console, and a console check sees it.
TEST(OnTargetTests, PassingRunExitsZeroAndItsItmLineIsOnTheConsole) {
    const auto r = run_sim("--semihosting --expect-uart 'itm: runner up'", program_path("unittest"));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[ PASS ] clock_advances\n3 tests, 0 failed\n"), std::string::npos)
        << r.out;
    // The summary's console listing holds the ITM line (semihosting went to
    // standard output as it came).
    EXPECT_NE(r.out.find("console:\n  itm: runner up\n"), std::string::npos) << r.out;
    ASSERT_FALSE(r.report.is_null());
    EXPECT_EQ(r.report["itm"]["bytes_by_port"]["0"], 15);
    EXPECT_EQ(r.report["console"]["bytes_by_source"]["itm"], 15);
    EXPECT_EQ(r.report["expectations"]["checks"][0]["state"], "met");
    EXPECT_EQ(r.report["semihosting"]["exit"]["status"], 0);
    // About 0.2 s of busy loop: the image ran for simulated time, not host time.
    EXPECT_GT(r.report["sim_time_s"].get<double>(), 0.1);
}

// Without --semihosting the BKPT is what it is on a board with no debugger:
// a HardFault, here a lockup in the test program's default handler, and the
// message says what would answer it.
TEST(OnTargetTests, WithoutSemihostingTheBreakpointFaults) {
    const auto r = run_sim("", program_path("unittest_fail"));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("BKPT 0xAB (a semihosting call)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--semihosting answers it"), std::string::npos) << r.out;
    EXPECT_FALSE(r.report.contains("semihosting"));
}

// As a scenario: the exit status is the scenario's result, a failure of its
// own kind in the JUnit XML.
TEST(OnTargetTests, ScenarioTakesTheProgramsStatus) {
    const std::string yaml = scratch_path("s.yaml"), junit = scratch_path("s.xml");
    std::ofstream(yaml) << "scenarios:\n  - name: unit\n    time: 1\n    steps:\n"
                           "      - at: 0\n        expect-uart: \"5 tests, 3 failed\"\n";
    const auto r = run_sim("--semihosting --scenario " + yaml + " --junit " + junit,
                           program_path("unittest_fail"));
    EXPECT_EQ(r.code, 3) << r.out;
    const std::string xml = read_file(junit);
    EXPECT_NE(xml.find("<failure type=\"exit-status\" message=\"the program exited with status 3"),
              std::string::npos)
        << xml;
    EXPECT_EQ(r.report["expectations"]["verdict"], "met");
}

// The instances program sends 'T' on USART1 (PA9), '6' on USART6 (PC6) and
// echoes on USART6 what USART1 receives (PA10). A console on a USART sees
// its bytes; --uart-input goes to the first console.
struct ConsoleCase {
    const char* name;
    const char* args;
    const char* console;  // the console text at the end
    int code;
};

class AnyUsartConsole : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(AnyUsartConsole, TheTerminalFollowsTheConsole) {
    const auto& c = GetParam();
    const auto r = run_sim(std::string("--time 0.8 ") + c.args, program_path("instances"));
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    ASSERT_FALSE(r.report.is_null()) << r.err;
    const std::string text = r.report.contains("console") ? r.report["console"]["text"]
                                                          : r.report["uart"]["text"];
    EXPECT_EQ(text, c.console);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnyUsartConsole,
    ::testing::Values(
        ConsoleCase{"Usart1", "--console usart1 --expect-uart T", "T", 0},
        ConsoleCase{"Usart6", "--console usart6 --expect-uart 6", "6", 0},
        ConsoleCase{"TheDefaultConsoleSeesNeither", "--expect-uart T@0.7", "", 5},
        ConsoleCase{"BothInTimeOrderInputToTheFirst",
                    "--console usart1 --console usart6 --uart-input ab --expect-uart 6ab",
                    "T6ab", 0},
        ConsoleCase{"PinsGivenByName", "--console usart1:PA9,PA10 --expect-uart T", "T", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnyUsartConsole, WrongConsolesAreUsageErrors) {
    struct Bad {
        const char* args;
        const char* says;
    };
    for (const Bad& b : {Bad{"--console usart3", "usart1, usart2 or usart6"},
                         Bad{"--console usart1:PB6", "give both pins"},
                         Bad{"--console usart1:PB6,PC7", "PC7 has no USART1_RX"},
                         Bad{"--console usart6:PA0,PA1", "PA0 has no USART6_TX"},
                         Bad{"--console usart1 --console usart1", "given twice"}}) {
        const auto r = run_sim(b.args, program_path("instances"));
        EXPECT_EQ(r.code, 2) << b.args;
        EXPECT_NE(r.err.find(b.says), std::string::npos) << b.args << ": " << r.err;
    }
}

}  // namespace
