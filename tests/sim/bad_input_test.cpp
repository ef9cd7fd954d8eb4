// Bad input to the board program: one line of reason and exit code 2.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include "board/memory_map.hpp"
#include "board/board_fixture.hpp"
#include "chip/gpio.hpp"

namespace tw {
namespace {

using test::firmware;

// ---- the command line

struct SimRun {
    int code;
    std::string err;
};

SimRun run_sim(const std::string& args) {
    const std::string err_file = test::scratch_path("sim_err.txt");
    const std::string cmd =
        std::string(TARNWICK_SIM_EXE) + " " + args + " >/dev/null 2>" + err_file;
    const int status = std::system(cmd.c_str());
    std::ifstream in(err_file);
    std::string err((std::istreambuf_iterator<char>(in)), {});
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

std::string write_temp(const std::string& name, const std::string& bytes) {
    const std::string p = test::scratch_path(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
}

TEST(CommandLine, BadInputGivesExitTwoAndOneLineReason) {
    const std::string garbage = write_temp("garbage.elf", std::string(512, 'g'));
    std::ifstream img(TARNWICK_ELF, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(img)), {});
    const std::string truncated = write_temp("truncated.elf", bytes.substr(0, 2000));
    std::string other = bytes;
    other[18] = 62;  // e_machine: x86-64
    const std::string foreign = write_temp("foreign.elf", other);
    const struct {
        std::string args, reason;
    } cases[] = {
        {"/nonexistent/Tarnwick.elf", "cannot open"},
        {garbage, "not an ELF"},
        {truncated, "truncated"},
        {foreign, "not a 32-bit ARM"},
        {"--time -1 " + std::string(TARNWICK_ELF), "--time"},
        {"--frobnicate " + std::string(TARNWICK_ELF), "frobnicate"},
        {"", "ELF"},
        {"--encoder-profile 1:60,x " + std::string(TARNWICK_ELF), "TIME:RPM"},
    };
    for (const auto& c : cases) {
        const SimRun r = run_sim(c.args);
        EXPECT_EQ(r.code, 2) << c.args;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
    }
}

}  // namespace
}  // namespace tw
