// Counted loops evaluated on the host (see CountedLoopSkipper).
#include "core/counted_loop.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace tw {

namespace {

constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
// Longest iteration the interpreter follows, and how many predictions a
// loop may fail to make before it is given up.
constexpr std::uint64_t kMaxIterationInsns = 64;
constexpr std::uint32_t kMaxFails = 8;

std::uint64_t mix(std::uint64_t h, std::uint32_t pc) {
    return (h ^ pc) * 0x100000001B3ull;
}

// Flags of a + b + carry_in (ADD: carry 0; SUB and CMP: a + ~b + 1).
std::uint32_t add_flags(std::uint32_t a, std::uint32_t b, std::uint32_t carry, std::uint32_t& out) {
    const std::uint64_t wide = static_cast<std::uint64_t>(a) + b + carry;
    out = static_cast<std::uint32_t>(wide);
    std::uint32_t f = 0;
    if (out & 0x80000000u) f |= kN;
    if (out == 0) f |= kZ;
    if (wide >> 32) f |= kC;
    if (((a ^ out) & (b ^ out)) & 0x80000000u) f |= kV;
    return f;
}

bool condition(unsigned cond, std::uint32_t f) {
    const bool n = f & kN, z = f & kZ, c = f & kC, v = f & kV;
    switch (cond) {
        case 0x0: return z;
        case 0x1: return !z;
        case 0x2: return c;
        case 0x3: return !c;
        case 0x4: return n;
        case 0x5: return !n;
        case 0x6: return v;
        case 0x7: return !v;
        case 0x8: return c && !z;
        case 0x9: return !c || z;
        case 0xA: return n == v;
        case 0xB: return n != v;
        case 0xC: return !z && n == v;
        case 0xD: return z || n != v;
        default: return true;
    }
}

}  // namespace

bool CountedLoopSkipper::candidate(std::uint32_t head) const {
    const std::uint32_t off = head >= flash_base_ ? head - flash_base_ : head - alias_base_;
    if (off >= flash_.size()) {
        return false;
    }
    auto it = loops_.find(head);
    return it == loops_.end() || !it->second.bad;
}

bool CountedLoopSkipper::fetch16(std::uint32_t pc, std::uint16_t& hw) const {
    const std::uint32_t off = pc >= flash_base_ ? pc - flash_base_ : pc - alias_base_;
    if (off + 2 > flash_.size()) {
        return false;
    }
    hw = static_cast<std::uint16_t>(flash_[off] | (flash_[off + 1] << 8));
    return true;
}

