#include "nvic.hpp"

#include <fmt/format.h>

namespace tw {

namespace {
constexpr std::uint32_t kIctr = 0x004, kActlr = 0x008, kIser = 0x100, kIcer = 0x180, kIspr = 0x200,
                        kIcpr = 0x280, kIabr = 0x300, kIpr = 0x400, kCpuid = 0xD00, kIcsr = 0xD04,
                        kVtor = 0xD08, kAircr = 0xD0C, kScr = 0xD10, kCcr = 0xD14, kShpr = 0xD18,
                        kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C, kDfsr = 0xD30, kMmfar = 0xD34,
                        kBfar = 0xD38, kAfsr = 0xD3C, kCpacr = 0xD88, kMpuType = 0xD90,
                        kDemcr = 0xDFC, kStir = 0xF00, kFpccr = 0xF34, kFpcar = 0xF38,
                        kFpdscr = 0xF3C;
constexpr std::uint32_t kCpuidM4r0p1 = 0x410FC241u;
constexpr std::uint32_t kCcrReset = 0x00000200u;    // STKALIGN
constexpr std::uint32_t kFpccrReset = 0xC0000000u;  // ASPEN, LSPEN
constexpr std::uint8_t kPrioMask = 0xF0u;
}  // namespace

void Nvic::reset() {
    dirty();
    pending_.reset();
    active_.reset();
    enabled_.reset();
    level_.reset();
    prio_.fill(0);
    vtor_ = aircr_prigroup_ = scr_ = shcsr_ = cfsr_ = hfsr_ = mmfar_ = bfar_ = cpacr_ = 0;
    fpcar_ = fpdscr_ = actlr_ = demcr_ = 0;
    ccr_ = kCcrReset;
    fpccr_ = kFpccrReset;
    // Fixed-priority exceptions are always enabled; so are SVCall, PendSV,
    // SysTick and the debug monitor. MemManage/BusFault/UsageFault follow
    // SHCSR.
    for (int e :
         {exc::NMI, exc::HardFault, exc::SVCall, exc::DebugMonitor, exc::PendSV, exc::SysTick}) {
        enabled_[e] = true;
    }
}

int Nvic::priority(int e) const {
    switch (e) {
        case exc::Reset:
            return -3;
        case exc::NMI:
            return -2;
        case exc::HardFault:
            return -1;
        default:
            return prio_[e];
    }
}

int Nvic::group_priority(int e) const {
    const int p = priority(e);
    if (p < 0) {
        return p;
    }
    const unsigned sub_bits = aircr_prigroup_ + 1;  // PRIGROUP n: bits [n:0] are subpriority
    return p & ~((1 << sub_bits) - 1) & 0xFF;
}

bool Nvic::fault_enabled(int e) const {
    switch (e) {
        case exc::MemManage:
            return (shcsr_ >> 16) & 1u;
        case exc::BusFault:
            return (shcsr_ >> 17) & 1u;
        case exc::UsageFault:
            return (shcsr_ >> 18) & 1u;
        default:
            return true;
    }
}

void Nvic::refresh() const {
    dirty_ = false;
    active_group_ = 256;
    if (active_.any()) {
        for (int e = 1; e < exception_count(); ++e) {
            if (active_[e]) {
                active_group_ = std::min(active_group_, group_priority(e));
            }
        }
    }
    best_ = 0;
    if (pending_.none()) {
        return;
    }
    int best_prio = 1000;
    for (int e = 2; e < exception_count(); ++e) {
        if (!pending_[e]) {
            continue;
        }
        const bool en =
            e >= exc::FirstIrq ? enabled_[e] : (e < 4 || fault_enabled(e)) && enabled_[e];
        if (!en && e >= exc::FirstIrq) {
            continue;
        }
        const int p = priority(e);
        if (p < best_prio) {  // ties: the lower exception number wins
            best_prio = p;
            best_ = e;
        }
    }
}

int Nvic::execution_priority(bool primask, std::uint32_t basepri, bool faultmask) const {
    if (dirty_) {
        refresh();
    }
    int p = active_group_;
    const std::uint32_t bp = basepri & kPrioMask;
    if (bp != 0) {
        const unsigned sub_bits = aircr_prigroup_ + 1;
        p = std::min(p, static_cast<int>(bp & ~((1u << sub_bits) - 1u)));
    }
    if (primask) {
        p = std::min(p, 0);
    }
    if (faultmask) {
        p = std::min(p, -1);
    }
    return p;
}

int Nvic::next_exception(int exec_priority) const {
    if (dirty_) {
        refresh();
    }
    if (best_ != 0 && group_priority(best_) < exec_priority) {
        return best_;
    }
    return 0;
}

bool Nvic::any_pending_enabled() const {
    for (int e = 2; e < exception_count(); ++e) {
        if (pending_[e] && (e < exc::FirstIrq || enabled_[e])) {
            return true;
        }
    }
    return false;
}

void Nvic::set_pending(int e) {
    dirty();
    if (!pending_[e]) {
        pending_[e] = true;
        if (sevonpend() && on_send_event) {
            on_send_event();
        }
        changed();
    }
}

void Nvic::clear_pending(int e) {
    dirty();
    pending_[e] = false;
}

void Nvic::set_irq_level(int irq, bool level) {
    const int e = exc::FirstIrq + irq;
    if (irq < 0 || irq >= irq_count_) {
        return;
    }
    const bool rising = level && !level_[e];
    level_[e] = level;
    if (rising) {
        set_pending(e);
    }
}

void Nvic::activate(int e) {
    dirty();
    pending_[e] = false;
    active_[e] = true;
}

void Nvic::deactivate(int e) {
    dirty();
    active_[e] = false;
    // A level-sensitive request still asserted pends again (B3.4.1).
    if (e >= exc::FirstIrq && level_[e]) {
        pending_[e] = true;
    }
    changed();
}

void Nvic::record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t bfar,
                        bool bfar_valid) {
    cfsr_ |= cfsr_bits;
    hfsr_ |= hfsr_bits;
    if (bfar_valid) {
        bfar_ = bfar;
        cfsr_ |= fault::BFARVALID;
    }
}

