// Timer inputs, EXTI and the Nucleo's button and LED on the board, through
// small test programs (tests/programs/capture.c, button.c): TIM3 capturing
// the encoder's A channel on PB4, PWM input on it, the input filter against
// a fast encoder, and B1 on EXTI line 13 toggling LD2.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sys/wait.h>
#include <vector>

#include "board/board.hpp"
#include "board/report_schema.hpp"
#include "board/board_fixture.hpp"
#include "chip/exti.hpp"
#include "chip/mcu.hpp"
#include "chip/timer.hpp"
#include "core/elf_image.hpp"
#include "parts/encoder.hpp"
#include "parts/led.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

// A pin's edges as a probe records them.
struct Probe {
    std::vector<Picoseconds> rises, falls;
    void attach(Board& b, stm32f411::PinId pin) {
        b.mcu().pin(pin).on_change(
            [this, &b](bool level) { (level ? rises : falls).push_back(b.scheduler().now()); });
    }
};

struct CaptureBoard {
    CaptureBoard(std::uint32_t mode, std::uint32_t filter, double rpm)
        : image(ElfImage::load(test::program_path("capture"))), board(image, options(rpm)) {
        Machine& m = board.machine();
        m.write_u32(m.symbol("mode"), mode);
        m.write_u32(m.symbol("filter"), filter);
        a.attach(board, {'B', 4});
    }
    static BoardOptions options(double rpm) {
        BoardOptions o;
        o.encoder_rpm = rpm;
        return o;
    }
    // What the program logged after its start marker.
    std::vector<std::uint32_t> logged() {
        const auto log = test::event_log(board.machine());
        std::vector<std::uint32_t> out;
        bool started = false;
        for (auto v : log) {
            if (started) {
                out.push_back(v);
            }
            started = started || v == 1;
        }
        return out;
    }
    ElfImage image;
    Board board;
    Probe a;
};

// The captured values, differenced, are the A channel's periods exactly as
// the pin shows them: somewhere in the probe's record the same run of
// periods appears.
bool appears_in(const std::vector<Picoseconds>& seq, const std::vector<Picoseconds>& in) {
    for (std::size_t j = 0; j + seq.size() <= in.size(); ++j) {
        bool all = true;
        for (std::size_t k = 0; k < seq.size() && all; ++k) {
            all = in[j + k] == seq[k];
        }
        if (all) {
            return true;
        }
    }
    return false;
}

// Whether some start time t0 makes every capture c_k the count of whole
// timer clocks from t0 to its edge e_(j+k): floor((e - t0) / period) = c.
bool counts_match(const std::vector<std::uint64_t>& c, const std::vector<Picoseconds>& e,
                  std::size_t j, Picoseconds period) {
    if (j + c.size() > e.size()) {
        return false;
    }
    // t0 in (e - (c + 1) period, e - c period] for each pair, shifted by a
    // large offset so nothing goes below zero.
    const std::int64_t p = static_cast<std::int64_t>(period);
    std::int64_t lo = INT64_MIN, hi = INT64_MAX;
    for (std::size_t k = 0; k < c.size(); ++k) {
        const std::int64_t ek = static_cast<std::int64_t>(e[j + k]);
        const std::int64_t ck = static_cast<std::int64_t>(c[k]);
        lo = std::max(lo, ek - (ck + 1) * p);
        hi = std::min(hi, ek - ck * p);
    }
    return lo < hi;
}

TEST(TimerInputsOnTheBoard, CaptureOfEncoderAGivesTheEdgePeriodToTheCycle) {
    // 1000 rpm, 1440 counts a revolution: A has a period of 4 counts,
    // 60 / (1000 * 360) s = 2666.67 cycles of TIM3's 16 MHz clock; three
    // periods are 8000.
    CaptureBoard cb(0, 0, 1000.0);
    cb.board.run_for(from_ms(8));
    const auto log = cb.logged();
    ASSERT_GE(log.size(), 31u);
    std::vector<Picoseconds> captured;          // 30 periods from the 31 first captures
    std::vector<std::uint64_t> counts{log[0]};  // the counter unwrapped
    for (std::size_t k = 1; k < 31; ++k) {
        captured.push_back((log[k] - log[k - 1]) & 0xFFFFu);
        counts.push_back(counts.back() + captured.back());
    }
    // Each capture is the count at its edge of A, to the timer clock.
    bool matched = false;
    for (std::size_t j = 0; j < cb.a.rises.size() && !matched; ++j) {
        matched = counts_match(counts, cb.a.rises, j, kResetClockPeriod);
    }
    EXPECT_TRUE(matched);
    Picoseconds sum = 0;
    for (auto p : captured) {
        EXPECT_TRUE(p == 2666 || p == 2667) << p;
        sum += p;
    }
    EXPECT_EQ(sum, 80000u);
    EXPECT_EQ(cb.board.machine().read_u32(cb.board.machine().symbol("overcaptures")), 0u);
}