std::uint32_t CountedLoopSkipper::sram_word(std::uint32_t addr) const {
    const std::uint8_t* p = sram_.data() + (addr - sram_base_);
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool CountedLoopSkipper::load(const Eval& e, std::uint32_t addr, unsigned size,
                              std::uint32_t& v) const {
    e.addrs = mix(e.addrs, addr);
    if (size != 4) {
        e.nonlinear = true;  // a narrow value wraps at its own width
    }
    e.load_varies = false;
    if (peripherals_.contains(addr)) {
        // The core's read at this point of the iteration it just ran.
        if (e.polls >= reads_.size() || reads_[e.polls].addr != addr ||
            reads_[e.polls].size != size) {
            e.poll_miss = true;
            return false;
        }
        v = reads_[e.polls].value;
        ++e.polls;
        return true;
    }
    // SRAM only, naturally aligned (anything else may reach a peripheral,
    // fault or trap: the core decides).
    if (addr < sram_base_ || addr - sram_base_ + size > sram_.size() || (addr & (size - 1)) != 0) {
        return false;
    }
    const std::uint32_t wa = addr & ~3u;
    std::uint32_t w = 0;
    std::size_t i = 0;
    while (i < e.nwords && e.words[i].addr != wa) {
        ++i;
    }
    w = i < e.nwords ? e.words[i].value : sram_word(wa);
    e.load_varies = i < e.nwords && e.words[i].vary;
    const unsigned shift = 8 * (addr & 3u);
    v = size == 4 ? w : (w >> shift) & ((1u << (8 * size)) - 1u);
    return true;
}

bool CountedLoopSkipper::store(Eval& e, std::uint32_t addr, unsigned size, std::uint32_t v,
                               bool varies) const {
    e.addrs = mix(e.addrs, addr);
    if (size != 4) {
        e.nonlinear = true;
    }
    if (addr < sram_base_ || addr - sram_base_ + size > sram_.size() || (addr & (size - 1)) != 0) {
        return false;
    }
    const std::uint32_t wa = addr & ~3u;
    std::size_t i = 0;
    while (i < e.nwords && e.words[i].addr != wa) {
        ++i;
    }
    if (i == e.nwords) {
        if (e.nwords == kMaxWords) {
            return false;
        }
        e.words[e.nwords++] = Word{wa, sram_word(wa)};
    }
    e.words[i].vary = varies;
    std::uint32_t& w = e.words[i].value;
    if (size == 4) {
        w = v;
    } else {
        const unsigned shift = 8 * (addr & 3u);
        const std::uint32_t mask = ((1u << (8 * size)) - 1u) << shift;
        w = (w & ~mask) | ((v << shift) & mask);
    }
    return true;
}

void CountedLoopSkipper::Eval::bytes(std::vector<std::pair<std::uint32_t, std::uint8_t>>& out) const {
    out.clear();
    for (std::size_t i = 0; i < nwords; ++i) {
        for (unsigned k = 0; k < 4; ++k) {
            out.emplace_back(words[i].addr + k, static_cast<std::uint8_t>(words[i].value >> (8 * k)));
        }
    }
}

std::uint32_t CountedLoopSkipper::Eval::add(std::uint32_t x, std::uint32_t y, std::uint32_t c,
                                            std::uint32_t& out) {
    if (nops < kMaxOps) {
        ops[nops++] = FlagOp{x, y, c};
    } else {
        nonlinear = true;
    }
    return add_flags(x, y, c, out);
}

CountedLoopSkipper::Outcome CountedLoopSkipper::iterate(std::uint32_t head, std::uint32_t end,
                                                        Eval& e) const {
    std::uint32_t pc = head;
    e.insns = 0;
    e.polls = 0;
    e.poll_miss = false;
    e.nops = 0;
    e.addrs = 0;
    e.nonlinear = false;
    e.depth = 0;
    e.itstate = 0;
    e.path = 0xCBF29CE484222325ull;
    while (e.insns < kMaxIterationInsns) {
        // Outside the functions it calls, the loop is its head up to the
        // branch back to it.
        if (e.depth == 0 && (pc < head || pc >= end)) {
            return Outcome::Left;
        }
        std::uint16_t hw = 0, hw2 = 0;
        if (!fetch16(pc, hw)) {
            return Outcome::Unknown;
        }
        ++e.insns;
        e.path = mix(e.path, pc);
        if (is_wide(hw) && !fetch16(pc + 2, hw2)) {
            return Outcome::Unknown;
        }
        const ThumbInsn d = decode_thumb(hw, hw2);
        std::uint32_t next = pc + d.size;
        if ((e.itstate & 0xFu) != 0) {
            // Inside an IT block: the instruction executes only when its
            // condition holds, and a 16-bit one sets no flags unless it is a
            // compare or a test.
            const bool pass = condition(e.itstate >> 4, e.regs.nzcv);
            e.itstate = (e.itstate & 7u) == 0
                            ? 0
                            : static_cast<std::uint8_t>((e.itstate & 0xE0u) |
                                                        ((e.itstate << 1) & 0x1Fu));
            if (pass) {
                const std::uint32_t flags = e.regs.nzcv;
                if (!execute(d, pc, next, e)) {
                    return Outcome::Unknown;
                }
                const bool compare = d.op == ThumbInsn::Op::CmpImm ||
                                     d.op == ThumbInsn::Op::CmpReg ||
                                     (d.op == ThumbInsn::Op::Logic && d.alu == 0x8);
                if (d.size == 2 && !compare) {
                    e.regs.nzcv = flags;
                }
            }
        } else if (!execute(d, pc, next, e)) {
            return Outcome::Unknown;
        }
        if (next == head && e.depth == 0) {
            // Every peripheral read the core made, and no other.
            if (e.polls != reads_.size()) {
                e.poll_miss = true;
                return Outcome::Unknown;
            }
            return Outcome::Iterated;
        }
        pc = next;
    }
    return Outcome::Unknown;
}

// A call (the return address already in LR), a return, or a branch to a
// register: the core goes on at `target` in Thumb state. A target without
// the Thumb bit faults and an EXC_RETURN value returns from an exception:
// the core's, not the interpreter's.
bool CountedLoopSkipper::branch_to(std::uint32_t target, bool call, bool ret,
                                   std::uint32_t& next, Eval& e) {
    constexpr unsigned kMaxDepth = 4;
    if ((target & 1u) == 0 || target >= 0xF0000000u || (call && e.depth >= kMaxDepth)) {
        return false;
    }
    if (call) {
        ++e.depth;
    } else if (ret && e.depth > 0) {
        --e.depth;
    }
    next = target & ~1u;
    return true;
}

// PUSH/STMDB SP! and POP/LDMIA SP!: the lowest register at the lowest
// address; a POP with the PC in its list returns.
bool CountedLoopSkipper::push_pop(const ThumbInsn& d, std::uint32_t& next, Eval& e) const {
    auto& r = e.regs.r;
    const auto n = static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(d.regs)));
    if (n == 0 || (d.regs & (1u << 13)) != 0 ||
        (d.op == ThumbInsn::Op::Push && (d.regs & (1u << 15)) != 0)) {
        return false;
    }
    e.nonaffine(e.varies(13));  // an address that moves
    const bool push = d.op == ThumbInsn::Op::Push;
    std::uint32_t addr = push ? r[13] - 4u * n : r[13];
    std::uint32_t pc_value = 0;
    bool pc_varies = false;
    for (unsigned i = 0; i < 16; ++i) {
        if ((d.regs & (1u << i)) == 0) {
            continue;
        }
        if (push) {
            if (!store(e, addr, 4, r[i], e.varies(i))) {
                return false;
            }
        } else {
            std::uint32_t v = 0;
            if (!load(e, addr, 4, v)) {
                return false;
            }
            if (i == 15) {
                pc_value = v;
                pc_varies = e.load_varies;
            } else {
                r[i] = v;
                e.set_varies(i, e.load_varies);
            }
        }
        addr += 4;
    }
    r[13] = push ? r[13] - 4u * n : r[13] + 4u * n;
    if (!push && (d.regs & (1u << 15)) != 0) {
        e.nonaffine(pc_varies);
        return branch_to(pc_value, false, true, next, e);
    }
    return true;
}

