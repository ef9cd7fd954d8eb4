// The shipped image run from the command line as users run it: the default
// run under --strict and its report, warnings and a fault in the exit code,
// the same run cycle for cycle, waiting loops fast-forwarded, waveforms.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>
#include "board/memory_map.hpp"
#include "board/report.hpp"
#include "board/report_schema.hpp"
#include "board/board_fixture.hpp"
#include "chip/i2c.hpp"
#include "chip/timer.hpp"
#include "parts/hd44780.hpp"
#include "parts/stepper.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

using test::firmware;

// ---- the command line as users run it

struct CliRun {
    int code;
    std::string out;
    nlohmann::json report;
};

CliRun run_cli(const std::string& args, const std::string& elf = TARNWICK_ELF) {
    const std::string out = test::scratch_path("cli_out.txt"),
                      rep = test::scratch_path("cli_report.json");
    std::remove(rep.c_str());
    const std::string cmd = std::string(TARNWICK_SIM_EXE) + " --lcd final --report " + rep + " " +
                            args + " " + elf + " >" + out + " 2>&1";
    const int status = std::system(cmd.c_str());
    CliRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}, {}};
    std::ifstream o(out);
    r.out.assign(std::istreambuf_iterator<char>(o), {});
    std::ifstream j(rep);
    if (j) {
        r.report = nlohmann::json::parse(j);
        EXPECT_TRUE(test::report_matches_schema(rep)) << args;
    }
    return r;
}

TEST(CommandLine, DefaultRunPassesStrictAndReportsEverySection) {
    const auto r = run_cli("--time 4 --strict");
    EXPECT_EQ(r.code, 0) << r.out;
    for (const char* k : {"sim_time_s", "cycles", "instructions", "end", "fault", "warnings",
                          "encoder", "stepper", "lcd", "i2c", "uart", "display"}) {
        EXPECT_TRUE(r.report.contains(k)) << k;
    }
    EXPECT_EQ(r.report["end"], "time");
    EXPECT_NEAR(r.report["sim_time_s"].get<double>(), 4.0, 1e-6);
    EXPECT_TRUE(r.report["fault"].is_null());
    EXPECT_TRUE(r.report["warnings"].empty());
    EXPECT_EQ(r.report["lcd"]["rows"][0], "Current RPM         ");
    EXPECT_TRUE(r.report["lcd"]["backlight"].get<bool>());
    EXPECT_GT(r.report["i2c"]["transactions"].get<int>(), 9);
    EXPECT_EQ(r.report["i2c"]["nacks"], 0);
    EXPECT_NEAR(r.report["stepper"]["step_rate_hz"].get<double>(), 1037.48, 0.01);
    EXPECT_EQ(r.report["stepper"]["tim2_prescaler"], 1401);
    EXPECT_NE(r.out.find("real time"), std::string::npos);
    EXPECT_NE(r.out.find("Current RPM"), std::string::npos);
}

TEST(CommandLine, WarningsFailUnderStrict) {
    // A slow LCD controller (100 kHz): the firmware's pacing leaves it busy.
    const auto r = run_cli("--time 4 --strict --lcd-osc 100000");
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_FALSE(r.report["warnings"].empty());
    const auto lax = run_cli("--time 4 --lcd-osc 100000");
    EXPECT_EQ(lax.code, 0);
}

// A forced HardFault sends the core into the image's Default_Handler, an
// endless loop: the core stays in the HardFault handler, which is the
// program's doing, not the core's lockup state (ARMv7-M B1.5.15), and the
// board says so. Exit 1 either way.
TEST(CommandLine, ForcedHardFaultLeavesTheCoreInTheDefaultHandlerWithExitOne) {
    const auto r = run_cli("--time 5.5 --inject-hardfault 5");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.report["end"], "handler-loop");
    EXPECT_TRUE(r.report["lockup"].is_null());
    EXPECT_EQ(r.report["handler_loop"]["handler"], "Default_Handler");
    EXPECT_EQ(r.report["handler_loop"]["exception"], 3);
    EXPECT_TRUE(r.report["handler_loop"]["registers"].contains("pc"));
    const std::string said = "the core stays in the HardFault handler at Default_Handler";
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("lockup"), std::string::npos) << r.out;
}

// A fault in the HardFault handler is the lockup state: the core executes
// nothing more (PC 0xEFFFFFFE).
TEST(CommandLine, AFaultInTheHardFaultHandlerIsTheLockupState) {
    const auto r = run_cli("--time 0.01", test::program_path("lockup"));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.report["end"], "lockup");
    EXPECT_TRUE(r.report["handler_loop"].is_null());
    EXPECT_EQ(r.report["lockup"]["pc"], "0xEFFFFFFE");
    EXPECT_EQ(r.report["lockup"]["exception"], 3);
    EXPECT_NE(r.out.find("the core locked up at"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("in the HardFault handler"), std::string::npos) << r.out;
}

