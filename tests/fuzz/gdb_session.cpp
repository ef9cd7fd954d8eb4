// Fuzz target: the whole program's wiring of the debugger fed arbitrary
// client bytes. The shipped image runs on the board as tarnwick-sim builds
// it under --gdb: expectations watching it, the report, the trace and the
// waveforms attached, the server on one end of a socket pair. Restarts
// ("monitor reset", "R", "vRun") build the board afresh under the checks
// and the outputs; continues, steps, kills and detaches end sessions as
// GDB's would, and the board runs on to its time after the client has
// gone. Whatever arrives: the run ends, nothing reads a board the
// debugger replaced (the sanitizers watch), and the report is written
// whole, with the debugger's session and the checks of the board that ran
// last.
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "app/board_run.hpp"
#include "board/expectations.hpp"
#include "core/elf_image.hpp"
#include "fuzz_check.hpp"
#include "rsp_exchange.hpp"

namespace {

using namespace tw;

const ElfImage& image() {
    static const ElfImage img = ElfImage::load(TARNWICK_ELF);
    return img;
}

// A client may move the time limit ("monitor time S", "monitor time +S")
// as far as the longest run the board takes: a long run under the
// sanitizers is a slow input, not a hang. Inputs whose time commands add
// up to more than kLongestS (or whose value is not a plain number) are
// left out.
constexpr double kLongestS = 0.1;

bool asks_for_a_long_run(std::string_view input) {
    double total = 0;
    for (auto at = input.find("qRcmd,"); at != std::string_view::npos;
         at = input.find("qRcmd,", at + 1)) {
        std::string cmd;
        for (std::size_t i = at + 6; i + 1 < input.size(); i += 2) {
            if (std::isxdigit(static_cast<unsigned char>(input[i])) == 0 ||
                std::isxdigit(static_cast<unsigned char>(input[i + 1])) == 0) {
                break;
            }
            const std::string pair(input.substr(i, 2));
            cmd.push_back(static_cast<char>(std::strtol(pair.c_str(), nullptr, 16)));
        }
        const auto word = cmd.find("time");
        if (word == std::string::npos) {
            continue;
        }
        std::string value = cmd.substr(word + 4);
        value.erase(0, value.find_first_not_of(" \t+"));
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
            value.pop_back();
        }
        if (value.empty()) {
            continue;  // "monitor time": shows the limit
        }
        char* end = nullptr;
        const double v = std::strtod(value.c_str(), &end);
        if (*end != '\0' || !(std::fabs(v) <= kLongestS)) {
            return true;
        }
        total += std::fabs(v);
    }
    return total > kLongestS;
}

std::string report_path() {
    return "/tmp/tarnwick-fuzz-gdb-session-" + std::to_string(::getpid()) + ".json";
}

// What the program prints for people goes nowhere while fuzzing.
class Silenced {
public:
    Silenced() : out_(std::cout.rdbuf(&null_)), err_(std::cerr.rdbuf(&null_)) {}
    ~Silenced() {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    Silenced(const Silenced&) = delete;
    Silenced& operator=(const Silenced&) = delete;

private:
    struct Null : std::streambuf {
        int overflow(int c) override { return c; }
    } null_;
    std::streambuf* out_;
    std::streambuf* err_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (asks_for_a_long_run(input)) {
        return 0;
    }
    const std::string report = report_path();
    std::remove(report.c_str());

    cli::RunOptions opt;
    opt.elf = TARNWICK_ELF;
    opt.seconds = 0.004;
    opt.report = report;
    opt.trace = "/dev/null";
    opt.vcd = "/dev/null";
    opt.lcd = "none";
    opt.quiet = true;
    opt.gdb_port = 0;
    // Checks of every kind the run loop polls, none decided early.
    std::vector<Check> checks = {parse_lcd_expectation("never shown"),
                                 parse_uart_expectation("x", true),
                                 parse_pin_expectation("PA5=1"),
                                 parse_counter_expectation("/i2c/nacks == 0"),
                                 parse_no_warning("any")};
    const std::size_t n_checks = checks.size();

    int sv[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
    std::string output;
    std::thread client([&] { output = tw::fuzz::exchange(sv[0], input); });
    int code = 0;
    {
        Silenced quiet;
        BoardRun run(image(), opt, CheckOptions{}, std::move(checks));
        run.serve_client_on(sv[1]);
        FUZZ_CHECK(run.prepare(),
                   "the run could not be set up");
        code = run.run();
    }
    client.join();

    if (std::getenv("FUZZ_SHOW_OUTPUT") != nullptr) {
        std::fprintf(stderr, "exit %d, server sent: %s\n", code, output.c_str());
    }
    static const std::set<int> kCodes = {0, 1, 3, 4, 5, 137};
    FUZZ_CHECK(kCodes.count(code) == 1, "an exit code a debugged run does not give: " +
                                            std::to_string(code));
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    const auto r = nlohmann::json::parse(text.str(), nullptr, false);
    FUZZ_CHECK(!r.is_discarded() && r.is_object(), "the report is not whole JSON");
    if (std::getenv("FUZZ_SHOW_OUTPUT") != nullptr) {
        std::fprintf(stderr, "debugger: %s\n", r["debugger"].dump().c_str());
    }
    FUZZ_CHECK(r.contains("debugger") && r["debugger"]["board_starts"].get<int>() >= 1,
               "the report has no debugger session");
    FUZZ_CHECK((code == 137) == (r["end"] == "killed"), "a kill and the report disagree");
    FUZZ_CHECK(r.contains("expectations") &&
                   r["expectations"]["checks"].size() == n_checks,
               "the report does not hold the checks of the board that ran");
    std::remove(report.c_str());
    return 0;
}