bool CountedLoopSkipper::execute(const ThumbInsn& d, std::uint32_t pc, std::uint32_t& next,
                                 Eval& e) const {
    using Op = ThumbInsn::Op;
    auto& r = e.regs.r;
    std::uint32_t& f = e.regs.nzcv;
    std::uint32_t discard = 0;
    switch (d.op) {
        case Op::LslImm:
        case Op::LsrImm:
            shift(d, e);
            return true;
        case Op::AddReg:
        case Op::SubReg: {
            const bool sub = d.op == Op::SubReg;
            e.set_varies(d.rd, e.varies(d.rn) || e.varies(d.rm));
            f = e.add(r[d.rn], sub ? ~r[d.rm] : r[d.rm], sub ? 1u : 0u, r[d.rd]);
            return true;
        }
        case Op::AddImm:
        case Op::SubImm: {
            const bool sub = d.op == Op::SubImm;
            e.set_varies(d.rd, e.varies(d.rn));
            f = e.add(r[d.rn], sub ? ~d.imm : d.imm, sub ? 1u : 0u, r[d.rd]);
            return true;
        }
        case Op::MovImm:  // C and V kept
            e.set_varies(d.rd, false);
            r[d.rd] = d.imm;
            f = (f & (kC | kV)) | (d.imm == 0 ? kZ : 0);
            return true;
        case Op::CmpImm:
            f = e.add(r[d.rn], ~d.imm, 1, discard);
            return true;
        case Op::CmpReg:
            f = e.add(r[d.rn], ~r[d.rm], 1, discard);
            return true;
        case Op::Logic:
            logic16(d, e);
            return true;
        case Op::LoadStore:
            return load_store(d, e);
        case Op::LoadStoreDual:
            return load_store_dual(d, e);
        case Op::DpReg:
            if (d.shifted || d.rm >= 13) {
                return false;  // a shift, SP or PC
            }
            return data_processing(d, r[d.rm], e.varies(d.rm), f & kC, e);
        case Op::DpImm: {
            // A rotated constant sets C to its top bit; a plain one keeps C.
            const std::uint32_t carry = d.imm_keeps_carry ? (f & kC) : (d.imm >> 31 ? kC : 0u);
            return data_processing(d, d.imm, false, carry, e);
        }
        case Op::Cbz:
            e.add(r[d.rn], ~0u, 1, discard);  // r - 0: its Z decides
            if ((r[d.rn] != 0) == d.nonzero) {
                next = pc + 4 + d.imm;
            }
            return true;
        case Op::BCond:
            if (condition(d.cond, f)) {
                next = pc + 4 + static_cast<std::uint32_t>(d.offset);
            }
            return true;
        case Op::B:
            next = pc + 4 + static_cast<std::uint32_t>(d.offset);
            return true;
        case Op::Nop:
            return true;
        case Op::Cps:
            e.regs.primask = d.imm;
            return true;
        case Op::MovReg:
            if (d.rd == 15 || d.rm == 15) {
                return false;  // a branch, or the PC read
            }
            r[d.rd] = r[d.rm];
            e.set_varies(d.rd, e.varies(d.rm));
            if (d.setflags) {
                f = (f & (kC | kV)) | (r[d.rd] & 0x80000000u ? kN : 0) | (r[d.rd] == 0 ? kZ : 0);
            }
            return true;
        case Op::LdrLit: {
            // A constant from the literal pool in flash.
            const std::uint32_t base = (pc + 4u) & ~3u;
            const std::uint32_t addr = d.add ? base + d.imm : base - d.imm;
            std::uint16_t lo = 0, hi = 0;
            if (d.rt >= 13 || (addr & 3u) != 0 || !fetch16(addr, lo) || !fetch16(addr + 2, hi)) {
                return false;
            }
            r[d.rt] = static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 16);
            e.set_varies(d.rt, false);
            return true;
        }
        case Op::Bl:
            r[14] = (pc + 4u) | 1u;
            e.set_varies(14, false);
            return branch_to((pc + 4u + static_cast<std::uint32_t>(d.offset)) | 1u, true, false,
                             next, e);
        case Op::Blx: {
            if (d.rm == 15) {
                return false;
            }
            const std::uint32_t target = r[d.rm];
            e.nonaffine(e.varies(d.rm));
            r[14] = (pc + 2u) | 1u;
            e.set_varies(14, false);
            return branch_to(target, true, false, next, e);
        }
        case Op::Bx:
            if (d.rm == 15) {
                return false;
            }
            e.nonaffine(e.varies(d.rm));
            return branch_to(r[d.rm], false, d.rm == 14, next, e);
        case Op::Push:
        case Op::Pop:
            return push_pop(d, next, e);
        case Op::It:
            e.itstate = static_cast<std::uint8_t>((d.cond << 4) | d.imm);
            return true;
        case Op::Other:
            break;
    }
    return false;
}