// The summary names the motor, the shaft and the display only when the
// program drove them: the shipped image all three, a program that touches
// none of them none.
TEST(CommandLine, TheSummaryNamesOnlyThePartsTheProgramDrove) {
    const auto shipped = run_cli("--time 3");
    for (const char* part : {"step rate", "shaft", "display shows"}) {
        EXPECT_NE(shipped.out.find(part), std::string::npos) << part << "\n" << shipped.out;
    }
    const auto other = run_cli("--time 0.1", test::program_path("latency"));
    EXPECT_EQ(other.code, 0) << other.out;
    for (const char* part : {"step rate", "shaft", "display shows", "rpm"}) {
        EXPECT_EQ(other.out.find(part), std::string::npos) << part << "\n" << other.out;
    }
}

// The clock figures at the end and each change with its time (RM0383 6.2):
// the shipped image keeps the reset clock, the 100 MHz program changes it.
TEST(CommandLine, TheReportGivesTheClockFiguresAndEachChange) {
    const auto shipped = run_cli("--time 1");
    const auto& c = shipped.report["clocks"];
    EXPECT_EQ(c["sysclk_hz"], 16'000'000);
    EXPECT_EQ(c["hclk_hz"], 16'000'000);
    EXPECT_EQ(c["pclk1_hz"], 16'000'000);
    EXPECT_EQ(c["pclk2_hz"], 16'000'000);
    EXPECT_TRUE(c["changes"].empty());
    const auto fast = run_cli("--time 0.1", test::program_path("clock100"));
    const auto& f = fast.report["clocks"];
    EXPECT_EQ(f["sysclk_hz"], 100'000'000);
    EXPECT_EQ(f["hclk_hz"], 100'000'000);
    EXPECT_EQ(f["pclk1_hz"], 50'000'000);
    EXPECT_EQ(f["pclk2_hz"], 100'000'000);
    ASSERT_FALSE(f["changes"].empty());
    const auto& last = f["changes"].back();
    EXPECT_EQ(last["sysclk_hz"], 100'000'000);
    EXPECT_GT(last["time_s"].get<double>(), 0.0);
    double t = 0;
    for (const auto& ch : f["changes"]) {
        EXPECT_GE(ch["time_s"].get<double>(), t) << "in time order";
        t = ch["time_s"].get<double>();
    }
}

