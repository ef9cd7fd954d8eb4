// Where the time goes, as a user asks the board: --profile (cycles per
// function, exceptions apart, loops), --profile-folded, --coverage (an LCOV
// tracefile) and --stack-depth (the report's "stack"), on the shipped image
// and on a program with calls of every kind.
#include <elfutils/libdw.h>
#include <dwarf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>
#include <set>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "board/report_schema.hpp"
#include "core/elf_image.hpp"
#include "support/programs.hpp"
#include "support/scratch.hpp"

namespace {

using namespace tw;
using nlohmann::json;

const std::string kElf = TARNWICK_ELF;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

int run(const std::string& args) {
    const std::string cmd = std::string(TARNWICK_SIM_EXE) + " -q --lcd none " + args +
                            " >" + test::scratch_path("out.txt") + " 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The outputs of one run of `elf` for `time` seconds.
struct Outputs {
    json profile, report;
    std::string folded, lcov;
};

Outputs observe(const std::string& elf, const std::string& time, const std::string& name,
                const std::string& extra = "") {
    const std::string p = test::scratch_path(name + ".json"), f = test::scratch_path(name + ".folded"),
                      c = test::scratch_path(name + ".info"), r = test::scratch_path(name + "-report.json");
    EXPECT_EQ(run(fmt::format("--time {} --profile {} --profile-folded {} --coverage {} "
                              "--stack-depth --report {} {} {}",
                              time, p, f, c, r, extra, elf)),
              0)
        << slurp(test::scratch_path("out.txt"));
    Outputs o;
    o.profile = json::parse(slurp(p));
    o.report = json::parse(slurp(r));
    o.folded = slurp(f);
    o.lcov = slurp(c);
    return o;
}

const json* function(const json& list, const std::string& name) {
    for (const auto& f : list) {
        if (f["function"] == name) {
            return &f;
        }
    }
    return nullptr;
}

// The profile without what tells how the host got there.
json without_host(json p) {
    p.erase("host_skipped_iterations");
    for (auto& l : p["loops"]) {
        l.erase("host_skipped_back_edges");
    }
    return p;
}

std::uint64_t summed_cycles(const json& p) {
    std::uint64_t sum = p["exception_entry_exit_cycles"].get<std::uint64_t>() +
                        p["thread"]["unattributed_cycles"].get<std::uint64_t>();
    for (const auto& f : p["functions"]) {
        sum += f["exclusive_cycles"].get<std::uint64_t>();
    }
    return sum;
}

// LCOV: each function's hit count, and each file's line records.
struct Lcov {
    std::map<std::string, std::uint64_t> functions;
    std::map<std::string, std::map<int, std::uint64_t>> lines;  // by the file's name
};

Lcov parse_lcov(const std::string& text) {
    Lcov out;
    std::istringstream in(text);
    std::string line, file;
    while (std::getline(in, line)) {
        if (line.rfind("SF:", 0) == 0) {
            file = std::filesystem::path(line.substr(3)).filename();
        } else if (line.rfind("FNDA:", 0) == 0) {
            const auto comma = line.find(',');
            out.functions[line.substr(comma + 1)] = std::stoull(line.substr(5, comma - 5));
        } else if (line.rfind("DA:", 0) == 0) {
            const auto comma = line.find(',');
            out.lines[file][std::stoi(line.substr(3, comma - 3))] =
                std::stoull(line.substr(comma + 1));
        }
    }
    return out;
}

// ---------------------------------------------------------------- the shipped image

TEST(Profile, ShippedImageFunctionsAddUpToTheRunAndTheRampAndDelayDominate) {
    const Outputs o = observe(kElf, "8", "p");
    const json& p = o.profile;
    // Every cycle of the run is some function's, or an exception's entry
    // and exit.
    EXPECT_EQ(p["cycles"], o.report["cycles"]);
    EXPECT_EQ(p["instructions"], o.report["instructions"]);
    EXPECT_EQ(summed_cycles(p), o.report["cycles"].get<std::uint64_t>());

    // The ramp's counted waits and the display loop's delay take nearly
    // all of it.
    const auto& fns = p["functions"];
    ASSERT_GE(fns.size(), 2u);
    const std::set<std::string> top{fns[0]["function"], fns[1]["function"]};
    EXPECT_EQ(top, (std::set<std::string>{"delay", "stepper_motor_start"}));
    const double share = double(fns[0]["exclusive_cycles"].get<std::uint64_t>() +
                                fns[1]["exclusive_cycles"].get<std::uint64_t>()) /
                         p["cycles"].get<double>();
    EXPECT_GT(share, 0.9);
    // delay's wait is the hottest loop; the ramp's time is its inner
    // counted wait's. The ramp lowers the prescaler from 40000 to 1401:
    // 38600 passes of its outer loop, each an inner wait of 100 passes.
    const auto& loops = p["loops"];
    ASSERT_GE(loops.size(), 4u);
    EXPECT_EQ(std::string(loops[0]["at"]).substr(0, 6), "delay+");
    const json *outer = nullptr, *inner = nullptr;
    for (const auto& l : loops) {
        if (l["source"] == "stepper_motor.cpp:82") {
            outer = &l;
        } else if (l["source"] == "stepper_motor.cpp:87") {
            inner = &l;
        }
    }
    ASSERT_TRUE(outer != nullptr && inner != nullptr) << loops.dump(1);
    EXPECT_EQ((*outer)["back_edges"], 40000 - 1401);
    EXPECT_EQ((*inner)["back_edges"], 38600 * 99);
    EXPECT_GT((*inner)["cycles"].get<double>(),
              0.95 * function(fns, "stepper_motor_start")->at("exclusive_cycles").get<double>());

    // SysTick's handler runs in its exception, never in thread mode's
    // functions, and every tick is an entry.
    EXPECT_EQ(function(p["thread"]["functions"], "SysTick_Handler"), nullptr);
    const json* systick = nullptr;
    for (const auto& e : p["exceptions"]) {
        if (e["name"] == "SysTick") {
            systick = &e;
        }
    }
    ASSERT_NE(systick, nullptr);
    EXPECT_NEAR((*systick)["entries"].get<double>(), 8000.0, 3.0);
    EXPECT_NE(function((*systick)["functions"], "SysTick_Handler"), nullptr);
    EXPECT_GT((*systick)["entry_exit_cycles"].get<std::uint64_t>(),
              12 * (*systick)["entries"].get<std::uint64_t>());

    // Folded stacks: one chain per line with its cycles, adding up too.
    std::uint64_t folded = 0;
    std::istringstream in(o.folded);
    std::string line;
    bool seen_delay = false;
    while (std::getline(in, line)) {
        folded += std::stoull(line.substr(line.rfind(' ') + 1));
        seen_delay |= line.rfind("Reset_Handler;main;(anonymous namespace)::display_loop;delay ",
                                 0) == 0;
    }
    EXPECT_EQ(folded, p["cycles"].get<std::uint64_t>());
    EXPECT_TRUE(seen_delay) << o.folded;
}

TEST(Profile, FastPathsMoveNoFigureOfTheProfileOrTheCoverage) {
    // The counted and waiting loops skipped on the host: their cycles,
    // instructions, calls and lines as if every iteration had executed.
    const Outputs fast = observe(kElf, "3", "fast");
    const Outputs slow = observe(kElf, "3", "slow", "--no-fast-forward");
    EXPECT_GT(fast.profile["host_skipped_iterations"]["given_out_by_iteration"].get<int>(), 100);
    EXPECT_EQ(without_host(fast.profile), without_host(slow.profile));
    EXPECT_EQ(fast.folded, slow.folded);
    EXPECT_EQ(fast.lcov, slow.lcov);
    EXPECT_EQ(fast.report["stack"], slow.report["stack"]);
}

TEST(Coverage, ShippedImageGivesATracefileGenhtmlTakesStartupMainAndDriversCovered) {
    const Outputs o = observe(kElf, "3", "c");
    const Lcov l = parse_lcov(o.lcov);
    for (const char* f : {"Reset_Handler", "main", "i2c_init", "lcd_init", "stepper_init",
                          "uart2_rxtx_init", "Encoder_init", "systick_init_ms", "lcd_write_i2c",
                          "SysTick_Handler", "TIM3_IRQHandler", "delay"}) {
        ASSERT_TRUE(l.functions.count(f)) << f;
        EXPECT_GT(l.functions.at(f), 0u) << f;
    }
    // The fault handlers (the default handler's aliases) never ran; nor
    // did the motor operations the application does not call.
    for (const char* f : {"Default_Handler", "stepper_motor_stop", "stepper_motor_counter_clockwise"}) {
        ASSERT_TRUE(l.functions.count(f)) << f;
        EXPECT_EQ(l.functions.at(f), 0u) << f;
    }
    // The ramp's inner wait, line by line: its passes counted.
    ASSERT_TRUE(l.lines.count("stepper_motor.cpp"));
    EXPECT_GE(l.lines.at("stepper_motor.cpp").at(87), 38599u * 100u);

    const std::string info = test::scratch_path("c.info");
    if (std::system("command -v genhtml >/dev/null") != 0) {
        GTEST_SKIP() << "genhtml (lcov) is not installed";
    }
    const std::string html = test::scratch_path("html");
    EXPECT_EQ(std::system(("genhtml -q -o " + html + " " + info + " >/dev/null 2>&1").c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(html + "/index.html"));
}

// Frame sizes from the image's call-frame information: the largest CFA
// offset from SP anywhere in the function.
std::map<std::string, std::uint32_t> cfi_frames(const std::string& elf,
                                                const std::vector<std::string>& names) {
    const ElfImage img = ElfImage::load(elf);
    std::map<std::string, std::uint32_t> out;
    const int fd = ::open(elf.c_str(), O_RDONLY);
    Dwarf* dw = dwarf_begin(fd, DWARF_C_READ);
    Dwarf_CFI* cfi = dw != nullptr ? dwarf_getcfi(dw) : nullptr;
    for (const auto& name : names) {
        const auto s = img.find(name);
        if (!s || cfi == nullptr) {
            continue;
        }
        std::uint32_t most = 0;
        const std::uint32_t start = s->value & ~1u;
        for (std::uint32_t a = start; a < start + s->size; a += 2) {
            Dwarf_Frame* frame = nullptr;
            if (dwarf_cfi_addrframe(cfi, a, &frame) != 0) {
                continue;
            }
            Dwarf_Op* ops = nullptr;
            std::size_t n = 0;
            if (dwarf_frame_cfa(frame, &ops, &n) == 0 && n == 1 && ops[0].atom == DW_OP_bregx &&
                ops[0].number == 13) {
                most = std::max(most, static_cast<std::uint32_t>(ops[0].number2));
            }
            std::free(frame);
        }
        out[name] = most;
    }
    if (dw != nullptr) {
        dwarf_end(dw);
    }
    ::close(fd);
    return out;
}

// The compiler's own static frames (-fstack-usage), by demangled name
// without parameters, from the .su files beside the image's objects.
std::map<std::string, std::uint32_t> stack_usage(const std::string& elf) {
    std::map<std::string, std::uint32_t> out;
    const auto dir = std::filesystem::path(elf).parent_path() / "CMakeFiles";
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (e.path().extension() != ".su") {
            continue;
        }
        std::ifstream in(e.path());
        std::string line;
        // FILE:LINE:COL:DECLARATION<tab>BYTES<tab>static
        static const std::regex re(R"(^[^:]*:\d+:\d+:(?:[^\t]*[ *&])?([A-Za-z_:()0-9 ]+?)\([^\t]*\t(\d+)\t)");
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_search(line, m, re)) {
                std::string name = m[1];
                out[name] = static_cast<std::uint32_t>(std::stoul(m[2]));
            }
        }
    }
    return out;
}