// LSLS/LSRS Rd, Rm, #imm: N, Z and the last bit shifted out in C, V kept.
void CountedLoopSkipper::shift(const ThumbInsn& d, Eval& e) {
    auto& r = e.regs.r;
    std::uint32_t& f = e.regs.nzcv;
    e.nonaffine(e.varies(d.rm));
    e.set_varies(d.rd, e.varies(d.rm));
    const unsigned sh = d.imm;
    std::uint32_t c = 0;
    if (d.op == ThumbInsn::Op::LslImm) {
        c = (r[d.rm] >> (32 - sh)) & 1u;
        r[d.rd] = r[d.rm] << sh;
    } else {  // an amount of 0 means 32
        c = sh == 0 ? r[d.rm] >> 31 : (r[d.rm] >> (sh - 1)) & 1u;
        r[d.rd] = sh == 0 ? 0u : r[d.rm] >> sh;
    }
    f = (f & kV) | (r[d.rd] & 0x80000000u ? kN : 0) | (r[d.rd] == 0 ? kZ : 0) | (c ? kC : 0);
}

// ANDS, EORS, TST, ORRS, BICS, MVNS Rdn, Rm: N and Z, C and V kept.
void CountedLoopSkipper::logic16(const ThumbInsn& d, Eval& e) {
    auto& r = e.regs.r;
    const unsigned op = d.alu;
    const bool inputs = e.varies(d.rm) || (op != 0xF && e.varies(d.rd));
    e.nonaffine(inputs);
    if (op != 0x8) {
        e.set_varies(d.rd, inputs);
    }
    std::uint32_t res = 0;
    switch (op) {
        case 0x0:
        case 0x8:
            res = r[d.rd] & r[d.rm];
            break;
        case 0x1:
            res = r[d.rd] ^ r[d.rm];
            break;
        case 0xC:
            res = r[d.rd] | r[d.rm];
            break;
        case 0xE:
            res = r[d.rd] & ~r[d.rm];
            break;
        default:
            res = ~r[d.rm];
            break;
    }
    if (op != 0x8) {
        r[d.rd] = res;
    }
    e.regs.nzcv = (e.regs.nzcv & (kC | kV)) | (res & 0x80000000u ? kN : 0) | (res == 0 ? kZ : 0);
}

