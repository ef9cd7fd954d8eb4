// Counted loops evaluated on the host (see CountedLoopSkipper).
#include "counted_loop.hpp"

#include <algorithm>

namespace tw {

namespace {

constexpr std::uint32_t kFlashBase = 0x08000000u;
constexpr std::uint32_t kSramBase = 0x20000000u;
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
    const std::uint32_t off = head >= kFlashBase ? head - kFlashBase : head;
    if (off >= flash_.size()) {
        return false;
    }
    auto it = loops_.find(head);
    return it == loops_.end() || !it->second.bad;
}

bool CountedLoopSkipper::fetch16(std::uint32_t pc, std::uint16_t& hw) const {
    const std::uint32_t off = pc >= kFlashBase ? pc - kFlashBase : pc;
    if (off + 2 > flash_.size()) {
        return false;
    }
    hw = static_cast<std::uint16_t>(flash_[off] | (flash_[off + 1] << 8));
    return true;
}

bool CountedLoopSkipper::load(const Eval& e, std::uint32_t addr, unsigned size,
                              std::uint32_t& v) const {
    // SRAM only, naturally aligned (anything else may reach a peripheral,
    // fault or trap: the core decides).
    if (addr < kSramBase || addr - kSramBase + size > sram_.size() || (addr & (size - 1)) != 0) {
        return false;
    }
    v = 0;
    for (unsigned i = 0; i < size; ++i) {
        const std::uint32_t a = addr + i;
        std::uint8_t b = sram_[a - kSramBase];
        for (const auto& [sa, sv] : *e.stores) {
            if (sa == a) {
                b = sv;
            }
        }
        v |= static_cast<std::uint32_t>(b) << (8 * i);
    }
    return true;
}

bool CountedLoopSkipper::store(Eval& e, std::uint32_t addr, unsigned size, std::uint32_t v) const {
    if (addr < kSramBase || addr - kSramBase + size > sram_.size() || (addr & (size - 1)) != 0) {
        return false;
    }
    for (unsigned i = 0; i < size; ++i) {
        const std::uint32_t a = addr + i;
        const auto b = static_cast<std::uint8_t>(v >> (8 * i));
        auto it = std::find_if(e.stores->begin(), e.stores->end(),
                               [&](const auto& s) { return s.first == a; });
        if (it != e.stores->end()) {
            it->second = b;
        } else {
            e.stores->emplace_back(a, b);
        }
    }
    return true;
}

CountedLoopSkipper::Outcome CountedLoopSkipper::iterate(std::uint32_t head, std::uint32_t end,
                                                        Eval& e) const {
    auto& r = e.regs.r;
    std::uint32_t& f = e.regs.nzcv;
    std::uint32_t pc = head;
    e.insns = 0;
    e.path = 0xCBF29CE484222325ull;
    while (e.insns < kMaxIterationInsns) {
        if (pc < head || pc >= end) {
            return Outcome::Left;
        }
        std::uint16_t hw = 0;
        if (!fetch16(pc, hw)) {
            return Outcome::Unknown;
        }
        ++e.insns;
        e.path = mix(e.path, pc);
        std::uint32_t next = pc + 2;
        const unsigned lo = hw & 7u, mid = (hw >> 3) & 7u, hi = (hw >> 6) & 7u;
        const unsigned rdn = (hw >> 8) & 7u, imm8 = hw & 0xFFu;
        std::uint32_t v = 0;
        if ((hw & 0xFE00u) == 0x1800u) {  // ADDS Rd, Rn, Rm
            f = add_flags(r[mid], r[hi], 0, r[lo]);
        } else if ((hw & 0xFE00u) == 0x1A00u) {  // SUBS Rd, Rn, Rm
            f = add_flags(r[mid], ~r[hi], 1, r[lo]);
        } else if ((hw & 0xFE00u) == 0x1C00u) {  // ADDS Rd, Rn, #imm3
            f = add_flags(r[mid], hi, 0, r[lo]);
        } else if ((hw & 0xFE00u) == 0x1E00u) {  // SUBS Rd, Rn, #imm3
            f = add_flags(r[mid], ~static_cast<std::uint32_t>(hi), 1, r[lo]);
        } else if ((hw & 0xF800u) == 0x2000u) {  // MOVS Rd, #imm8 (C and V kept)
            r[rdn] = imm8;
            f = (f & (kC | kV)) | (imm8 == 0 ? kZ : 0);
        } else if ((hw & 0xF800u) == 0x2800u) {  // CMP Rn, #imm8
            f = add_flags(r[rdn], ~static_cast<std::uint32_t>(imm8), 1, v);
        } else if ((hw & 0xF800u) == 0x3000u) {  // ADDS Rdn, #imm8
            f = add_flags(r[rdn], imm8, 0, r[rdn]);
        } else if ((hw & 0xF800u) == 0x3800u) {  // SUBS Rdn, #imm8
            f = add_flags(r[rdn], ~static_cast<std::uint32_t>(imm8), 1, r[rdn]);
        } else if ((hw & 0xFFC0u) == 0x4280u) {  // CMP Rn, Rm
            f = add_flags(r[lo], ~r[mid], 1, v);
        } else if ((hw & 0xFF00u) == 0x4500u) {  // CMP Rn, Rm (high registers)
            const unsigned n = (hw & 7u) | ((hw >> 4) & 8u), m = (hw >> 3) & 0xFu;
            if (n >= 15 || m >= 15 || (n < 8 && m < 8)) {
                return Outcome::Unknown;
            }
            f = add_flags(r[n], ~r[m], 1, v);
        } else if ((hw & 0xE000u) == 0x6000u || (hw & 0xF000u) == 0x8000u) {
            // LDR/STR, LDRB/STRB, LDRH/STRH Rt, [Rn, #imm5 * size]
            const bool ldr = hw & 0x0800u;
            const unsigned size = (hw & 0xF000u) == 0x8000u ? 2u : (hw & 0x1000u) ? 1u : 4u;
            const std::uint32_t addr = r[mid] + ((hw >> 6) & 0x1Fu) * size;
            if (ldr) {
                if (!load(e, addr, size, v)) return Outcome::Unknown;
                r[lo] = v;
            } else if (!store(e, addr, size, r[lo])) {
                return Outcome::Unknown;
            }
        } else if ((hw & 0xF000u) == 0x9000u) {  // LDR/STR Rt, [SP, #imm8 * 4]
            const std::uint32_t addr = r[13] + imm8 * 4u;
            if (hw & 0x0800u) {
                if (!load(e, addr, 4, v)) return Outcome::Unknown;
                r[rdn] = v;
            } else if (!store(e, addr, 4, r[rdn])) {
                return Outcome::Unknown;
            }
        } else if ((hw & 0xF500u) == 0xB100u) {  // CBZ / CBNZ Rn, label (forward)
            const bool nonzero = hw & 0x0800u;
            const std::uint32_t off = ((hw >> 2) & 0x3Eu) | ((hw >> 3) & 0x40u);
            if ((r[lo] != 0) == nonzero) {
                next = pc + 4 + off;
            }
        } else if (hw == 0xBF00u) {  // NOP
        } else if ((hw & 0xF000u) == 0xD000u && ((hw >> 8) & 0xFu) < 0xEu) {  // B<cond>
            if (condition((hw >> 8) & 0xFu, f)) {
                next = pc + 4 + static_cast<std::uint32_t>(static_cast<std::int8_t>(imm8) * 2);
            }
        } else if ((hw & 0xF800u) == 0xE000u) {  // B
            const std::int32_t off = static_cast<std::int32_t>(static_cast<std::uint32_t>(hw) << 21) >> 20;
            next = pc + 4 + static_cast<std::uint32_t>(off);
        } else if ((hw & 0xFFF0u) == 0xF8D0u || (hw & 0xFFF0u) == 0xF8C0u) {
            // LDR.W / STR.W Rt, [Rn, #imm12]
            std::uint16_t hw2 = 0;
            if (!fetch16(pc + 2, hw2)) return Outcome::Unknown;
            const unsigned n = hw & 0xFu, t = hw2 >> 12;
            if (n == 15 || t >= 13) return Outcome::Unknown;
            const std::uint32_t addr = r[n] + (hw2 & 0xFFFu);
            if ((hw & 0xFFF0u) == 0xF8D0u) {
                if (!load(e, addr, 4, v)) return Outcome::Unknown;
                r[t] = v;
            } else if (!store(e, addr, 4, r[t])) {
                return Outcome::Unknown;
            }
            next = pc + 4;
        } else {
            return Outcome::Unknown;
        }
        if (next == head) {
            return Outcome::Iterated;
        }
        pc = next;
    }
    return Outcome::Unknown;
}

CountedLoopSkipper::Skip CountedLoopSkipper::arrive(const Arrival& a, const Regs& regs) {
    Loop& l = loops_[a.head];
    if (l.bad) {
        last_.valid = false;
        return {};
    }
    // The prediction made at the previous arrival, if the core went from
    // there to here by one iteration and nothing else (no exception, no
    // peripheral access).
    if (last_.valid && last_.head == a.head && a.exception_entries == last_.entries &&
        a.accesses == last_.accesses && a.instructions == last_.instructions + last_.insns &&
        a.now > last_.now) {
        bool ok = regs == last_.regs;
        for (const auto& [addr, b] : last_.stores) {
            ok = ok && sram_[addr - kSramBase] == b;
        }
        const Cycles per = a.now - last_.now;
        if (!ok || (l.agreed > 0 && (per != l.per || last_.path != l.path))) {
            l.bad = true;  // the core did something else: never again
            last_.valid = false;
            return {};
        }
        l.per = per;
        l.insns = last_.insns;
        l.path = last_.path;
        l.agreed = std::min(l.agreed + 1, 2);
    }
    last_.valid = false;

    if (l.agreed >= 2 && a.target > a.now + l.per) {
        const std::uint64_t n = (a.target - a.now) / l.per;
        Skip s;
        s.regs = regs;
        Eval e{regs, &s.stores};
        while (s.iterations < n) {
            Eval t = e;
            const Outcome o = iterate(a.head, a.end, t);
            if (o != Outcome::Iterated || t.path != l.path || t.insns != l.insns) {
                break;  // the iteration that leaves runs on the core
            }
            e.regs = t.regs;
            ++s.iterations;
        }
        if (s.iterations > 0) {
            s.regs = e.regs;
            s.cycles = s.iterations * l.per;
            s.instructions = s.iterations * l.insns;
            return s;
        }
    }

    // Predict the next iteration.
    last_.stores.clear();
    Eval e{regs, &last_.stores};
    const Outcome o = iterate(a.head, a.end, e);
    if (o == Outcome::Unknown) {
        if (++l.fails >= kMaxFails) {
            l.bad = true;
        }
        return {};
    }
    if (o == Outcome::Left) {
        return {};
    }
    last_.valid = true;
    last_.head = a.head;
    last_.now = a.now;
    last_.instructions = a.instructions;
    last_.accesses = a.accesses;
    last_.entries = a.exception_entries;
    last_.regs = e.regs;
    last_.insns = e.insns;
    last_.path = e.path;
    return {};
}

void CountedLoopSkipper::skipped(const Arrival&, const Skip& s) {
    iterations_ += s.iterations;
    cycles_ += s.cycles;
    last_.valid = false;
}

}  // namespace tw
