// --plot: the picture of a run as the user asks for it, checked as a file
// (a PNG by its signature, header and size; an SVG parsed, with the texts
// of what it must show), for the default run and a scenario; refusals; and
// the run it shows is the run without it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/scratch.hpp"

namespace {

using tw::test::scratch_path;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Run {
    int code = -1;
    std::string err;
    nlohmann::json report;
};

Run run_sim(const std::string& args, const std::string& env = {}, bool report = true) {
    const std::string err = scratch_path("err.txt"), rep = scratch_path("report.json");
    std::remove(rep.c_str());
    const std::string cmd = env + " " + TARNWICK_SIM_EXE + " --lcd none -q " +
                            (report ? "--report " + rep + " " : std::string()) + args + " " +
                            TARNWICK_ELF + " >/dev/null 2>" + err;
    const int status = std::system(cmd.c_str());
    Run r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = read_file(err);
    if (const std::string text = read_file(rep); !text.empty()) {
        r.report = nlohmann::json::parse(text);
    }
    return r;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// The default run as a PNG: the PNG signature, an IHDR of the figure's
// size (1000 pixels wide at 100 dpi), and more than a blank image's bytes.
TEST(Plot, DefaultRunAsPng) {
    const std::string png = scratch_path("run.png");
    const auto r = run_sim("--plot " + png);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string b = read_file(png);
    ASSERT_GT(b.size(), 20000u);
    EXPECT_EQ(b.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(b.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(b, 16), 1000u);
    EXPECT_GT(be32(b, 20), 500u);
    EXPECT_EQ(b.substr(b.size() - 8, 4), "IEND");
}

// As an SVG the texts stay text: the file parses as XML and shows the
// series, an injected fault window, a reset and a warning kind.
TEST(Plot, FaultsResetsAndWarningsAreMarked) {
    const std::string svg = scratch_path("run.svg");
    const auto r = run_sim("--time 6 --sda-low 4:4.2 --reset-at 5 --plot " + svg);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(std::system(("xmllint --noout " + svg).c_str()), 0);
    const std::string x = read_file(svg);
    for (const char* text : {"shaft (true)", "LCD row 1", "step rate", "fault: sda-low",
                             "reset (NRST)", "warning: i2c-bus-held (1)", "Tarnwick.elf"}) {
        EXPECT_NE(x.find(text), std::string::npos) << text;
    }
}

// A scenario: its stimuli and its checks with how they ended.
TEST(Plot, ScenarioShowsItsStimuliAndCheckWindows) {
    const std::string svg = scratch_path("scenario.svg");
    const auto r = run_sim(std::string("--scenario ") + TARNWICK_SOURCE_DIR +
                           "/scenarios/tarnwick.yaml --scenario-name 'recovery after a bus fault' "
                           "--plot " + svg);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(std::system(("xmllint --noout " + svg).c_str()), 0);
    const std::string x = read_file(svg);
    for (const char* text : {"scenario \"recovery after a bus fault\"", "sda-low", "encoder-rpm",
                             "expect-lcd 1:120.0: met", "expect-lcd 0:Current RPM: met",
                             "fault: sda-low", "checks"}) {
        EXPECT_NE(x.find(text), std::string::npos) << text;
    }
}

// Drawing does not move the run: the same cycles, instructions and display.
TEST(Plot, TheRunIsTheRunWithoutIt) {
    const auto plain = run_sim("--time 3.5");
    const auto drawn = run_sim("--time 3.5 --plot " + scratch_path("x.png"));
    ASSERT_EQ(drawn.code, 0) << drawn.err;
    EXPECT_EQ(plain.report["cycles"], drawn.report["cycles"]);
    EXPECT_EQ(plain.report["instructions"], drawn.report["instructions"]);
    EXPECT_EQ(plain.report["display"], drawn.report["display"]);
}

TEST(Plot, RefusalsAreOneLineAndExitTwo) {
    struct Bad {
        std::string args, env, says;
    };
    const std::string file = std::string(TARNWICK_SOURCE_DIR) + "/scenarios/tarnwick.yaml";
    for (const Bad& b :
         {Bad{"--plot run.pdf", "", "is not a .png or an .svg file"},
          Bad{"--plot /nonexistent/dir/run.png", "", "cannot write"},
          Bad{"--scenario " + file + " --plot " + scratch_path("all.png"), "",
              "--plot draws one run"},
          Bad{"--time 0.1 --plot " + scratch_path("p.png"), "TARNWICK_PYTHON=/nonexistent/python",
              "cannot run /nonexistent/python"}}) {
        const auto r = run_sim(b.args, b.env, false);
        EXPECT_EQ(r.code, 2) << b.args;
        EXPECT_NE(r.err.find(b.says), std::string::npos) << b.args << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

}  // namespace
