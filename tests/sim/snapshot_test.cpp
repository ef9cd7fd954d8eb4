// Snapshots as a user takes them: --snapshot-at T:FILE writes one, --restore
// FILE starts from it. A run restored from a snapshot and run on gives the
// same trace, waveforms and report as the run that never stopped, however
// the moment falls (a plain one, in the middle of a byte on the I2C bus,
// inside a window in which a fault holds SDA low); a snapshot that does not
// fit the run (another image, other options, damaged, edited) is refused
// with one line naming what does not fit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "support/programs.hpp"
#include "support/scratch.hpp"

namespace tw {
namespace {

using nlohmann::json;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Exit status of tarnwick-sim with `args`; what it printed in `out`.
int sim(const std::string& args, std::string* out = nullptr) {
    const std::string log = test::scratch_path("sim.out");
    const std::string cmd =
        std::string(TARNWICK_SIM_EXE) + " --lcd none -q " + args + " >" + log + " 2>&1";
    const int status = std::system(cmd.c_str());
    if (out != nullptr) {
        *out = slurp(log);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Outputs {
    std::string trace, vcd;
    json report;
};

// The outputs of a run: `args` plus the report, trace and waveforms.
Outputs observed(const std::string& args, const std::string& tag) {
    const std::string r = test::scratch_path(tag + ".json"), t = test::scratch_path(tag + ".trace"),
                      v = test::scratch_path(tag + ".vcd");
    std::string out;
    EXPECT_EQ(sim(fmt::format("--report {} --trace {} --vcd {} {}", r, t, v, args), &out), 0)
        << args << "\n"
        << out;
    Outputs o{slurp(t), slurp(v), json::parse(slurp(r), nullptr, false)};
    // What only the host knows: how long it took and how it got there.
    for (auto it = o.report.begin(); o.report.is_object() && it != o.report.end();) {
        it = it.key().rfind("host_", 0) == 0 || it.key() == "realtime_factor"
                 ? o.report.erase(it)
                 : std::next(it);
    }
    return o;
}

// The times of the value changes of the VCD signal named `name`.
std::vector<double> vcd_changes(const std::string& vcd, const std::string& name) {
    std::istringstream in(vcd);
    std::string line, id;
    std::vector<double> times;
    double now = 0;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string a, b, c, d, e;
        w >> a >> b >> c >> d >> e;
        if (a == "$var" && e == name) {
            id = d;
        } else if (!line.empty() && line[0] == '#') {
            now = std::stod(line.substr(1)) * 1e-9;
        } else if (!id.empty() && line.size() == 1 + id.size() && line.substr(1) == id) {
            times.push_back(now);
        }
    }
    return times;
}

struct Moment {
    const char* name;
    std::string options;  // board options of all three runs
    double at_s;          // 0: in the middle of an I2C byte after 4 s
};

class SnapshotRun : public ::testing::TestWithParam<Moment> {};

TEST_P(SnapshotRun, RestoredAndRunOnGivesTheRunThatNeverStopped) {
    const Moment& m = GetParam();
    const std::string elf = TARNWICK_ELF;
    const Outputs straight = observed(fmt::format("--time 8 {} {}", m.options, elf), "straight");
    double at = m.at_s;
    if (at == 0) {
        // A moment between two SCL edges 4 us apart: a bit of a byte in
        // flight, the controller's shift register half full.
        const auto scl = vcd_changes(straight.vcd, "I2C1_SCL_PB8");
        for (std::size_t i = 1; i < scl.size() && at == 0; ++i) {
            if (scl[i - 1] > 4.0 && scl[i] - scl[i - 1] < 10e-6) {
                at = (scl[i - 1] + scl[i]) / 2;
            }
        }
        ASSERT_GT(at, 4.0) << "no I2C traffic after 4 s";
    }
    const std::string file = test::scratch_path("board.snapshot");
    std::string out;
    ASSERT_EQ(sim(fmt::format("--time {:.9f} --snapshot-at {:.9f}:{} {} {}", at, at, file,
                              m.options, elf),
                  &out),
              0)
        << out;
    const json snap = json::parse(slurp(file), nullptr, false);
    ASSERT_TRUE(snap.is_object());
    EXPECT_EQ(snap["format"], "tarnwick-snapshot");
    EXPECT_NEAR(snap["state"]["time_ps"].get<double>() * 1e-12, at, 1e-6);

    const Outputs restored =
        observed(fmt::format("--time 8 --restore {} {} {}", file, m.options, elf), "restored");
    EXPECT_TRUE(straight.trace == restored.trace) << "traces differ";
    EXPECT_TRUE(straight.vcd == restored.vcd) << "waveforms differ";
    EXPECT_EQ(straight.report, restored.report);
    EXPECT_GT(straight.trace.size(), 1000u);
    if (!m.options.empty()) {
        EXPECT_EQ(straight.report["i2c"]["abandoned"], 1) << "the fault did not reach the bus";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, SnapshotRun,
    ::testing::Values(Moment{"Plain", "", 4.0}, Moment{"MidI2cByte", "", 0},
                      // SDA held low from before the moment to after it, in the
                      // middle of a display refresh: arbitration lost, a
                      // transfer abandoned
                      Moment{"InsideAnSdaFault", "--sda-low 4.054:4.07", 4.056}),
    [](const auto& info) { return std::string(info.param.name); });

// Snapshots that do not fit: refused before anything runs, with the outputs
// left uncreated, in one line naming what does not fit.
TEST(Snapshot, OneThatDoesNotFitTheRunIsRefused) {
    const std::string elf = TARNWICK_ELF;
    const std::string good = test::scratch_path("good.snapshot");
    ASSERT_EQ(sim(fmt::format("--time 0.5 --snapshot-at 0.25:{} {}", good, elf)), 0);
    const json snap = json::parse(slurp(good));

    const auto write = [](const std::string& name, const std::string& text) {
        const std::string p = test::scratch_path(name);
        std::ofstream(p, std::ios::binary) << text;
        return p;
    };
    json newer = snap;
    newer["version"] = 2;
    json edited = snap;
    edited["state"]["core"]["r4"] = "0x12345678";
    json no_time = snap;
    no_time.erase("at_ps");

    struct Case {
        const char* what;
        std::string args, message;
        int code;
    };
    const Case cases[] = {
        {"another image", fmt::format("--restore {} {}", good, test::program_path("poll")),
         "was taken of another image", 2},
        {"other options", fmt::format("--restore {} --encoder-rpm 100 {}", good, elf),
         "other board options (first: encoder_rpm", 2},
        {"a run too short", fmt::format("--time 0.1 --restore {} {}", good, elf),
         "after the end of this run", 2},
        {"not a snapshot", fmt::format("--restore {} {}", write("text", "abc"), elf),
         "is not a snapshot", 2},
        {"a newer format", fmt::format("--restore {} {}", write("v2", newer.dump()), elf),
         "format version 2", 2},
        {"no time", fmt::format("--restore {} {}", write("nt", no_time.dump()), elf),
         "has no time", 2},
        {"a missing file", fmt::format("--restore {} {}", test::scratch_path("none"), elf),
         "cannot be read", 2},
        // The board reaches its moment and is compared value by value.
        {"an edited state", fmt::format("--restore {} {}", write("ed", edited.dump()), elf),
         "does not reach the snapshot's state: /core/r4", 2},
        {"a time past --time", fmt::format("--time 1 --snapshot-at 2:{} {}", good, elf),
         "--snapshot-at", 2},
        {"under the debugger", fmt::format("--gdb 0 --snapshot-at 0.1:{} {}", good, elf),
         "not with --gdb", 2},
        {"with the host's input", fmt::format("--serial pty --restore {} {}", good, elf),
         "not with --serial", 2},
        {"with scenarios",
         fmt::format("--scenario {}/scenarios/tarnwick.yaml --restore {} {}", TARNWICK_SOURCE_DIR,
                     good, elf),
         "not with --snapshot-at or --restore", 2},
    };
    for (const Case& c : cases) {
        const std::string report = test::scratch_path("refused.json");
        std::string out;
        EXPECT_EQ(sim(c.args + " --report " + report, &out), c.code) << c.what << ": " << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.what << ": " << out;
        EXPECT_FALSE(std::filesystem::exists(report)) << c.what;
    }
}

}  // namespace
}  // namespace tw
