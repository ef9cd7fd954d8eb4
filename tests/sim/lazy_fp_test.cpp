// Lazy floating-point state preservation on exception entry (PM0214 2.3.7,
// 4.6.4 FPCCR, 4.6.5 FPCAR; ARMv7-M B1.5.7), on the lazyfp program: with
// FPCCR at its reset value (ASPEN, LSPEN) an exception taken while thread
// mode has floating-point context allocates an extended frame without
// writing its floating-point part; FPCCR.LSPACT reads 1 and FPCAR holds the
// address of the frame's S0 slot until the handler's first floating-point
// instruction, which writes S0-S15 and FPSCR there and clears LSPACT. A
// handler without floating point returns with the registers untouched.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "board/board.hpp"
#include "core/elf_image.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

constexpr std::uint32_t kPattern = 0xDEADBEEFu;
// FPCCR: ASPEN, LSPEN (reset value), THREAD (entered from thread mode),
// HFRDY (HardFault could be pended); USER, MMRDY, BFRDY, MONRDY clear
// (privileged, MemManage, BusFault and DebugMonitor disabled).
constexpr std::uint32_t kFpccrFrame = 0xC0000000u | (1u << 3) | (1u << 4);
constexpr std::uint32_t kLspact = 1u;

TEST(LazyFpStacking, LspactAndFpcarTellTheAllocatedFrameTheFirstFpInstructionFillsIt) {
    const ElfImage image = ElfImage::load(test::program_path("lazyfp"));
    Board b(image);
    Machine& m = b.machine();
    for (std::uint32_t a = 0x2001F000u; a < 0x20020000u; a += 4) {
        m.write_u32(a, kPattern);  // the stack, so that an unwritten slot shows
    }
    b.run_for(from_ms(1));
    ASSERT_EQ(test::event_log(m), (std::vector<std::uint32_t>{1}));
    const std::uint32_t rec = m.symbol("rec");
    const auto word = [&](std::uint32_t i) { return m.read_u32(rec + 4u * i); };
    // At the entry of IRQ0, before any floating-point instruction.
    EXPECT_EQ(word(0), kFpccrFrame | kLspact) << "FPCCR at entry";
    EXPECT_EQ(word(1), word(2) + 0x20u) << "FPCAR: the S0 slot above the eight basic words";
    EXPECT_EQ(word(3), kPattern) << "the slot is allocated, not written";
    // After its first floating-point instruction.
    EXPECT_EQ(word(4), kFpccrFrame) << "LSPACT cleared";
    EXPECT_EQ(word(5), std::bit_cast<std::uint32_t>(1.25f)) << "thread mode's S0 in the slot";
    // IRQ1 executes no floating-point instruction: LSPACT stays set in it.
    EXPECT_EQ(word(6), kFpccrFrame | kLspact);
    EXPECT_EQ(word(7) & kLspact, 0u) << "and clears on its return";
    // Thread mode's registers after each handler: restored from the frame
    // after IRQ0 (which clobbered s0, s1), untouched after IRQ1.
    const float expected[4] = {1.25f, -7.5f, 100.0f, 0.0625f};
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(m.read_f32(rec + 32u + 4u * i), expected[i]) << "after IRQ0, s" << i;
        EXPECT_EQ(m.read_f32(rec + 48u + 4u * i), expected[i]) << "after IRQ1, s" << i;
    }
    EXPECT_FALSE(m.fault());
}

}  // namespace
}  // namespace tw