void Nvic::reset_keeping_lines() {
    const auto lines = level_;
    reset();
    level_ = lines;
    pending_ |= lines;
}

std::uint32_t Nvic::icsr() const {
    std::uint32_t v = 0;
    const int act = active_vector ? active_vector() : 0;
    v |= static_cast<std::uint32_t>(act) & 0x1FFu;
    // VECTPENDING: the highest-priority pending enabled exception.
    const int pend = next_exception(1000);
    v |= (static_cast<std::uint32_t>(pend) & 0x1FFu) << 12;
    bool isr_pending = false;
    for (int e = exc::FirstIrq; e < exception_count(); ++e) {
        isr_pending = isr_pending || pending_[e];
    }
    if (isr_pending) {
        v |= 1u << 22;
    }
    if (pending_[exc::SysTick]) {
        v |= 1u << 26;
    }
    if (pending_[exc::PendSV]) {
        v |= 1u << 28;
    }
    if (pending_[exc::NMI]) {
        v |= 1u << 31;
    }
    // RETTOBASE: no other active exception than the current one.
    if (active_.count() <= 1) {
        v |= 1u << 11;
    }
    return v;
}

std::uint32_t Nvic::read(std::uint32_t offset, unsigned size) {
    const std::uint32_t word = offset & ~3u;
    auto bits_of = [&](const std::bitset<kMaxExceptions>& b, std::uint32_t base) {
        const int n = static_cast<int>((word - base) / 4);
        std::uint32_t v = 0;
        for (int i = 0; i < 32; ++i) {
            const int irq = n * 32 + i;
            if (irq < irq_count_ && b[exc::FirstIrq + irq]) {
                v |= 1u << i;
            }
        }
        return v;
    };
    std::uint32_t v = 0;
    if (word >= kIser && word < kIser + 0x40) {
        v = bits_of(enabled_, kIser);
    } else if (word >= kIcer && word < kIcer + 0x40) {
        v = bits_of(enabled_, kIcer);
    } else if (word >= kIspr && word < kIspr + 0x40) {
        v = bits_of(pending_, kIspr);
    } else if (word >= kIcpr && word < kIcpr + 0x40) {
        v = bits_of(pending_, kIcpr);
    } else if (word >= kIabr && word < kIabr + 0x40) {
        v = bits_of(active_, kIabr);
    } else if (offset >= kIpr && offset < kIpr + 0xF0) {
        for (unsigned i = 0; i < 4; ++i) {
            const std::uint32_t irq = word - kIpr + i;
            if (irq < static_cast<std::uint32_t>(irq_count_)) {
                v |= static_cast<std::uint32_t>(prio_[exc::FirstIrq + irq]) << (8 * i);
            }
        }
    } else if (word >= kShpr && word < kShpr + 12) {
        for (unsigned i = 0; i < 4; ++i) {
            v |= static_cast<std::uint32_t>(prio_[4 + (word - kShpr) + i]) << (8 * i);
        }
    } else {
        switch (word) {
            case kIctr:
                v = irq_count_ > 32 ? static_cast<std::uint32_t>((irq_count_ + 31) / 32 - 1) : 0u;
                break;
            case kActlr:
                v = actlr_;
                break;
            case kCpuid:
                v = kCpuidM4r0p1;
                break;
            case kIcsr:
                v = icsr();
                break;
            case kVtor:
                v = vtor_;
                break;
            case kAircr:
                v = 0xFA050000u | (aircr_prigroup_ << 8);
                break;
            case kScr:
                v = scr_;
                break;
            case kCcr:
                v = ccr_;
                break;
            case kShcsr: {
                v = shcsr_ & 0x00070000u;
                v |= active_[exc::MemManage] ? 1u << 0 : 0;
                v |= active_[exc::BusFault] ? 1u << 1 : 0;
                v |= active_[exc::UsageFault] ? 1u << 3 : 0;
                v |= active_[exc::SVCall] ? 1u << 7 : 0;
                v |= active_[exc::DebugMonitor] ? 1u << 8 : 0;
                v |= active_[exc::PendSV] ? 1u << 10 : 0;
                v |= active_[exc::SysTick] ? 1u << 11 : 0;
                v |= pending_[exc::UsageFault] ? 1u << 12 : 0;
                v |= pending_[exc::MemManage] ? 1u << 13 : 0;
                v |= pending_[exc::BusFault] ? 1u << 14 : 0;
                v |= pending_[exc::SVCall] ? 1u << 15 : 0;
                break;
            }
            case kCfsr:
                v = cfsr_;
                break;
            case kHfsr:
                v = hfsr_;
                break;
            case kDfsr:
                v = 0;
                break;
            case kMmfar:
                v = mmfar_;
                break;
            case kBfar:
                v = bfar_;
                break;
            case kAfsr:
                v = 0;
                break;
            case kCpacr:
                v = cpacr_;
                break;
            case kMpuType:
                v = 0x00000800u;
                break;  // 8 regions, unified
            case kDemcr:
                v = demcr_;
                break;
            case kFpccr:
                v = fpccr_;
                break;
            case kFpcar:
                v = fpcar_;
                break;
            case kFpdscr:
                v = fpdscr_;
                break;
            default:
                return unmodelled(offset, false);
        }
    }
    return lane(v, offset, size);
}