// LDR/STR{B,H} Rt, [Rn, #imm] (narrow, SP-relative, or .W imm12).
bool CountedLoopSkipper::load_store(const ThumbInsn& d, Eval& e) const {
    auto& r = e.regs.r;
    if (d.rn == 15 || d.rt >= 13) {
        return false;
    }
    const std::uint32_t addr = r[d.rn] + d.imm;
    e.nonaffine(e.varies(d.rn));  // an address that moves
    if (d.load) {
        std::uint32_t v = 0;
        if (!load(e, addr, d.width, v)) {
            return false;
        }
        r[d.rt] = v;
        e.set_varies(d.rt, e.load_varies);
        return true;
    }
    return store(e, addr, d.width, r[d.rt], e.varies(d.rt));
}

// LDRD/STRD Rt, Rt2, [Rn, #+/-imm] (offset; the write-back bit not looked at).
bool CountedLoopSkipper::load_store_dual(const ThumbInsn& d, Eval& e) const {
    auto& r = e.regs.r;
    if (!d.index || d.rn == 15 || d.rt >= 13 || d.rt2 >= 13 || (d.load && d.rt == d.rt2)) {
        return false;
    }
    const std::uint32_t addr = d.add ? r[d.rn] + d.imm : r[d.rn] - d.imm;
    e.nonaffine(e.varies(d.rn));
    if (!d.load) {
        return store(e, addr, 4, r[d.rt], e.varies(d.rt)) &&
               store(e, addr + 4, 4, r[d.rt2], e.varies(d.rt2));
    }
    std::uint32_t v = 0, v2 = 0;
    if (!load(e, addr, 4, v)) {
        return false;
    }
    const bool v1_varies = e.load_varies;
    if (!load(e, addr + 4, 4, v2)) {
        return false;
    }
    r[d.rt] = v;
    r[d.rt2] = v2;
    e.set_varies(d.rt, v1_varies);
    e.set_varies(d.rt2, e.load_varies);
    return true;
}

// AND/BIC/ORR/EOR/ADD/ADC/SBC/SUB{S}.W Rd, Rn, operand; TST, TEQ, CMN, CMP
// (Rd = PC with S).
bool CountedLoopSkipper::data_processing(const ThumbInsn& d, std::uint32_t operand,
                                         bool operand_varies, std::uint32_t logic_carry,
                                         Eval& e) {
    auto& r = e.regs.r;
    const std::uint32_t f = e.regs.nzcv;
    if (d.rn >= 13 || (d.rd >= 13 && !(d.rd == 15 && d.setflags))) {
        return false;  // SP or PC
    }
    const bool inputs = e.varies(d.rn) || operand_varies;
    const std::uint32_t c = (f & kC) ? 1u : 0u;
    const std::uint32_t x = r[d.rn];
    std::uint32_t res = 0, nf = 0;
    const auto logic = [&](std::uint32_t v) {
        e.nonaffine(inputs);
        res = v;
        nf = (f & kV) | logic_carry | (v & 0x80000000u ? kN : 0) | (v == 0 ? kZ : 0);
    };
    switch (d.alu) {
        case 0x0:  // AND (TST)
            logic(x & operand);
            break;
        case 0x1:  // BIC
            logic(x & ~operand);
            break;
        case 0x2:  // ORR
            logic(x | operand);
            break;
        case 0x4:  // EOR (TEQ)
            logic(x ^ operand);
            break;
        case 0x8:  // ADD (CMN)
            nf = e.add(x, operand, 0, res);
            break;
        case 0xA:  // ADC
            nf = e.add(x, operand, c, res);
            break;
        case 0xB:  // SBC
            nf = e.add(x, ~operand, c, res);
            break;
        case 0xD:  // SUB (CMP)
            nf = e.add(x, ~operand, 1, res);
            break;
        default:
            return false;
    }
    if (d.rd == 15 && d.alu != 0x0 && d.alu != 0x4 && d.alu != 0x8 && d.alu != 0xD) {
        return false;
    }
    if (d.rd != 15) {
        r[d.rd] = res;
        e.set_varies(d.rd, inputs);
    }
    if (d.setflags) {
        e.regs.nzcv = nf;
    }
    return true;
}

