/*
 * Keeps pending, active, enabled and line-level bits for each exception, together with its
 * priority byte, and works out from them which exception the core takes next. Device lines, core
 * calls and register writes change those bits and mark the cached choice dirty; next_exception and
 * execution_priority recompute it in refresh when it is dirty. The core is expected to compare the
 * two results, then call activate on entry and deactivate on return. Register hooks translate
 * between the bit sets and the memory-mapped words, and callbacks tell the core to look again.
 */
#include "core/nvic.hpp"

#include <fmt/format.h>

namespace tw {

using namespace scs_reg;

namespace {
// Keeps the upper nibble of BASEPRI, the four priority bits implemented, so a value such as 0x0F
// counts as zero and masks nothing.
constexpr std::uint8_t kPrioMask = 0xF0u;
}  // namespace

const reg::Behaviour<Nvic>& Nvic::behaviour() {
    // ISER and ICER share one read hook, as do ISPR and ICPR, because each pair shows the same
    // bits and differs in what a written 1 does. The write hooks change state without calling
    // dirty() themselves; they rely on before_write for that.
    static constexpr reg::Hook<Nvic> kHooks[] = {
        {.reg = &ISER, .read = &Nvic::read_iser, .write = &Nvic::wrote_iser},
        {.reg = &ICER, .read = &Nvic::read_iser, .write = &Nvic::wrote_icer},
        {.reg = &ISPR, .read = &Nvic::read_ispr, .write = &Nvic::wrote_ispr},
        {.reg = &ICPR, .read = &Nvic::read_ispr, .write = &Nvic::wrote_icpr},
        {.reg = &IABR, .read = &Nvic::read_iabr},
        {.reg = &IPR, .write = &Nvic::wrote_ipr},
        {.reg = &ICSR, .read = &Nvic::read_icsr, .write = &Nvic::wrote_icsr},
        {.reg = &AIRCR, .write = &Nvic::wrote_aircr},
        {.reg = &SHPR1, .write = &Nvic::wrote_shpr},
        {.reg = &SHPR2, .write = &Nvic::wrote_shpr},
        {.reg = &SHPR3, .write = &Nvic::wrote_shpr},
        {.reg = &SHCSR, .read = &Nvic::read_shcsr, .write = &Nvic::wrote_shcsr},
        {.reg = &STIR, .write = &Nvic::wrote_stir},
        {.reg = &DEMCR, .write = &Nvic::wrote_demcr},
    };
    static constexpr reg::Behaviour<Nvic> kBehaviour{kHooks, nullptr, &Nvic::before_write};
    return kBehaviour;
}

// A count above kMaxIrqs is cut to it, since the bit sets and prio_ have no room for more. The
// ICTR reset value must be in place before reset() loads the registers: 82 lines give (82 + 31) /
// 32 - 1 = 2, and 32 lines give 0.
Nvic::Nvic(Diagnostics& diag, int irq_count)
    : Peripheral(diag),
      irq_count_(irq_count < kMaxIrqs ? irq_count : kMaxIrqs),
      regs_(*this, diag, kMap, behaviour()) {
    // INTLINESNUM: the interrupt lines in 32s, minus one.
    regs_.set_reset(ICTR,
                    irq_count_ > 32 ? static_cast<std::uint32_t>((irq_count_ + 31) / 32 - 1) : 0u);
    reset();
}

// The remembered line levels are dropped too, so a line reported high afterwards counts as a new
// rising edge and pends its interrupt.
void Nvic::reset() {
    dirty();
    pending_.reset();
    active_.reset();
    enabled_.reset();
    level_.reset();
    prio_.fill(0);
    regs_.reset();
    // Fixed-priority exceptions are always enabled; so are SVCall, PendSV,
    // SysTick and the debug monitor. MemManage/BusFault/UsageFault follow
    // SHCSR.
    for (int e :
         {exc::NMI, exc::HardFault, exc::SVCall, exc::DebugMonitor, exc::PendSV, exc::SysTick}) {
        enabled_[e] = true;
    }
}

// A smaller number is more urgent. The three fixed exceptions are negative, so they outrank every
// programmable byte, which is 0 at the lowest.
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
    // With PRIGROUP 5 the low six bits are subpriority, so 0xE0 becomes 0xC0 and cannot preempt
    // another exception at 0xC0. With PRIGROUP 7 all eight bits go and each programmable priority
    // falls into group 0.
    const unsigned sub_bits = prigroup() + 1;  // PRIGROUP n: bits [n:0] are subpriority
    return p & ~((1 << sub_bits) - 1) & 0xFF;
}

bool Nvic::fault_enabled(int e) const {
    switch (e) {
        case exc::MemManage:
            return MEMFAULTENA.test(regs_[SHCSR]);
        case exc::BusFault:
            return BUSFAULTENA.test(regs_[SHCSR]);
        case exc::UsageFault:
            return USGFAULTENA.test(regs_[SHCSR]);
        default:
            return true;
    }
}

