// SPI on the board, by test programs in the style of a vendor driver layer
// (blocking exchanges whose waits have no bound, interrupt-driven ones):
// the flash on SPI2 (tests/programs/spiflash.c) read for its JEDEC ID,
// a sector erased and a page programmed, and the page found again by a
// second run after the contents went to the --spi-flash file; and a set-up
// with SPE but not MSTR named (tests/programs/misconfig.c).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "chip/mcu.hpp"
#include "chip/spi.hpp"
#include "core/elf_image.hpp"
#include "parts/spi_flash.hpp"
#include "support/programs.hpp"
#include "support/scratch.hpp"

namespace tw {
namespace {

// Runs until the program logs `marker` (or `limit` passes); its log.
std::vector<std::uint32_t> run_to(Board& board, std::uint32_t marker, Picoseconds limit) {
    while (board.scheduler().now() < limit) {
        board.run_for(from_us(200));
        const auto l = test::event_log(board.machine());
        if (std::find(l.begin(), l.end(), marker) != l.end()) {
            return l;
        }
    }
    ADD_FAILURE() << "the program never logged 0x" << std::hex << marker;
    return test::event_log(board.machine());
}

bool warned(Board& board, const std::string& kind) {
    for (const auto& w : board.diag().warnings()) {
        if (w.kind == kind) {
            return true;
        }
    }
    return false;
}

std::uint8_t pattern(std::uint32_t i) {
    return static_cast<std::uint8_t>(i * 37u + 5u);
}

TEST(SpiFlashProgram, IdPageProgramAndReloadFromTheFile) {
    const std::string file = test::scratch_path("flash.bin");
    const ElfImage image = ElfImage::load(test::program_path("spiflash"));
    BoardOptions opt;
    opt.spi_flash_file = file;
    {
        Board board(image, opt);
        const auto log = run_to(board, 0x5FF, from_ms(300));
        // JEDEC ID: manufacturer, memory type, capacity 2^0x14 = 1 MiB.
        ASSERT_GE(log.size(), 13u);
        EXPECT_EQ(log[0], 0x100u);
        EXPECT_EQ(log[1], 0xEF4014u);
        EXPECT_EQ(log[2], 0x200u);
        EXPECT_EQ(log[3], 0u) << "an erased flash does not hold the page";
        EXPECT_EQ(log[4], 0x300u);
        // The sector erase is busy for 45 ms: many RDSR polls at 4 MHz.
        EXPECT_GT(log[5], 100u);
        EXPECT_EQ(log[6], 0x310u);
        EXPECT_GT(log[7], 1u);
        EXPECT_EQ(log[8], 0x400u);
        EXPECT_EQ(log[9], 1u);
        EXPECT_EQ(log[10], 0x500u);
        EXPECT_EQ(log[11], 1u) << "interrupt-driven read";
        // PCLK1 16 MHz, BR = 001: fPCLK / 4, a 250 ns SCK period.
        EXPECT_EQ(board.mcu().spi("SPI2").sck_period(), from_ns(250));
        const auto& mem = board.spi_flash().contents();
        for (std::uint32_t i = 0; i < 64; ++i) {
            ASSERT_EQ(mem[0x100 + i], pattern(i)) << i;
        }
        EXPECT_EQ(mem[0x100 + 64], 0xFFu) << "past the programmed bytes";
        EXPECT_EQ(mem[0x1000], 0xFFu);
        board.save_spi_flash();
    }
    ASSERT_EQ(std::filesystem::file_size(file), 1u << 20);
    Board again(image, opt);
    const auto log = run_to(again, 0x5FF, from_ms(50));
    ASSERT_GE(log.size(), 9u);
    EXPECT_EQ(log[2], 0x200u);
    EXPECT_EQ(log[3], 1u) << "the page came back from the file";
    EXPECT_EQ(log[4], 0x400u) << "no erase or program the second time";
    EXPECT_EQ(log[5], 1u);
    EXPECT_EQ(again.spi_flash().operations(), 0u);
}

TEST(SpiFlashProgram, AFileOfTheWrongSizeIsRefused) {
    const std::string file = test::scratch_path("short.bin");
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("too short", f);
    std::fclose(f);
    const ElfImage image = ElfImage::load(test::program_path("spiflash"));
    BoardOptions opt;
    opt.spi_flash_file = file;
    EXPECT_THROW(Board(image, opt), std::runtime_error);
}

// SPI1 enabled without MSTR and used as a master: the word waits in the
// buffer (TXE = 0), nothing is received, and the board names the mistake.
TEST(SpiMisconfigProgram, SpeWithoutMstrIsNamed) {
    const ElfImage image = ElfImage::load(test::program_path("misconfig"));
    Board board(image);
    const auto log = run_to(board, 0x200, from_ms(20));
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], 0x100u);
    EXPECT_EQ(log[1] & 0x3u, 0u) << "SR: TXE and RXNE clear";
    EXPECT_TRUE(warned(board, "spi-not-master"));
}

}  // namespace
}  // namespace tw
