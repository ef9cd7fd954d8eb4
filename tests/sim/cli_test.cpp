// tarnwick-sim as a user runs it: option values refused with one line and
// exit 2, outputs on standard output, write errors, a standard output or
// error whose reader has gone, and a run interrupted by SIGINT or SIGTERM
// that keeps its summary, report and waveforms.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/options.hpp"
#include "board/board_fixture.hpp"
#include "support/param_names.hpp"
#include "support/programs.hpp"

namespace {

using namespace tw;

struct Result {
    int code;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Result sim(const std::string& args) {
    const std::string out = test::scratch_path("cli_out.txt"),
                      err = test::scratch_path("cli_err.txt");
    const std::string cmd = std::string(TARNWICK_SIM_EXE) + " " + args + " >" + out + " 2>" + err;
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

const std::string kElf = TARNWICK_ELF;

TEST(Options, RefusedValuesGiveOneLineAndExitTwo) {
    const struct {
        std::string args, message;
    } cases[] = {
        {"--time 0", "--time: '0' is out of range (more than 0 s, at most 1000000 s)"},
        {"--time nan", "--time: 'nan' is not a finite number"},
        {"--time 1e308", "--time: '1e308' is out of range (more than 0 s, at most 1000000 s)"},
        {"--time 8s", "--time: '8s' is not a number"},
        {"--time 1e-12", "--time: '1e-12' is shorter than one core cycle (62.5 ns)"},
        // An argument the parser repeats, a carriage return in it.
        {"\"$(printf -- '--x\\ry')\"", "not expected: --x\\x0Dy"},
        {"--pace -1", "--pace: '-1' is out of range (0, or 0.000001 to 10000)"},
        // Values nearer 0 than the host clock can pace, however they are
        // written.
        {"--pace 1e-300", "--pace: '1e-300' is out of range (0, or 0.000001 to 10000)"},
        {"--pace 5e-324", "--pace: '5e-324' is out of range (0, or 0.000001 to 10000)"},
        {"--pace 0x1p-1074", "--pace: '0x1p-1074' is out of range (0, or 0.000001 to 10000)"},
        // A number too small for a double is tiny, not infinite.
        {"--time 1e-308", "--time: '1e-308' is shorter than one core cycle (62.5 ns)"},
        {"--time 1e-400", "--time: '1e-400' is out of range (more than 0 s, at most 1000000 s)"},
        // An empty value is refused, not taken as the option left out.
        {"--pace ''", "--pace: an empty value (give one, or leave the option out)"},
        {"--report ''", "--report: an empty value"},
        {"--hse ''", "--hse: an empty value"},
        {"--expect-lcd ''", "--expect-lcd: an empty value"},
        // A long value is shown cut, with its length.
        {"--lcd-osc " + std::string(5000, '7'),
         "--lcd-osc: '7777777777777777777777777777777777777777...' (5000 characters) is not a "
         "finite number"},
        {"--pace abc", "--pace: 'abc' is not a number"},
        {"--sda-low 3:3.2junk", "--sda-low: '3.2junk' is not a number"},
        {"--sda-low 0.1:nan", "--sda-low: 'nan' is not a finite number"},
        {"--sda-low 1:2,3", "--sda-low: '3' is not FROM:TO seconds"},
        {"--sda-low 2:1", "--sda-low: '2:1' ends before it begins (FROM < TO)"},
        {"--encoder-rpm inf", "--encoder-rpm: 'inf' is not a finite number"},
        {"--encoder-rpm -1e12", "at most 666666 rpm either way"},
        {"--encoder-counts 4 --encoder-rpm 3e8",
         "at most 240000000 rpm either way, where 4 counts"},
        {"--encoder-profile 0:inf", "--encoder-profile: 'inf' is not a finite number"},
        {"--encoder-profile 0:60,nan:100", "--encoder-profile: 'nan' is not a finite number"},
        {"--encoder-profile 1:60,1:70",
         "--encoder-profile: times must increase ('1:70' after 1 s)"},
        {"--encoder-profile 0:1e9", "--encoder-profile: '1e9' is out of range (-666666.666667 rpm"},
        {"--lcd-osc nan", "--lcd-osc: 'nan' is not a finite number"},
        {"--lcd-osc 1e7", "--lcd-osc: '1e7' is out of range (50000 Hz to 1000000 Hz)"},
        {"--inject-hardfault 1e308",
         "--inject-hardfault: '1e308' is out of range (0 s to 1000000 s)"},
        {"--uart-input-at -1", "--uart-input-at: '-1' is out of range (0 s to 1000000 s)"},
        {"--terminal-baud 9600.5", "--terminal-baud: '9600.5' is not a whole number"},
        {"--terminal-baud 100", "--terminal-baud: '100' is out of range (300 to 4000000)"},
        {"--encoder-counts 3", "--encoder-counts: '3' is out of range (4 to 1048576)"},
        {"--motor-steps 2x", "--motor-steps: '2x' is not a whole number"},
        {"--gdb 70000", "--gdb: '70000' is out of range (0 to 65535)"},
        {"--uart-input 'a\\q'", "--uart-input: unknown escape \\q in 'a\\q'"},
        {"--uart-input 'a\\'", "--uart-input: a lone backslash ends 'a\\'"},
        {"--report - --vcd -", "only one of --report, --trace, --vcd, --profile, --profile-folded "
                               "and --coverage can go to standard output"},
        {"--profile - --coverage -", "can go to standard output (-)"},
        {"--stack-depth", "--stack-depth: the stack goes into the report: --report FILE is needed"},
        {"--coverage /nonexistent/dir/c.info", "--coverage: cannot write '/nonexistent/dir/c.info'"},
        {"--report /nonexistent/dir/r.json", "--report: cannot write '/nonexistent/dir/r.json'"},
        {"--vcd /nonexistent/dir/w.vcd", "--vcd: cannot write '/nonexistent/dir/w.vcd'"},
    };
    for (const auto& c : cases) {
        // A long run: a refusal that came after it would time the test out.
        const auto r = sim("--time 1000 --lcd none " + c.args + " " + kElf);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.args;  // refused before the run
        EXPECT_LT(r.err.size(), 200u) << c.args;  // a value is never echoed whole
    }
}

// The options as the board gets them, parsed from a command line.
cli::RunOptions parsed(std::vector<std::string> args) {
    CLI::App app;
    cli::RawOptions raw;
    cli::add_options(app, raw);
    args.insert(args.begin(), "tarnwick-sim");
    args.push_back(kElf);
    std::vector<const char*> argv;
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    app.parse(static_cast<int>(argv.size()), argv.data());
    return cli::finish(raw);
}

TEST(Options, IntervalsRepeatedAndCommaSeparatedAllCount) {
    using V = std::vector<std::pair<double, double>>;
    const struct {
        std::vector<std::string> args;
        V windows;
    } cases[] = {
        {{"--sda-low", "1:2"}, V{{1, 2}}},
        {{"--sda-low", "1:2,3:4.5"}, V{{1, 2}, {3, 4.5}}},
        {{"--sda-low", "1:2", "--sda-low", "3:4"}, V{{1, 2}, {3, 4}}},
        {{"--sda-low", "0:0.25,1:2", "--sda-low", "3:4"}, V{{0, 0.25}, {1, 2}, {3, 4}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsed(c.args).board.sda_low, c.windows) << c.args.size();
    }
    // The image is still the positional argument after a repeated option.
    EXPECT_EQ(parsed({"--sda-low", "1:2"}).elf, kElf);
}

TEST(Options, UartInputEscapesBecomeTheirBytes) {
    const struct {
        std::string text, bytes;
    } cases[] = {
        {"a\\r\\n", "a\r\n"},
        {"\\x41\\x7f\\x0", std::string("A\x7f\0", 3)},
        {"\\101\\0", std::string("A\0", 2)},
        {"tab\\there \\\\ \\\"", "tab\there \\ \""},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::unescape("--uart-input", c.text), c.bytes) << c.text;
    }
    const auto o = parsed({"--uart-input", "x\\r", "--uart-input-at", "1.25"});
    EXPECT_EQ(o.board.uart_input, "x\r");
    EXPECT_EQ(o.board.uart_input_at_s, 1.25);
}

TEST(Options, UartInputTakesEscapesAndATime) {
    // The firmware echoes nothing, but the terminal's bytes are on RX: the
    // VCD shows the start bit of the first at the time asked.
    const std::string vcd = test::scratch_path("uart_in.vcd");
    const auto r =
        sim("--time 0.3 --lcd none -q --uart-input 'A\\r\\n\\x7f' --uart-input-at 0.25 "
            "--vcd " +
            vcd + " " + kElf);
    ASSERT_EQ(r.code, 0) << r.err;
    // USART2_RX_PA3 is the fourth signal, id 'D': its first fall.
    std::istringstream in(slurp(vcd));
    std::string line;
    std::uint64_t t = 0, first_fall = 0;
    int falls = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') {
            t = std::stoull(line.substr(1));
        } else if (line == "0D") {
            if (falls++ == 0) {
                first_fall = t;
            }
        }
    }
    EXPECT_NEAR(static_cast<double>(first_fall) * 1e-9, 0.25, 1e-5);  // 1 ns timescale
    // 'A' 0x41, CR 0x0D, LF 0x0A, DEL 0x7F at 115200 8N1: the falling edges
    // of four bytes (start bits and the 1-to-0 steps inside each).
    int expected = 0;
    for (unsigned byte : {0x41u, 0x0Du, 0x0Au, 0x7Fu}) {
        int prev = 1;
        for (int bit = -1; bit < 9; ++bit) {
            const int level = bit < 0 ? 0 : bit < 8 ? static_cast<int>((byte >> bit) & 1u) : 1;
            expected += prev == 1 && level == 0 ? 1 : 0;
            prev = level;
        }
    }
    EXPECT_EQ(falls, expected);
}

TEST(Options, VersionNamesTheBoardAndUnicorn) {
    const auto r = sim("--version");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("tarnwick-sim "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(Unicorn 2."), std::string::npos) << r.out;
}

// The README's list of what the models leave out is the one the simulator
// makes from the register declarations.
TEST(Options, NotModelledPrintsTheReadmesList) {
    const auto r = sim("--not-modelled");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("- **TIM2, TIM3, TIM4, TIM5**: "), std::string::npos) << r.out;
    const std::string readme = slurp(std::string(TARNWICK_SOURCE_DIR) + "/README.md");
    const auto begin = readme.find("<!-- not-modelled: begin");
    const auto end = readme.find("<!-- not-modelled: end -->");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const auto from = readme.find('\n', begin) + 1;
    EXPECT_EQ(readme.substr(from, end - from), r.out)
        << "the README's section differs: replace it with what tarnwick-sim --not-modelled prints";
}

TEST(Outputs, DashIsStandardOutputAndTheSummaryMovesToStandardError) {
    const auto r = sim("--time 0.05 --lcd final --report - " + kElf);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);  // nothing else on stdout
    EXPECT_EQ(j["end"], "time");
    EXPECT_NE(r.err.find("simulated 0.050 s"), std::string::npos) << r.err;
}

TEST(Outputs, WriteErrorsAreOneLineAndExitTwo) {
    for (const std::string opt : {"--report", "--vcd", "--trace"}) {
        const auto r = sim("--time 0.05 --lcd none -q " + opt + " /dev/full " + kElf);
        EXPECT_EQ(r.code, 2) << opt;
        EXPECT_NE(r.err.find(opt + ": writing '/dev/full' failed"), std::string::npos)
            << opt << ": " << r.err;
    }
}

TEST(Outputs, StringsThatAreNotUtf8ReachTheReportReplaced) {
    // The image's path goes into the report: one with a byte 0xFF in it.
    const std::string elf = test::scratch_path("image\xFF.elf");
    std::ofstream(elf, std::ios::binary) << slurp(kElf);
    const std::string rep = test::scratch_path("utf8.json");
    const auto r = sim("--time 0.05 --lcd none -q --report " + rep + " '" + elf + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    const auto j = nlohmann::json::parse(slurp(rep));
    const std::string image = j["image"];
    EXPECT_NE(image.find("image\xEF\xBF\xBD.elf"), std::string::npos) << image;  // U+FFFD
}

// A run that is refused creates none of its outputs (and removes one it
// created before a later one failed); an image that is not a regular file
// is refused without waiting for it.
TEST(Outputs, NoneLeftBehindByARefusedRun) {
    const std::string fifo = test::scratch_path("image.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string garbage = test::scratch_path("garbage.elf");
    std::ofstream(garbage) << std::string(512, 'g');
    const std::string dir = test::scratch_path("a-directory");
    std::filesystem::create_directory(dir);
    const struct {
        const char* what;
        std::string args, message;
    } cases[] = {
        {"an image that is not an ELF", garbage, "is not an ELF file"},
        {"a FIFO as the image", fifo, "is not a regular file"},
        {"a directory as the image", dir, "is not a regular file"},
        {"a console port it cannot open", "--serial tcp:0:0 " + kElf, "is not tcp:PORT"},
        {"an output it cannot create after one it could",
         "--vcd " + dir + "/nonexistent/w.vcd " + kElf, "--vcd: cannot write"},
    };
    for (const auto& c : cases) {
        const std::string rep = test::scratch_path("refused.json"),
                          trace = test::scratch_path("refused.trace");
        // (A wait for the FIFO's writer would hang here until CTest's time-out.)
        const auto r = sim("--time 1 --lcd none --report " + rep + " --trace " + trace + " " +
                           c.args);
        EXPECT_EQ(r.code, 2) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(rep)) << c.what;
        EXPECT_FALSE(std::filesystem::exists(trace)) << c.what;
    }
}

// Names from the image reach the terminal escaped: a symbol whose name
// holds escape sequences (retitle the window, clear the screen) is shown
// with them as \xHH in the line that says where the core stays, as the
// report shows them.
TEST(Outputs, SymbolNamesFromTheImageAreEscapedOnTheTerminal) {
    std::string bytes = slurp(kElf);
    const std::string name("Default_Handler\0", 16);
    const std::string evil("\x1b]0;X\x07\x1b[2J\x1b[Hab\0", 16);
    std::size_t n = 0;
    for (auto at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at)) {
        bytes.replace(at, name.size(), evil);
        ++n;
    }
    ASSERT_GT(n, 0u);
    const std::string elf = test::scratch_path("escapes.elf");
    std::ofstream(elf, std::ios::binary) << bytes;
    const auto r = sim("--time 0.2 --lcd none -q --inject-hardfault 0.1 " + elf);
    EXPECT_EQ(r.code, 1) << r.err;
    const std::string all = r.out + r.err;
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
    EXPECT_EQ(all.find('\x07'), std::string::npos) << all;
    EXPECT_NE(r.out.find("handler at \\x1B]0;X\\x07\\x1B[2J\\x1B[Hab"), std::string::npos)
        << r.out;
}

// Runs the board with its standard output and error each either a pipe
// whose reader has gone or a file, and SIGPIPE at its default action (as a
// shell pipeline whose reader ended leaves it). The exit status; -1 when a
// signal ended the run.
int run_closed(const std::vector<std::string>& args, bool close_out, bool close_err,
               const std::string& out, const std::string& err) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int p[2];
        if (::pipe(p) != 0) {
            ::_exit(126);
        }
        ::close(p[0]);
        const int fo = close_out ? p[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int fe = close_err ? p[1] : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fo, 1);
        ::dup2(fe, 2);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        std::vector<char*> argv{const_cast<char*>(TARNWICK_SIM_EXE)};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(TARNWICK_SIM_EXE, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A write to a standard output or error whose reader has gone loses what
// it wrote and nothing else: the run goes on to its end, the report is
// written and the exit status is the run's. Each case writes to the closed
// stream during the run (semihosting output, warnings) or at its end (the
// summary, a fault's lines, the report itself).
TEST(Outputs, AClosedStandardOutputOrErrorEndsNothing) {
    const std::string unittest = test::program_path("unittest_fail"),
                      misconfig = test::program_path("misconfig");
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool report_on_stdout, close_out, close_err;
        int code;
        const char* end;  // the report's; nullptr: it could not be written
        const char* message;  // on standard error when it is a file
    } cases[] = {
        {"semihosting output to both, the program's status",
         {"--semihosting", "--lcd", "final", unittest}, false, true, true, 3, "exited", ""},
        {"warnings to a closed standard error, --strict",
         {"--time", "0.2", "--strict", "--lcd", "final", misconfig}, false, true, true, 3, "time",
         ""},
        {"a fault's lines to a closed standard output",
         {"--time", "0.05", "--inject-hardfault", "0.02", "--lcd", "final", kElf}, false, true,
         false, 1, "handler-loop", ""},
        {"the summary to a closed standard error, the report on standard output",
         {"--time", "0.05", "--lcd", "final", kElf}, true, false, true, 0, "time", ""},
        {"the report to a closed standard output",
         {"--time", "0.05", "--lcd", "final", kElf}, true, true, false, 2, nullptr,
         "--report: writing '-' failed"},
    };
    for (const auto& c : cases) {
        const std::string rep = test::scratch_path("closed.json"),
                          out = test::scratch_path("closed.out"),
                          err = test::scratch_path("closed.err");
        std::filesystem::remove(rep);
        auto args = c.args;
        args.insert(args.begin(), {"--report", c.report_on_stdout ? "-" : rep});
        const int code = run_closed(args, c.close_out, c.close_err, out, err);
        EXPECT_EQ(code, c.code) << c.what;
        if (!c.close_err) {
            EXPECT_NE(slurp(err).find(c.message), std::string::npos) << c.what << "\n" << slurp(err);
        }
        if (c.end == nullptr) {
            continue;
        }
        const std::string text = slurp(c.report_on_stdout ? out : rep);
        if (text.empty()) {
            ADD_FAILURE() << c.what << ": no report";
            continue;
        }
        const auto j = nlohmann::json::parse(text);  // complete, and nothing else with it
        EXPECT_EQ(j["end"], c.end) << c.what;
    }
}

// Waits until the board run writing `vcd` shows that it runs: a time stamp
// past 0 in its waveform (the board is built, its signal handlers are in
// place and simulated time has moved). False if none comes within a minute.
bool shows_it_runs(const std::string& vcd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream in(slurp(vcd));
        std::string line;
        while (std::getline(in, line) && !in.eof()) {  // complete lines only
            if (line.size() > 1 && line[0] == '#' && line != "#0") {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A run of 8 simulated seconds paced at 4x, interrupted once it runs.
class Interrupted : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(Interrupted, KeepsSummaryReportAndACompleteVcd) {
    const auto [sig, code] = GetParam();
    const std::string rep = test::scratch_path(fmt::format("int{}.json", sig));
    const std::string vcd = test::scratch_path(fmt::format("int{}.vcd", sig));
    const std::string out = test::scratch_path(fmt::format("int{}.out", sig));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::execl(TARNWICK_SIM_EXE, TARNWICK_SIM_EXE, "--time", "8", "--pace", "4", "--lcd", "none",
                "--report", rep.c_str(), "--vcd", vcd.c_str(), TARNWICK_ELF,
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    EXPECT_TRUE(shows_it_runs(vcd)) << "no sign of a running board in " << vcd;
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), code);
    EXPECT_NE(slurp(out).find("simulated "), std::string::npos) << slurp(out);

    const auto j = nlohmann::json::parse(slurp(rep));
    EXPECT_EQ(j["end"], "interrupted");
    const double t = j["sim_time_s"];
    EXPECT_GT(t, 0.0);
    EXPECT_LT(t, 8.0);

    // The VCD: a header, then times that never go back, value changes of
    // declared signals, and a last time stamp at the end of the run.
    std::istringstream in(slurp(vcd));
    std::string line;
    bool header = true;
    std::uint64_t last = 0;
    std::string last_line;
    while (std::getline(in, line)) {
        if (header) {
            header = line != "$upscope $end$enddefinitions $end" && line != "$enddefinitions $end";
            continue;
        }
        ASSERT_FALSE(line.empty());
        if (line[0] == '#') {
            const std::uint64_t now = std::stoull(line.substr(1));
            EXPECT_GE(now, last);
            last = now;
        } else {
            ASSERT_EQ(line.size(), 2u) << line;
            EXPECT_TRUE(line[0] == '0' || line[0] == '1' || line[0] == 'z') << line;
            EXPECT_TRUE(line[1] >= 'A' && line[1] <= 'T') << line;  // 20 signals
        }
        last_line = line;
    }
    EXPECT_FALSE(header);
    EXPECT_EQ(last_line[0], '#');
    // 1 ns time stamps: 62.5 ns per core cycle, rounded down.
    EXPECT_EQ(last, j["cycles"].get<std::uint64_t>() * 125u / 2u);
}

// A signal at the first instant (sent while the program was starting, held
// blocked until it takes it): the run ends at once with its summary, its
// report and a complete VCD, by the handler, not by the default action.
TEST_P(Interrupted, AtTheFirstInstantStillWritesEveryOutput) {
    const auto [sig, code] = GetParam();
    const std::string rep = test::scratch_path("first.json"), vcd = test::scratch_path("first.vcd"),
                      trace = test::scratch_path("first.trace"),
                      out = test::scratch_path("first.out");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        ::raise(sig);  // pending across exec
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::execl(TARNWICK_SIM_EXE, TARNWICK_SIM_EXE, "--time", "30", "--lcd", "none", "--report",
                rep.c_str(), "--vcd", vcd.c_str(), "--trace", trace.c_str(), TARNWICK_ELF,
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal's default action";
    EXPECT_EQ(WEXITSTATUS(status), code);
    EXPECT_NE(slurp(out).find("simulated 0.000 s"), std::string::npos) << slurp(out);
    const auto j = nlohmann::json::parse(slurp(rep));
    EXPECT_EQ(j["end"], "interrupted");
    EXPECT_EQ(j["sim_time_s"], 0.0);
    const std::string w = slurp(vcd);
    EXPECT_NE(w.find("$enddefinitions $end"), std::string::npos);
    EXPECT_EQ(w.substr(w.size() - 3), "#0\n") << "the VCD ends with its last time stamp";
    EXPECT_EQ(slurp(trace).rfind("# time_s pc", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}),
                         [](const auto& info) {
                             return std::string(info.param.first == SIGINT ? "Sigint" : "Sigterm");
                         });

}  // namespace
