// The 25-series SPI NOR flash against its command set: identification,
// reads, page program with its page wrap, erases, the write enable latch,
// busy times, block protection, power-down and the contents file.
#include "parts/spi_flash.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/line.hpp"
#include "core/scheduler.hpp"
#include "core/spi_bus.hpp"
#include "support/param_names.hpp"
#include "support/scratch.hpp"

namespace tw {
namespace {

using Bytes = std::vector<std::uint8_t>;

class SpiFlashTest : public ::testing::Test {
protected:
    explicit SpiFlashTest(SpiNorFlash::Config cfg = {}) : flash(cfg, diag, sched, &wp) {
        cs.drive_far(true);
        wp.drive_far(true);
        bus.attach(flash, &cs);
    }
    // One command: chip select low, the bytes in mode 0 at `hz`, chip select
    // high. What came back on MISO (0xFF where the part did not drive it).
    Bytes command(const Bytes& out, double hz = 10e6, unsigned mode = 0) {
        Bytes in;
        cs.drive_far(false);
        for (auto b : out) {
            SpiFrame f;
            f.mosi = b;
            f.mode = mode;
            f.sck_hz = hz;
            in.push_back(static_cast<std::uint8_t>(bus.transfer(f)));
        }
        cs.drive_far(true);
        return in;
    }
    Bytes read(std::uint32_t addr, std::size_t n) {
        Bytes out{0x03, static_cast<std::uint8_t>(addr >> 16), static_cast<std::uint8_t>(addr >> 8),
                  static_cast<std::uint8_t>(addr)};
        out.resize(4 + n, 0x00);
        const Bytes in = command(out);
        return Bytes(in.begin() + 4, in.end());
    }
    std::uint8_t status() { return command({0x05, 0x00})[1]; }
    void wren() { command({0x06}); }
    void program(std::uint32_t addr, const Bytes& data) {
        Bytes out{0x02, static_cast<std::uint8_t>(addr >> 16), static_cast<std::uint8_t>(addr >> 8),
                  static_cast<std::uint8_t>(addr)};
        out.insert(out.end(), data.begin(), data.end());
        command(out);
    }
    void erase(std::uint8_t op, std::uint32_t addr) {
        command({op, static_cast<std::uint8_t>(addr >> 16), static_cast<std::uint8_t>(addr >> 8),
                 static_cast<std::uint8_t>(addr)});
    }
    void wait(Picoseconds d) { sched.run_until(sched.now() + d); }

    Diagnostics diag;
    Scheduler sched;
    SpiBus bus;
    Wire cs{"CS"}, wp{"WP"};
    SpiNorFlash flash;
};

TEST_F(SpiFlashTest, ReadIdGivesManufacturerTypeAndCapacityRepeatedly) {
    EXPECT_EQ(command({0x9F, 0, 0, 0, 0, 0, 0}), (Bytes{0xFF, 0xEF, 0x40, 0x14, 0xEF, 0x40, 0x14}));
}

TEST(SpiFlashSize, CapacityCodeIsLog2OfTheSizeAndBadSizesAreRefused) {
    Diagnostics diag;
    Scheduler sched;
    SpiNorFlash::Config cfg;
    cfg.size = 64u << 10;
    EXPECT_EQ(SpiNorFlash(cfg, diag, sched).capacity_code(), 0x10);
    cfg.size = 16u << 20;
    EXPECT_EQ(SpiNorFlash(cfg, diag, sched).capacity_code(), 0x18);
    for (std::uint32_t bad : {0u, 32u << 10, 3u << 20, 32u << 20}) {
        cfg.size = bad;
        EXPECT_THROW(SpiNorFlash(cfg, diag, sched), std::invalid_argument) << bad;
    }
}

TEST_F(SpiFlashTest, PageProgramWrapsAtThePageEndAndOnlyClearsBits) {
    wren();
    Bytes data(32);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    program(0x0100F0, data);  // 16 bytes to the page end, 16 from its start
    EXPECT_EQ(status(), SpiNorFlash::kWip | SpiNorFlash::kWel);
    wait(flash.config().page_program);
    EXPECT_EQ(status(), 0x00);  // WEL cleared at the end
    EXPECT_EQ(read(0x0100F0, 16), Bytes(data.begin(), data.begin() + 16));
    EXPECT_EQ(read(0x010000, 16), Bytes(data.begin() + 16, data.end()));
    EXPECT_EQ(read(0x010010, 1), Bytes{0xFF});
    EXPECT_EQ(read(0x010100, 1), Bytes{0xFF});  // the next page is untouched

    wren();
    program(0x0100F0, {0x0F});
    wait(flash.config().page_program);
    EXPECT_EQ(read(0x0100F0, 1), Bytes{0xA0 & 0x0F});
}

TEST_F(SpiFlashTest, MoreThanAPageKeepsTheLast256Bytes) {
    wren();
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    program(0x000200, data);
    wait(flash.config().page_program);
    const Bytes page = read(0x000200, 256);
    for (std::size_t k = 0; k < 256; ++k) {
        // Offset k was written last by byte k + 256 when that exists.
        const std::size_t last = k + 256 < data.size() ? k + 256 : k;
        ASSERT_EQ(page[k], data[last]) << "offset " << k;
    }
}

TEST_F(SpiFlashTest, ReadWrapsFromTheLastByteToTheFirstAndFastReadSkipsTheDummy) {
    wren();
    program(0x0FFFFF, {0x11});
    wait(flash.config().page_program);
    wren();
    program(0x000000, {0x22, 0x33});
    wait(flash.config().page_program);
    EXPECT_EQ(read(0x0FFFFF, 3), (Bytes{0x11, 0x22, 0x33}));
    EXPECT_EQ(command({0x0B, 0x00, 0x00, 0x00, 0xAA, 0, 0}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                      0x22, 0x33}));
}

TEST_F(SpiFlashTest, WithoutWriteEnableNothingIsProgrammedAndAWarningSaysWhy) {
    program(0x000000, {0x00});
    wait(from_ms(1));
    EXPECT_EQ(read(0, 1), Bytes{0xFF});
    EXPECT_EQ(diag.count("spi-flash-not-write-enabled"), 1u);
    // WRITE ENABLE with a byte after it is not a WRITE ENABLE.
    command({0x06, 0x00});
    EXPECT_EQ(status() & SpiNorFlash::kWel, 0);
    command({0x06});
    EXPECT_EQ(status() & SpiNorFlash::kWel, SpiNorFlash::kWel);
    command({0x04});
    EXPECT_EQ(status() & SpiNorFlash::kWel, 0);
}

TEST_F(SpiFlashTest, WhileBusyOnlyReadStatusIsTakenAndTheEraseLandsAtItsEnd) {
    wren();
    program(0x001000, {0x00, 0x00});
    wait(flash.config().page_program);
    wren();
    erase(0x20, 0x001234);  // the 4 KiB sector 0x001000..0x001FFF
    wait(flash.config().sector_erase - from_us(1));
    EXPECT_EQ(status() & SpiNorFlash::kWip, SpiNorFlash::kWip);
    EXPECT_EQ(read(0x001000, 1), Bytes{0xFF});  // READ ignored: MISO undriven
    EXPECT_EQ(flash.contents()[0x001000], 0x00);  // not erased yet
    EXPECT_GE(diag.count("spi-flash-busy"), 1u);
    wait(from_us(1));
    EXPECT_EQ(status(), 0x00);
    EXPECT_EQ(flash.contents()[0x001000], 0xFF);
}

struct EraseCase {
    const char* name;
    std::uint8_t opcode;
    std::uint32_t addr;
    std::uint32_t from, to;  // the erased range
};

class SpiFlashErase : public SpiFlashTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(SpiFlashErase, ErasesTheAlignedUnitHoldingTheAddressAndNothingElse) {
    const auto& c = GetParam();
    std::fill(flash.contents().begin(), flash.contents().end(), std::uint8_t{0x00});
    wren();
    if (c.opcode == 0xC7 || c.opcode == 0x60) {
        command({c.opcode});
    } else {
        erase(c.opcode, c.addr);
    }
    wait(flash.config().chip_erase);
    const auto& m = flash.contents();
    if (c.from > 0) {
        EXPECT_EQ(m[c.from - 1], 0x00);
    }
    EXPECT_EQ(m[c.from], 0xFF);
    EXPECT_EQ(m[c.to - 1], 0xFF);
    if (c.to < m.size()) {
        EXPECT_EQ(m[c.to], 0x00);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Units, SpiFlashErase,
    ::testing::Values(EraseCase{"sector", 0x20, 0x012345, 0x012000, 0x013000},
                      EraseCase{"block32", 0x52, 0x01ABCD, 0x018000, 0x020000},
                      EraseCase{"block64", 0xD8, 0x01ABCD, 0x010000, 0x020000},
                      EraseCase{"chip_c7", 0xC7, 0, 0, 1u << 20},
                      EraseCase{"chip_60", 0x60, 0, 0, 1u << 20}),
    [](const auto& info) { return std::string(info.param.name); });

struct ProtectCase {
    const char* name;
    std::uint8_t status;  // BP, TB, SEC
    std::uint32_t first_protected, last_protected;  // inclusive; first > last: none
};

class SpiFlashProtection : public SpiFlashTest,
                           public ::testing::WithParamInterface<ProtectCase> {};

TEST_P(SpiFlashProtection, BlockProtectBitsGuardTheTopOrBottomArea) {
    const auto& c = GetParam();
    wren();
    command({0x01, c.status});
    wait(flash.config().status_write);
    EXPECT_EQ(status(), c.status);
    const std::uint32_t end = flash.size() - 1;
    for (std::uint32_t a : {0u, 0x7FFFu, 0x8000u, 0xFFFFu, 0x10000u, 0xEFFFFu, 0xF0000u, 0xF7FFFu,
                            0xF8000u, end}) {
        const bool expect = c.first_protected <= c.last_protected && a >= c.first_protected &&
                            a <= c.last_protected;
        EXPECT_EQ(flash.is_protected(a), expect) << std::hex << "0x" << a;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Areas, SpiFlashProtection,
    ::testing::Values(ProtectCase{"none", 0x00, 1, 0},
                      ProtectCase{"top_64k", 0x04, 0xF0000, 0xFFFFF},
                      ProtectCase{"top_512k", 0x10, 0x80000, 0xFFFFF},
                      ProtectCase{"all", 0x14, 0, 0xFFFFF},
                      ProtectCase{"bottom_64k", 0x24, 0, 0xFFFF},
                      ProtectCase{"top_4k_sectors", 0x44, 0xFF000, 0xFFFFF},
                      ProtectCase{"bottom_32k_sectors", 0x70, 0, 0x7FFF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpiFlashTest, ProtectedAreasRefuseProgramAndEraseAndTheRestStaysWritable) {
    wren();
    command({0x01, 0x04});  // top 64 KiB
    wait(flash.config().status_write);
    wren();
    program(0x0F0000, {0x00});
    wait(flash.config().page_program);
    EXPECT_EQ(flash.contents()[0x0F0000], 0xFF);
    EXPECT_EQ(status() & SpiNorFlash::kWel, 0);  // the refusal clears WEL
    wren();
    command({0xC7});  // refused while any area is protected
    EXPECT_EQ(status() & SpiNorFlash::kWip, 0);
    wren();
    program(0x0EFFFF, {0x00});
    wait(flash.config().page_program);
    EXPECT_EQ(flash.contents()[0x0EFFFF], 0x00);
    EXPECT_EQ(diag.count("spi-flash-protected"), 2u);  // one per command
}

TEST_F(SpiFlashTest, StatusRegisterProtectedBySrp0AndTheWpPin) {
    wren();
    command({0x01, 0x80});
    wait(flash.config().status_write);
    wp.drive_far(false);
    wren();
    command({0x01, 0x1C});
    wait(flash.config().status_write);
    EXPECT_EQ(status(), 0x80);
    wp.drive_far(true);
    wren();
    command({0x01, 0x1C});
    wait(flash.config().status_write);
    EXPECT_EQ(status(), 0x1C);
}

TEST_F(SpiFlashTest, PowerDownIgnoresAllButReleaseWhichAnswersWithTheDeviceId) {
    command({0xB9});
    EXPECT_EQ(command({0x9F, 0, 0, 0}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(diag.count("spi-flash-power-down"), 1u);
    EXPECT_EQ(command({0xAB, 0, 0, 0, 0, 0}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x13, 0x13}));
    EXPECT_FALSE(flash.powered_down());
    EXPECT_EQ(command({0x9F, 0})[1], 0xEF);
    // 0x90: manufacturer then device for address bit 0 = 0, the other way for 1.
    EXPECT_EQ(command({0x90, 0, 0, 0, 0, 0}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0x13}));
    EXPECT_EQ(command({0x90, 0, 0, 1, 0, 0}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x13, 0xEF}));
}

TEST_F(SpiFlashTest, WrongModeFastClockAndUnknownCommandsAreNamed) {
    command({0x77, 0});
    EXPECT_EQ(diag.count("spi-flash-command"), 1u);
    command({0x03, 0, 0, 0, 0}, 60e6);
    EXPECT_EQ(diag.count("spi-flash-too-fast"), 1u);
    command({0x0B, 0, 0, 0, 0, 0}, 60e6);  // FAST READ is rated faster
    EXPECT_EQ(diag.count("spi-flash-too-fast"), 1u);
    command({0x9F, 0, 0}, 10e6, 3);
    EXPECT_EQ(diag.count("spi-flash-mode"), 0u);
    // Mode 1: the part samples each MOSI bit one place late, so READ ID
    // (1001 1111) arrives as 0100 1111, a command it does not know.
    EXPECT_EQ(command({0x9F, 0, 0}, 10e6, 1), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(diag.count("spi-flash-mode"), 1u);
    EXPECT_EQ(diag.count("spi-flash-command"), 2u);
}

TEST_F(SpiFlashTest, ContentsGoToAFileAndComeBackFromIt) {
    const auto path = test::scratch_path("roundtrip.bin");
    const auto dir = std::filesystem::path(path).parent_path();
    wren();
    program(0x0ABC00, {0x12, 0x34});
    wait(flash.config().page_program);
    flash.save(path);
    EXPECT_EQ(std::filesystem::file_size(path), flash.size());

    SpiNorFlash again({}, diag, sched);
    again.load(path);
    EXPECT_EQ(again.contents()[0x0ABC00], 0x12);
    EXPECT_EQ(again.contents()[0x0ABC01], 0x34);
    EXPECT_EQ(again.contents()[0x0ABC02], 0xFF);

    std::ofstream(path, std::ios::binary | std::ios::trunc) << "short";
    EXPECT_THROW(again.load(path), std::runtime_error);
    EXPECT_THROW(again.load((dir / "no-such-dir" / "x.bin").string()), std::runtime_error);
    EXPECT_THROW(again.save((dir / "no-such-dir" / "x.bin").string()), std::runtime_error);
}

}  // namespace
}  // namespace tw
