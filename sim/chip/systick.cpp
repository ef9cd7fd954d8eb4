#include "chip/systick.hpp"

namespace tw {

using namespace systick_reg;

const reg::Behaviour<SysTick>& SysTick::behaviour() {
    static constexpr reg::Hook<SysTick> kHooks[] = {
        {.reg = &CSR, .read = &SysTick::read_csr, .write = &SysTick::wrote_csr},
        {.reg = &RVR, .write = &SysTick::wrote_rvr},
        {.reg = &CVR, .read = &SysTick::read_cvr, .write = &SysTick::wrote_cvr},
    };
    static constexpr reg::Behaviour<SysTick> kBehaviour{kHooks, nullptr, &SysTick::before_write};
    return kBehaviour;
}

SysTick::SysTick(Diagnostics& diag, Scheduler& sched, std::function<void()> pend_exception)
    : Peripheral(diag), sched_(sched), pend_(std::move(pend_exception)),
      regs_(*this, diag, kMap, behaviour()) {
    reset();
}

SysTick::~SysTick() {
    sched_.cancel(event_);
}

void SysTick::reset() {
    sched_.cancel(event_);
    event_time_ = kNever;
    // SYST_RVR and SYST_CVR are UNKNOWN at reset (ARMv7-M); we start them at 0.
    regs_.reset();
    anchor_time_ = sched_.now();
    anchor_val_ = 0;
    wraps_ = 0;
}

// Brings VAL and COUNTFLAG up to now(). Normally the wrap event runs this at
// the exact cycle of the 1 -> 0 step; a register access that lands after a
// wrap whose event has not fired yet catches up here, so no wrap is lost.
void SysTick::sync() {
    const Picoseconds now = sched_.now();
    const bool enabled = this->enabled();
    if (!enabled || now <= anchor_time_) {
        anchor_time_ = enabled ? anchor_time_ : now;
        return;
    }
    const std::uint64_t n = edges(anchor_time_, now);
    anchor_time_ = now;
    if (n == 0) {
        return;
    }
    std::uint64_t wraps = 0;
    std::uint64_t from_zero = 0;  // clocks spent after first reaching 0
    if (anchor_val_ > 0) {
        if (n < anchor_val_) {
            anchor_val_ -= static_cast<std::uint32_t>(n);
            return;
        }
        wraps = 1;
        from_zero = n - anchor_val_;
    } else {
        from_zero = n;
    }
    std::uint32_t val = 0;
    const std::uint32_t load = regs_[RVR];
    if (load != 0) {
        const std::uint64_t period = std::uint64_t{load} + 1;
        wraps += from_zero / period;
        const std::uint64_t r = from_zero % period;  // 0: at 0; 1: just reloaded; ...
        val = r == 0 ? 0u : static_cast<std::uint32_t>(period - r);
    }
    anchor_val_ = val;
    if (wraps > 0) {
        wraps_ += wraps;
        regs_[CSR] |= COUNTFLAG;
        if (tickint() && pend_) {
            pend_();  // one pending bit, however many wraps
        }
    }
}

void SysTick::schedule() {
    Picoseconds when = kNever;
    if (enabled()) {
        std::uint64_t k = 0;  // counter clocks until the next 1 -> 0 step
        if (anchor_val_ > 0) {
            k = anchor_val_;
        } else if (regs_[RVR] != 0) {
            k = std::uint64_t{regs_[RVR]} + 1;
        }
        if (k != 0) {  // else it stays at 0
            const Picoseconds d = divisor();
            when = (anchor_time_ / d + k) * d;
        }
    }
    if (when == event_time_ && sched_.pending(event_)) {
        return;  // unchanged: keep the queued event
    }
    sched_.cancel(event_);
    event_time_ = when;
    if (when != kNever) {
        event_ = sched_.at(when, [this] {
            event_ = {};
            event_time_ = kNever;
            sync();
            schedule();
        });
    }
}

void SysTick::set_clock(ClockRate hclk) {
    if (hclk == hclk_ || hclk.period == 0) {
        return;
    }
    sync();
    hclk_ = hclk;
    schedule();
}

std::uint32_t SysTick::current() {
    sync();
    return anchor_val_;
}

bool SysTick::countflag() {
    sync();
    return COUNTFLAG.test(regs_[CSR]);
}

// ---------------------------------------------------------------- registers

// COUNTFLAG as of now; the read clears it.
std::uint32_t SysTick::read_csr(std::uint32_t, unsigned) {
    sync();
    return regs_[CSR];
}

std::uint32_t SysTick::read_cvr(std::uint32_t, unsigned) {
    sync();
    return anchor_val_;
}

// The count up to now runs under the settings before the write.
void SysTick::before_write(const reg::Register& r) {
    if (r.offset != CALIB.offset) {
        sync();
    }
}

void SysTick::wrote_csr(const reg::Write& w) {
    if (w.rose(ENABLE)) {
        anchor_time_ = sched_.now();  // counts from the next clock on
    }
    schedule();
}

// RELOAD is used at the next reload.
void SysTick::wrote_rvr(const reg::Write&) {
    schedule();
}

// Any write clears VAL and COUNTFLAG; the next clock reloads. No exception.
void SysTick::wrote_cvr(const reg::Write&) {
    regs_[CVR] = 0;
    anchor_val_ = 0;
    anchor_time_ = sched_.now();
    regs_[CSR] &= ~COUNTFLAG.mask();
    schedule();
}

}  // namespace tw
