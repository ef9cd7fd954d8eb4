// Every fast path of the board changes how fast the host gets there, never
// the run: the report (host-time fields aside), the register-access trace
// and the waveforms of the shipped image, and of programs written the way
// users write theirs (an application at 100 MHz waiting on a tick-getter,
// a pre-emptive scheduler idling busy or in WFI, compute kernels cut by a
// 1 kHz SysTick), are byte for byte those of a run that executes every
// instruction, with each fast path turned off in turn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "board/board_fixture.hpp"
#include "support/programs.hpp"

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

// `image`: an ELF file (the shipped image unless given).
Outputs run_board(const std::string& args, const std::string& tag,
                  const std::string& image = TARNWICK_ELF) {
    const std::string rep = test::scratch_path(tag + ".json"),
                      trace = test::scratch_path(tag + ".trace"),
                      vcd = test::scratch_path(tag + ".vcd");
    const std::string cmd = std::string(TARNWICK_SIM_EXE) + " --lcd none -q --report " + rep +
                            " --trace " + trace + " --vcd " + vcd + " " + args + " " + image +
                            " >/dev/null 2>&1";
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
    const char* run;              // the run's options
    const char* program = "";     // a test program (the shipped image if empty)
    bool each_skips = true;       // every switch turns off something that skipped here
    std::size_t trace_bytes = 1000;  // the trace is at least this long
};

const char* const kSwitches[] = {"--no-poll-skip", "--no-loop-skip", "--no-fast-forward"};

class FastPaths : public ::testing::TestWithParam<FastPathCase> {};

TEST_P(FastPaths, EachOffGivesTheSameRun) {
    const auto& c = GetParam();
    const std::string image = *c.program ? test::program_path(c.program) : TARNWICK_ELF;
    const Outputs all = run_board(c.run, std::string(c.name) + "-all", image);
    ASSERT_TRUE(all.report.contains("cycles"));
    ASSERT_GT(all.trace.size(), c.trace_bytes);
    ASSERT_GT(all.vcd.size(), 100u);
    for (const char* off : kSwitches) {
        const Outputs o =
            run_board(std::string(c.run) + " " + off, std::string(c.name) + (off + 1), image);
        EXPECT_EQ(o.report, all.report) << off;
        EXPECT_TRUE(o.trace == all.trace) << off << ": traces differ";
        EXPECT_TRUE(o.vcd == all.vcd) << off << ": waveforms differ";
        // and the fast path did skip something here
        if (c.each_skips) {
            EXPECT_LT(o.skipped, all.skipped) << off;
        } else if (std::string(off) == "--no-fast-forward") {
            EXPECT_EQ(o.skipped, 0u);
        }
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

// Users' kinds of program: waits through a tick-getter function and an
// idle task calling a check function (skipped as waiting loops), WFI
// sleep, compute kernels whose blocks the SysTick cuts (each cut laid
// under the instruction hook), and calls of every kind (a loop in a
// function called five times, a recursion whose unwinding is a loop
// through returns that pops a frame per iteration, then two stores to the
// NVIC). A kernel skips next to nothing, so only the run with every fast
// path off is required to skip nothing there.
INSTANTIATE_TEST_SUITE_P(
    Programs, FastPaths,
    ::testing::Values(FastPathCase{"Hal100", "--time 1.2 --button 0.35:0.05", "hal100"},
                      FastPathCase{"SchedBusyIdle", "--time 1", "sched"},
                      FastPathCase{"SchedWfiIdle", "--time 1", "sched_wfi", false},
                      FastPathCase{"Crc32Tick", "--time 0.3", "kernel_crc32_tick", false},
                      FastPathCase{"FloatTick", "--time 0.3", "kernel_float_tick", false},
                      FastPathCase{"SortTick", "--time 0.3", "kernel_sort_tick", false},
                      FastPathCase{"Calls", "--time 0.0004", "profile", false, 100}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw
