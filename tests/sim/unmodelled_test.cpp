// Blocks without a model on the board (tests/programs/unmodelled.c): each is
// named by one warning at its first access, its further accesses are
// counted in the report, and a poll of one of its registers is said once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "board/report.hpp"
#include "chip/mcu.hpp"
#include "core/elf_image.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

TEST(UnmodelledBlocks, NamedOnceCountedAndAPollSaid) {
    const ElfImage image = ElfImage::load(test::program_path("unmodelled"));
    Board b(image);
    b.run_until(from_ms(100));
    Machine& m = b.machine();
    ASSERT_EQ(test::event_log(m), (std::vector<std::uint32_t>{0x1A0}));
    EXPECT_EQ(m.read_u32(m.symbol("polls")), 100000u);
    std::vector<std::string> messages;
    for (const auto& w : b.diag().warnings()) {
        EXPECT_EQ(w.kind, "unmodelled-block");
        messages.push_back(w.message);
    }
    ASSERT_EQ(messages.size(), 4u) << "three blocks named, one poll";
    EXPECT_NE(messages[0].find("CRC (not modelled): read of 4 bytes at offset 0x000"),
              std::string::npos)
        << messages[0];
    EXPECT_NE(messages[1].find("the core is polling CRC offset 0x000"), std::string::npos)
        << messages[1];
    EXPECT_NE(messages[2].find("RTC (not modelled)"), std::string::npos) << messages[2];
    EXPECT_NE(messages[3].find("USB_OTG_FS (not modelled): write of 0x1"), std::string::npos)
        << messages[3];
    const auto uses = b.mcu().unmodelled_uses();
    ASSERT_EQ(uses.size(), 3u);
    for (const auto& u : uses) {
        if (u.block == "CRC") {
            EXPECT_EQ(u.reads, 100001u) << "every read of the poll counted";
            EXPECT_EQ(u.writes, 0u);
        } else {
            EXPECT_EQ(u.reads + u.writes, 1u) << u.block;
        }
        EXPECT_GT(u.first_time, 0u);
    }
    const auto report = make_report(b, RunSummary{});
    ASSERT_TRUE(report.contains("unmodelled_blocks"));
    ASSERT_EQ(report["unmodelled_blocks"].size(), 3u);
    for (const auto& e : report["unmodelled_blocks"]) {
        if (e["block"] == "CRC") {
            EXPECT_EQ(e["reads"], 100001);
        }
    }
}

// A program that touches no block without a model has no such list.
TEST(UnmodelledBlocks, NoneTouchedNoList) {
    const ElfImage image = ElfImage::load(test::program_path("tim11tick"));
    Board b(image);
    b.run_until(from_ms(10));
    EXPECT_FALSE(make_report(b, RunSummary{}).contains("unmodelled_blocks"));
}

}  // namespace
}  // namespace tw
