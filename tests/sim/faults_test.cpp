// Faults injected from the command line: each is stated in the report with
// its window, what it causes is a warning that names it, and --strict
// fails the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/wait.h>

#include "board/board_fixture.hpp"
#include "chip/i2c.hpp"
#include "core/scheduler.hpp"
#include "parts/pcf8574.hpp"

namespace tw {
namespace {

struct BoardRun {
    int code;
    std::string out;
    nlohmann::json report;
};

BoardRun run_board(const std::string& args) {
    const std::string out = test::scratch_path("out.txt"), rep = test::scratch_path("report.json");
    std::remove(rep.c_str());
    const std::string cmd = std::string(TARNWICK_SIM_EXE) + " --lcd none --report " + rep + " " +
                            args + " " + TARNWICK_ELF + " >" + out + " 2>&1";
    const int status = std::system(cmd.c_str());
    BoardRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}, {}};
    std::ifstream o(out);
    r.out.assign(std::istreambuf_iterator<char>(o), {});
    std::ifstream j(rep);
    if (j) {
        r.report = nlohmann::json::parse(j);
    }
    std::remove(out.c_str());
    std::remove(rep.c_str());
    return r;
}

struct FaultCase {
    const char* name;
    const char* args;
    int exit_code;
    const char* fault;  // injected_faults[0].kind, "" for none
    double from_s;
    std::optional<double> to_s;
    const char* warning;  // a warning kind it causes, "" for none
    const char* says;     // in that warning's message and on the console
};

class InjectedFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(InjectedFaults, StatedWithTheirWindowAndWarnedUnderStrict) {
    const auto& c = GetParam();
    const BoardRun r = run_board(std::string("--strict ") + c.args);
    EXPECT_EQ(r.code, c.exit_code) << r.out;
    ASSERT_TRUE(r.report.is_object()) << r.out;
    const auto& inj = r.report["injected_faults"];
    if (*c.fault == 0) {
        EXPECT_TRUE(inj.empty()) << inj.dump();
    } else {
        ASSERT_EQ(inj.size(), 1u) << inj.dump();
        EXPECT_EQ(inj[0]["kind"], c.fault);
        EXPECT_DOUBLE_EQ(inj[0]["from_s"].get<double>(), c.from_s);
        if (c.to_s) {
            EXPECT_DOUBLE_EQ(inj[0]["to_s"].get<double>(), *c.to_s);
        } else {
            EXPECT_TRUE(inj[0]["to_s"].is_null());
        }
    }
    if (*c.warning == 0) {
        EXPECT_TRUE(r.report["warnings"].empty()) << r.report["warnings"].dump();
        return;
    }
    bool found = false;
    for (const auto& w : r.report["warnings"]) {
        if (w["kind"] == c.warning) {
            found = true;
            EXPECT_NE(w["message"].get<std::string>().find(c.says), std::string::npos)
                << w["message"];
        }
    }
    EXPECT_TRUE(found) << c.warning << " in " << r.report["warning_counts"].dump();
    EXPECT_NE(r.out.find(c.says), std::string::npos) << "printed: " << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InjectedFaults,
    ::testing::Values(FaultCase{"none", "--time 1", 0, "", 0, std::nullopt, "", ""},
                      FaultCase{"no_expander", "--time 1 --no-expander", 3, "no-expander", 0,
                                std::nullopt, "i2c-address-nack",
                                "address 0x27 (write) not acknowledged"},
                      FaultCase{"expander_nack", "--time 1 --expander-nack", 3, "expander-nack", 0,
                                std::nullopt, "i2c-data-nack", "to 0x27 not acknowledged"},
                      FaultCase{"sda_low", "--time 3.5 --sda-low 3:3.2", 3, "sda-low", 3.0, 3.2,
                                "i2c-bus-held",
                                "SDA held low on the display bus (fault injected from 3.000000 "
                                "s to 3.200000 s)"},
                      FaultCase{"hardfault", "--time 1.5 --inject-hardfault 1", 1, "hardfault", 1.0,
                                std::nullopt, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Faults a scenario injects while the board runs: each window as it
// happened, and the warnings of what it caused inside it.
TEST(InjectedWhileRunning, RecordedWithTheWindowsTheyHad) {
    Board b(test::firmware());
    Scheduler& s = b.scheduler();
    s.at(from_seconds(2.4), [&b] { b.set_expander_presence(Pcf8574::Presence::Absent); });
    s.at(from_seconds(3.1), [&b] { b.set_expander_presence(Pcf8574::Presence::Present); });
    s.at(from_seconds(3.2), [&b] { b.inject_sda_low(true); });
    s.at(from_seconds(3.3), [&b] { b.inject_sda_low(false); });
    s.at(from_seconds(3.4), [&b] { b.inject_sda_low(true, 9.0); });  // still held at the end
    b.run_until(from_seconds(3.6));
    const auto& f = b.injected_faults();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].kind, "no-expander");
    EXPECT_DOUBLE_EQ(f[0].from_s, 2.4);
    ASSERT_TRUE(f[0].to_s.has_value());
    EXPECT_DOUBLE_EQ(*f[0].to_s, 3.1);
    EXPECT_EQ(f[1].kind, "sda-low");
    EXPECT_DOUBLE_EQ(f[1].from_s, 3.2);
    ASSERT_TRUE(f[1].to_s.has_value());
    EXPECT_DOUBLE_EQ(*f[1].to_s, 3.3);
    EXPECT_EQ(f[2].kind, "sda-low");
    EXPECT_FALSE(f[2].to_s.has_value());
    // The display's refreshes after the ramp found no expander; nothing
    // outside the window was refused.
    std::size_t nacks = 0, held = 0;
    for (const auto& w : b.diag().warnings()) {
        if (w.kind == "i2c-address-nack") {
            ++nacks;
            EXPECT_GE(w.time, from_seconds(2.4));
            EXPECT_LT(w.time, from_seconds(3.1));
        }
        held += w.kind == "i2c-bus-held" ? 1 : 0;
    }
    EXPECT_GE(nacks, 1u);
    EXPECT_EQ(held, 2u);
    EXPECT_EQ(b.i2c1().stats().address_nacks, nacks);
}

// The terminal at another baud rate than the firmware's USART: what the
// receiver makes of it is reported and warned.
TEST(UsartReceiveErrors, ReportedWithTheirCountsAndWarned) {
    const BoardRun r = run_board("--strict --time 1 --terminal-baud 9600 --uart-input hello");
    EXPECT_EQ(r.code, 3) << r.out;
    ASSERT_TRUE(r.report.is_object()) << r.out;
    const auto& rx = r.report["uart"]["usart2_rx"];
    const auto& counts = r.report["warning_counts"];
    EXPECT_GT(rx["frames"].get<int>(), 5);
    EXPECT_GT(rx["framing_errors"].get<int>(), 0);
    EXPECT_EQ(rx["framing_errors"], counts.value("usart-framing-error", 0));
    EXPECT_EQ(rx["overruns"], counts.value("usart-overrun", 0));
    EXPECT_EQ(rx["noise_errors"], counts.value("usart-noise", 0));
    EXPECT_NE(r.out.find("USART2: word 0x"), std::string::npos) << r.out;
    // At the firmware's own rate the frames arrive clean, but this firmware
    // never reads DR: the first word stays there (RXNE = 1) and each later
    // one is an overrun.
    const BoardRun same = run_board("--strict --time 1 --uart-input hello");
    EXPECT_EQ(same.code, 3) << same.out;
    const auto& rx2 = same.report["uart"]["usart2_rx"];
    EXPECT_EQ(rx2["frames"], 5);
    EXPECT_EQ(rx2["framing_errors"], 0);
    EXPECT_EQ(rx2["overruns"], 4);
    EXPECT_EQ(same.report["warning_counts"].value("usart-overrun", 0), 4);
    EXPECT_NE(same.out.find("USART2: overrun: word 0x65"), std::string::npos) << same.out;
}

// The report lists every transaction in order, with how it ended.
TEST(I2cReport, ListsEachTransactionAsTheControllerEndedIt) {
    const BoardRun r = run_board("--time 1 --no-expander");
    ASSERT_TRUE(r.report.is_object()) << r.out;
    const auto& i2c = r.report["i2c"];
    ASSERT_EQ(i2c["log"].size(), i2c["transactions"].get<std::size_t>());
    double last = -1;
    for (const auto& t : i2c["log"]) {
        EXPECT_GT(t["time_s"].get<double>(), last);
        last = t["time_s"].get<double>();
        EXPECT_EQ(t["address"], 0x27);
        EXPECT_FALSE(t["read"].get<bool>());
        EXPECT_TRUE(t["data"].empty());
        EXPECT_FALSE(t["acked"].get<bool>());
        EXPECT_EQ(t["end"], "stop");
    }
    EXPECT_EQ(i2c["abandoned"], 0);
}

}  // namespace
}  // namespace tw
