// TIM4, TIM5, USART1 and USART6 on the board, seen at their pins: a test
// program sets them up (tests/programs/instances.c) and the test watches
// PB6, PA1, PA9 and PC6 and drives PA10, as a bench would.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.hpp"
#include "chip/mcu.hpp"
#include "core/elf_image.hpp"
#include "parts/terminal.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

struct Edges {
    std::vector<std::pair<Picoseconds, bool>> seen;
    // Rising-edge period and high time from the last complete cycle.
    Picoseconds period() const { return rises().back() - rises()[rises().size() - 2]; }
    Picoseconds high() const {
        const Picoseconds r = rises()[rises().size() - 2];
        for (const auto& [t, level] : seen) {
            if (!level && t > r) {
                return t - r;
            }
        }
        return 0;
    }
    std::vector<Picoseconds> rises() const {
        std::vector<Picoseconds> out;
        for (const auto& [t, level] : seen) {
            if (level) {
                out.push_back(t);
            }
        }
        return out;
    }
};

class ChipInstances : public ::testing::Test {
protected:
    ChipInstances()
        : image(ElfImage::load(test::program_path("instances"))),
          board(image),
          usart1_end(board.scheduler(), board.mcu().pin({'A', 9}), &board.mcu().pin({'A', 10})),
          usart6_end(board.scheduler(), board.mcu().pin({'C', 6}), nullptr) {
        board.mcu().pin({'B', 6}).on_change(
            [this](bool l) { tim4.seen.emplace_back(board.scheduler().now(), l); });
        board.mcu().pin({'A', 1}).on_change(
            [this](bool l) { tim5.seen.emplace_back(board.scheduler().now(), l); });
    }
    ElfImage image;
    Board board;
    SerialTerminal usart1_end, usart6_end;
    Edges tim4, tim5;
};

TEST_F(ChipInstances, Tim4Channel1PwmOnPB6) {
    board.run_for(from_ms(10));
    ASSERT_GE(tim4.rises().size(), 5u);
    EXPECT_EQ(tim4.period(), from_ms(1));  // (PSC + 1)(ARR + 1) = 16 x 1000 clocks
    EXPECT_EQ(tim4.high(), from_us(250));  // CCR1 = 250 counts of 1 us
}

TEST_F(ChipInstances, Tim5CountsPast16BitsOnPA1) {
    board.run_for(from_ms(40));
    ASSERT_GE(tim5.rises().size(), 3u);
    EXPECT_EQ(tim5.period(), from_ms(6.25));  // ARR = 99 999 needs the 32-bit counter
    EXPECT_EQ(tim5.high(), from_ms(4.375));   // CCR2 = 70 000 counts of 62.5 ns
}

TEST_F(ChipInstances, Usart1AndUsart6SendThroughTheirPins) {
    board.run_for(from_ms(2));
    EXPECT_EQ(usart1_end.text(), "T");
    EXPECT_EQ(usart6_end.text(), "6");
    EXPECT_EQ(usart1_end.framing_errors() + usart6_end.framing_errors(), 0u);
}

TEST_F(ChipInstances, Usart1ReceivesOnPA10) {
    board.run_for(from_ms(2));
    usart1_end.send("ok", board.scheduler().now());
    board.run_for(from_ms(2));
    EXPECT_EQ(usart6_end.text(), "6ok");  // echoed by the program
    EXPECT_EQ(test::event_log(board.machine()), (std::vector<std::uint32_t>{1, 'o', 'k'}));
}

TEST_F(ChipInstances, AnAccessToABlockWithoutAModelNamesIt) {
    board.run_for(from_ms(1));
    ASSERT_EQ(board.diag().count("unmodelled-block"), 1u);
    bool named = false;
    for (const auto& w : board.diag().warnings()) {
        named = named || w.message.find("SDIO (not modelled)") != std::string::npos;
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(board.diag().count("unmapped-access"), 0u);
}

}  // namespace
}  // namespace tw
