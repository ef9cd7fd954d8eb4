// Every fast path of the board changes how fast the host gets there, never
// the run: the report (host-time fields aside), the register-access trace
// and the waveforms of the shipped image are byte for byte those of a run
// that executes every instruction, with each fast path turned off in turn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "board/board_fixture.hpp"

namespace tw {
namespace {

struct Outputs {
    nlohmann::json report;
    std::string trace, vcd;
    std::uint64_t skipped = 0;  // instructions the host did not execute
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

Outputs run_board(const std::string& args, const std::string& tag) {
    const std::string rep = test::scratch_path(tag + ".json"),
                      trace = test::scratch_path(tag + ".trace"),
                      vcd = test::scratch_path(tag + ".vcd");
    const std::string cmd = std::string(TARNWICK_SIM_EXE) + " --lcd none -q --report " + rep +
                            " --trace " + trace + " --vcd " + vcd + " " + args + " " +
                            TARNWICK_ELF + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Outputs o;
    std::ifstream j(rep);
    if (j) {
        o.report = nlohmann::json::parse(j);
    }
    o.skipped = o.report.value("host_instructions_skipped", std::uint64_t{0});
    // What only the host knows: how long it took and what it skipped.
    for (const char* k : {"host_time_s", "realtime_factor", "host_instructions_skipped",
                          "host_cycles_skipped", "host_events"}) {
        o.report.erase(k);
    }
    o.report.erase("image");
    o.trace = slurp(trace);
    o.vcd = slurp(vcd);
    return o;
}

struct FastPathCase {
    const char* name;
    const char* run;  // the run's options
};

class FastPaths : public ::testing::TestWithParam<FastPathCase> {};

TEST_P(FastPaths, EachOffGivesTheSameRun) {
    const auto& c = GetParam();
    const Outputs all = run_board(c.run, "all");
    ASSERT_TRUE(all.report.contains("cycles"));
    ASSERT_GT(all.trace.size(), 1000u);
    ASSERT_GT(all.vcd.size(), 1000u);
    for (const char* off : {"--no-poll-skip", "--no-loop-skip", "--no-fast-forward"}) {
        const Outputs o = run_board(std::string(c.run) + " " + off, off + 2);
        EXPECT_EQ(o.report, all.report) << off;
        EXPECT_TRUE(o.trace == all.trace) << off << ": traces differ";
        EXPECT_TRUE(o.vcd == all.vcd) << off << ": waveforms differ";
        // and the fast path did skip something here
        EXPECT_LT(o.skipped, all.skipped) << off;
    }
}

// The ramp (counted loops), the LCD set-up and the display loop's waits;
// a speed profile that changes the encoder's rate while the display runs.
INSTANTIATE_TEST_SUITE_P(
    Board, FastPaths,
    ::testing::Values(FastPathCase{"Default", "--time 4"},
                      FastPathCase{"SpeedProfile",
                                   "--time 4 --encoder-profile 0:0,1:2500,2:40,2.6:900,3.3:7,4:1500"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw
