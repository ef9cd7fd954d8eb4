// The Thumb decoder (see thumb_decode.hpp). Costs follow the Cortex-M4
// instruction timing (see thumb_timing.hpp); encodings ARMv7-M A5/A7.
#include "core/thumb_decode.hpp"

#include <array>
#include <bit>
#include <cstddef>

namespace tw {

namespace {

unsigned popcount16(std::uint32_t v) {
    return static_cast<unsigned>(std::popcount(v & 0xFFFFu));
}

// Cost, pipelining and block exit of a 16-bit instruction.
ThumbInsn timing_narrow(std::uint16_t h) {
    ThumbInsn i;
    const unsigned top6 = h >> 10;
    if ((h >> 13) == 0) {  // shift, add, sub, mov, cmp (immediate/register)
        return i;
    }
    if (top6 == 0x10) {  // data processing register; MUL is single-cycle here too
        return i;
    }
    if (top6 == 0x11) {  // special data and branch/exchange
        const unsigned op = (h >> 8) & 3u;
        if (op == 3) {  // BX/BLX
            i.exit = BlockExit::Always;
            i.call = (h >> 7) & 1u;
            i.ret = !i.call && ((h >> 3) & 0xFu) == 14;
            return i;
        }
        const unsigned rd = (h & 7u) | ((h >> 4) & 8u);
        if (op != 1 && rd == 15) {  // ADD pc / MOV pc
            i.exit = BlockExit::Always;
        }
        return i;
    }
    if ((h >> 11) == 0x09) {  // LDR literal
        i.cycles = 2;
        i.pipe = ThumbInsn::Pipe::LoadStore;
        return i;
    }
    if ((h >> 12) == 0x5 || (h >> 13) == 0x3 || (h >> 12) == 0x8 || (h >> 12) == 0x9) {
        // load/store register offset, immediate, halfword, SP-relative
        i.cycles = 2;
        i.pipe = ThumbInsn::Pipe::LoadStore;
        return i;
    }
    if ((h >> 12) == 0xA) {  // ADR, ADD SP
        return i;
    }
    if ((h >> 12) == 0xB) {              // miscellaneous
        if ((h & 0xFE00u) == 0xB400u) {  // PUSH
            i.cycles = 1 + popcount16(h & 0xFFu) + ((h >> 8) & 1u);
            i.pipe = ThumbInsn::Pipe::Other;
            return i;
        }
        if ((h & 0xFE00u) == 0xBC00u) {  // POP
            i.cycles = 1 + popcount16(h & 0xFFu) + ((h >> 8) & 1u);
            i.pipe = ThumbInsn::Pipe::Other;
            if ((h >> 8) & 1u) {
                i.exit = BlockExit::Always;
                i.ret = true;
            }
            return i;
        }
        if ((h & 0xF500u) == 0xB100u) {  // CBZ/CBNZ
            i.exit = BlockExit::Conditional;
            return i;
        }
        if (h == 0xBF30u) {  // WFI
            i.wfi = true;
            return i;
        }
        if (h == 0xBF40u) {  // SEV
            i.sev = true;
            return i;
        }
        return i;  // CPS, IT, hints, extend, reverse, BKPT: 1
    }
    if ((h >> 12) == 0xC) {  // STM/LDM
        i.cycles = 1 + popcount16(h & 0xFFu);
        i.pipe = ThumbInsn::Pipe::Other;
        return i;
    }
    if ((h >> 12) == 0xD) {  // conditional branch, UDF, SVC
        const unsigned cond = (h >> 8) & 0xFu;
        if (cond < 0xE) {
            i.exit = BlockExit::Conditional;
        }
        return i;
    }
    if ((h >> 11) == 0x1C) {  // B
        i.exit = BlockExit::Always;
        return i;
    }
    return i;
}

bool coprocessor_fp(std::uint32_t hw2) {
    const unsigned cp = (hw2 >> 8) & 0xFu;
    return cp == 10 || cp == 11;
}

// Floating-point instructions (CP10/CP11).
void fp_cost(std::uint16_t h1, std::uint16_t h2, ThumbInsn& i) {
    i.fp = true;
    const unsigned page = (h1 >> 8) & 0xFu;  // 0xC/0xD: transfers, 0xE: data and VMOV
    if (page == 0xC || page == 0xD) {
        i.pipe = ThumbInsn::Pipe::Other;
        if ((h1 & 0xFFE0u) == 0xEC40u) {  // VMOV to/from two core registers
            i.cycles = 2;
        } else if ((h1 & 0x0120u) == 0x0100u) {  // VLDR/VSTR
            i.cycles = 2;
        } else {  // VLDM/VSTM/VPUSH/VPOP: imm8 counts words
            const unsigned words = h2 & 0xFFu;
            i.cycles = 1 + (words ? words : 1);
        }
        return;
    }
    if (page != 0xE || ((h2 >> 4) & 1u) != 0) {
        return;  // VMOV core<->single, VMRS/VMSR: 1
    }
    if ((h1 & 0xFFB0u) == 0xEE80u) {  // VDIV
        i.cycles = 14;
    } else if ((h1 & 0xFFBFu) == 0xEEB1u && ((h2 >> 6) & 3u) == 3u) {  // VSQRT
        i.cycles = 14;
    } else if ((h1 & 0xFFA0u) == 0xEE00u || (h1 & 0xFFB0u) == 0xEEA0u ||
               (h1 & 0xFFB0u) == 0xEE90u) {  // VMLA/VMLS/VNMLA/VNMLS, VFMA/VFMS, VFNMA/VFNMS
        i.cycles = 3;
    }
}

// ... and of a 32-bit one.
ThumbInsn timing_wide(std::uint16_t h1, std::uint16_t h2) {
    ThumbInsn i;
    const unsigned op1 = (h1 >> 11) & 3u;  // 01, 10, 11
    const unsigned op2 = (h1 >> 4) & 0x7Fu;
    if (op1 == 1) {
        if ((op2 & 0x64) == 0x00) {  // load/store multiple
            const bool load = (h1 >> 4) & 1u;
            i.cycles = 1 + popcount16(h2);
            i.pipe = ThumbInsn::Pipe::Other;
            if (load && ((h2 >> 15) & 1u)) {
                i.exit = BlockExit::Always;
                i.ret = (h1 & 0x000Fu) == 13;  // from the stack
            }
            return i;
        }
        if ((op2 & 0x64) == 0x04) {  // dual, exclusive, table branch
            if ((h1 & 0xFFF0u) == 0xE8D0u && (h2 & 0xFFE0u) == 0xF000u) {  // TBB/TBH
                i.cycles = 2;
                i.exit = BlockExit::Always;
                return i;
            }
            i.cycles = 3;
            i.pipe = ThumbInsn::Pipe::Other;
            return i;
        }
        if ((op2 & 0x60) == 0x20) {  // data processing (shifted register)
            return i;
        }
        // coprocessor
        if (coprocessor_fp(h2)) {
            fp_cost(h1, h2, i);
        }
        return i;
    }
    if (op1 == 2) {
        if (((h2 >> 15) & 1u) == 0) {  // data processing (immediate)
            return i;
        }
        // branches and miscellaneous control
        const unsigned op = (h1 >> 4) & 0x7Fu;
        const unsigned bits = (h2 >> 12) & 7u;
        if ((bits & 5u) == 0) {  // B<c>.W (T3) or misc
            if ((op & 0x38) != 0x38) {
                i.exit = BlockExit::Conditional;
                return i;
            }
            if ((op & 0x7E) == 0x38 || op == 0x3E || op == 0x3F) {  // MSR / MRS
                return i;
            }
            if (op == 0x3B) {  // DSB/DMB/ISB
                i.cycles = 4;
                return i;
            }
            if (op == 0x3A && (h2 & 0xFFu) == 0x03) {  // WFI.W
                i.wfi = true;
            }
            if (op == 0x3A && (h2 & 0xFFu) == 0x04) {  // SEV.W
                i.sev = true;
            }
            return i;
        }
        // B.W (T4), BL, BLX
        i.exit = BlockExit::Always;
        i.call = (bits & 4u) != 0;
        return i;
    }
    // op1 == 3
    if ((op2 & 0x71) == 0x00 || (op2 & 0x67) == 0x01 || (op2 & 0x67) == 0x03 ||
        (op2 & 0x67) == 0x05) {  // store single, load byte/halfword/word
        i.cycles = 2;
        i.pipe = ThumbInsn::Pipe::LoadStore;
        if ((op2 & 0x67) == 0x05 && ((h2 >> 12) & 0xFu) == 15) {  // LDR pc
            i.exit = BlockExit::Always;
            i.pipe = ThumbInsn::Pipe::Other;
            i.cycles = 2;
            // LDR pc, [sp], #4: a return
            i.ret = (h1 & 0xFFFFu) == 0xF85Du && (h2 & 0x0FFFu) == 0x0B04u;
        }
        return i;
    }
    if ((op2 & 0x70) == 0x20) {  // data processing (register)
        return i;
    }
    if ((op2 & 0x78) == 0x30) {  // multiply, multiply accumulate
        const unsigned ra = (h2 >> 12) & 0xFu;
        const unsigned sub = (h1 >> 4) & 7u;
        if (sub == 0 && ra != 15) {  // MLA/MLS
            i.cycles = 2;
        }
        return i;
    }
    if ((op2 & 0x78) == 0x38) {  // long multiply, divide
        const unsigned sub = (h1 >> 4) & 7u;
        if (sub == 1 || sub == 3) {  // SDIV, UDIV
            i.cycles = 7;
        }
        return i;
    }
    if ((op2 & 0x40) == 0x40 && coprocessor_fp(h2)) {  // coprocessor (second encoding space)
        fp_cost(h1, h2, i);
    }
    return i;
}

// The address-forming part of a load or store that could reach a
// peripheral; nullopt for anything else.
std::optional<MemOp> memory_operand(std::uint16_t h1, std::optional<std::uint16_t> h2) {
    MemOp op;
    if (!h2) {
        const unsigned top5 = h1 >> 11;
        const std::uint8_t rn = static_cast<std::uint8_t>((h1 >> 3) & 7u);
        const std::uint32_t imm5 = (h1 >> 6) & 0x1Fu;
        if (top5 == 0x0C || top5 == 0x0D) {  // STR/LDR (immediate) word
            op.rn = rn;
            op.offset = static_cast<std::int32_t>(imm5 * 4);
            return op;
        }
        if (top5 == 0x0E || top5 == 0x0F) {  // STRB/LDRB (immediate)
            op.rn = rn;
            op.offset = static_cast<std::int32_t>(imm5);
            op.width = 1;
            return op;
        }
        if (top5 == 0x10 || top5 == 0x11) {  // STRH/LDRH (immediate)
            op.rn = rn;
            op.offset = static_cast<std::int32_t>(imm5 * 2);
            op.width = 2;
            return op;
        }
        if ((h1 >> 12) == 0x5) {  // register offset
            const unsigned opb = (h1 >> 9) & 7u;
            op.mode = MemOp::Mode::Register;
            op.rn = rn;
            op.rm = static_cast<std::uint8_t>((h1 >> 6) & 7u);
            op.width = (opb == 2 || opb == 6 || opb == 3)   ? 1
                       : (opb == 1 || opb == 5 || opb == 7) ? 2
                                                            : 4;
            return op;
        }
        if ((h1 >> 12) == 0xC) {  // STM/LDM increment after
            op.mode = MemOp::Mode::Multiple;
            op.rn = static_cast<std::uint8_t>((h1 >> 8) & 7u);
            op.count = static_cast<std::uint8_t>(std::popcount(static_cast<unsigned>(h1 & 0xFFu)));
            return op;
        }
        return std::nullopt;
    }
    const std::uint16_t w = *h2;
    const std::uint8_t rn = static_cast<std::uint8_t>(h1 & 0xFu);
    if ((h1 & 0xFE00u) == 0xF800u) {  // load/store single, 32-bit
        if (rn == 13 || rn == 15) {
            return std::nullopt;
        }
        const unsigned size = (h1 >> 5) & 3u;  // 0 byte, 1 halfword, 2 word
        op.width = size == 0 ? 1 : size == 1 ? 2 : 4;
        op.rn = rn;
        if (h1 & 0x0080u) {  // imm12
            op.offset = static_cast<std::int32_t>(w & 0xFFFu);
            return op;
        }
        if ((w & 0x0800u) != 0) {  // imm8 with P, U, W
            const bool p = (w >> 10) & 1u, u = (w >> 9) & 1u;
            const std::int32_t imm = static_cast<std::int32_t>(w & 0xFFu);
            if (!p) {
                op.mode = MemOp::Mode::PostIndex;
                return op;
            }
            op.offset = u ? imm : -imm;
            return op;
        }
        if ((w & 0x0FC0u) == 0) {  // register offset
            op.mode = MemOp::Mode::Register;
            op.rm = static_cast<std::uint8_t>(w & 0xFu);
            op.shift = static_cast<std::uint8_t>((w >> 4) & 3u);
            return op;
        }
        return std::nullopt;
    }
    if ((h1 & 0xFE40u) == 0xE840u && rn != 13 && rn != 15) {  // LDRD/STRD
        const bool p = (h1 >> 8) & 1u, u = (h1 >> 7) & 1u;
        op.rn = rn;
        op.width = 8;
        if (!p) {
            op.mode = MemOp::Mode::PostIndex;
            return op;
        }
        const std::int32_t imm = static_cast<std::int32_t>((w & 0xFFu) * 4);
        op.offset = u ? imm : -imm;
        return op;
    }
    if ((h1 & 0xFE40u) == 0xE800u && ((h1 >> 7) & 3u) != 0 && ((h1 >> 7) & 3u) != 3 && rn != 13) {
        // LDM/STM (IA: 01, DB: 10)
        op.mode = MemOp::Mode::Multiple;
        op.rn = rn;
        op.decrement = ((h1 >> 7) & 3u) == 2;
        op.count = static_cast<std::uint8_t>(std::popcount(static_cast<unsigned>(w)));
        return op;
    }
    return std::nullopt;
}

// A store of any kind: STR/STRH/STRB (register, immediate, SP-relative),
// STM, PUSH; 32-bit STM/STRD/STREX/STR* and VSTR/VSTM (L bit clear).
bool is_store(std::uint16_t hw) {
    return (hw & 0xF800u) == 0x5000u && (hw & 0x0E00u) <= 0x0400u ? true
           : (hw & 0xF800u) == 0x6000u || (hw & 0xF800u) == 0x7000u || (hw & 0xF800u) == 0x8000u ||
                   (hw & 0xF800u) == 0x9000u || (hw & 0xF800u) == 0xC000u ||
                   (hw & 0xFE00u) == 0xB400u
               ? true
           : (hw & 0xFE00u) == 0xE800u || (hw & 0xFF00u) == 0xF800u || (hw & 0xFE00u) == 0xEC00u ||
                   (hw & 0xFF00u) == 0xED00u
               ? (hw & 0x0010u) == 0
               : false;
}

// CPS (im, A, I, F) and MSR: what they do to the exception masks.
ThumbInsn::MaskEffect mask_effect(std::uint16_t h1, std::optional<std::uint16_t> h2) {
    using M = ThumbInsn::MaskEffect;
    if ((h1 & 0xFFE8u) == 0xB660u) {  // CPS
        if (h1 & 1u) {
            return M::Unknown;  // FAULTMASK
        }
        if (h1 & 2u) {
            return (h1 & 0x10u) ? M::PrimaskSet : M::PrimaskClear;
        }
        return M::None;
    }
    if (h2 && (h1 & 0xFFE0u) == 0xF380u && (*h2 & 0xD000u) == 0x8000u) {  // MSR
        return M::Unknown;
    }
    return M::None;
}

using Op = ThumbInsn::Op;

// The operation and operands of a 16-bit instruction the loop interpreter
// evaluates.
void operands_narrow(std::uint16_t hw, ThumbInsn& d) {
    const auto lo = static_cast<std::uint8_t>(hw & 7u),
               mid = static_cast<std::uint8_t>((hw >> 3) & 7u),
               hi = static_cast<std::uint8_t>((hw >> 6) & 7u),
               rdn = static_cast<std::uint8_t>((hw >> 8) & 7u);
    const std::uint32_t imm8 = hw & 0xFFu, imm5 = (hw >> 6) & 0x1Fu;
    const auto set = [&d](Op op, std::uint8_t rd, std::uint8_t rn, std::uint8_t rm,
                          std::uint32_t imm) {
        d.op = op;
        d.rd = rd;
        d.rn = rn;
        d.rm = rm;
        d.imm = imm;
    };
    if ((hw & 0xF800u) == 0x0000u && imm5 != 0) {
        set(Op::LslImm, lo, 0, mid, imm5);
    } else if ((hw & 0xFFC0u) == 0x0000u) {  // MOVS Rd, Rm (LSL #0)
        set(Op::MovReg, lo, 0, mid, 0);
        d.setflags = true;
    } else if ((hw & 0xF800u) == 0x0800u) {
        set(Op::LsrImm, lo, 0, mid, imm5);
    } else if ((hw & 0xFE00u) == 0x1800u) {
        set(Op::AddReg, lo, mid, hi, 0);
    } else if ((hw & 0xFE00u) == 0x1A00u) {
        set(Op::SubReg, lo, mid, hi, 0);
    } else if ((hw & 0xFE00u) == 0x1C00u) {
        set(Op::AddImm, lo, mid, 0, hi);
    } else if ((hw & 0xFE00u) == 0x1E00u) {
        set(Op::SubImm, lo, mid, 0, hi);
    } else if ((hw & 0xF800u) == 0x2000u) {
        set(Op::MovImm, rdn, 0, 0, imm8);
    } else if ((hw & 0xF800u) == 0x2800u) {
        set(Op::CmpImm, 0, rdn, 0, imm8);
    } else if ((hw & 0xF800u) == 0x3000u) {
        set(Op::AddImm, rdn, rdn, 0, imm8);
    } else if ((hw & 0xF800u) == 0x3800u) {
        set(Op::SubImm, rdn, rdn, 0, imm8);
    } else if ((hw & 0xFC00u) == 0x4000u) {  // data processing, register
        const unsigned op = (hw >> 6) & 0xFu;
        if (((1u << op) & 0xD103u) != 0) {  // AND, EOR, TST, ORR, BIC, MVN
            set(Op::Logic, lo, lo, mid, 0);
            d.alu = static_cast<std::uint8_t>(op);
        } else if (op == 0xA) {
            set(Op::CmpReg, 0, lo, mid, 0);
        }
    } else if ((hw & 0xFF00u) == 0x4500u) {  // CMP (high registers)
        const auto n = static_cast<std::uint8_t>((hw & 7u) | ((hw >> 4) & 8u));
        const auto m = static_cast<std::uint8_t>((hw >> 3) & 0xFu);
        if (!(n == 15 || m == 15 || (n < 8 && m < 8))) {  // else UNPREDICTABLE
            set(Op::CmpReg, 0, n, m, 0);
        }
    } else if ((hw & 0xFF00u) == 0x4600u) {  // MOV Rd, Rm (any registers, no flags)
        set(Op::MovReg, static_cast<std::uint8_t>((hw & 7u) | ((hw >> 4) & 8u)), 0,
            static_cast<std::uint8_t>((hw >> 3) & 0xFu), 0);
    } else if ((hw & 0xFF87u) == 0x4700u) {  // BX Rm
        set(Op::Bx, 0, 0, static_cast<std::uint8_t>((hw >> 3) & 0xFu), 0);
    } else if ((hw & 0xFF87u) == 0x4780u) {  // BLX Rm
        set(Op::Blx, 0, 0, static_cast<std::uint8_t>((hw >> 3) & 0xFu), 0);
    } else if ((hw & 0xF800u) == 0x4800u) {  // LDR Rt, [PC, #imm8 * 4]
        set(Op::LdrLit, 0, 15, 0, imm8 * 4u);
        d.rt = rdn;
        d.add = true;
    } else if ((hw & 0xFE00u) == 0xB400u) {  // PUSH {rlist, lr}
        d.op = Op::Push;
        d.regs = static_cast<std::uint16_t>((hw & 0xFFu) | ((hw & 0x100u) << 6));
    } else if ((hw & 0xFE00u) == 0xBC00u) {  // POP {rlist, pc}
        d.op = Op::Pop;
        d.regs = static_cast<std::uint16_t>((hw & 0xFFu) | ((hw & 0x100u) << 7));
    } else if ((hw & 0xFF00u) == 0xBF00u && (hw & 0xFu) != 0) {  // IT
        d.op = Op::It;
        d.cond = static_cast<std::uint8_t>((hw >> 4) & 0xFu);
        d.imm = hw & 0xFu;
    } else if ((hw & 0xE000u) == 0x6000u || (hw & 0xF000u) == 0x8000u) {
        // LDR/STR, LDRB/STRB, LDRH/STRH Rt, [Rn, #imm5 * size]
        d.width = (hw & 0xF000u) == 0x8000u ? 2u : (hw & 0x1000u) ? 1u : 4u;
        set(Op::LoadStore, 0, mid, 0, imm5 * d.width);
        d.rt = lo;
        d.load = hw & 0x0800u;
    } else if ((hw & 0xF000u) == 0x9000u) {  // LDR/STR Rt, [SP, #imm8 * 4]
        d.width = 4;
        set(Op::LoadStore, 0, 13, 0, imm8 * 4u);
        d.rt = rdn;
        d.load = hw & 0x0800u;
    } else if ((hw & 0xF500u) == 0xB100u) {  // CB{N}Z Rn, label (forward)
        set(Op::Cbz, 0, lo, 0, ((hw >> 2) & 0x3Eu) | ((hw >> 3) & 0x40u));
        d.nonzero = hw & 0x0800u;
    } else if (hw == 0xBF00u) {
        d.op = Op::Nop;
    } else if ((hw & 0xF000u) == 0xD000u && ((hw >> 8) & 0xFu) < 0xEu) {
        d.op = Op::BCond;
        d.cond = static_cast<std::uint8_t>((hw >> 8) & 0xFu);
        d.offset = static_cast<std::int8_t>(imm8) * 2;
    } else if ((hw & 0xF800u) == 0xE000u) {
        d.op = Op::B;
        d.offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(hw) << 21) >> 20;
    } else if (hw == 0xB672u || hw == 0xB662u) {  // CPSID i / CPSIE i
        d.op = Op::Cps;
        d.imm = hw == 0xB672u ? 1u : 0u;
    }
}

// The constant of a 32-bit data-processing instruction (modified immediate).
std::uint32_t expand_imm(std::uint32_t i12) {
    const std::uint32_t b = i12 & 0xFFu;
    if ((i12 >> 10) == 0) {
        switch ((i12 >> 8) & 3u) {
            case 0:
                return b;
            case 1:
                return b | (b << 16);
            case 2:
                return (b << 8) | (b << 24);
            default:
                return b | (b << 8) | (b << 16) | (b << 24);
        }
    }
    const unsigned rot = i12 >> 7;
    const std::uint32_t u = 0x80u | (i12 & 0x7Fu);
    return (u >> rot) | (u << (32 - rot));
}

// ... and of a 32-bit one.
void operands_wide(std::uint16_t hw, std::uint16_t hw2, ThumbInsn& d) {
    const auto n = static_cast<std::uint8_t>(hw & 0xFu);
    if ((hw & 0xFF7Fu) == 0xF85Fu) {  // LDR.W Rt, [PC, #+/-imm12]
        d.op = Op::LdrLit;
        d.rn = 15;
        d.rt = static_cast<std::uint8_t>(hw2 >> 12);
        d.imm = hw2 & 0xFFFu;
        d.add = hw & 0x0080u;
    } else if ((hw & 0xFFF0u) == 0xF8D0u || (hw & 0xFFF0u) == 0xF8C0u) {  // LDR.W/STR.W imm12
        d.op = Op::LoadStore;
        d.load = (hw & 0xFFF0u) == 0xF8D0u;
        d.width = 4;
        d.rn = n;
        d.rt = static_cast<std::uint8_t>(hw2 >> 12);
        d.imm = hw2 & 0xFFFu;
    } else if ((hw & 0xFE40u) == 0xE840u && (hw & 0x0120u) != 0) {
        // LDRD/STRD Rt, Rt2, [Rn, #+/-imm8 * 4] (P or W set; else exclusive, table branch)
        d.op = Op::LoadStoreDual;
        d.load = hw & 0x0010u;
        d.index = hw & 0x0100u;
        d.add = hw & 0x0080u;
        d.rn = n;
        d.rt = static_cast<std::uint8_t>(hw2 >> 12);
        d.rt2 = static_cast<std::uint8_t>((hw2 >> 8) & 0xFu);
        d.imm = (hw2 & 0xFFu) * 4u;
    } else if (hw == 0xE92Du && (hw2 & 0xA000u) == 0) {  // PUSH.W (STMDB SP!; no SP, no PC)
        d.op = Op::Push;
        d.regs = hw2;
    } else if (hw == 0xE8BDu && (hw2 & 0x2000u) == 0 && (hw2 & 0xC000u) != 0xC000u) {
        d.op = Op::Pop;  // POP.W (LDMIA SP!; no SP, not both LR and PC)
        d.regs = hw2;
    } else if ((hw & 0xF800u) == 0xF000u && (hw2 & 0xD000u) == 0xD000u) {  // BL
        const std::uint32_t s = (hw >> 10) & 1u, j1 = (hw2 >> 13) & 1u, j2 = (hw2 >> 11) & 1u;
        const std::uint32_t i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;
        const std::uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw & 0x3FFu) << 12) |
                                  ((hw2 & 0x7FFu) << 1);
        d.op = Op::Bl;
        d.offset = static_cast<std::int32_t>(imm << 7) >> 7;
    } else if ((hw & 0xFE00u) == 0xEA00u) {  // data processing (shifted register)
        d.op = Op::DpReg;
        d.alu = static_cast<std::uint8_t>((hw >> 5) & 0xFu);
        d.setflags = hw & 0x0010u;
        d.rn = n;
        d.rd = static_cast<std::uint8_t>((hw2 >> 8) & 0xFu);
        d.rm = static_cast<std::uint8_t>(hw2 & 0xFu);
        d.shifted = (hw2 & 0x70F0u) != 0;
    } else if ((hw & 0xFA00u) == 0xF000u && (hw2 & 0x8000u) == 0) {
        // data processing (modified immediate)
        d.op = Op::DpImm;
        d.alu = static_cast<std::uint8_t>((hw >> 5) & 0xFu);
        d.setflags = hw & 0x0010u;
        d.rn = n;
        d.rd = static_cast<std::uint8_t>((hw2 >> 8) & 0xFu);
        const std::uint32_t i12 = ((hw & 0x0400u) << 1) | ((hw2 >> 4) & 0x700u) | (hw2 & 0xFFu);
        d.imm = expand_imm(i12);
        d.imm_keeps_carry = (i12 >> 10) == 0;
    }
}

}  // namespace