TEST(TimerInputsOnTheBoard, PwmInputGivesPeriodAndHighTime) {
    CaptureBoard cb(1, 0, 1000.0);
    cb.board.run_for(from_ms(8));
    const auto log = cb.logged();
    ASSERT_GE(log.size(), 30u);
    // From the probe: (period, high time) of each A cycle, rising to rising.
    std::vector<Picoseconds> seen;
    for (std::size_t k = 1; k < cb.a.rises.size(); ++k) {
        Picoseconds fall = 0;
        for (auto f : cb.a.falls) {
            if (f > cb.a.rises[k - 1] && f < cb.a.rises[k]) {
                fall = f;
            }
        }
        ASSERT_NE(fall, 0u);
        // whole timer clocks between the clock edges that sample the
        // previous rising edge (the reset) and this edge (the capture)
        const Picoseconds p = kResetClockPeriod;
        const auto sampled = [p](Picoseconds t) { return (t + p - 1) / p * p; };
        seen.push_back((sampled(cb.a.rises[k]) - sampled(cb.a.rises[k - 1])) / p);
        seen.push_back((sampled(fall) - sampled(cb.a.rises[k - 1])) / p);
    }
    // The first pair may hold a CCR2 from before the first full cycle.
    const std::vector<Picoseconds> pairs(log.begin() + 2, log.begin() + 30);
    EXPECT_TRUE(appears_in(pairs, seen));
    // A period of 2666.67 clocks reads as 2666 and 2667, as in capture mode.
    int periods[2] = {0, 0};
    for (std::size_t k = 0; k < pairs.size(); k += 2) {
        EXPECT_TRUE(pairs[k] == 2666 || pairs[k] == 2667) << pairs[k];
        EXPECT_TRUE(pairs[k + 1] == 1333 || pairs[k + 1] == 1334) << pairs[k + 1];
        ++periods[pairs[k] == 2667 ? 1 : 0];
    }
    EXPECT_GT(periods[0], 0);
    EXPECT_GT(periods[1], 0);
}

