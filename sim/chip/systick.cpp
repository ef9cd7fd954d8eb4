#include "systick.hpp"

namespace tw {

namespace {
constexpr std::uint32_t kCtrl = SysTick::CSR.offset, kLoad = SysTick::RVR.offset,
                        kVal = SysTick::CVR.offset, kCalibReg = SysTick::CALIB.offset;
constexpr std::uint32_t k24 = SysTick::RELOAD.mask();
static_assert(k24 == 0x00FFFFFFu);
}  // namespace

SysTick::SysTick(Diagnostics& diag, Scheduler& sched, std::function<void()> pend_exception)
    : Peripheral(diag), sched_(sched), pend_(std::move(pend_exception)) {
    reset();
}

SysTick::~SysTick() {
    sched_.cancel(event_);
}

void SysTick::reset() {
    sched_.cancel(event_);
    event_time_ = kNever;
    // SYST_RVR and SYST_CVR are UNKNOWN at reset (ARMv7-M); we start them at 0.
    enable_ = tickint_ = clksource_ = countflag_ = false;
    load_ = 0;
    anchor_time_ = sched_.now();
    anchor_val_ = 0;
    wraps_ = 0;
}

// Brings VAL and COUNTFLAG up to now(). Normally the wrap event runs this at
// the exact cycle of the 1 -> 0 step; a register access that lands after a
// wrap whose event has not fired yet catches up here, so no wrap is lost.
void SysTick::sync() {
    const Cycles now = sched_.now();
    if (!enable_ || now <= anchor_time_) {
        anchor_time_ = enable_ ? anchor_time_ : now;
        return;
    }
    const Cycles n = edges(anchor_time_, now);
    anchor_time_ = now;
    if (n == 0) {
        return;
    }
    std::uint64_t wraps = 0;
    Cycles from_zero = 0;  // clocks spent after first reaching 0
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
    if (load_ != 0) {
        const Cycles period = Cycles{load_} + 1;
        wraps += from_zero / period;
        const Cycles r = from_zero % period;  // 0: at 0; 1: just reloaded; ...
        val = r == 0 ? 0u : static_cast<std::uint32_t>(period - r);
    }
    anchor_val_ = val;
    if (wraps > 0) {
        wraps_ += wraps;
        countflag_ = true;
        if (tickint_ && pend_) {
            pend_();  // one pending bit, however many wraps
        }
    }
}

void SysTick::schedule() {
    Cycles when = kNever;
    if (enable_) {
        Cycles k = 0;  // counter clocks until the next 1 -> 0 step
        if (anchor_val_ > 0) {
            k = anchor_val_;
        } else if (load_ != 0) {
            k = Cycles{load_} + 1;
        }
        if (k != 0) {  // else it stays at 0
            const Cycles d = divisor();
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
    return countflag_;
}

std::uint32_t SysTick::read(std::uint32_t offset, unsigned size) {
    std::uint32_t v = 0;
    switch (offset & ~3u) {
        case kCtrl:
            sync();
            v = (enable_ ? kCtrlEnable : 0u) | (tickint_ ? kCtrlTickint : 0u) |
                (clksource_ ? kCtrlClksource : 0u) | (countflag_ ? kCtrlCountflag : 0u);
            countflag_ = false;  // cleared by reading SYST_CSR
            break;
        case kLoad:
            v = load_;
            break;
        case kVal:
            sync();
            v = anchor_val_;
            break;
        case kCalibReg:
            v = CALIB.reset;
            break;
        default:
            return unmodelled(offset, false);
    }
    return lane(v, offset, size);
}

void SysTick::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    switch (offset & ~3u) {
        case kCtrl: {
            sync();  // count up to now under the old settings
            const std::uint32_t old = (enable_ ? kCtrlEnable : 0u) |
                                      (tickint_ ? kCtrlTickint : 0u) |
                                      (clksource_ ? kCtrlClksource : 0u);
            const std::uint32_t v = merge(old, offset, size, value);
            const bool was_enabled = enable_;
            enable_ = (v & kCtrlEnable) != 0;
            tickint_ = (v & kCtrlTickint) != 0;
            clksource_ = (v & kCtrlClksource) != 0;
            if (enable_ && !was_enabled) {
                anchor_time_ = sched_.now();  // counts from the next clock on
            }
            break;
        }
        case kLoad:
            sync();
            load_ = merge(load_, offset, size, value) & k24;  // used at the next reload
            break;
        case kVal:
            // Any write clears VAL and COUNTFLAG; the next clock reloads. No exception.
            sync();
            anchor_val_ = 0;
            anchor_time_ = sched_.now();
            countflag_ = false;
            break;
        case kCalibReg:
            return;  // read-only
        default:
            unmodelled(offset, true);
            return;
    }
    schedule();
}

}  // namespace tw
