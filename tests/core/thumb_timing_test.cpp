// Cycle costs of instruction sequences with known Cortex-M4 timings.
#include <gtest/gtest.h>

#include <vector>

#include "core/thumb_timing.hpp"

namespace tw {
namespace {

BlockTiming time_of(std::vector<std::uint16_t> halfwords) {
    std::vector<std::uint8_t> bytes;
    for (auto h : halfwords) {
        bytes.push_back(static_cast<std::uint8_t>(h & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    return analyse_block(bytes, 0x08000100u);
}

struct Case {
    const char* name;
    std::vector<std::uint16_t> code;
    std::uint32_t cycles;  // without the refill of a taken final branch
    std::uint32_t instructions;
    BlockExit exit;
};

class KnownSequences : public ::testing::TestWithParam<Case> {};

TEST_P(KnownSequences, CostWhatTheCoreTakes) {
    const auto& c = GetParam();
    const auto t = time_of(c.code);
    EXPECT_EQ(t.cycles, c.cycles);
    EXPECT_EQ(t.instructions, c.instructions);
    EXPECT_EQ(t.exit, c.exit);
}

INSTANTIATE_TEST_SUITE_P(
    CortexM4, KnownSequences,
    ::testing::Values(
        // Counted wait with a volatile counter on the stack:
        // ldr 2, adds 1, str 2, ldr 1 (pipelined after the store), cmp 1, bls 1.
        Case{"volatile_wait_loop",
             {0x9B01, 0x3301, 0x9301, 0x9B01, 0x2B63, 0xD9F9},
             8,
             6,
             BlockExit::Conditional},
        Case{"push_pop_pc", {0xB510, 0xBD10}, 6, 2, BlockExit::Always},
        Case{"bx_lr", {0x4770}, 1, 1, BlockExit::Always},
        Case{"vdiv", {0xEE80, 0x0A20}, 14, 1, BlockExit::None},
        Case{"vadd_vmul", {0xEE30, 0x0A20, 0xEE20, 0x0A20}, 2, 2, BlockExit::None},
        Case{"vldr_vstr", {0xED90, 0x0A00, 0xED80, 0x0A00}, 4, 2, BlockExit::None},
        Case{"sdiv", {0xFB90, 0xF0F1}, 7, 1, BlockExit::None},
        Case{"mla_mul", {0xFB01, 0x3002, 0xFB01, 0xF002}, 3, 2, BlockExit::None},
        Case{"ldr_w_then_ldr_pipelined", {0xF8D3, 0x3084, 0x681A}, 3, 2, BlockExit::None},
        Case{"ldmia_three", {0xC80E}, 4, 1, BlockExit::None},
        Case{"dsb_isb", {0xF3BF, 0x8F4F, 0xF3BF, 0x8F6F}, 8, 2, BlockExit::None},
        Case{"bl", {0xF000, 0xF800}, 1, 1, BlockExit::Always},
        Case{"b_w", {0xF000, 0xB800}, 1, 1, BlockExit::Always},
        Case{"cbz", {0xB100}, 1, 1, BlockExit::Conditional},
        Case{"beq_w", {0xF000, 0x8000}, 1, 1, BlockExit::Conditional},
        Case{"alu_run", {0x2000, 0x1C41, 0x4008, 0xEA4F, 0x0040}, 4, 4, BlockExit::None}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThumbTiming, SelfLoopIsRecognised) {
    EXPECT_TRUE(time_of({0xE7FE}).self_loop);
    EXPECT_FALSE(time_of({0xBF00, 0xE7FD}).self_loop);
}

TEST(ThumbTiming, FloatingPointInstructionsAreFlaggedWithTheirAddress) {
    const auto t = time_of({0x2000, 0xEE30, 0x0A20});
    EXPECT_TRUE(t.uses_fp);
    EXPECT_EQ(t.first_fp_pc, 0x08000102u);
    EXPECT_FALSE(time_of({0x2000, 0x4770}).uses_fp);
    // VMRS (FPSCR to APSR) is a floating-point instruction too.
    EXPECT_TRUE(time_of({0xEEF1, 0xFA10}).uses_fp);
}

TEST(ThumbTiming, WideInstructionsCountOnce) {
    const auto t = time_of({0xF8D3, 0x3084, 0x4770});
    EXPECT_EQ(t.instructions, 2u);
    EXPECT_EQ(t.end, 0x08000106u);
}

// Where an exception may be taken inside a block: before every instruction
// but the first, never inside an IT block, with what CPS and MSR before the
// boundary did to the masks and whether the instruction before it is a
// single load or store (so that the next one pipelines behind it).
TEST(ThumbTiming, BoundariesSkipItBlocksAndFollowTheMasks) {
    using M = BlockTiming::Masks;
    // 0x100 ldr r2,[r1]; 0x102 ldr r3,[r1]; 0x104 cpsid i; 0x106 ite eq;
    // 0x108 moveq r0,#1; 0x10A movne r0,#2; 0x10C cpsie i; 0x10E msr basepri,r0;
    // 0x112 nop
    const auto t =
        time_of({0x680A, 0x680B, 0xB672, 0xBF0C, 0x2001, 0x2002, 0xB662, 0xF380, 0x8811, 0xBF00});
    struct Expected {
        std::uint32_t pc, offset;
        bool after_ldst;
        M masks;
    };
    const std::vector<Expected> expected{
        {0x08000102u, 2, true, M::AsAtStart},  // second ldr pipelines: 1 cycle
        {0x08000104u, 3, true, M::AsAtStart},  // cpsid i
        {0x08000106u, 4, false, M::Disabled},  // ite (its two instructions: no boundary)
        {0x0800010Cu, 7, false, M::Disabled},  // cpsie i
        {0x0800010Eu, 8, false, M::Enabled},   // msr basepri
        {0x08000112u, 9, false, M::Unknown},   // nop
    };
    ASSERT_EQ(t.boundaries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(t.boundaries[i].pc, expected[i].pc) << i;
        EXPECT_EQ(t.boundaries[i].offset, expected[i].offset) << i;
        EXPECT_EQ(t.boundaries[i].after_ldst, expected[i].after_ldst) << i;
        EXPECT_EQ(t.boundaries[i].masks, expected[i].masks) << i;
    }
    // A block resumed behind a load: its own first load pipelines.
    std::vector<std::uint8_t> ldr{0x0B, 0x68};  // ldr r3,[r1]
    EXPECT_EQ(analyse_block(ldr, 0x08000102u, true).cycles, 1u);
    EXPECT_EQ(analyse_block(ldr, 0x08000102u, false).cycles, 2u);
}

}  // namespace
}  // namespace tw