namespace {

constexpr std::int64_t kNoChange = std::numeric_limits<std::int64_t>::max();

// First k >= 1 at which f0 + k df lies on the other side of T (>= T or
// not) than f0 does.
std::int64_t first_cross(std::int64_t f0, std::int64_t df, std::int64_t t) {
    if (df == 0) {
        return kNoChange;
    }
    if (f0 >= t) {
        return df > 0 ? kNoChange : (f0 - t) / -df + 1;
    }
    return df < 0 ? kNoChange : (t - f0 + df - 1) / df;
}

// First k >= 1 at which f0 + k df equals T, or leaves it.
std::int64_t first_equal(std::int64_t f0, std::int64_t df, std::int64_t t) {
    if (f0 == t) {
        return df != 0 ? 1 : kNoChange;
    }
    if (df == 0 || (t - f0) % df != 0 || (t - f0) / df < 1) {
        return kNoChange;
    }
    return (t - f0) / df;
}

}  // namespace

void CountedLoopSkipper::mark_varying(const Eval& before, Eval& e) const {
    e.follow = true;
    e.vary = 0;
    for (std::size_t i = 0; i < e.regs.r.size(); ++i) {
        if (e.regs.r[i] != before.regs.r[i]) {
            e.vary = static_cast<std::uint16_t>(e.vary | (1u << i));
        }
    }
    for (std::size_t i = 0; i < e.nwords; ++i) {
        std::uint32_t was = 0;
        load(before, e.words[i].addr, 4, was);
        e.words[i].vary = was != e.words[i].value;
    }
}

std::uint64_t CountedLoopSkipper::affine_run(const Eval& e0, const Eval& e1, const Eval& e2,
                                             const Eval& e3, std::uint64_t kmax) const {
    if (!e2.follow || !e3.follow || e2.nonlinear || e3.nonlinear || e2.path != e3.path ||
        e2.addrs != e3.addrs || e2.nops != e3.nops || e1.regs.nzcv != e2.regs.nzcv ||
        e2.regs.nzcv != e3.regs.nzcv || e0.regs.primask != e3.regs.primask ||
        e1.nwords != e3.nwords || e2.nwords != e3.nwords) {
        return 0;
    }
    // Registers and stored words step by one constant each (e2 and e3 were
    // followed with what varies between them marked: no shift or logical
    // operation touched a value that varies).
    for (std::size_t i = 0; i < e0.regs.r.size(); ++i) {
        const std::uint32_t d = e1.regs.r[i] - e0.regs.r[i];
        if (e2.regs.r[i] - e1.regs.r[i] != d || e3.regs.r[i] - e2.regs.r[i] != d) {
            return 0;
        }
    }
    for (std::size_t i = 0; i < e3.nwords; ++i) {
        std::uint32_t w0 = 0;
        load(e0, e3.words[i].addr, 4, w0);
        const std::uint32_t d = e1.words[i].value - w0;
        if (e1.words[i].addr != e3.words[i].addr || e2.words[i].addr != e3.words[i].addr ||
            e2.words[i].value - e1.words[i].value != d || e3.words[i].value - e2.words[i].value != d) {
            return 0;
        }
    }
    // Then every operand of a flag-setting addition steps by a constant as
    // well, and each flag keeps its value up to the first iteration at which
    // an operand or the sum crosses a boundary that could change one:
    // unsigned 0 and 2^32, the sign at 2^31, a zero result, signed overflow.
    kmax = std::min<std::uint64_t>(kmax, 1ull << 31);
    std::int64_t k = static_cast<std::int64_t>(kmax) + 1;
    constexpr std::int64_t kTwo31 = 1ll << 31, kTwo32 = 1ll << 32;
    const auto sgn = [](std::uint32_t v) { return static_cast<std::int64_t>(static_cast<std::int32_t>(v)); };
    for (std::size_t j = 0; j < e2.nops; ++j) {
        const FlagOp& a = e2.ops[j];  // the iteration from e1
        const FlagOp& b = e3.ops[j];
        if (a.carry != b.carry) {
            return 0;
        }
        const std::int64_t x0 = a.x, y0 = a.y;
        const std::int64_t dx = sgn(b.x - a.x), dy = sgn(b.y - a.y);
        const std::int64_t sx0 = sgn(a.x), sy0 = sgn(a.y), c = a.carry;
        const std::int64_t r0 = x0 + y0 + c, dr = dx + dy, sr0 = sx0 + sy0 + c;
        for (const std::int64_t t : {std::int64_t{0}, kTwo31, kTwo32}) {
            k = std::min({k, first_cross(x0, dx, t), first_cross(y0, dy, t)});
        }
        for (const std::int64_t t : {kTwo31, kTwo32, 3 * kTwo31}) {
            k = std::min(k, first_cross(r0, dr, t));
        }
        k = std::min({k, first_equal(r0, dr, 0), first_equal(r0, dr, kTwo32),
                      first_cross(sr0, dr, kTwo31), first_cross(sr0, dr, -kTwo31)});
    }
    return static_cast<std::uint64_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(kmax)));
}

