// The Thumb decoder against hand-assembled encodings (ARMv7-M A5, A7): the
// operation and operands the loop interpreter evaluates, what is a store,
// and how many instructions an IT makes conditional.
#include <gtest/gtest.h>

#include "core/thumb_decode.hpp"

namespace tw {
namespace {

using Op = ThumbInsn::Op;

struct Case {
    const char* name;
    std::uint16_t h1, h2;
    Op op;
    int rd, rn, rm, rt;  // -1: not looked at
    std::uint32_t imm;
    std::int32_t offset;
};

class Operands : public ::testing::TestWithParam<Case> {};

TEST_P(Operands, AreTheEncodingsFields) {
    const Case& c = GetParam();
    const ThumbInsn d = decode_thumb(c.h1, c.h2);
    EXPECT_EQ(d.op, c.op);
    EXPECT_EQ(d.size, (c.h1 >> 11) >= 0x1D ? 4 : 2);
    if (c.rd >= 0) {
        EXPECT_EQ(d.rd, c.rd);
    }
    if (c.rn >= 0) {
        EXPECT_EQ(d.rn, c.rn);
    }
    if (c.rm >= 0) {
        EXPECT_EQ(d.rm, c.rm);
    }
    if (c.rt >= 0) {
        EXPECT_EQ(d.rt, c.rt);
    }
    EXPECT_EQ(d.imm, c.imm);
    EXPECT_EQ(d.offset, c.offset);
}

INSTANTIATE_TEST_SUITE_P(
    Thumb, Operands,
    ::testing::Values(
        Case{"lsls_r1_r2_3", 0x00D1, 0, Op::LslImm, 1, -1, 2, -1, 3, 0},
        Case{"movs_r1_r2_is_no_shift", 0x0011, 0, Op::MovReg, 1, -1, 2, -1, 0, 0},
        Case{"mov_r8_sp", 0x46E8, 0, Op::MovReg, 8, -1, 13, -1, 0, 0},
        Case{"lsrs_r0_r1_32", 0x0808, 0, Op::LsrImm, 0, -1, 1, -1, 0, 0},
        Case{"adds_r2_r3_r4", 0x191A, 0, Op::AddReg, 2, 3, 4, -1, 0, 0},
        Case{"subs_r1_r1_7", 0x1FC9, 0, Op::SubImm, 1, 1, -1, -1, 7, 0},
        Case{"subs_r3_200", 0x3BC8, 0, Op::SubImm, 3, 3, -1, -1, 200, 0},
        Case{"cmp_r8_r1", 0x4588, 0, Op::CmpReg, -1, 8, 1, -1, 0, 0},
        Case{"cmp_high_form_low_regs", 0x4511, 0, Op::Other, -1, -1, -1, -1, 0, 0},
        Case{"cmp_r2_r3", 0x429A, 0, Op::CmpReg, -1, 2, 3, -1, 0, 0},
        Case{"bics_r1_r2", 0x4391, 0, Op::Logic, 1, -1, 2, -1, 0, 0},
        Case{"ldrb_r3_r1_5", 0x794B, 0, Op::LoadStore, -1, 1, -1, 3, 5, 0},
        Case{"strh_r0_r2_6", 0x80D0, 0, Op::LoadStore, -1, 2, -1, 0, 6, 0},
        Case{"ldr_r2_sp_16", 0x9A04, 0, Op::LoadStore, -1, 13, -1, 2, 16, 0},
        Case{"str_w_r2_r3_0x84", 0xF8C3, 0x2084, Op::LoadStore, -1, 3, -1, 2, 0x84, 0},
        Case{"ldrd_r0_r1_r2_8", 0xE9D2, 0x0102, Op::LoadStoreDual, -1, 2, -1, 0, 8, 0},
        Case{"cbnz_r3_plus_8", 0xB923, 0, Op::Cbz, -1, 3, -1, -1, 8, 0},
        Case{"bne_back_4", 0xD1FC, 0, Op::BCond, -1, -1, -1, -1, 0, -8},
        Case{"b_back_2", 0xE7FD, 0, Op::B, -1, -1, -1, -1, 0, -6},
        Case{"cpsid_i", 0xB672, 0, Op::Cps, -1, -1, -1, -1, 1, 0},
        Case{"subs_w_r0_r1_r2", 0xEBB1, 0x0002, Op::DpReg, 0, 1, 2, -1, 0, 0},
        Case{"and_w_pattern_ff00ff00", 0xF001, 0x20FF, Op::DpImm, 0, 1, -1, -1, 0xFF00FF00u, 0},
        Case{"orr_w_rotated_80000000", 0xF040, 0x4000, Op::DpImm, 0, 0, -1, -1, 0x80000000u, 0},
        Case{"bl_is_no_data_processing", 0xF000, 0xF800, Op::Bl, -1, -1, -1, -1, 0, 0},
        Case{"bl_back_24", 0xF7FF, 0xFFF4, Op::Bl, -1, -1, -1, -1, 0, -24},
        Case{"bl_plus_0x1000", 0xF001, 0xF800, Op::Bl, -1, -1, -1, -1, 0, 0x1000},
        Case{"bl_minus_4_mib", 0xF400, 0xF800, Op::Bl, -1, -1, -1, -1, 0, -0x400000},
        Case{"bl_minus_16_mib", 0xF400, 0xD000, Op::Bl, -1, -1, -1, -1, 0, -0x1000000},
        Case{"bx_lr", 0x4770, 0, Op::Bx, -1, -1, 14, -1, 0, 0},
        Case{"blx_r3", 0x4798, 0, Op::Blx, -1, -1, 3, -1, 0, 0},
        Case{"ldr_r3_pc_8", 0x4B02, 0, Op::LdrLit, -1, 15, -1, 3, 8, 0},
        Case{"ldr_w_r1_pc_minus_12", 0xF85F, 0x100C, Op::LdrLit, -1, 15, -1, 1, 12, 0},
        Case{"ldr_w_r1_pc_plus_12", 0xF8DF, 0x100C, Op::LdrLit, -1, 15, -1, 1, 12, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThumbDecode, ModifiedImmediateSaysWhetherItSetsTheCarry) {
    EXPECT_TRUE(decode_thumb(0xF001, 0x20FF).imm_keeps_carry);   // a byte pattern
    EXPECT_FALSE(decode_thumb(0xF040, 0x4000).imm_keeps_carry);  // a rotated constant
    EXPECT_TRUE(decode_thumb(0xEBB1, 0x0002).setflags);
    EXPECT_TRUE(decode_thumb(0xEBB1, 0x1002).shifted);  // LSL #4
    EXPECT_TRUE(decode_thumb(0xE9D2, 0x0102).load);
    EXPECT_TRUE(decode_thumb(0xE9D2, 0x0102).index);
    EXPECT_FALSE(decode_thumb(0xE8F2, 0x0102).index);  // post-indexed
}

TEST(ThumbDecode, StoresAndItBlocks) {
    struct Store {
        std::uint16_t h1;
        bool store;
    };
    const Store stores[] = {
        {0x6008, true},   // str r0, [r1]
        {0x6808, false},  // ldr r0, [r1]
        {0x5488, true},   // strb r0, [r1, r2]
        {0x5C88, false},  // ldrb r0, [r1, r2]
        {0xB510, true},   // push {r4, lr}
        {0xBD10, false},  // pop {r4, pc}
        {0xF8C3, true},   // str.w
        {0xF8D3, false},  // ldr.w
        {0xED80, true},   // vstr
        {0xED90, false},  // vldr
    };
    for (const auto& s : stores) {
        EXPECT_EQ(decode_thumb(s.h1).store, s.store) << std::hex << s.h1;
    }
    EXPECT_EQ(decode_thumb(0xBF08).it_count, 1);  // it eq
    EXPECT_EQ(decode_thumb(0xBF0C).it_count, 2);  // ite eq
    EXPECT_EQ(decode_thumb(0xBF01).it_count, 4);  // itttt eq
    EXPECT_EQ(decode_thumb(0xBF00).it_count, 0);  // nop
    const ThumbInsn ite = decode_thumb(0xBF2C);  // ite hs
    EXPECT_EQ(ite.op, Op::It);
    EXPECT_EQ(ite.cond, 0x2);
    EXPECT_EQ(ite.imm, 0xCu);
}

// What a loop through a function call is made of: the register lists of
// PUSH and POP, and which instructions call or return (a loop's branch back
// is neither).
TEST(ThumbDecode, CallsReturnsAndRegisterLists) {
    struct Flow {
        const char* name;
        std::uint16_t h1, h2;
        Op op;
        std::uint16_t regs;
        bool call, ret;
    };
    const Flow flows[] = {
        {"push {r4, lr}", 0xB510, 0, Op::Push, 0x4010, false, false},
        {"pop {r4, pc}", 0xBD10, 0, Op::Pop, 0x8010, false, true},
        {"pop {r0, r1}", 0xBC03, 0, Op::Pop, 0x0003, false, false},
        {"push.w {r4-r8, lr}", 0xE92D, 0x41F0, Op::Push, 0x41F0, false, false},
        {"pop.w {r4-r8, pc}", 0xE8BD, 0x81F0, Op::Pop, 0x81F0, false, true},
        {"bl", 0xF7FF, 0xFFF4, Op::Bl, 0, true, false},
        {"blx r3", 0x4798, 0, Op::Blx, 0, true, false},
        {"bx lr", 0x4770, 0, Op::Bx, 0, false, true},
        {"bx r3 (a jump)", 0x4718, 0, Op::Bx, 0, false, false},
        {"ldr pc, [sp], #4", 0xF85D, 0xFB04, Op::Other, 0, false, true},
        {"b.n back", 0xE7FD, 0, Op::B, 0, false, false},
        {"bne back", 0xD1FC, 0, Op::BCond, 0, false, false},
    };
    for (const auto& f : flows) {
        const ThumbInsn d = decode_thumb(f.h1, f.h2);
        EXPECT_EQ(d.op, f.op) << f.name;
        EXPECT_EQ(d.regs, f.regs) << f.name;
        EXPECT_EQ(d.call, f.call) << f.name;
        EXPECT_EQ(d.ret, f.ret) << f.name;
    }
}

}  // namespace
}  // namespace tw
