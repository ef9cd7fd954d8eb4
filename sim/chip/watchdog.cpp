/*
 * Models two watchdog timers as register blocks whose counters are worked out from the time
 * instead of being ticked. Each class keeps a count with the time it was valid and derives the
 * present count by dividing the time since then by the step length. One scheduler event waits at
 * the next moment that matters, and is cancelled and placed again when a write moves that moment.
 * Register hooks drive it all: in Iwdg the keys open, start and reload, while in Wwdg before_write
 * saves the old count, the hook applies the write, and after_write renews interrupt and event.
 */
#include "chip/watchdog.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tw {

// ---------------------------------------------------------------- IWDG

namespace {
using namespace iwdg_reg;
}  // namespace

const reg::Behaviour<Iwdg>& Iwdg::behaviour() {
    static constexpr reg::Hook<Iwdg> kHooks[] = {
        {.reg = &KR, .write = &Iwdg::wrote_kr},
        {.reg = &PRR, .write = &Iwdg::wrote_pr},
        {.reg = &RLR, .write = &Iwdg::wrote_rlr},
        {.reg = &iwdg_reg::SR, .read = &Iwdg::read_sr},
    };
    static constexpr reg::Behaviour<Iwdg> kBehaviour{kHooks};
    return kBehaviour;
}

Iwdg::Iwdg(Diagnostics& diag, Scheduler& sched, Picoseconds lsi_period,
           std::function<Picoseconds()> start_lsi, std::function<void()> on_reset)
    : Peripheral(diag), sched_(sched), lsi_period_(lsi_period), start_lsi_(std::move(start_lsi)),
      on_reset_(std::move(on_reset)), regs_(*this, diag, kMap, behaviour()) {
    // Comes last, since reset() uses the register bank and the scheduler reference set up above.
    reset();
}

Iwdg::~Iwdg() {
    // The pending event captures `this`, so it must not outlive the object; the scheduler must
    // still exist here.
    sched_.cancel(event_);
}

void Iwdg::reset() {
    sched_.cancel(event_);
    regs_.reset();
    open_ = false;
    running_ = false;
    pr_ = pr_next_ = 0;
    rl_ = rl_next_ = RL.get(RLR.reset);
    pr_done_ = rl_done_ = 0;
    start_ = 0;
    from_ = 0xFFF;
    expiry_ = kNever;
}

// One count of the counter: 4 << PR LSI periods (PR = 6 and 7: 256).
Picoseconds Iwdg::tick() const noexcept {
    return lsi_period_ * (Picoseconds{4} << std::min(pr_, 6u));
}

// The values written to PR and RLR reach the counter's domain five LSI
// periods after the write.
void Iwdg::settle() {
    const Picoseconds now = sched_.now();
    if (now >= pr_done_) {
        pr_ = pr_next_;
    }
    if (now >= rl_done_) {
        rl_ = rl_next_;
    }
}

std::uint32_t Iwdg::read_sr(std::uint32_t, unsigned) {
    const Picoseconds now = sched_.now();
    // The bits come from the clock, not from the stored register, so no event is needed to clear
    // them. At exactly pr_done_ PVU reads 0, the same instant from which settle() takes the value.
    return (now < pr_done_ ? PVU.mask() : 0u) | (now < rl_done_ ? RVU.mask() : 0u);
}

void Iwdg::reload(std::uint32_t value) {
    settle();
    const Picoseconds now = sched_.now();
    // Before the LSI is ready start_ lies in the future, and a reload then must not pull it back
    // to now.
    start_ = std::max(start_, now);
    from_ = value;
    // The count 0 lasts a full tick too, hence the + 1: with PR = 2 and RL = 99 the expiry is 100
    // * 16 = 1600 LSI periods after start_.
    expiry_ = start_ + (Picoseconds{from_} + 1) * tick();
    sched_.cancel(event_);
    event_ = sched_.at(expiry_, [this] {
        // The handle and running_ are cleared before the callback, which may lead back into
        // reset().
        event_ = {};
        running_ = false;
        if (on_reset_) {
            on_reset_();
        }
    });
}

void Iwdg::wrote_kr(const reg::Write& w) {
    const std::uint32_t key = KEY.get(w.written);
    // Worked out anew for every key, so a start or reload key also closes PR and RLR.
    open_ = key == kKeyAccess;
    // A start key while running falls through both branches and leaves the count alone.
    if (key == kKeyStart && !running_) {
        running_ = true;
        start_ = start_lsi_ ? start_lsi_() : sched_.now();
        reload(0xFFF);
    } else if (key == kKeyReload && running_) {
        settle();
        reload(rl_);
    }
}

void Iwdg::wrote_pr(const reg::Write& w) {
    if (!open_) {
        // The bank already holds the new value when the hook runs, so ignoring the write means
        // putting the old one back.
        regs_[PRR] = w.old;
        diag_.warn("iwdg-locked", fmt::format("write of 0x{:X} to IWDG PR without the key 0x5555 "
                                              "first: ignored",
                                              w.written));
        return;
    }
    settle();
    pr_next_ = PR.get(w.value);
    pr_done_ = sched_.now() + kUpdateLsiPeriods * lsi_period_;
}

void Iwdg::wrote_rlr(const reg::Write& w) {
    if (!open_) {
        regs_[RLR] = w.old;
        diag_.warn("iwdg-locked", fmt::format("write of 0x{:X} to IWDG RLR without the key 0x5555 "
                                              "first: ignored",
                                              w.written));
        return;
    }
    settle();
    rl_next_ = RL.get(w.value);
    rl_done_ = sched_.now() + kUpdateLsiPeriods * lsi_period_;
}

std::uint32_t Iwdg::counter() const noexcept {
    const Picoseconds now = sched_.now();
    if (!running_ || now < start_) {
        return from_;
    }
    const Picoseconds steps = (now - start_) / tick();
    // The count stays at 0 during the last tick before expiry: from 3 it gives 3, 2, 1, 0 over
    // four ticks.
    return steps >= from_ ? 0u : from_ - static_cast<std::uint32_t>(steps);
}

// ---------------------------------------------------------------- WWDG

namespace {
namespace ww = wwdg_reg;
constexpr std::uint32_t kT6 = 0x40;
}  // namespace

const reg::Behaviour<Wwdg>& Wwdg::behaviour() {
    static constexpr reg::Hook<Wwdg> kHooks[] = {
        {.reg = &ww::CR, .read = &Wwdg::read_cr, .write = &Wwdg::wrote_cr},
        {.reg = &ww::CFR, .write = &Wwdg::wrote_cfr},
    };
    static constexpr reg::Behaviour<Wwdg> kBehaviour{kHooks, &Wwdg::catch_up, &Wwdg::before_write,
                                                     &Wwdg::after_write};
    return kBehaviour;
}

Wwdg::Wwdg(Diagnostics& diag, Scheduler& sched, IrqSink& irqs, int irq,
           std::function<void()> on_reset)
    : Peripheral(diag), sched_(sched), irqs_(irqs), irq_(irq), on_reset_(std::move(on_reset)),
      regs_(*this, diag, ww::kMap, behaviour()) {
    reset();
}

Wwdg::~Wwdg() {
    sched_.cancel(event_);
}

void Wwdg::reset() {
    sched_.cancel(event_);
    regs_.reset();
    started_ = false;
    base_ = ww::T.get(ww::CR.reset);
    base_time_ = sched_.now();
    resetting_ = false;
    // After the bank's reset, so that the level is worked out from the cleared registers and a
    // raised line drops.
    update_irq();
}

void Wwdg::set_clock(ClockRate clk) {
    if (clk == clk_) {
        return;
    }
    // Must be read before clk_ changes, because count_now() divides the elapsed time by the old
    // step. The part of a step already gone is dropped by the new anchor.
    const std::uint32_t now_count = count_now();
    clk_ = clk;
    if (started_) {
        anchor(now_count);
        reschedule();
    }
}

Picoseconds Wwdg::step() const noexcept {
    // With WDGTB = 3 a step is 4096 * 8 = 32768 clock periods. CFR is read live, so a write to it
    // changes the result at once.
    return clk_.period * kPclkDivider * (Picoseconds{1} << ww::WDGTB.get(regs_[ww::CFR]));
}

std::uint32_t Wwdg::count_now() const noexcept {
    if (!started_) {
        return base_;
    }
    const Picoseconds steps = (sched_.now() - base_time_) / step();
    // The mask wraps the 7-bit counter: from 0x02, five steps give 0x7D.
    return static_cast<std::uint32_t>((base_ - steps) & 0x7Fu);
}

// The counter is `value` from now, with a step boundary now.
void Wwdg::anchor(std::uint32_t value) {
    base_ = value & 0x7Fu;
    base_time_ = sched_.now();
}

// The counter runs from the block's first access after a reset.
void Wwdg::catch_up() {
    if (!started_) {
        started_ = true;
        anchor(base_);
        reschedule();
    }
}

std::uint32_t Wwdg::read_cr(std::uint32_t stored, unsigned) {
    // The T bits stored in CR are those last written, so the running count takes their place; WDGA
    // comes from the register.
    return ww::WDGA.mask() & stored ? ww::WDGA.mask() | count_now() : count_now();
}

void Wwdg::before_write(const reg::Register&) {
    catch_up();
    // The hooks may anchor the counter anew, so the count they compare or carry on from is saved
    // here.
    count_before_ = count_now();
}

// A write to CR reloads the counter with T; with WDGA set before the write
// a counter above the window resets the chip, and so does T6 = 0 with the
// watchdog armed.
void Wwdg::wrote_cr(const reg::Write& w) {
    const bool armed_before = ww::WDGA.test(w.old);
    if (armed_before) {
        regs_[ww::CR] |= ww::WDGA.mask();  // cleared only by a reset
    }
    const std::uint32_t window = ww::W.get(regs_[ww::CFR]);
    // A write that does not reach the byte holding T leaves the counter running as it was.
    if ((w.lanes & ww::T.mask()) != 0) {
        anchor(ww::T.get(w.value));
    }
    // With W = 0x50 a write at count 0x5A resets the chip and one at 0x50 does not. The test uses
    // the saved count, since anchor() has already put T in place.
    if (armed_before && count_before_ > window) {
        fire_reset();
    } else if (ww::WDGA.test(regs_[ww::CR]) && (count_now() & kT6) == 0) {
        fire_reset();
    }
}

// EWI is set by software and cleared only by a reset; a new WDGTB starts a
// step of its own from the count before the write.
void Wwdg::wrote_cfr(const reg::Write& w) {
    regs_[ww::CFR] |= ww::EWI.mask() & w.old;
    if (w.changed(ww::WDGTB)) {
        // count_now() would divide the time since the old anchor by the new step, as CFR already
        // holds the new WDGTB; count_before_ was taken with the old one.
        anchor(count_before_);
    }
}

void Wwdg::after_write(const reg::Register&) {
    update_irq();
    reschedule();
}

// Steps from the anchor to the next time after now the counter is `v`.
Picoseconds Wwdg::steps_to(std::uint32_t v) const noexcept {
    const Picoseconds elapsed = (sched_.now() - base_time_) / step();
    Picoseconds k = (base_ - v) & 0x7Fu;
    // A count met at this very instant is taken a full turn of 128 steps later, so a handled event
    // is not placed again at the same time. From base 0x7F to 0x40 is 63 steps; with 63 elapsed
    // the answer is 191, with 200 elapsed 319.
    if (k <= elapsed) {
        k += 0x80 * ((elapsed - k) / 0x80 + 1);
    }
    return k;
}

// The next step that matters: the counter reaching 0x40 (EWIF) or going
// past it (T6 clears: a reset when armed).
void Wwdg::reschedule() {
    sched_.cancel(event_);
    // While a reset is under way no new event is placed; reset() clears the flag.
    if (!started_ || resetting_) {
        return;
    }
    const Picoseconds k = std::min(steps_to(kT6), steps_to(kT6 - 1));
    event_ = sched_.at(base_time_ + k * step(), [this] {
        event_ = {};
        on_step_event();
    });
}

void Wwdg::on_step_event() {
    // The event lies on a step boundary, so the count is exactly the value it was placed for. EWIF
    // is set whether or not the watchdog is armed.
    const std::uint32_t c = count_now();
    if (c == kT6) {
        regs_[ww::SR] |= ww::EWIF.mask();
        update_irq();
    } else if (c == kT6 - 1 && ww::WDGA.test(regs_[ww::CR])) {
        fire_reset();
        return;
    }
    reschedule();
}

void Wwdg::update_irq() {
    const bool level =
        ww::EWIF.test(regs_[ww::SR]) && ww::EWI.test(regs_[ww::CFR]);
    // The sink hears of changes alone, so this can be called after any write.
    if (level != irq_level_) {
        irq_level_ = level;
        irqs_.set_irq_level(irq_, level);
    }
}

void Wwdg::fire_reset() {
    if (resetting_) {
        return;
    }
    // Set before the callback, which may call reset() and clear it again; until then further
    // causes are ignored.
    resetting_ = true;
    sched_.cancel(event_);
    if (on_reset_) {
        on_reset_();
    }
}

}  // namespace tw
