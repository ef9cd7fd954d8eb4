// DMA on the board, by test programs in the style of a vendor driver layer:
// USART2 sending 64 bytes by DMA1 stream 6 with the stream's half and full
// transfer interrupts and the USART's TC interrupt, memory-to-memory
// packing and priorities on DMA2 (tests/programs/dmauart.c); ADC1 scanning
// into SRAM by DMA2 stream 0 in circular and double-buffer modes
// (adcdma.c); SPI1 full duplex by DMA2 streams 2 and 3 over the MOSI-MISO
// jumper (spidma.c); a stream enabled with a forbidden FIFO set-up, then
// again with FEIF still set (misconfig.c).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "chip/dma.hpp"
#include "chip/mcu.hpp"
#include "core/elf_image.hpp"
#include "parts/terminal.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

std::vector<std::uint32_t> run_to(Board& board, std::uint32_t marker, Picoseconds limit) {
    while (board.scheduler().now() < limit) {
        board.run_for(from_us(100));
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

bool warned(Board& board, const std::string& kind) {
    for (const auto& w : board.diag().warnings()) {
        if (w.kind == kind) {
            return true;
        }
    }
    return false;
}

// BRR = 8.6875 at 16 MHz: 139 clocks a bit, 1390 core cycles a frame. TE
// sends an idle frame first (19.3.2), under way when the program starts the
// stream. The stream writes DR at each TXE: the first byte goes to the
// shift register and the second to DR at once, then one each frame: HTIF
// after the 32nd item, TCIF 32 frames later, the USART's TC at the end of
// the last frame, two frames after TCIF.
TEST(DmaUartProgram, SixtyFourBytesByDmaThenTc) {
    Board board(ElfImage::load(test::program_path("dmauart")));
    const auto log = run_to(board, 0x3FF, from_ms(20));
    constexpr double kFrame = 1390;
    const double half = after(log, 0x100, 1), done = after(log, 0x100, 2),
                 tc = after(log, 0x100, 3);
    EXPECT_GT(half, 30 * kFrame);
    EXPECT_LT(half, 31 * kFrame) << "within the idle frame's length of 30 frames";
    EXPECT_NEAR(done - half, 32 * kFrame, 30);
    EXPECT_NEAR(tc - done, 2 * kFrame, 60);
    EXPECT_EQ(after(log, 0x100, 4), 0u);
    std::string got;
    for (const auto& b : board.console().bytes()) {
        got.push_back(b.value);
    }
    EXPECT_EQ(got.substr(0, 20), "DMA transmit of sixt");
    EXPECT_EQ(got.size(), 64u);
    // Memory to memory, bytes packed into words: NDTR 0, packed, the first
    // word bytes 1, 4, 7, 10 little end first.
    EXPECT_EQ(after(log, 0x200, 1), 0u);
    EXPECT_EQ(after(log, 0x200, 2), 1u);
    EXPECT_EQ(after(log, 0x200, 3), 0x0A070401u);
    // Very high priority (stream 5) completes first.
    EXPECT_EQ(after(log, 0x300, 1), 5u);
    EXPECT_EQ(after(log, 0x300, 2), 4u);
    EXPECT_EQ(after(log, 0x300, 3), 1u);
}

TEST(AdcDmaProgram, CircularAndDoubleBufferScans) {
    BoardOptions opt;
    using K = BoardOptions::AnalogInput::Kind;
    opt.analog = {{'A', 4, K::Fixed, 0.8, {}}, {'B', 0, K::Fixed, 1.65, {}},
                  {'C', 1, K::Fixed, 2.5, {}}};
    Board board(ElfImage::load(test::program_path("adcdma")), opt);
    const auto log = run_to(board, 0x2FF, from_ms(50));
    EXPECT_EQ(after(log, 0x100, 1), 4u) << "half transfers";
    EXPECT_EQ(after(log, 0x100, 2), 4u) << "full transfers";
    EXPECT_NEAR(after(log, 0x100, 3), 0.8 / 3.3 * 4096, 1);
    EXPECT_NEAR(after(log, 0x100, 4), 1.65 / 3.3 * 4096, 1);
    EXPECT_NEAR(after(log, 0x100, 5), 2.5 / 3.3 * 4096, 1);
    // CT after each switch: the buffers alternate.
    const std::uint32_t ct0 = after(log, 0x200, 1);
    EXPECT_EQ(after(log, 0x200, 2), 1u - ct0);
    EXPECT_EQ(after(log, 0x200, 3), ct0);
    EXPECT_EQ(after(log, 0x200, 4), 1u - ct0);
    EXPECT_EQ(after(log, 0x200, 5), 1u) << "whole scans in channel order in both buffers";
    EXPECT_EQ(board.mcu().adc().overruns(), 0u);
}

TEST(SpiDmaProgram, FullDuplexByDmaOverTheJumper) {
    BoardOptions opt;
    opt.spi_loopback = true;
    Board board(ElfImage::load(test::program_path("spidma")), opt);
    const auto log = run_to(board, 0x4FF, from_ms(20));
    EXPECT_EQ(after(log, 0x100, 1), 1u) << "blocking exchange came back";
    EXPECT_EQ(after(log, 0x300, 1), 1u) << "the DMA's 32 bytes came back";
    EXPECT_EQ(after(log, 0x300, 2), 0u) << "RX stream's NDTR";
    EXPECT_EQ(after(log, 0x300, 3), 1u) << "one transfer complete";
    EXPECT_EQ(after(log, 0x400, 1), 1u) << "interrupt driven";
    EXPECT_EQ(after(log, 0x400, 2), 0u) << "no overrun";
    // 2 MHz SCK (PCLK2 16 MHz / 8): 4 us a byte.
    EXPECT_EQ(board.mcu().spi("SPI1").sck_period(), from_ns(500));
    EXPECT_EQ(board.mcu().spi("SPI1").overruns(), 0u);
}

// A stream enabled with a FIFO set-up table 48 forbids: FEIF, the stream
// stays off; enabled again without clearing FEIF: named.
TEST(DmaMisconfigProgram, ForbiddenFifoThenFlagsLeftSet) {
    Board board(ElfImage::load(test::program_path("misconfig")));
    const auto log = run_to(board, 0x2FF, from_ms(20));
    EXPECT_NE(after(log, 0x200, 1) & 1u, 0u) << "FEIF";
    EXPECT_EQ(after(log, 0x200, 2), 0u) << "EN";
    EXPECT_TRUE(warned(board, "dma-fifo-config"));
    EXPECT_TRUE(warned(board, "dma-flags-set"));
}

}  // namespace
}  // namespace tw
