#pragma once
// One Thumb/Thumb-2 instruction decoded (ARMv7-M A5): what the cycle timing
// needs of it (its cost class, how it ends a block, floating point, WFI,
// the address form of a load or store, what it does to the exception
// masks, IT) and, for the instructions the loop interpreter evaluates, the
// operation and its operands. Everything in the core that looks at
// instruction bits asks this decoder.
#include <cstdint>
#include <optional>

namespace tw {

// True for the first halfword of a 32-bit Thumb-2 instruction.
constexpr bool is_wide(std::uint16_t hw) noexcept {
    return (hw >> 11) == 0x1D || (hw >> 11) == 0x1E || (hw >> 11) == 0x1F;
}

enum class BlockExit : std::uint8_t {
    None,         // block ended without a branch (size limit, state change)
    Conditional,  // B<c>, CBZ/CBNZ: taken only if the next block is elsewhere
    Always,       // B, BL, BX, BLX, POP {pc}, LDR pc, MOV pc, TBB/TBH
};

// A load or store that may reach a peripheral, with what is needed to work
// out its address from the registers at the moment of the access (SP- and
// PC-relative ones are left out: they never do).
struct MemOp {
    enum class Mode : std::uint8_t {
        Offset,     // [Rn, #offset] (pre-indexed, or no writeback)
        PostIndex,  // [Rn], #offset: the address is Rn itself
        Register,   // [Rn, Rm, LSL #shift]
        Multiple,   // LDM/STM: `count` words from Rn upwards (or below it, decrementing)
    };
    std::uint32_t pc = 0;
    std::uint32_t cycle_offset = 0;  // cycles from the block's start to this instruction
    Mode mode = Mode::Offset;
    std::uint8_t rn = 0, rm = 0, shift = 0, count = 0;
    bool decrement = false;
    std::int32_t offset = 0;
    std::uint8_t width = 4;  // bytes per access
};

struct ThumbInsn {
    // ---- timing
    // How the instruction pipelines: a single load or store after another
    // takes a cycle less.
    enum class Pipe : std::uint8_t { Alu, LoadStore, Other };
    // What it does to PRIMASK, BASEPRI and FAULTMASK.
    enum class MaskEffect : std::uint8_t { None, PrimaskSet, PrimaskClear, Unknown };
    std::uint8_t size = 2;  // bytes
    std::uint32_t cycles = 1;
    Pipe pipe = Pipe::Alu;
    BlockExit exit = BlockExit::None;
    bool fp = false;            // a CP10/CP11 (floating-point) instruction
    bool wfi = false;           // WFI
    bool sev = false;           // SEV (the emulator runs it as a NOP)
    bool self_branch = false;   // "b ." (16-bit)
    bool store = false;         // a store (of any kind)
    // How it leaves the code it is in: a call (BL, BLX) or a return (BX LR,
    // POP or LDM SP! with PC, LDR PC from the stack). Neither is a loop's
    // backward branch, whichever way the address goes.
    bool call = false, ret = false;
    std::uint8_t it_count = 0;  // IT: the instructions it makes conditional
    MaskEffect masks = MaskEffect::None;
    std::optional<MemOp> mem;  // its address form, for a load or store that may reach a peripheral

    // ---- operation, for the instructions the loop interpreter evaluates
    enum class Op : std::uint8_t {
        Other,          // anything else
        LslImm,         // LSLS Rd, Rm, #imm (1..31)
        LsrImm,         // LSRS Rd, Rm, #imm (0 means 32)
        AddReg,         // ADDS Rd, Rn, Rm
        SubReg,         // SUBS Rd, Rn, Rm
        AddImm,         // ADDS Rd, Rn, #imm (imm3, or imm8 with Rd = Rn)
        SubImm,         // SUBS Rd, Rn, #imm
        MovImm,         // MOVS Rd, #imm8
        CmpImm,         // CMP Rn, #imm8
        Logic,          // ANDS, EORS, TST, ORRS, BICS, MVNS Rd, Rm (`alu`: the 4-bit opcode)
        CmpReg,         // CMP Rn, Rm (low or high registers)
        LoadStore,      // LDR/STR{B,H} Rt, [Rn, #imm]: word, byte, halfword; SP-relative; .W imm12
        LoadStoreDual,  // LDRD/STRD Rt, Rt2, [Rn, #+/-imm] (`index`: P set)
        Cbz,            // CB{N}Z Rn, pc + 4 + imm (`nonzero`)
        Nop,
        BCond,  // B<cond> pc + 4 + offset
        B,      // B pc + 4 + offset
        Cps,    // CPSID i (imm 1) / CPSIE i (imm 0)
        DpReg,  // 32-bit data processing, register (`alu`: op, `shifted`)
        DpImm,  // 32-bit data processing, modified immediate (`alu`: op, imm expanded)
        MovReg,  // MOV Rd, Rm (any registers) or MOVS Rd, Rm (low; `setflags`)
        LdrLit,  // LDR Rt, [PC, #+/-imm] (`add`), the word aligned from pc + 4
        Bl,      // BL pc + 4 + offset
        Blx,     // BLX Rm
        Bx,      // BX Rm
        Push,    // PUSH / STMDB SP! {regs} (`regs`: bit n for rn)
        Pop,     // POP / LDMIA SP! {regs} (bit 15: the PC)
        It,      // IT: `cond` the first condition, `imm` the mask
    };
    Op op = Op::Other;
    std::uint8_t rd = 0, rn = 0, rm = 0, rt = 0, rt2 = 0;
    std::uint8_t alu = 0;    // the data-processing opcode (Logic, DpReg, DpImm)
    std::uint8_t cond = 0;   // BCond
    std::uint8_t width = 4;  // LoadStore: bytes
    std::uint16_t regs = 0;  // Push, Pop: the register list
    bool load = false, setflags = false, nonzero = false, shifted = false, index = false,
         add = false;
    // DpImm: the constant keeps C (a plain byte pattern), or sets C to its top bit.
    bool imm_keeps_carry = false;
    std::uint32_t imm = 0;    // shift amount, immediate, offset (LoadStore, Cbz) or constant
    std::int32_t offset = 0;  // branch offset from pc + 4
};

// Decodes the instruction whose first halfword is h1 (h2 is the second,
// looked at only for a 32-bit instruction).
ThumbInsn decode_thumb(std::uint16_t h1, std::uint16_t h2 = 0);

}  // namespace tw