// Const because it fills only the mutable cache. 256 stands for nothing active: it lies above
// every priority byte, so any programmable group can still preempt.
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
    // Starts above the largest priority byte, 255, so the first candidate is accepted whatever its
    // priority.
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
    // Each mask can only lower the number, making the core harder to interrupt. BASEPRI 0 is
    // skipped because it means no masking, not priority 0. For BASEPRI 0x50 under PRIGROUP 5 the
    // limit is 0x40.
    int p = active_group_;
    const std::uint32_t bp = basepri & kPrioMask;
    if (bp != 0) {
        const unsigned sub_bits = prigroup() + 1;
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
    // Testing best_ alone is enough: the lowest full priority also has the lowest group priority.
    // The comparison is strict, so an equal group waits for the running handler to finish.
    if (best_ != 0 && group_priority(best_) < exec_priority) {
        return best_;
    }
    return 0;
}

// Ignores priorities and masks, so it can be true while next_exception returns 0.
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
    // The callbacks run on the change from not pending to pending; pending an exception twice has
    // no further effect. The bit is set first so that a callback sees the new state.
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
    // A rising edge pends the interrupt; a falling one leaves it pending, so a short pulse is not
    // lost.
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

// Fault flags accumulate until software clears them, hence the OR. BFAR keeps its earlier address
// when the new fault has none. The choice of exception does not depend on these registers, so the
// cache stays as it is.
void Nvic::record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t bfar,
                        bool bfar_valid) {
    regs_[CFSR] |= cfsr_bits;
    regs_[HFSR] |= hfsr_bits;
    if (bfar_valid) {
        regs_[BFAR] = bfar;
        regs_[CFSR] |= BFARVALID;
    }
}

void Nvic::reset_keeping_lines() {
    // The copy has to come before reset(), which clears level_.
    const auto lines = level_;
    reset();
    level_ = lines;
    pending_ |= lines;
}

// ---- the registers' behaviour

std::uint32_t Nvic::irq_bits(const std::bitset<kMaxExceptions>& b, unsigned word) const {
    std::uint32_t v = 0;
    for (int i = 0; i < 32; ++i) {
        // Word 1, bit 3 is IRQ 35, held at index 51 of the bit set. Bits past the wired interrupts
        // read 0.
        const int irq = static_cast<int>(word) * 32 + i;
        if (irq < irq_count_ && b[exc::FirstIrq + irq]) {
            v |= 1u << i;
        }
    }
    return v;
}

template <class F>
void Nvic::for_set_irqs(const reg::Write& w, F&& fn) {
    for (int i = 0; i < 32; ++i) {
        const int irq = static_cast<int>(w.index) * 32 + i;
        if (((w.written >> i) & 1u) && irq < irq_count_) {
            fn(exc::FirstIrq + irq);
        }
    }
    // One notification after the loop covers the whole word, so the core sees all its bits changed
    // together.
    changed();
}

void Nvic::wrote_iser(const reg::Write& w) {
    for_set_irqs(w, [this](int e) { enabled_[e] = true; });
}

void Nvic::wrote_icer(const reg::Write& w) {
    for_set_irqs(w, [this](int e) { enabled_[e] = false; });
}

void Nvic::wrote_ispr(const reg::Write& w) {
    for_set_irqs(w, [this](int e) { pending_[e] = true; });
}

void Nvic::wrote_icpr(const reg::Write& w) {
    // A level request still asserted stays pending.
    for_set_irqs(w, [this](int e) { pending_[e] = level_[e] && !active_[e]; });
}

// The bytes of interrupts the chip does not wire read 0 and keep nothing.
void Nvic::wrote_ipr(const reg::Write& w) {
    // A reference to the stored word, so clearing a byte here also changes what a later read
    // returns. With 10 interrupts, word 2 keeps the bytes of IRQ 8 and 9 and clears the other two.
    std::uint32_t& word = regs_.at(IPR, w.index);
    for (unsigned k = 0; k < 4; ++k) {
        const unsigned irq = 4 * w.index + k;
        if (irq < static_cast<unsigned>(irq_count_)) {
            prio_[exc::FirstIrq + irq] = static_cast<std::uint8_t>(word >> (8 * k));
        } else {
            word &= ~(0xFFu << (8 * k));
        }
    }
    changed();
}

// SHPR1 holds the bytes of exceptions 4..7, SHPR2 8..11, SHPR3 12..15.
void Nvic::wrote_shpr(const reg::Write& w) {
    // SHPR2 lies 4 bytes after SHPR1, so first is 8 and its top byte goes to exception 11, SVCall.
    const unsigned first = 4 + (w.offset - SHPR1.offset);
    for (unsigned k = 0; k < 4; ++k) {
        prio_[first + k] = static_cast<std::uint8_t>(w.value >> (8 * k));
    }
    changed();
}