struct FilterCase {
    const char* name;
    std::uint32_t filter;  // IC1F = IC2F
    double rpm;
    bool counts;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class TimerInputFilterOnTheBoard : public ::testing::TestWithParam<FilterCase> {};

TEST_P(TimerInputFilterOnTheBoard, EncoderCountsOnlyWhatTheFilterLetsThrough) {
    const auto c = GetParam();
    CaptureBoard cb(2, c.filter, c.rpm);
    cb.board.run_for(from_ms(100));
    const auto edges = static_cast<std::int64_t>(cb.board.encoder().edges());
    ASSERT_GT(edges, 2000);
    const auto cnt = static_cast<std::int64_t>(cb.board.tim3().counter());
    if (c.counts) {
        EXPECT_NEAR(static_cast<double>(cnt), static_cast<double>(edges), 4.0);
    } else {
        EXPECT_EQ(cnt, 0);
    }
}

// 10 000 rpm: each encoder line changes every 8.33 us; IC1F = 1111 is fDTS / 32
// with N = 8, 16 us at 16 MHz. 1000 rpm: 83 us between changes.
INSTANTIATE_TEST_SUITE_P(Rm0383, TimerInputFilterOnTheBoard,
                         ::testing::Values(FilterCase{"Fdts32N8Fast", 0xF, 10000.0, false},
                                           FilterCase{"Fdts32N8Slow", 0xF, 1000.0, true},
                                           FilterCase{"NoFilterFast", 0x0, 10000.0, true},
                                           FilterCase{"FckintN8Fast", 0x3, 10000.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ButtonCase {
    const char* name;
    double bounce_s;
};

void PrintTo(const ButtonCase& c, std::ostream* os) {
    *os << c.name;
}

class ButtonOnTheBoard : public ::testing::TestWithParam<ButtonCase> {};

TEST_P(ButtonOnTheBoard, EachPressRaisesExti15_10OnceAndTogglesLd2) {
    const auto c = GetParam();
    const ElfImage image = ElfImage::load(test::program_path("button"));
    BoardOptions o;
    o.button_presses = {{0.1, 0.15}, {0.4, 0.05}, {0.7, 0.2}};
    o.button_bounce_s = c.bounce_s;
    Board board(image, o);
    Probe b1, ld2;
    b1.attach(board, {'C', 13});
    ld2.attach(board, {'A', 5});
    board.run_for(from_ms(1000));
    Machine& m = board.machine();
    // The contact chattered as asked: with bounce, four falling edges at the
    // make and three at the break of each press.
    EXPECT_EQ(b1.falls.size(), c.bounce_s > 0 ? 21u : 3u);
    EXPECT_EQ(m.read_u32(m.symbol("interrupts")), 3u);
    // Each press logged at its millisecond: SysTick started a few
    // microseconds after reset, so 99 ticks have passed at 100 ms.
    const auto log = test::event_log(m);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], 1u);
    EXPECT_EQ(log[1], 99u);
    EXPECT_EQ(log[2], 399u);
    EXPECT_EQ(log[3], 699u);
    // LD2 on, off, on, right after the first falling edge of each press.
    ASSERT_EQ(ld2.rises.size(), 2u);
    ASSERT_EQ(ld2.falls.size(), 1u);
    EXPECT_GT(ld2.rises[0], from_seconds(0.1));
    EXPECT_LT(ld2.rises[0], from_seconds(0.1) + from_us(20));
    EXPECT_GT(ld2.falls[0], from_seconds(0.4));
    EXPECT_LT(ld2.falls[0], from_seconds(0.4) + from_us(20));
    EXPECT_TRUE(board.ld2().on());
    EXPECT_EQ(board.ld2().turned_on(), 2u);
    EXPECT_EQ(board.diag().total(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Nucleo, ButtonOnTheBoard,
                         ::testing::Values(ButtonCase{"Clean", 0.0},
                                           ButtonCase{"Bouncing5ms", 0.005}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the command line: --button, --button-bounce, LD2 in the report and the VCD

struct Run {
    int code;
    std::string out;
};

Run run_sim(const std::string& elf, const std::string& args) {
    const std::string out = test::scratch_path("inputs_cli_out.txt");
    const std::string cmd = std::string(TARNWICK_SIM_EXE) +
                            (args.find("--lcd ") == std::string::npos ? " --lcd none " : " ") +
                            args + " " + elf + " >" + out + " 2>&1";
    const int status = std::system(cmd.c_str());
    std::ifstream o(out);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            std::string(std::istreambuf_iterator<char>(o), {})};
}

// A program that waits on B1 by polling GPIOC_IDR (a bare loop, then one
// with a budget counter): the polls skipped to the next event give the
// same run as polls executed one by one, register trace included, and the
// skip does skip them.
TEST(PollingLoops, SkippedPollsGiveTheSameRunAsExecutedOnes) {
    struct Out {
        nlohmann::json report;
        std::string trace;
    };
    const auto run = [](const std::string& extra, const std::string& tag) {
        const std::string rep = test::scratch_path("poll_" + tag + ".json"),
                          trace = test::scratch_path("poll_" + tag + ".trace");
        const auto r = run_sim(test::program_path("poll"),
                               "-q --time 0.5 --button 0.1:0.05 --button 0.3:0.02 --report " +
                                   rep + " --trace " + trace + " " + extra);
        EXPECT_EQ(r.code, 0) << r.out;
        std::ifstream j(rep);
        std::ifstream t(trace);
        return Out{nlohmann::json::parse(j), std::string(std::istreambuf_iterator<char>(t), {})};
    };
    const Out fast = run("", "fast"), slow = run("--no-poll-skip", "slow");
    // Two presses: LD2 on from 0.1 s to 0.3 s.
    EXPECT_EQ(fast.report["ld2"]["turned_on"], 1);
    EXPECT_NEAR(fast.report["ld2"]["on_time_s"].get<double>(), 0.2, 1e-4);
    EXPECT_GT(fast.trace.size(), 100000u) << "every poll of IDR is in the trace";
    EXPECT_TRUE(fast.trace == slow.trace) << "traces differ";
    EXPECT_GT(fast.report["host_instructions_skipped"].get<std::uint64_t>(),
              slow.report["host_instructions_skipped"].get<std::uint64_t>() + 1'000'000u);
    for (const char* k : {"cycles", "instructions", "ld2"}) {
        EXPECT_EQ(fast.report[k], slow.report[k]) << k;
    }
}

TEST(ButtonCommandLine, PressesReachTheProgramAndLd2IsReportedAndDrawn) {
    const std::string rep = test::scratch_path("inputs_report.json"),
                      vcd = test::scratch_path("inputs.vcd");
    const auto r = run_sim(test::program_path("button"),
                           "-q --time 1 --button 0.1 --button 0.4:0.05 --button-bounce 0.003 "
                           "--report " +
                               rep + " --vcd " + vcd);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(test::report_matches_schema(rep));
    std::ifstream j(rep);
    const auto report = nlohmann::json::parse(j);
    // LD2 lit by the first press at 0.1 s, put out by the second at 0.4 s.
    EXPECT_FALSE(report["ld2"]["on"].get<bool>());
    EXPECT_EQ(report["ld2"]["turned_on"], 1);
    EXPECT_NEAR(report["ld2"]["on_time_s"].get<double>(), 0.3, 1e-4);
    // The waveforms: PA5 floats (z) until the program makes it an output
    // (low), then LD2 changes twice; B1 chatters 7 times each way a press.
    std::ifstream in(vcd);
    std::string line, ld2, b1;
    std::string ld2_levels;  // after time 0
    std::uint64_t time = 0, b1_changes = 0;
    while (std::getline(in, line)) {
        if (line.rfind("$var wire 1 ", 0) == 0) {
            const std::string id = line.substr(12, line.find(' ', 12) - 12);
            if (line.find(" LD2_PA5 ") != std::string::npos) {
                ld2 = id;
            } else if (line.find(" B1_PC13 ") != std::string::npos) {
                b1 = id;
            }
        } else if (!line.empty() && line[0] == '#') {
            time = std::stoull(line.substr(1));
        } else if (time > 0 && !line.empty() && line[0] != 'z') {
            if (line.substr(1) == ld2) {
                ld2_levels += line[0];
            }
            b1_changes += line.substr(1) == b1 ? 1 : 0;
        }
    }
    ASSERT_FALSE(ld2.empty());
    ASSERT_FALSE(b1.empty());
    EXPECT_EQ(ld2_levels, "010");
    EXPECT_EQ(b1_changes, 2u * 14u);
}

TEST(ButtonCommandLine, TheLiveViewShowsLd2AndB1) {
    // Frames every 50 ms of simulated time: before the press, and while B1
    // is held with LD2 lit by the program.
    const auto r =
        run_sim(test::program_path("button"), "--lcd live --pace 0 --time 0.3 --button 0.1:0.5");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("LD2 off  B1 up"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LD2 on  B1 down"), std::string::npos) << r.out;
}

struct BadButton {
    const char* name;
    const char* args;
};
void PrintTo(const BadButton& c, std::ostream* os) {
    *os << c.name;
}

class ButtonCommandLineErrors : public ::testing::TestWithParam<BadButton> {};

TEST_P(ButtonCommandLineErrors, OneLineAndExitTwo) {
    const auto r =
        run_sim(test::program_path("button"), std::string("--time 0.1 ") + GetParam().args);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.out.rfind("tarnwick-sim: ", 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ButtonCommandLineErrors,
    ::testing::Values(BadButton{"NotANumber", "--button soon"},
                      BadButton{"ZeroDuration", "--button 0.5:0"},
                      BadButton{"NegativeTime", "--button -1"},
                      BadButton{"TrailingText", "--button 0.5:0.1s"},
                      BadButton{"Overlapping", "--button 0.5:0.1 --button 0.55"},
                      BadButton{"BounceTooLong", "--button 0.5 --button-bounce 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ButtonScenario, PressesFromAScenarioToggleLd2AsChecked) {
    const std::string yaml = test::scratch_path("button.yaml");
    std::ofstream(yaml) << "scenarios:\n"
                           "  - name: two presses\n"
                           "    time: 1\n"
                           "    steps:\n"
                           "      - at: 0.1\n"
                           "        button: press\n"
                           "      - at: 0.1\n"
                           "        expect-pin: PA5=1\n"
                           "        within: 0.001\n"
                           "      - at: 0.5\n"
                           "        button: 0.05\n"
                           "      - at: 0.5\n"
                           "        expect-pin: PA5=0\n"
                           "        within: 0.001\n"
                           "  - name: no press\n"
                           "    time: 1\n"
                           "    steps:\n"
                           "      - at: 0.1\n"
                           "        expect-pin: PA5=1\n"
                           "        within: 0.5\n";
    const auto both = run_sim(test::program_path("button"), "-q --scenario " + yaml);
    EXPECT_EQ(both.code, 5) << both.out;  // the second is not met by its deadline
    const auto first = run_sim(test::program_path("button"),
                               "-q --scenario " + yaml + " --scenario-name 'two presses'");
    EXPECT_EQ(first.code, 0) << first.out;
}

}  // namespace
}  // namespace tw