CountedLoopSkipper::Eval CountedLoopSkipper::advance(const Eval& e0, const Eval& e1,
                                                     std::uint64_t k) const {
    Eval e = e1;
    const auto n = static_cast<std::uint32_t>(k);  // k < 2^32: steps modulo 2^32
    for (std::size_t i = 0; i < e.regs.r.size(); ++i) {
        e.regs.r[i] = e0.regs.r[i] + n * (e1.regs.r[i] - e0.regs.r[i]);
    }
    for (std::size_t i = 0; i < e.nwords; ++i) {
        std::uint32_t w0 = 0;
        load(e0, e.words[i].addr, 4, w0);
        e.words[i].value = w0 + n * (e1.words[i].value - w0);
    }
    return e;
}

bool CountedLoopSkipper::unchanged(const Eval& before, const Eval& after) const {
    if (!(after.regs == before.regs)) {
        return false;
    }
    for (std::size_t i = 0; i < after.nwords; ++i) {
        std::uint32_t was = 0;
        load(before, after.words[i].addr, 4, was);
        if (was != after.words[i].value) {
            return false;
        }
    }
    return true;
}

std::optional<CountedLoopSkipper::Skip> CountedLoopSkipper::replay(const Arrival& a) {
    Replay& r = replay_;
    if (!r.valid || a.head != r.head || a.exception_entries != r.entries ||
        a.accesses != r.accesses || !a.reads.empty() || a.instructions != r.instructions + r.insns ||
        a.now != r.now + r.per) {
        r.valid = false;
        return std::nullopt;
    }
    Skip s;
    s.unchanged = true;
    if (a.target > a.now) {
        const std::uint64_t n = (a.target - a.now) / r.per;
        s.iterations = n;
        s.cycles = n * r.per;
        s.instructions = n * r.insns;
    }
    r.instructions = a.instructions + s.instructions;
    r.now = a.now + s.cycles;
    return s;
}

// The prediction made at the previous arrival, if the core went from there
// to here by one iteration and nothing else (no exception, no peripheral
// access): the way it went is trusted a little more, or the loop is given
// up (false) when the core did otherwise.
bool CountedLoopSkipper::check_prediction(const Arrival& a, const Regs& regs, Loop& l) {
    if (last_.valid && last_.head == a.head && a.exception_entries == last_.entries &&
        a.accesses == last_.accesses && a.instructions == last_.instructions + last_.insns &&
        a.now > last_.now) {
        bool ok = regs == last_.regs;
        for (const auto& [addr, b] : last_.stores) {
            ok = ok && sram_[addr - sram_base_] == b;
        }
        const CoreCycles per = a.now - last_.now;
        auto it = std::find_if(l.paths.begin(), l.paths.end(),
                               [&](const Path& p) { return p.path == last_.path; });
        if (!ok || (it != l.paths.end() && (it->per != per || it->insns != last_.insns))) {
            l.bad = true;  // the core did something else: never again
            last_.valid = false;
            return false;
        }
        if (it == l.paths.end()) {
            if (l.paths.size() >= 8) {
                l.bad = true;  // too many ways through: not a counted loop
                last_.valid = false;
                return false;
            }
            l.paths.push_back(Path{last_.path, per, last_.insns, 0});
            it = l.paths.end() - 1;
        }
        it->agreed = std::min(it->agreed + 1, 2);
    }
    return true;
}