TEST(StackDepth, HighWaterMarkIsTheDeepestChainsFramesFromTheImage) {
    const Outputs o = observe(kElf, "3", "s");
    EXPECT_TRUE(test::report_matches_schema(test::scratch_path("s-report.json")));
    const json& s = o.report["stack"];
    ASSERT_TRUE(s["lowest_msp"].is_string()) << s.dump(1);
    EXPECT_TRUE(s["lowest_psp"].is_null());  // the image never uses the process stack
    const std::int64_t used = s["msp_bytes_used"];
    std::vector<std::string> chain = s["deepest_chain"];
    ASSERT_GE(chain.size(), 3u);
    EXPECT_EQ(chain[0], "Reset_Handler");
    EXPECT_EQ(chain[1], "main");
    // No exception was on the stack at its deepest: each function's frame
    // from the call-frame information, the last one's perhaps not yet all
    // pushed.
    for (const auto& f : chain) {
        ASSERT_EQ(f.find('['), std::string::npos) << f;
    }
    const auto frames = cfi_frames(kElf, chain);
    std::int64_t sum = 0;
    for (const auto& f : chain) {
        ASSERT_TRUE(frames.count(f)) << f;
        sum += frames.at(f);
    }
    const std::int64_t last = frames.at(chain.back());
    EXPECT_LE(used, sum) << s.dump(1);
    EXPECT_GE(used, sum - last) << s.dump(1);
    // Where the compiler's -fstack-usage figures exist (the image's own
    // units), they are the same frames.
    const auto su = stack_usage(kElf);
    int checked = 0;
    for (const auto& f : chain) {
        const std::string base = f.substr(f.rfind(':') == std::string::npos ? 0 : f.rfind(':') + 1);
        if (su.count(base)) {
            EXPECT_EQ(su.at(base), frames.at(f)) << f;
            ++checked;
        }
    }
    EXPECT_GE(checked, 2);  // main, display_loop at least
    // Each exception level seen has its own lowest MSP, above the thread's.
    bool systick = false;
    for (const auto& l : s["levels"]) {
        systick |= l["name"] == "SysTick";
    }
    EXPECT_TRUE(systick) << s.dump(1);
}