static ThumbInsn decode_thumb_uncached(std::uint16_t h1, std::uint16_t h2) {
    const bool wide = is_wide(h1);
    ThumbInsn d = wide ? timing_wide(h1, h2) : timing_narrow(h1);
    d.size = wide ? 4 : 2;
    if (wide) {
        operands_wide(h1, h2, d);
    } else {
        operands_narrow(h1, d);
    }
    const std::optional<std::uint16_t> second = wide ? std::optional(h2) : std::nullopt;
    d.mem = memory_operand(h1, second);
    d.masks = mask_effect(h1, second);
    d.store = is_store(h1);
    d.self_branch = h1 == 0xE7FEu;
    if ((h1 & 0xFF00u) == 0xBF00u && (h1 & 0xFu) != 0) {
        // IT: the mask's lowest set bit says how many instructions follow.
        d.it_count =
            static_cast<std::uint8_t>(4u - static_cast<unsigned>(std::countr_zero(h1 & 0xFu)));
    }
    return d;
}

// The loop interpreter decodes the same few instructions on every iteration
// it evaluates: a small direct-mapped table of decoded forms, keyed by the
// instruction's halfwords, saves the decoding. The decoding is a function of
// the halfwords alone, so a hit gives exactly what decoding again would.
ThumbInsn decode_thumb(std::uint16_t h1, std::uint16_t h2) {
    struct Entry {
        std::uint32_t key = 0;
        bool valid = false;
        ThumbInsn insn;
    };
    constexpr std::size_t kEntries = 1024;
    thread_local std::array<Entry, kEntries> table;
    const std::uint32_t key = is_wide(h1) ? (std::uint32_t{h2} << 16) | h1 : h1;
    Entry& e = table[((key * 0x9E3779B1u) >> 22) & (kEntries - 1)];
    if (!e.valid || e.key != key) {
        e.insn = decode_thumb_uncached(h1, is_wide(h1) ? h2 : 0);
        e.key = key;
        e.valid = true;
    }
    return e.insn;
}

}  // namespace tw
