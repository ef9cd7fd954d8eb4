// TIM1 on the board, by a test program in the style of a vendor driver
// layer (tests/programs/tim1pwm.c): complementary PWM on CH1 (PA8) and CH1N
// (PA7) at 20 kHz with DTG = 32 (2 us at TIM1CLK = 16 MHz) measured on the
// VCD, the repetition counter's update rate, a software break and a break
// from the BKIN pin (PA6, active low).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/vcd.hpp"
#include "chip/mcu.hpp"
#include "chip/timer.hpp"
#include "core/elf_image.hpp"
#include "support/programs.hpp"
#include "support/scratch.hpp"

namespace tw {
namespace {

std::vector<std::uint32_t> run_to(Board& board, std::uint32_t marker, Picoseconds limit) {
    while (board.scheduler().now() < limit) {
        board.run_for(from_us(50));
        const auto l = test::event_log(board.machine());
        if (std::find(l.begin(), l.end(), marker) != l.end()) {
            return l;
        }
    }
    ADD_FAILURE() << "the program never logged 0x" << std::hex << marker;
    return test::event_log(board.machine());
}

std::uint32_t after(const std::vector<std::uint32_t>& log, std::uint32_t marker, unsigned k = 1) {
    const auto at = std::find(log.begin(), log.end(), marker);
    if (at == log.end() || static_cast<std::size_t>(log.end() - at) <= k) {
        ADD_FAILURE() << "no entry " << k << " after 0x" << std::hex << marker;
        return 0xDEADBEEF;
    }
    return *(at + k);
}

// The changes of each named signal of a VCD: (ns, value).
std::map<std::string, std::vector<std::pair<std::uint64_t, char>>> read_vcd(const std::string& path) {
    std::map<std::string, std::string> names;
    std::map<std::string, std::vector<std::pair<std::uint64_t, char>>> out;
    std::ifstream in(path);
    std::string line;
    std::uint64_t t = 0;
    while (std::getline(in, line)) {
        if (line.rfind("$var", 0) == 0) {
            std::istringstream ss(line);
            std::string kw, type, width, id, name;
            ss >> kw >> type >> width >> id >> name;
            names[id] = name;
        } else if (!line.empty() && line[0] == '#') {
            t = std::stoull(line.substr(1));
        } else if (line.size() >= 2 && names.count(line.substr(1)) != 0) {
            out[names[line.substr(1)]].push_back({t, line[0]});
        }
    }
    return out;
}

TEST(Tim1PwmProgram, DeadTimeOnTheVcdRepetitionAndBreaks) {
    Board board(ElfImage::load(test::program_path("tim1pwm")));
    const std::string path = test::scratch_path("tim1.vcd");
    std::vector<std::uint32_t> log;
    {
        std::ofstream file(path);
        VcdWriter vcd(board, file, {{'A', 8}, {'A', 7}});
        log = run_to(board, 0x100, from_ms(10));
    }
    // RCR = 4: an update every fifth 50 us period, 8 in 2 ms.
    EXPECT_EQ(after(log, 0x100, 1), 8u);
    const auto v = read_vcd(path);
    // The periods between the first (the pins' set-up, the counter's start)
    // and the break the program makes at 0x100.
    const auto steady = [](const std::vector<std::pair<std::uint64_t, char>>& c) {
        std::vector<std::pair<std::uint64_t, char>> out;
        for (const auto& e : c) {
            if (e.first >= 100000 && e.first < 1900000) {
                out.push_back(e);
            }
        }
        return out;
    };
    const auto ch1 = steady(v.at("PA8"));
    const auto ch1n = steady(v.at("PA7"));
    // Each edge of CH1N's fall to CH1's rise and of CH1's fall to CH1N's
    // rise is the dead time, 2000 ns; CH1 is high 12.5 - 2 = 10.5 us a period.
    std::vector<std::uint64_t> gaps_on, gaps_off, highs;
    for (std::size_t i = 1; i < ch1.size(); ++i) {
        if (ch1[i].second == '1' && ch1[i - 1].second == '0') {
            for (auto j = ch1n.size(); j-- > 0;) {
                if (ch1n[j].first <= ch1[i].first && ch1n[j].second == '0') {
                    gaps_on.push_back(ch1[i].first - ch1n[j].first);
                    break;
                }
            }
            if (i + 1 < ch1.size()) {
                highs.push_back(ch1[i + 1].first - ch1[i].first);
            }
        }
    }
    for (std::size_t j = 1; j < ch1n.size(); ++j) {
        if (ch1n[j].second == '1' && ch1n[j - 1].second == '0') {
            for (auto i = ch1.size(); i-- > 0;) {
                if (ch1[i].first <= ch1n[j].first && ch1[i].second == '0') {
                    gaps_off.push_back(ch1n[j].first - ch1[i].first);
                    break;
                }
            }
        }
    }
    ASSERT_GE(gaps_on.size(), 20u);
    ASSERT_GE(gaps_off.size(), 20u);
    for (const auto g : gaps_on) {
        EXPECT_EQ(g, 2000u);
    }
    for (const auto g : gaps_off) {
        EXPECT_EQ(g, 2000u);
    }
    for (const auto h : highs) {
        EXPECT_EQ(h, 10500u);
    }
    // A software break: BIF from the break interrupt, MOE reads 0.
    log = run_to(board, 0x300, from_ms(20));
    EXPECT_EQ(after(log, 0x200, 1), 1u);
    EXPECT_EQ(after(log, 0x200, 2), 0u);
    // BKIN pulled low on PA6: the break interrupt sees BIF and MOE = 0.
    board.mcu().pin({'A', 6}).drive(false);
    log = run_to(board, 0x4FF, from_ms(30));
    EXPECT_EQ(after(log, 0x400, 1), 1u);
    EXPECT_EQ(after(log, 0x400, 2), 0u);
    EXPECT_FALSE(board.mcu().timer("TIM1").main_output_enabled());
}

}  // namespace
}  // namespace tw