std::uint32_t Nvic::read_icsr(std::uint32_t, unsigned) {
    std::uint32_t v = 0;
    const int act = active_vector ? active_vector() : 0;
    v |= VECTACTIVE.put(static_cast<std::uint32_t>(act));
    // VECTPENDING: the highest-priority pending enabled exception.
    v |= VECTPENDING.put(static_cast<std::uint32_t>(next_exception(1000)));
    bool isr_pending = false;
    for (int e = exc::FirstIrq; e < exception_count(); ++e) {
        // Counts disabled interrupts as well, unlike VECTPENDING.
        isr_pending = isr_pending || pending_[e];
    }
    v |= isr_pending ? ISRPENDING.mask() : 0u;
    v |= pending_[exc::SysTick] ? PENDSTSET.mask() : 0u;
    v |= pending_[exc::PendSV] ? PENDSVSET.mask() : 0u;
    v |= pending_[exc::NMI] ? NMIPENDSET.mask() : 0u;
    // RETTOBASE: no other active exception than the current one.
    v |= active_.count() <= 1 ? RETTOBASE.mask() : 0u;
    return v;
}

void Nvic::wrote_icsr(const reg::Write& w) {
    // A 0 bit leaves its exception alone. NMI has a set bit here but no clear bit.
    if (w.sets(NMIPENDSET)) {
        set_pending(exc::NMI);
    }
    if (w.sets(PENDSVSET)) {
        set_pending(exc::PendSV);
    }
    if (w.sets(PENDSVCLR)) {
        pending_[exc::PendSV] = false;
    }
    if (w.sets(PENDSTSET)) {
        set_pending(exc::SysTick);
    }
    if (w.sets(PENDSTCLR)) {
        pending_[exc::SysTick] = false;
    }
}

void Nvic::wrote_aircr(const reg::Write& w) {
    std::uint32_t& aircr = regs_[AIRCR];
    if (VECTKEY.get(w.written) != kVectKey) {
        // The register already holds the new value at this point, so the old one is put back.
        aircr = w.old;
        diag_.warn("aircr-key",
                   fmt::format("AIRCR write 0x{:08X} without VECTKEY 0x05FA (ignored)", w.written));
        return;
    }
    // PRIGROUP as the write gives it; VECTKEY reads VECTKEYSTAT.
    aircr = VECTKEY.put(kVectKeyStat) | PRIGROUP.put(PRIGROUP.get(w.written));
    // SYSRESETREQ resets the whole chip; VECTRESET the core alone (ARMv7-M
    // B3.2.6: meant for a debugger, with the core halted).
    if ((w.sets(SYSRESETREQ) || w.sets(VECTRESET)) && on_reset_request) {
        on_reset_request(w.sets(SYSRESETREQ));
    }
    changed();
}

std::uint32_t Nvic::read_shcsr(std::uint32_t stored, unsigned) {
    // The stored word supplies the enable bits; the active and pending bits are added from the
    // live state.
    std::uint32_t v = stored;
    v |= active_[exc::MemManage] ? MEMFAULTACT.mask() : 0u;
    v |= active_[exc::BusFault] ? BUSFAULTACT.mask() : 0u;
    v |= active_[exc::UsageFault] ? USGFAULTACT.mask() : 0u;
    v |= active_[exc::SVCall] ? SVCALLACT.mask() : 0u;
    v |= active_[exc::DebugMonitor] ? MONITORACT.mask() : 0u;
    v |= active_[exc::PendSV] ? PENDSVACT.mask() : 0u;
    v |= active_[exc::SysTick] ? SYSTICKACT.mask() : 0u;
    v |= pending_[exc::UsageFault] ? USGFAULTPENDED.mask() : 0u;
    v |= pending_[exc::MemManage] ? MEMFAULTPENDED.mask() : 0u;
    v |= pending_[exc::BusFault] ? BUSFAULTPENDED.mask() : 0u;
    v |= pending_[exc::SVCall] ? SVCALLPENDED.mask() : 0u;
    return v;
}

void Nvic::wrote_shcsr(const reg::Write&) {
    // The enables are already stored, where fault_enabled reads them, so the core needs only to be
    // told.
    changed();
}

void Nvic::wrote_stir(const reg::Write& w) {
    const std::uint32_t irq = INTID.get(w.written);
    // INTID has nine bits and can name up to 511, so the range check must precede the indexing in
    // set_pending.
    if (irq < static_cast<std::uint32_t>(irq_count_)) {
        set_pending(exc::FirstIrq + static_cast<int>(irq));
    }
}

void Nvic::wrote_demcr(const reg::Write& w) {
    if (w.changed(TRCENA) && on_trace_switch) {
        // Passes the state before the write: false means tracing has just been switched on.
        on_trace_switch(TRCENA.test(w.old));
    }
}

}  // namespace tw