TEST(CommandLine, SameImageSameOptionsSameRunCycleForCycle) {
    const auto a = run_cli("--time 3 --encoder-rpm 123");
    const auto b = run_cli("--time 3 --encoder-rpm 123");
    EXPECT_EQ(a.report["cycles"], b.report["cycles"]);
    EXPECT_EQ(a.report["instructions"], b.report["instructions"]);
    EXPECT_EQ(a.report["display"], b.report["display"]);
    EXPECT_EQ(a.report["encoder"], b.report["encoder"]);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// Skipping the iterations of a loop that only waits must not change the
// run: the same cycles, instructions and observable state as executing
// every one of them.
TEST(FastForward, WaitingLoopsSkippedGiveTheSameRunCycleForCycle) {
    BoardOptions o;
    o.encoder_rpm = 240.0;
    Board slow(test::firmware(), o), fast(test::firmware(), o);
    slow.machine().fast_forward = false;
    const Picoseconds end = from_seconds(3.6);  // ramp, then the display loop
    slow.run_until(end);
    fast.run_until(end);
    EXPECT_EQ(slow.machine().cycles(), fast.machine().cycles());
    EXPECT_EQ(slow.machine().instructions(), fast.machine().instructions());
    EXPECT_EQ(slow.machine().read_u64(slow.machine().symbol("ms")),
              fast.machine().read_u64(fast.machine().symbol("ms")));
    EXPECT_EQ(slow.machine().read_f32(slow.machine().symbol("time")),
              fast.machine().read_f32(fast.machine().symbol("time")));
    ASSERT_EQ(slow.display_history().size(), fast.display_history().size());
    for (std::size_t i = 0; i < slow.display_history().size(); ++i) {
        EXPECT_EQ(slow.display_history()[i].time, fast.display_history()[i].time) << i;
        EXPECT_EQ(slow.display_history()[i].row1, fast.display_history()[i].row1) << i;
    }
    EXPECT_EQ(slow.machine().cycles_fast_forwarded() + slow.machine().cycles_counted_skipped(), 0u);
    EXPECT_GT(fast.machine().cycles_fast_forwarded() + fast.machine().cycles_counted_skipped(),
              8'000'000u)
        << "the display loop's delay(500) waits are skipped";
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

TEST(CommandLine, WaveformsHoldEveryStepPulse) {
    const std::string vcd = test::scratch_path("run.vcd");
    const auto r = run_cli("--time 3 --vcd " + vcd);
    ASSERT_EQ(r.code, 0) << r.out;
    std::ifstream in(vcd);
    std::string line, step_id;
    std::uint64_t rises = 0, time = 0, last_time = 0;
    bool monotonic = true;
    while (std::getline(in, line)) {
        if (line.rfind("$var wire 1 ", 0) == 0 && line.find(" STEP_PA0 ") != std::string::npos) {
            step_id = line.substr(12, line.find(' ', 12) - 12);
        } else if (!line.empty() && line[0] == '#') {
            time = std::stoull(line.substr(1));
            monotonic = monotonic && time >= last_time;
            last_time = time;
        } else if (!step_id.empty() && line == "1" + step_id && time > 0) {
            ++rises;
        }
    }
    ASSERT_FALSE(step_id.empty());
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(rises, r.report["stepper"]["total_steps"].get<std::uint64_t>());
    EXPECT_GT(rises, 100u);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

TEST(Report, ConsoleBytesAreReportedWithTheirTimes) {
    // The only console output of this firmware: the heap running out. Move
    // the break to 16 bytes below its limit before the first conversion.
    auto b = test::board_at_main();
    auto& m = b->machine();
    m.bus().set_tracing(false);
    const std::uint32_t limit = m.symbol("_estack") - m.symbol("_Min_Stack_Size");
    m.write_u32(m.symbol("__sbrk_heap_end"), limit - 16);
    b->run_until(from_seconds(3));
    const auto r = make_report(*b, RunSummary{EndReason::Time, 1.0});
    const auto& rx = r["uart"]["received"];
    ASSERT_GE(rx.size(), 47u);
    EXPECT_EQ(r["uart"]["bytes"].get<std::size_t>(), rx.size());
    EXPECT_EQ(r["uart"]["framing_errors"], 0);
    std::string text;
    double last = 0;
    for (const auto& byte : rx) {
        text.push_back(static_cast<char>(byte["value"].get<int>()));
        const double t = byte["time_s"].get<double>();
        // 8N1 at 115 107.9 baud: a frame every 86.875 us or later.
        EXPECT_GE(t - last, 86.8e-6) << text;
        last = t;
        EXPECT_FALSE(byte["framing_error"].get<bool>());
    }
    EXPECT_EQ(text, r["uart"]["text"].get<std::string>());
    EXPECT_NE(text.find("heap exhausted"), std::string::npos) << text;
}


// --trace-names: each access with its register's declared name (an array's
// element numbered) and its PC as function+offset in the image's symbols.
TEST(CommandLine, TraceNamesTheRegisterAndTheFunction) {
    const std::string elf = test::program_path("button"), trace = test::scratch_path("names.trace");
    const std::string cmd = std::string(TARNWICK_SIM_EXE) + " --lcd none -q --time 0.005 --button 0.001:0.001 --trace " +
                            trace + " --trace-names " + elf;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const ElfImage image = ElfImage::load(elf);
    std::ifstream in(trace);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "# time_s pc address size access value register function block");
    bool exticr = false, idr = false;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string t, pc, addr, size, rw, value, reg, fn, block;
        f >> t >> pc >> addr >> size >> rw >> value >> reg >> fn >> block;
        const auto at = static_cast<std::uint32_t>(std::stoul(pc, nullptr, 16));
        auto in_fn = [&](const char* name) {
            const std::uint32_t start = image.address_of(name) & ~1u;
            return at == start ? fn == name : fn == fmt::format("{}+0x{:x}", name, at - start);
        };
        if (addr == "0x40013814") {  // SYSCFG_EXTICR4, written by the start-up
            EXPECT_EQ(reg, "EXTICR4") << line;
            EXPECT_EQ(block, "SYSCFG") << line;
            EXPECT_TRUE(in_fn("reset")) << line;
            exticr = true;
        }
        if (addr == "0x40020810" && rw == "R") {  // GPIOC_IDR, polled after a press
            EXPECT_EQ(reg, "IDR") << line;
            EXPECT_TRUE(in_fn("systick_handler")) << line;
            idr = true;
        }
    }
    EXPECT_TRUE(exticr);
    EXPECT_TRUE(idr);
    // Without a trace there is nothing to name.
    const std::string alone = std::string(TARNWICK_SIM_EXE) + " --lcd none -q --time 0.001 --trace-names " +
                              elf + " 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(alone.c_str())), 2);
}

}  // namespace
}  // namespace tw
