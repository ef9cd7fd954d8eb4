#include "thumb_timing.hpp"

#include <bit>
#include <optional>

namespace tw {

namespace {

enum class Kind { Alu, LoadStore, Other };

struct Insn {
    std::uint32_t cycles = 1;
    Kind kind = Kind::Alu;
    BlockExit exit = BlockExit::None;
    bool fp = false;
    bool wfi = false;
};

unsigned popcount16(std::uint32_t v) {
    return static_cast<unsigned>(std::popcount(v & 0xFFFFu));
}

Insn narrow(std::uint16_t h) {
    Insn i;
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
        i.kind = Kind::LoadStore;
        return i;
    }
    if ((h >> 12) == 0x5 || (h >> 13) == 0x3 || (h >> 12) == 0x8 || (h >> 12) == 0x9) {
        // load/store register offset, immediate, halfword, SP-relative
        i.cycles = 2;
        i.kind = Kind::LoadStore;
        return i;
    }
    if ((h >> 12) == 0xA) {  // ADR, ADD SP
        return i;
    }
    if ((h >> 12) == 0xB) {              // miscellaneous
        if ((h & 0xFE00u) == 0xB400u) {  // PUSH
            i.cycles = 1 + popcount16(h & 0xFFu) + ((h >> 8) & 1u);
            i.kind = Kind::Other;
            return i;
        }
        if ((h & 0xFE00u) == 0xBC00u) {  // POP
            i.cycles = 1 + popcount16(h & 0xFFu) + ((h >> 8) & 1u);
            i.kind = Kind::Other;
            if ((h >> 8) & 1u) {
                i.exit = BlockExit::Always;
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
        return i;  // CPS, IT, hints, extend, reverse, BKPT: 1
    }
    if ((h >> 12) == 0xC) {  // STM/LDM
        i.cycles = 1 + popcount16(h & 0xFFu);
        i.kind = Kind::Other;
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
void fp_cost(std::uint16_t h1, std::uint16_t h2, Insn& i) {
    i.fp = true;
    const unsigned page = (h1 >> 8) & 0xFu;  // 0xC/0xD: transfers, 0xE: data and VMOV
    if (page == 0xC || page == 0xD) {
        i.kind = Kind::Other;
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

Insn wide(std::uint16_t h1, std::uint16_t h2) {
    Insn i;
    const unsigned op1 = (h1 >> 11) & 3u;  // 01, 10, 11
    const unsigned op2 = (h1 >> 4) & 0x7Fu;
    if (op1 == 1) {
        if ((op2 & 0x64) == 0x00) {  // load/store multiple
            const bool load = (h1 >> 4) & 1u;
            i.cycles = 1 + popcount16(h2);
            i.kind = Kind::Other;
            if (load && ((h2 >> 15) & 1u)) {
                i.exit = BlockExit::Always;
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
            i.kind = Kind::Other;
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
            return i;
        }
        // B.W (T4), BL, BLX
        i.exit = BlockExit::Always;
        return i;
    }
    // op1 == 3
    if ((op2 & 0x71) == 0x00 || (op2 & 0x67) == 0x01 || (op2 & 0x67) == 0x03 ||
        (op2 & 0x67) == 0x05) {  // store single, load byte/halfword/word
        i.cycles = 2;
        i.kind = Kind::LoadStore;
        if ((op2 & 0x67) == 0x05 && ((h2 >> 12) & 0xFu) == 15) {  // LDR pc
            i.exit = BlockExit::Always;
            i.kind = Kind::Other;
            i.cycles = 2;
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

}  // namespace

BlockTiming analyse_block(std::span<const std::uint8_t> code, std::uint32_t addr, bool after_ldst) {
    BlockTiming t;
    std::size_t pos = 0;
    Kind prev = after_ldst ? Kind::LoadStore : Kind::Other;
    unsigned in_it = 0;  // instructions of an IT block still to come
    auto masks = BlockTiming::Masks::AsAtStart;
    while (pos + 2 <= code.size()) {
        const std::uint16_t h1 = static_cast<std::uint16_t>(code[pos] | (code[pos + 1] << 8));
        if (pos != 0 && in_it == 0) {
            t.boundaries.push_back(
                {addr + static_cast<std::uint32_t>(pos), t.cycles, prev == Kind::LoadStore, masks});
        }
        if (in_it > 0) {
            --in_it;
        } else if ((h1 & 0xFF00u) == 0xBF00u && (h1 & 0xFu) != 0) {
            // IT: the mask's lowest set bit says how many instructions follow.
            in_it = 4u - static_cast<unsigned>(std::countr_zero(h1 & 0xFu));
        }
        Insn in;
        std::uint32_t len = 2;
        if (is_wide(h1)) {
            if (pos + 4 > code.size()) {
                break;
            }
            const std::uint16_t h2 =
                static_cast<std::uint16_t>(code[pos + 2] | (code[pos + 3] << 8));
            in = wide(h1, h2);
            len = 4;
        } else {
            in = narrow(h1);
            if (h1 == 0xE7FEu && code.size() == 2) {
                t.self_loop = true;
            }
        }
        {
            std::optional<std::uint16_t> h2;
            if (len == 4) {
                h2 = static_cast<std::uint16_t>(code[pos + 2] | (code[pos + 3] << 8));
            }
            // CPS (im, A, I, F); MSR (T1).
            if ((h1 & 0xFFE8u) == 0xB660u && masks != BlockTiming::Masks::Unknown) {
                if (h1 & 1u) {
                    masks = BlockTiming::Masks::Unknown;
                } else if (h1 & 2u) {
                    masks =
                        (h1 & 0x10u) ? BlockTiming::Masks::Disabled : BlockTiming::Masks::Enabled;
                }
            }
            if (h2 && (h1 & 0xFFE0u) == 0xF380u && (*h2 & 0xD000u) == 0x8000u) {
                masks = BlockTiming::Masks::Unknown;
            }
            if (auto op = memory_operand(h1, h2)) {
                op->pc = addr + static_cast<std::uint32_t>(pos);
                op->cycle_offset = t.cycles;
                t.mem_ops.push_back(*op);
            }
        }
        std::uint32_t c = in.cycles;
        if (in.kind == Kind::LoadStore && prev == Kind::LoadStore && c > 1) {
            c -= 1;  // pipelined with the previous single load/store
        }
        prev = in.kind;
        if (in.fp && !t.uses_fp) {
            t.uses_fp = true;
            t.first_fp_pc = addr + static_cast<std::uint32_t>(pos);
        }
        t.wfi = t.wfi || in.wfi;
        t.cycles += c;
        t.instructions += 1;
        t.exit = in.exit;
        pos += len;
    }
    t.end = addr + static_cast<std::uint32_t>(pos);
    return t;
}

}  // namespace tw
