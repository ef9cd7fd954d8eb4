// Parts outside the board (a process on a socket), as users run them from
// the command line: a register chip in Python answering as the board's
// own part does, a tester pressing the button and checking the UART's
// reply, and parts that die, answer late or send what the board cannot
// take, which end the run with a clear message and exit 6.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>

#include "board/board_fixture.hpp"
#include "support/programs.hpp"
#include "support/scratch.hpp"

namespace tw {
namespace {

const std::string kSource = TARNWICK_SOURCE_DIR;

struct Result {
    int code;
    std::string err;  // standard output and error: a scenario's lines are on the first
    double host_s;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Result sim(const std::string& args) {
    const std::string out = test::scratch_path("out.txt");
    const auto t0 = std::chrono::steady_clock::now();
    const int status = std::system(
        (std::string(TARNWICK_SIM_EXE) + " " + args + " >" + out + " 2>&1").c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), s};
}

nlohmann::json without_host(nlohmann::json r) {
    for (auto it = r.begin(); it != r.end();) {
        it = it.key().rfind("host_", 0) == 0 || it.key() == "realtime_factor" || it.key() == "image"
                 ? r.erase(it)
                 : std::next(it);
    }
    return r;
}

TEST(ExternalPart, APythonRegisterChipGivesTheTraceOfTheBoardsOwn) {
    const std::string prog = test::program_path("regdev");
    std::string traces[2], vcds[2];
    const char* boards[] = {"regdev.yaml", "regdev_external.yaml"};
    for (int i = 0; i < 2; ++i) {
        const std::string t = test::scratch_path(fmt::format("{}.trace", i));
        const std::string v = test::scratch_path(fmt::format("{}.vcd", i));
        const auto r = sim(fmt::format("--board {}/tests/boards/{} --time 0.05 --trace {} --vcd {} {}",
                                       kSource, boards[i], t, v, prog));
        ASSERT_EQ(r.code, 0) << r.err;
        traces[i] = slurp(t);
        vcds[i] = slurp(v);
    }
    // The program's reads of the chip's answers are in the trace (I2C1_DR).
    EXPECT_NE(traces[0].find("40005410"), std::string::npos);
    EXPECT_EQ(traces[0], traces[1]);
    EXPECT_EQ(vcds[0], vcds[1]);
}

TEST(ExternalPart, OnAUnixSocket) {
    // The board file names the socket relative to its own directory.
    const std::string dir = std::filesystem::path(test::scratch_path("x")).parent_path().string();
    const std::string board = dir + "/listening.yaml";
    std::ofstream(board) << "board-schema: \"1.0\"\nbuses:\n  - {name: sensors, kind: i2c, "
                            "controller: I2C1, scl: PB8, sda: PB9}\nparts:\n  - {name: status, "
                            "kind: led, pin: PA5}\n  - {name: thermometer, kind: external, role: "
                            "i2c, bus: sensors, address: 0x48, connect: \"unix:chip.sock\"}\n";
    const std::string sock = dir + "/chip.sock";
    ASSERT_EQ(std::system(fmt::format("python3 {}/python/examples/temp_sensor.py unix:{} &", kSource,
                                      sock)
                              .c_str()),
              0);
    for (int i = 0; i < 500 && !std::filesystem::exists(sock); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string report = test::scratch_path("r.json");
    const auto r = sim(fmt::format("--board {} --time 0.05 --report {} {}", board, report,
                                   test::program_path("regdev")));
    ASSERT_EQ(r.code, 0) << r.err;
    const auto rep = nlohmann::json::parse(slurp(report));
    EXPECT_EQ(rep.at("parts").at("status")["toggles"], 4);
    EXPECT_EQ(rep.at("parts").at("thermometer")["error"], nullptr);
}

// The shipped example tester next to tests/programs/buttonuart.c.
std::string tester_scenario(const std::string& tester, double timeout = 10) {
    const std::string path = test::scratch_path("tester.yaml");
    std::ofstream(path) << "scenarios:\n  - name: tester\n    time: 2\n    tester: [python3, "
                        << tester << "]\n    tester-timeout: " << timeout << "\n";
    return path;
}

TEST(ExternalPart, ATesterPressesTheButtonAndChecksTheReplyTheSameEveryRun) {
    const std::string scenario = tester_scenario(kSource + "/python/examples/button_tester.py");
    nlohmann::json first;
    for (int run = 0; run < 10; ++run) {
        const std::string report = test::scratch_path("report.json");
        const auto r = sim(fmt::format("--board {}/boards/tarnwick.yaml --scenario {} --report {} {}",
                                       kSource, scenario, report, test::program_path("buttonuart")));
        ASSERT_EQ(r.code, 0) << r.err;
        const auto rep = without_host(nlohmann::json::parse(slurp(report)));
        const auto& verdicts = rep.at("parts").at("tester").at("verdicts");
        ASSERT_EQ(verdicts.size(), 3u) << verdicts;
        for (const auto& v : verdicts) {
            EXPECT_TRUE(v["passed"].get<bool>()) << v;
        }
        if (run == 0) {
            first = rep;
        } else {
            EXPECT_EQ(rep, first) << "run " << run;
        }
    }
    // The firmware answered each press: "press 1" to "press 3".
    EXPECT_NE(first.dump().find("press 3"), std::string::npos);
}

TEST(ExternalPart, ACheckThatFailsFailsTheScenario) {
    const std::string script = test::scratch_path("fails.py");
    std::ofstream(script) << "import sys\nsys.path.insert(0, '" << kSource << "/python')\n"
                          << "import tarnwick_part\nt = tarnwick_part.Tester()\n"
                          << "t.sleep_until(0.1)\n"
                          << "t.verdict('nothing sent', t.wait_console('never', timeout=0.05))\n"
                          << "t.stop()\n";
    const auto r = sim(fmt::format("--scenario {} {}", tester_scenario(script),
                                   test::program_path("buttonuart")));
    EXPECT_EQ(r.code, 4) << r.err;
}

struct FailureCase {
    const char* name;
    const char* script;  // after a Tester is made and has slept to 0.1 s
    double timeout;
    const char* says;
};

class ExternalPartFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExternalPartFailure, EndsTheRunWithAClearMessage) {
    const auto& c = GetParam();
    const std::string script = test::scratch_path("part.py");
    std::ofstream(script) << "import sys, time\nsys.path.insert(0, '" << kSource << "/python')\n"
                          << "import tarnwick_part\nt = tarnwick_part.Tester()\n"
                          << "t.sleep_until(0.1)\n"
                          << c.script << "\n";
    const auto r = sim(fmt::format("--scenario {} {}", tester_scenario(script, c.timeout),
                                   test::program_path("buttonuart")));
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Ended by the board within its timeout (and the second it gives a
    // process to exit), not hung.
    EXPECT_LT(r.host_s, c.timeout + 5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExternalPartFailure,
    ::testing::Values(
        FailureCase{"dies", "sys.exit(3)", 10, "closed its connection while the board waited for the answer to \"wake\" at 0.100000000 s (exited with status 3)"},
        FailureCase{"answers_late", "time.sleep(30)", 0.5, "no answer to \"wake\" at 0.100000000 s within 0.5 s (host time)"},
        FailureCase{"not_json", "t._link.sock.sendall(b'hello\\n')\ntime.sleep(5)", 10, "not a line of JSON"},
        FailureCase{"unknown_command", "t._link.send({'cmd': 'fly'})\ntime.sleep(5)", 10, "'fly' is not a command of a part in the tester role"},
        FailureCase{"bad_level", "t._link.send({'cmd': 'drive', 'pin': 'PA5', 'level': 7})\ntime.sleep(5)", 10, "\"level\" is 0, 1 or null"}),
    [](const auto& info) { return std::string(info.param.name); });

// A UART peer and GPIO lines in Python: the peer sends text to
// tests/programs/echo.c at 10 ms and writes what comes back to a file;
// the GPIO part presses B1's line (PC13) every 50 ms from 0.1 s for
// button.c and hears the LED's edges on PA5.
TEST(ExternalPart, AUartPeerAndGpioLines) {
    const std::string dir = std::filesystem::path(test::scratch_path("x")).parent_path().string();
    const std::string head =
        "import sys\nsys.path.insert(0, '" + kSource + "/python')\nimport tarnwick_part\n";
    std::ofstream(dir + "/peer.py")
        << head << "class Peer(tarnwick_part.Part):\n"
        << "    got = b''\n"
        << "    def on_hello(self, msg):\n        self.wake_at(10_000_000_000)\n"
        << "    def on_wake(self, reason):\n        self.send('hello')\n"
        << "    def on_uart_byte(self, byte, framing_error):\n        self.got += bytes([byte])\n"
        << "    def on_end(self):\n        open('peer.out', 'wb').write(self.got)\n"
        << "Peer().run()\n";
    std::ofstream(dir + "/uart.yaml")
        << "board-schema: \"1.0\"\nparts:\n  - {name: peer, kind: external, role: uart, usart: "
           "USART2, tx: PA2, rx: PA3, command: [python3, peer.py]}\n";
    auto r = sim(fmt::format("--board {}/uart.yaml --time 0.05 {}", dir, test::program_path("echo")));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(dir + "/peer.out"), "HELLO");

    std::ofstream(dir + "/lines.py")
        << head << "class Lines(tarnwick_part.Part):\n"
        << "    edges = []\n"
        << "    def on_hello(self, msg):\n"
        << "        self.drive('PC13', 1)\n"
        << "        self.wake_at(100_000_000_000)\n"
        << "    def on_wake(self, reason):\n"
        << "        released = self.read_pin('PC13') == 1\n"
        << "        self.drive('PC13', 0 if released else 1)\n"
        << "        self.wake_after(0.05)\n"
        << "    def on_gpio_edge(self, pin, level):\n"
        << "        self.edges.append((pin, level, self.now_ps))\n"
        << "    def on_end(self):\n"
        << "        open('lines.out', 'w').write(repr(self.edges))\n"
        << "Lines().run()\n";
    std::ofstream(dir + "/lines.yaml")
        << "board-schema: \"1.0\"\nparts:\n  - {name: lines, kind: external, role: gpio, "
           "pins: [PC13, PA5], command: [python3, lines.py]}\n";
    r = sim(fmt::format("--board {}/lines.yaml --time 0.5 {}", dir, test::program_path("button")));
    ASSERT_EQ(r.code, 0) << r.err;
    // Each press toggled the LED: its edges came to the part, the part's
    // own drive of PC13 did not.
    const std::string edges = slurp(dir + "/lines.out");
    EXPECT_EQ(edges.find("PC13"), std::string::npos) << edges;
    EXPECT_NE(edges.find("('PA5', 1,"), std::string::npos) << edges;
    EXPECT_NE(edges.find("('PA5', 0,"), std::string::npos) << edges;
}

TEST(ExternalPart, ACommandThatCannotBeStartedIsRefusedBeforeTheRun) {
    const std::string board = test::scratch_path("b.yaml");
    std::ofstream(board) << "board-schema: \"1.0\"\nparts:\n  - {name: g, kind: external, role: gpio, "
                            "pins: [PA0], command: [./no-such-program]}\n";
    const auto r = sim(fmt::format("--board {} {}", board, test::program_path("buttonuart")));
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("part g: cannot start ./no-such-program"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tw