// Iterations along trusted ways evaluated on the host from the arrival, up
// to the loop's exit or the target; nothing if not one could be.
std::optional<CountedLoopSkipper::Skip> CountedLoopSkipper::evaluate(const Arrival& a,
                                                                     const Regs& regs,
                                                                     const Loop& l) {
    const CoreCycles budget = a.target - a.now;
    Skip s;
    Eval e;
    e.regs = regs;
    std::uint64_t first_path = 0;
    // Three iterations from a base state by one constant step, the last
    // two followed with what varies marked: the rest of the way may be
    // one step (see affine_run).
    std::array<Eval, 3> h;  // the base and the states after it
    h[0] = e;
    Eval prev = e;
    std::uint64_t base_at = 0;
    CoreCycles base_cycles = 0;
    std::uint64_t base_insns = 0;
    for (;;) {
        Eval t = e;
        if (s.iterations > base_at) {
            mark_varying(prev, t);
        } else {
            t.follow = false;
        }
        const Outcome o = iterate(a.head, a.end, t);
        const Path* p = o == Outcome::Iterated ? l.known(t.path) : nullptr;
        if (p == nullptr || p->insns != t.insns || s.cycles + p->per > budget) {
            break;  // the iteration that leaves, or the next event, is the core's
        }
        if (!a.reads.empty()) {
            // Polled reads are replayed at the times the core made them:
            // every skipped iteration goes the one way.
            if (s.iterations == 0) {
                first_path = t.path;
            } else if (t.path != first_path) {
                break;
            }
        }
        if (unchanged(e, t)) {
            // An iteration that leaves everything as it was: so does
            // every one after it, up to the next event (after the
            // iterations before it, if any changed something: a
            // handler's count copied once, say).
            const std::uint64_t n = (budget - s.cycles) / p->per;
            s.unchanged = s.iterations == 0;
            s.iterations += n;
            s.cycles += n * p->per;
            s.instructions += n * p->insns;
            if (a.reads.empty()) {
                replay_ = Replay{true,          a.head,  a.exception_entries,
                                 a.accesses,    a.instructions + s.instructions,
                                 a.now + s.cycles, p->per, p->insns};
            }
            break;
        }
        prev = e;
        e = t;
        s.cycles += p->per;
        s.instructions += p->insns;
        ++s.iterations;
        const std::uint64_t j = s.iterations - base_at;
        if (j < 3) {
            h[j] = e;
        } else {
            // From h[1], the state after the base's first iteration.
            const CoreCycles from = base_cycles + p->per;
            const std::uint64_t kmax = (budget - from) / p->per;
            const std::uint64_t k = affine_run(h[0], h[1], h[2], e, kmax);
            if (k > 2) {
                e = advance(h[1], h[2], k);
                s.iterations = base_at + 1 + k;
                s.cycles = from + k * p->per;
                s.instructions = base_insns + (1 + k) * p->insns;
            }
            h[0] = e;
            prev = e;
            base_at = s.iterations;
            base_cycles = s.cycles;
            base_insns = s.instructions;
        }
    }
    if (s.iterations > 0) {
        s.regs = e.regs;
        s.from = regs;
        e.bytes(s.stores);
        if (!a.reads.empty()) {
            s.start = a.now;
            s.reads.assign(a.reads.begin(), a.reads.end());
            for (auto& r : s.reads) {
                r.time -= a.reads_from;
            }
        }
        reads_ = {};
        return s;
    }
    return std::nullopt;
}

// The next iteration predicted from the registers at the arrival, to be
// checked at the next.
void CountedLoopSkipper::predict(const Arrival& a, const Regs& regs, Loop& l) {
    Eval e;
    e.regs = regs;
    const Outcome o = iterate(a.head, a.end, e);
    reads_ = {};
    if (o == Outcome::Unknown && e.poll_miss) {
        return;  // the core's reads were not this iteration's: not the loop's fault
    }
    if (o == Outcome::Unknown) {
        if (++l.fails >= kMaxFails) {
            l.bad = true;
        }
        return;
    }
    if (o == Outcome::Left) {
        return;
    }
    last_.valid = true;
    last_.head = a.head;
    last_.now = a.now;
    last_.instructions = a.instructions;
    last_.accesses = a.accesses;
    last_.entries = a.exception_entries;
    last_.regs = e.regs;
    e.bytes(last_.stores);
    last_.insns = e.insns;
    last_.path = e.path;
    last_.polled = e.polls > 0;
    last_.events = a.events;
}

CountedLoopSkipper::Skip CountedLoopSkipper::arrive(const Arrival& a, const Regs& regs) {
    replay_.valid = false;
    Loop& l = loops_[a.head];
    if (l.bad) {
        last_.valid = false;
        return {};
    }
    reads_ = a.reads;
    if (!a.reads_current) {
        // An event fired after the core polled: the register may read
        // otherwise now. Look again after an iteration with no event.
        last_.valid = false;
        reads_ = {};
        return {};
    }
    if (last_.valid && last_.polled && a.events != last_.events) {
        last_.valid = false;  // predicted from reads an event may have changed
    }
    if (!check_prediction(a, regs, l)) {
        last_.valid = false;
        return {};
    }
    last_.valid = false;
    if (!l.paths.empty() && a.target > a.now) {
        if (auto s = evaluate(a, regs, l)) {
            return std::move(*s);
        }
    }
    predict(a, regs, l);
    return {};
}

void CountedLoopSkipper::skipped(const Arrival&, const Skip& s) {
    iterations_ += s.iterations;
    cycles_ += s.cycles;
    last_.valid = false;
}

}  // namespace tw