// ---------------------------------------------------------------- calls of every kind

TEST(Profile, CallsRecursionTailCallsAndHandlersEachWhereTheyBelong) {
    const std::string elf = test::program_path("profile");
    const Outputs o = observe(elf, "0.002", "calls");
    const json& p = o.profile;
    EXPECT_EQ(summed_cycles(p), o.report["cycles"].get<std::uint64_t>());
    const auto& thread = p["thread"]["functions"];
    const json* leaf = function(thread, "leaf");
    const json* depth = function(thread, "depth");
    const json* helper = function(thread, "helper");
    const json* reset = function(thread, "reset");
    ASSERT_TRUE(leaf && depth && helper && reset) << thread.dump(1);
    EXPECT_EQ((*leaf)["calls"], 5);
    EXPECT_EQ((*leaf)["inclusive_cycles"], (*leaf)["exclusive_cycles"]);
    // Seven calls of depth, one inside the other: its time counted once.
    EXPECT_EQ((*depth)["calls"], 7);
    EXPECT_EQ((*depth)["inclusive_cycles"], (*depth)["exclusive_cycles"]);
    // helper reached by a branch from jumper: in thread mode once.
    EXPECT_EQ((*helper)["calls"], 1);
    EXPECT_NE(o.folded.find("\nreset;helper "), std::string::npos) << o.folded;
    // reset's inclusive time is thread mode's, the interrupt's not in it.
    EXPECT_EQ((*reset)["inclusive_cycles"], p["thread"]["cycles"]);
    EXPECT_EQ(function(thread, "irq0"), nullptr);
    ASSERT_EQ(p["exceptions"].size(), 1u);
    const json& irq = p["exceptions"][0];
    EXPECT_EQ(irq["name"], "IRQ 0");
    EXPECT_EQ(irq["entries"], 1);
    const json* irq_helper = function(irq["functions"], "helper");
    ASSERT_NE(irq_helper, nullptr);
    EXPECT_EQ((*irq_helper)["calls"], 1);
    EXPECT_NE(o.folded.find("\n[IRQ 0];irq0;helper "), std::string::npos) << o.folded;
    // Every function: called twice in all, once in each context.
    EXPECT_EQ((*function(p["functions"], "helper"))["calls"], 2);
    // The loop in leaf: 50 passes a call, five calls.
    const json* loop = nullptr;
    for (const auto& l : p["loops"]) {
        if (std::string(l["at"]).rfind("leaf", 0) == 0) {
            loop = &l;
        }
    }
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ((*loop)["back_edges"], 5 * 49);
}

TEST(Profile, AnOutputThatCannotBeWrittenOrAnImageWithoutLinesIsRefused) {
    EXPECT_EQ(run("--profile /nonexistent/dir/p.json " + kElf), 2);
    // A stripped image has no line table to map coverage onto.
    const std::string stripped = test::scratch_path("stripped.elf");
    ASSERT_EQ(std::system(("arm-none-eabi-strip -g -o " + stripped + " " + kElf).c_str()), 0);
    EXPECT_EQ(run("--coverage " + test::scratch_path("c.info") + " " + stripped), 2);
    EXPECT_NE(slurp(test::scratch_path("out.txt")).find("has no line table"), std::string::npos);
}

}  // namespace