void Nvic::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    dirty();  // enables, pending bits, priorities, PRIGROUP, SHCSR
    const std::uint32_t word = offset & ~3u;
    const std::uint32_t v = merge(0, offset, size, value);
    auto for_bits = [&](std::uint32_t base, auto&& fn) {
        const int n = static_cast<int>((word - base) / 4);
        for (int i = 0; i < 32; ++i) {
            const int irq = n * 32 + i;
            if (((v >> i) & 1u) && irq < irq_count_) {
                fn(exc::FirstIrq + irq);
            }
        }
        changed();
    };
    if (word >= kIser && word < kIser + 0x40) {
        for_bits(kIser, [&](int e) { enabled_[e] = true; });
    } else if (word >= kIcer && word < kIcer + 0x40) {
        for_bits(kIcer, [&](int e) { enabled_[e] = false; });
    } else if (word >= kIspr && word < kIspr + 0x40) {
        for_bits(kIspr, [&](int e) { pending_[e] = true; });
    } else if (word >= kIcpr && word < kIcpr + 0x40) {
        // A level request still asserted stays pending.
        for_bits(kIcpr, [&](int e) { pending_[e] = level_[e] && !active_[e]; });
    } else if (word >= kIabr && word < kIabr + 0x40) {
        return;  // read-only
    } else if (offset >= kIpr && offset < kIpr + 0xF0) {
        for (unsigned i = 0; i < size; ++i) {
            const std::uint32_t irq = offset - kIpr + i;
            if (irq < static_cast<std::uint32_t>(irq_count_)) {
                prio_[exc::FirstIrq + irq] =
                    static_cast<std::uint8_t>((value >> (8 * i)) & kPrioMask);
            }
        }
        changed();
    } else if (offset >= kShpr && offset < kShpr + 12) {
        for (unsigned i = 0; i < size; ++i) {
            const std::uint32_t e = 4 + (offset - kShpr) + i;
            prio_[e] = static_cast<std::uint8_t>((value >> (8 * i)) & kPrioMask);
        }
        changed();
    } else {
        switch (word) {
            case kActlr:
                actlr_ = merge(actlr_, offset, size, value);
                break;
            case kIcsr:
                if (v & (1u << 31)) {
                    set_pending(exc::NMI);
                }
                if (v & (1u << 28)) {
                    set_pending(exc::PendSV);
                }
                if (v & (1u << 27)) {
                    pending_[exc::PendSV] = false;
                }
                if (v & (1u << 26)) {
                    set_pending(exc::SysTick);
                }
                if (v & (1u << 25)) {
                    pending_[exc::SysTick] = false;
                }
                break;
            case kVtor:
                // TBLOFF [29:7]; bits [31:30] and [6:0] reserved (PM0214 4.4.4).
                vtor_ = merge(vtor_, offset, size, value) & 0x3FFFFF80u;
                break;
            case kAircr:
                if ((v >> 16) != 0x05FAu) {
                    diag_.warn("aircr-key",
                               fmt::format("AIRCR write 0x{:08X} without VECTKEY 0x05FA "
                                           "(ignored)",
                                           v));
                    break;
                }
                aircr_prigroup_ = (v >> 8) & 7u;
                // SYSRESETREQ (bit 2) resets the whole chip; VECTRESET
                // (bit 0) the core alone (ARMv7-M B3.2.6: meant for a
                // debugger, with the core halted).
                if ((v & 5u) != 0 && on_reset_request) {
                    on_reset_request((v & (1u << 2)) != 0);
                }
                changed();
                break;
            case kScr:
                scr_ = merge(scr_, offset, size, value) & 0x16u;
                break;
            case kCcr:
                ccr_ = merge(ccr_, offset, size, value) & 0x0000031Bu;
                break;
            case kShcsr:
                shcsr_ = merge(shcsr_, offset, size, value) & 0x00070000u;
                changed();
                break;
            case kCfsr:
                cfsr_ &= ~v;
                break;  // write 1 to clear
            case kHfsr:
                hfsr_ &= ~v;
                break;
            case kDfsr:
            case kAfsr:
                break;
            case kMmfar:
                mmfar_ = merge(mmfar_, offset, size, value);
                break;
            case kBfar:
                bfar_ = merge(bfar_, offset, size, value);
                break;
            case kCpacr:
                cpacr_ = merge(cpacr_, offset, size, value) & 0x00F00000u;
                break;
            case kStir:
                if ((v & 0x1FFu) < static_cast<std::uint32_t>(irq_count_)) {
                    set_pending(exc::FirstIrq + static_cast<int>(v & 0x1FFu));
                }
                break;
            case kDemcr:
                demcr_ = merge(demcr_, offset, size, value) & 0x010F07F1u;
                break;
            case kFpccr:
                fpccr_ = merge(fpccr_, offset, size, value) & 0xC00001FBu;
                break;
            case kFpcar:
                fpcar_ = merge(fpcar_, offset, size, value) & ~7u;
                break;
            case kFpdscr:
                fpdscr_ = merge(fpdscr_, offset, size, value) & 0x07C00000u;
                break;
            default:
                unmodelled(offset, true);
                break;
        }
    }
}

}  // namespace tw
