#include "chip/timer.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

namespace tw {

namespace {
using namespace tim_reg;
constexpr std::uint32_t kDierDma = UDE | CC1DE | CC2DE | CC3DE | CC4DE | TDE;
constexpr std::uint32_t kIrqFlags = UIF | CC1IF | CC2IF | CC3IF | CC4IF | TIF;
static_assert(reg::implemented(CR1.fields) == 0x03FFu && reg::implemented(CR2.fields) == 0x00F8u &&
              reg::implemented(SMCR.fields) == 0xFFF7u && reg::implemented(DIER.fields) == 0x5F5Fu &&
              reg::implemented(CCER.fields) == 0xBBBBu && reg::implemented(CCMR1.fields) == 0xFFFFu &&
              reg::implemented(CCMR2.fields) == 0xFFFFu && kDierDma == 0x5F00u &&
              kIrqFlags == 0x005Fu);

constexpr std::uint32_t cc_flag(int i) {
    return CC1IF.at(static_cast<unsigned>(i), 1);
}
constexpr std::uint32_t cc_overcapture(int i) {
    return CC1OF.at(static_cast<unsigned>(i), 1);
}

// Reserved settings, each reported once (one bit each).
constexpr unsigned kWarnEncoderInputs = 1u << 0, kWarnPolarity = 1u << 1, kWarnCkd = 1u << 2,
                   kWarnSms = 1u << 3;
// CCxS of a channel the timer does not have (TIM9's CH3/CH4, TIM10's CH2..):
// read as a capture from TRC with CCxE = 0, which nothing looks at.
constexpr unsigned kNoChannel = 3;

// SMCR.SMS and SMCR.TS values (RM0383 13.4.3)
constexpr unsigned kSmsReset = 4, kSmsGated = 5, kSmsTrigger = 6, kSmsExternal = 7;
constexpr unsigned kTsTi1fEd = 4, kTsTi1fp1 = 5, kTsTi2fp2 = 6;

// The input filter ICxF (RM0383 13.4.7, IC1F): the sampling period in timer
// clocks and the number N of consecutive equal samples that validate a new
// level. ICxF = 0000: no filter.
struct InputFilter {
    std::uint64_t period;
    unsigned samples;
};
InputFilter input_filter(unsigned icf, unsigned ckd) {
    // fDTS = fCK_INT / 1, 2, 4 (CKD = 00, 01, 10; 11 is reserved, taken as 4)
    const std::uint64_t dts = ckd == 0 ? 1 : ckd == 1 ? 2 : 4;
    struct Entry {
        std::uint64_t fck_int_period;  // 0: fDTS / dts_div
        std::uint64_t dts_div;
        unsigned n;
    };
    static constexpr Entry kTable[16] = {
        {0, 0, 0},  {1, 0, 2},  {1, 0, 4},  {1, 0, 8},  {0, 2, 6},  {0, 2, 8},
        {0, 4, 6},  {0, 4, 8},  {0, 8, 6},  {0, 8, 8},  {0, 16, 5}, {0, 16, 6},
        {0, 16, 8}, {0, 32, 5}, {0, 32, 6}, {0, 32, 8},
    };
    const Entry& e = kTable[icf & 0xFu];
    if (e.n == 0) {
        return {0, 0};
    }
    return {e.fck_int_period != 0 ? e.fck_int_period : e.dts_div * dts, e.n};
}
}  // namespace

GpTimer::GpTimer(std::string name, unsigned counter_bits, int irq, Diagnostics& diag,
                 Scheduler& sched, IrqSink& irqs)
    : GpTimer(std::move(name), counter_bits == 16 ? kShape16 : kShape32, irq, diag, sched, irqs) {}

GpTimer::GpTimer(std::string name, const Shape& shape, int irq, Diagnostics& diag,
                 Scheduler& sched, IrqSink& irqs)
    : Peripheral(diag),
      name_(std::move(name)),
      shape_(shape),
      bits_(shape.counter_bits == 16 ? 16u : 32u),
      mask_(bits_ == 16 ? 0xFFFFu : 0xFFFFFFFFu),
      irq_(irq),
      sched_(sched),
      irqs_(irqs),
      regs_(*this, diag, *shape.map, behaviour(shape)) {
    advanced_ = shape.map == &kMapAdvanced;
    reset();
}

void GpTimer::set_advanced_irqs(AdvancedIrqs irqs) {
    adv_irqs_ = irqs;
    adv_level_ = {};
    update_irq();
}

GpTimer::~GpTimer() {
    for (auto& h : dt_event_) {
        sched_.cancel(h);
    }
    sched_.cancel(event_);
    for (auto& h : filter_event_) {
        sched_.cancel(h);
    }
}

void GpTimer::decode_setup() noexcept {
    sms_ = SMS.get(regs_[SMCR]);
    if (!shape_.encoder && sms_ >= 1 && sms_ <= 3) {
        sms_ = 0;  // reserved on TIM9: the controller stays off (warned)
    }
    ts_ = TS.get(regs_[SMCR]);
    for (int i = 0; i < 4; ++i) {
        if (i >= shape_.channels) {
            // A channel the timer does not have: neither an output nor an
            // input the captures look at.
            setup_[static_cast<std::size_t>(i)] = ChannelSetup{.ccs = kNoChannel};
            continue;
        }
        const auto ch = static_cast<unsigned>(i % 2);
        const std::uint32_t m = ccmr(i / 2);
        const auto n = static_cast<unsigned>(i);
        ChannelSetup& c = setup_[static_cast<std::size_t>(i)];
        c.ccs = CC1S.at(ch, 8).get(m);
        c.ocm = OC1M.at(ch, 8).get(m);
        c.ocpe = OC1PE.at(ch, 8).test(m);
        c.icpsc = IC1PSC.at(ch, 8).get(m);
        c.icf = c.ccs != 0 ? IC1F.at(ch, 8).get(m) : 0u;
        c.cce = CC1E.at(n, 4).test(regs_[CCER]);
        c.ccp = CC1P.at(n, 4).test(regs_[CCER]);
        c.ccnp = CC1NP.at(n, 4).test(regs_[CCER]);
        c.ccne = advanced_ && i < 3 && CC1NE.at(n, 4).test(regs_[CCER]);
    }
}

void GpTimer::reset() {
    sched_.cancel(event_);
    event_time_ = kNever;
    // The registers of TIM2..TIM5 reset to 0, except ARR: all ones of the
    // counter's width (0xFFFF on TIM3/TIM4, 0xFFFFFFFF on TIM2/TIM5), as the
    // silicon reads after a reset or an RCC reset pulse.
    regs_.reset();
    decode_setup();
    psc_active_ = 0;
    arr_active_ = regs_[ARR];
    ccr_active_ = {};
    running_ = false;
    tb_ = 0;
    cb_ = 0;
    phase_ = 0;
    checked_to_ = sched_.now();
    for (int x = 0; x < 4; ++x) {
        sched_.cancel(filter_event_[x]);
        filter_time_[x] = kNever;
    }
    tif_ = ti_;
    tifp_ = {ti_[0], ti_[1]};
    icpsc_count_ = {};
    external_edges_ = 0;
    ref_ = {};
    update_count_ = 0;
    psc_writes_ = {};
    events_fired_ = 0;
    warned_ = 0;
    rep_ = 0;
    for (auto& h : dt_event_) {
        sched_.cancel(h);
    }
    dt_oc_ = dt_ocn_ = dt_ref_ = {};
    refresh_outputs();
    update_irq();
}

// 12.4.18: DTG[7:5] = 0xx: DTG x tDTS; 10x: (64 + DTG[5:0]) x 2 tDTS;
// 110: (32 + DTG[4:0]) x 8 tDTS; 111: (32 + DTG[4:0]) x 16 tDTS; tDTS the
// timer clock times 1, 2 or 4 (CKD).
Picoseconds GpTimer::dead_time() const noexcept {
    const unsigned ckd = CKD.get(regs_[CR1]);
    const Picoseconds dts = clk_.period * (ckd == 0 ? 1u : ckd == 1 ? 2u : 4u);
    const unsigned dtg = DTG.get(regs_[BDTR]);
    if ((dtg & 0x80u) == 0) {
        return dtg * dts;
    }
    if ((dtg & 0xC0u) == 0x80u) {
        return (64u + (dtg & 0x3Fu)) * 2u * dts;
    }
    if ((dtg & 0xE0u) == 0xC0u) {
        return (32u + (dtg & 0x1Fu)) * 8u * dts;
    }
    return (32u + (dtg & 0x1Fu)) * 16u * dts;
}

bool GpTimer::break_active() const noexcept {
    const std::uint32_t bdtr = regs_[BDTR];
    return advanced_ && BKE.test(bdtr) && (BKP.test(bdtr) ? break_in_ : !break_in_);
}

// A break (12.4.19): MOE clears at once, BIF sets; the outputs go to their
// off state.
void GpTimer::break_event(const char* why) {
    regs_[BDTR] &= ~MOE.mask();
    regs_[SR] |= BIF.mask();
    (void)why;
    refresh_outputs();
    update_irq();
}

void GpTimer::set_break_input(bool level) {
    if (level == break_in_) {
        return;
    }
    break_in_ = level;
    if (break_active()) {
        break_event("BKIN");
    }
}

void GpTimer::wrote_bdtr(const reg::Write& w) {
    // MOE cannot be set while the break input is active.
    if (break_active() && MOE.test(regs_[BDTR])) {
        regs_[BDTR] &= ~MOE.mask();
    }
    if (w.rose(BKE) && break_active()) {
        break_event("BKIN");
    }
}

void GpTimer::wrote_cr2(const reg::Write&) {}

// BIF cannot be cleared while the break input is active (12.4.18).
void GpTimer::wrote_sr_advanced(const reg::Write&) {
    if (break_active()) {
        regs_[SR] |= BIF.mask();
    }
}

void GpTimer::on_output_n(int channel, std::function<void(std::optional<bool>)> listener) {
    auto& v = out_n_listeners_.at(static_cast<std::size_t>(channel - 1));
    v.push_back(std::move(listener));
    v.back()(out_n_[static_cast<std::size_t>(channel - 1)]);
}

void GpTimer::emit(int i, bool complementary, std::optional<bool> level) {
    auto& now = complementary ? out_n_[static_cast<std::size_t>(i)] : out_[i];
    if (now == level) {
        return;
    }
    now = level;
    for (auto& l : complementary ? out_n_listeners_[static_cast<std::size_t>(i)] : out_listeners_[i]) {
        l(level);
    }
}

// TIM1's channel outputs (12.4.9, table 71): with MOE = 1, OCx and OCxN
// from OCxREF through the dead-time generator (each rising edge delayed by
// the dead time; a pulse shorter than it is not made), each enabled by
// CCxE / CCxNE (the other, with OSSR = 1, held at its inactive level) and
// through its polarity; with MOE = 0 and OSSI = 1 the idle levels OISx /
// OISxN, with OSSI = 0 not driven.
void GpTimer::refresh_advanced(int i) {
    const std::uint32_t cr2 = regs_[CR2], bdtr = regs_[BDTR], ccer = regs_[CCER];
    const auto n = static_cast<unsigned>(i);
    const bool moe = MOE.test(bdtr), ossr = OSSR.test(bdtr), ossi = OSSI.test(bdtr);
    const bool e = CC1E.at(n, 4).test(ccer), p = CC1P.at(n, 4).test(ccer);
    const bool has_n = i < 3;
    const bool ne = has_n && CC1NE.at(n, 4).test(ccer), np = has_n && CC1NP.at(n, 4).test(ccer);
    const bool out_ch = ccs(i) == 0;
    if (!moe) {
        if (has_n) {
            sched_.cancel(dt_event_[n]);
        }
        const bool driven = ossi && (e || ne);
        emit(i, false, driven && e ? std::optional<bool>(OIS1.at(2 * n, 1).test(cr2)) : std::nullopt);
        if (has_n) {
            emit(i, true,
                 driven && ne ? std::optional<bool>(OIS1N.at(2 * n, 1).test(cr2)) : std::nullopt);
        }
        return;
    }
    if (!out_ch) {
        emit(i, false, std::nullopt);
        if (has_n) {
            emit(i, true, std::nullopt);
        }
        return;
    }
    const bool ref = ref_[i];
    if (!has_n) {
        emit(i, false, e ? std::optional<bool>(ref != p) : (ossr ? std::optional<bool>(p) : std::nullopt));
        return;
    }
    if (e && ne) {
        // The dead-time generator: the edge that turns an output off now,
        // the one that turns the other on after the dead time.
        if (ref != dt_ref_[n] || (dt_oc_[n] == dt_ocn_[n] && !sched_.pending(dt_event_[n]))) {
            dt_ref_[n] = ref;
            sched_.cancel(dt_event_[n]);
            const Picoseconds dt = dead_time();
            if (ref) {
                dt_ocn_[n] = false;
            } else {
                dt_oc_[n] = false;
            }
            if (dt == 0) {
                (ref ? dt_oc_[n] : dt_ocn_[n]) = true;
            } else {
                dt_event_[n] = sched_.at(sched_.now() + dt, [this, i, n] {
                    dt_event_[n] = {};
                    (dt_ref_[n] ? dt_oc_[n] : dt_ocn_[n]) = true;
                    refresh_advanced(i);
                });
            }
        }
        emit(i, false, dt_oc_[n] != p);
        emit(i, true, dt_ocn_[n] != np);
        return;
    }
    sched_.cancel(dt_event_[n]);
    dt_ref_[n] = ref;
    dt_oc_[n] = ref;
    dt_ocn_[n] = !ref;
    // One output alone follows OCxREF (OCxN too: table 71, CCxE = 0).
    emit(i, false, e ? std::optional<bool>(ref != p) : (ossr && ne ? std::optional<bool>(p) : std::nullopt));
    emit(i, true, ne ? std::optional<bool>(ref != np) : (ossr && e ? std::optional<bool>(np) : std::nullopt));
}

// ---------------------------------------------------------------- time base

bool GpTimer::time_driven() const noexcept {
    // Internal clock: slave mode disabled, reset or trigger mode, gated mode
    // while TRGI is high. The counter is blocked while the active ARR is 0.
    const unsigned m = sms();
    const bool clocked =
        m == 0 || m == kSmsReset || m == kSmsTrigger || (m == kSmsGated && trgi_high());
    return enabled() && clocked && (regs_[SMCR] & ECE.mask()) == 0 && arr_active_ != 0;
}

// TRGI as a level (gated mode): TI1FP1 or TI2FP2; the other sources never
// rise here.
bool GpTimer::trgi_high() const noexcept {
    switch (ts()) {
        case kTsTi1fp1:
            return tif_[0] != ccp(0);
        case kTsTi2fp2:
            return tif_[1] != ccp(1);
        default:
            return false;
    }
}

std::uint32_t GpTimer::count_at(Picoseconds t) const noexcept {
    if (!running_ || t <= tb_) {
        return cb_;
    }
    const std::uint64_t k = (t - tb_) / div();
    return static_cast<std::uint32_t>((std::uint64_t{cb_} + k) & mask64());
}

// Moves the anchor to the start of the count under way at now(), keeping
// the prescaler phase. Only valid after advance(now).
void GpTimer::anchor_now() {
    const Picoseconds now = sched_.now();
    if (!running_ || now <= tb_) {
        return;
    }
    const std::uint64_t k = (now - tb_) / div();
    cb_ = static_cast<std::uint32_t>((std::uint64_t{cb_} + k) & mask64());
    tb_ += k * div();
}

// Output-compare matches (CNT becoming CCRx) in (checked_to_, limit] of the
// run under way set CCxIF. The match with 0 at an overflow is overflow()'s.
void GpTimer::mark_matches(Picoseconds limit) {
    if (!running_) {
        return;
    }
    const std::uint64_t run = steps_to_update();
    for (int i = 0; i < 4; ++i) {
        if (ccs(i) != 0) {
            continue;
        }
        const std::uint64_t s = steps_to(ccr_active_[i]);
        if (s == 0 || s >= run) {
            continue;
        }
        const Picoseconds t = tb_ + s * div();
        if (t > checked_to_ && t <= limit) {
            regs_[SR] |= cc_flag(i);
        }
    }
}

// Brings the counter up to `t`: every overflow due by then happens, in order,
// at its own time. The scheduled event normally does this at the exact cycle;
// a register access that lands a little after a due event catches up here.
void GpTimer::advance(Picoseconds t) {
    while (running_) {
        const Picoseconds tu = update_time();
        mark_matches(std::min(t, tu));
        if (tu > t) {
            break;
        }
        checked_to_ = tu;
        overflow(tu);
    }
    checked_to_ = std::max(checked_to_, t);
}

void GpTimer::overflow(Picoseconds when) {
    tb_ = when;
    cb_ = 0;
    phase_ = 0;
    bool event = (regs_[CR1] & UDIS.mask()) == 0;
    // TIM1: the repetition counter counts overflows down; the update event
    // comes at the overflow that finds it at 0 (12.3.3).
    if (advanced_ && rep_ > 0) {
        --rep_;
        event = false;
    }
    if (event) {
        update_event(UpdateCause::Overflow);
    }
    for (int i = 0; i < 4; ++i) {
        if (ccs(i) == 0 && ccr_active_[i] == 0) {
            regs_[SR] |= cc_flag(i);  // CNT becomes 0 == CCRx
        }
    }
    if (event && (regs_[CR1] & OPM.mask()) != 0) {
        regs_[CR1] &= ~CEN.mask();  // one-pulse mode: the counter stops at the update event
    }
    if (!time_driven()) {
        running_ = false;
    }
    if (event) {
        for (auto& l : update_listeners_) {
            l();
        }
    }
}

// The update event: preload registers become active, UIF sets (not for a
// UG while URS = 1).
void GpTimer::update_event(UpdateCause cause) {
    psc_active_ = regs_[PSC];
    arr_active_ = regs_[ARR];  // with ARPE = 0 the two are always equal
    for (unsigned i = 0; i < static_cast<unsigned>(shape_.channels); ++i) {
        ccr_active_[i] = regs_.at(CCR, i);  // likewise for channels with OCxPE = 0
    }
    if (advanced_) {
        rep_ = REP.get(regs_[RCR]);
        // Automatic output enable: MOE sets again at the update event unless
        // the break is active (12.4.19).
        if (AOE.test(regs_[BDTR]) && !break_active()) {
            regs_[BDTR] |= MOE.mask();
        }
    }
    if (!(cause == UpdateCause::Software && (regs_[CR1] & URS.mask()) != 0)) {
        regs_[SR] |= UIF.mask();
    }
    ++update_count_;
}

// EGR.UG: counter (0 up, ARR down) and prescaler counter reinitialised at
// the write's cycle; with UDIS = 1 no update event (no loads, no UIF).
void GpTimer::software_update() {
    const bool event = (regs_[CR1] & UDIS.mask()) == 0;
    if (event) {
        update_event(UpdateCause::Software);
    }
    cb_ = counting_down() ? arr_active_ : 0u;
    phase_ = 0;
    external_edges_ = 0;
    if (running_) {
        tb_ = sched_.now();
    }
    checked_to_ = sched_.now();
    if (event) {
        for (auto& l : update_listeners_) {
            l();
        }
    }
}

void GpTimer::before_change() {
    advance(sched_.now());
    anchor_now();
}

void GpTimer::set_clock(ClockRate clk) {
    if (clk == clk_ || clk.period == 0) {
        return;
    }
    before_change();
    clk_ = clk;
    after_change(false);
}

void GpTimer::after_change(bool cen_rose) {
    const Picoseconds now = sched_.now();
    const bool should = time_driven();
    if (running_ && !should) {
        phase_ = now >= tb_ ? now - tb_ : 0;  // the prescaler counter holds
        running_ = false;
    } else if (!running_ && should) {
        // The counter starts one clock after the write that sets CEN.
        const Picoseconds start = now + (cen_rose ? clk_.period : 0u);
        tb_ = start >= phase_ ? start - phase_ : 0;
        running_ = true;
    }
    checked_to_ = now;

    // configuration the model does not cover
    if (enabled()) {
        if (!encoder_mode() && (regs_[CR1] & (DIR.mask() | CMS.mask())) != 0) {
            regs_.not_modelled(kCounting, "counting up");
        }
        if (sms() >= kSmsReset && (ts() < kTsTi1fEd || ts() == 7)) {
            regs_.not_modelled(kTriggerInputs, fmt::format("TS = {:03b} brings no trigger", ts()));
        }
        if (TI1S.test(regs_[CR2])) {
            regs_.not_modelled(kTi1Xor, "TI1 is CH1");
        }
        if (!shape_.encoder && SMS.get(regs_[SMCR]) >= 1 && SMS.get(regs_[SMCR]) <= 3) {
            warn_once(kWarnSms, fmt::format("SMS = {:03b} is reserved on {}; slave mode "
                                            "controller off",
                                            SMS.get(regs_[SMCR]), name_));
        }
        if (CKD.get(regs_[CR1]) == 3) {
            warn_once(kWarnCkd, "CKD = 11 is reserved; taken as tDTS = 4 tCK_INT");
        }
        if (ECE.test(regs_[SMCR])) {
            regs_.not_modelled(kExternalClock2, "counter held");
        }
        if (encoder_mode() && psc_active_ != 0) {
            regs_.not_modelled(kEncoderPrescaler, "every edge counts");
        }
        if (encoder_mode() && (ccs(0) != 1 || ccs(1) != 1)) {
            warn_once(kWarnEncoderInputs,
                      "encoder mode with CC1S/CC2S != 01; counting TI1FP1/TI2FP2 anyway");
        }
    }
    if (MMS.get(regs_[CR2]) != 0) {
        regs_.not_modelled(kMasterMode, fmt::format("MMS = {:03b} reaches no other timer",
                                                    MMS.get(regs_[CR2])));
    }
    for (int i = 0; i < 4; ++i) {
        const auto ch = static_cast<unsigned>(i % 2);
        if (ccs(i) == 0 &&
            (OC1FE.at(ch, 8).test(ccmr(i / 2)) || OC1CE.at(ch, 8).test(ccmr(i / 2)))) {
            regs_.not_modelled(kOcFastClear, fmt::format("channel {} as without", i + 1));
        }
        if (ccs(i) == 0 && ocm(i) >= 1 && ocm(i) <= 3) {
            regs_.not_modelled(kOcModes,
                               fmt::format("OC{}M = {:03b} keeps OC{}REF", i + 1, ocm(i), i + 1));
        }
        if (ccs(i) == 3 && cce(i)) {
            regs_.not_modelled(kTrcCapture, fmt::format("channel {} captures nothing", i + 1));
        }
        if (ccs(i) != 0 && cce(i) && ccnp(i) && !ccp(i)) {
            warn_once(kWarnPolarity, fmt::format("CC{}NP/CC{}P = 10 is reserved; taken as rising "
                                                 "edge",
                                                 i + 1, i + 1));
        }
    }
    refresh_outputs();
    update_irq();
    reschedule();
}

// ---------------------------------------------------------------- encoder

void GpTimer::set_input(int channel, bool level) {
    if (channel < 1 || channel > 4) {
        return;
    }
    const int x = channel - 1;
    settle_filter(x);
    if (ti_[x] == level) {
        return;
    }
    ti_[x] = level;
    filter_input(x);
}

// A validation due at this very cycle happens before a change of the same
// cycle (the sample saw the level before it).
void GpTimer::settle_filter(int x) {
    if (filter_time_[x] <= sched_.now() && sched_.pending(filter_event_[x])) {
        sched_.cancel(filter_event_[x]);
        filter_time_[x] = kNever;
        filtered_edge(x, !tif_[x]);
    }
}

// TIx changed (or its filter setting did): the filtered level follows at
// once without a filter, or at the N-th consecutive sample of the new level.
void GpTimer::filter_input(int x) {
    sched_.cancel(filter_event_[x]);
    filter_time_[x] = kNever;
    if (ti_[x] == tif_[x]) {
        return;
    }
    const InputFilter f = input_filter(icf(x), CKD.get(regs_[CR1]));
    if (f.samples == 0) {
        filtered_edge(x, ti_[x]);
        return;
    }
    const Picoseconds period = f.period * clk_.period;  // in board time
    const Picoseconds first = (sched_.now() / period + 1) * period;
    filter_time_[x] = first + std::uint64_t{f.samples - 1} * period;
    filter_event_[x] = sched_.at(filter_time_[x], [this, x] {
        filter_event_[x] = {};
        filter_time_[x] = kNever;
        filtered_edge(x, ti_[x]);
    });
}

// Polarity of capture channel i: CCxNP/CCxP = 00 rising, 01 falling, 11 both
// (10 is reserved: taken as rising).
bool GpTimer::edge_selected(int i, bool rising) const noexcept {
    if (ccp(i) && ccnp(i)) {
        return true;
    }
    return ccp(i) ? !rising : rising;
}

// TIxF changed level: the encoder, the capture channels fed by TIx and the
// slave mode controller see the edge, in that order.
void GpTimer::filtered_edge(int x, bool level) {
    tif_[x] = level;
    if (x < 2) {
        check_input_edges();
    }
    std::array<bool, 4> captures{};
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        const unsigned s = ccs(i);
        if (s != 1 && s != 2) {
            continue;
        }
        const int source = s == 1 ? i : (i ^ 1);  // 10: TI2 for IC1, TI1 for IC2, TI4/TI3
        if (source != x || !cce(i) || !edge_selected(i, level)) {
            continue;
        }
        if (++icpsc_count_[i] < (1u << icpsc(i))) {
            continue;
        }
        icpsc_count_[i] = 0;
        captures[i] = true;
        any = true;
    }
    // TRGI from this input
    bool trgi_edge = false, trgi_changed = false;
    const unsigned m = sms();
    if (m >= kSmsReset && m <= kSmsExternal) {
        if (ts() == kTsTi1fEd && x == 0) {
            trgi_edge = true;  // TI1F_ED: every edge of TI1F
        } else if ((ts() == kTsTi1fp1 && x == 0) || (ts() == kTsTi2fp2 && x == 1)) {
            trgi_edge = edge_selected(x, level);
            trgi_changed = true;
        }
    }
    if (!any && !trgi_edge && !(m == kSmsGated && trgi_changed)) {
        return;
    }
    before_change();
    for (int i = 0; i < 4; ++i) {
        if (captures[i]) {
            capture(i);
        }
    }
    after_change(trigger(trgi_edge, trgi_changed));
}

// Input capture: CNT into CCRx, CCxIF, and CCxOF when CCxIF was still set.
void GpTimer::capture(int i) {
    if ((regs_[SR] & cc_flag(i)) != 0) {
        regs_[SR] |= cc_overcapture(i);
    }
    regs_.at(CCR, static_cast<unsigned>(i)) = ccr_active_[i] = count_at(clock_edge());
    regs_[SR] |= cc_flag(i);
}

// The input is sampled on the timer clock: the first clock edge at or after
// now (now itself, for a change on an edge; not past the next update).
Picoseconds GpTimer::clock_edge() const noexcept {
    const Picoseconds now = sched_.now();
    if (clk_.period == 0) {
        return now;
    }
    const Picoseconds edge = (now + clk_.period - 1) / clk_.period * clk_.period;
    return running_ && edge >= update_time() ? now : edge;
}

// The slave mode controller on an edge of TRGI (counter already brought to
// now; after_change follows). True when the trigger set CEN.
bool GpTimer::trigger(bool trgi_edge, bool trgi_changed) {
    switch (sms()) {
        case kSmsReset:
            if (trgi_edge) {
                regs_[SR] |= TIF.mask();
                software_update();  // counter and prescaler reinitialised, update event
                // The controller acts on the timer clock edge that samples
                // the input, as the capture does: a period that is not a
                // whole number of clocks reads as the counts on either side
                // of it, as in capture mode.
                if (running_) {
                    tb_ = clock_edge();
                }
            }
            break;
        case kSmsGated:
            if (trgi_changed) {
                regs_[SR] |= TIF.mask();  // both edges in gated mode
            }
            break;
        case kSmsTrigger:
            if (trgi_edge) {
                regs_[SR] |= TIF.mask();
                if (!enabled()) {
                    regs_[CR1] |= CEN.mask();  // the counter starts one clock later, as after a CEN write
                    return true;
                }
            }
            break;
        case kSmsExternal:
            // External clock mode 1: each active TRGI edge clocks the
            // prescaler; every PSC + 1 of them the counter counts up.
            if (trgi_edge) {
                regs_[SR] |= TIF.mask();
                if (enabled() && ++external_edges_ > psc_active_) {
                    external_edges_ = 0;
                    if (arr_active_ != 0) {
                        encoder_step(true);
                    }
                }
            }
            break;
        default:
            break;
    }
    return false;
}

void GpTimer::check_input_edges() {
    for (int i = 0; i < 2; ++i) {
        const bool fp = tif_[i] != ccp(i);  // TIxFPx = TIxF XOR CCxP
        if (fp != tifp_[i]) {
            tifp_[i] = fp;
            encoder_edge(i, fp);
        }
    }
}

// Counting direction versus encoder signals (RM0383 / RM0090 table):
//   TI1FP1 edge: up when the new TI1FP1 differs from TI2FP2
//                (rising with TI2FP2 low, falling with TI2FP2 high)
//   TI2FP2 edge: up when the new TI2FP2 equals TI1FP1
//                (rising with TI1FP1 high, falling with TI1FP1 low)
void GpTimer::encoder_edge(int input, bool level) {
    if (!encoder_mode() || !enabled()) {
        return;
    }
    const bool up = input == 0 ? (level != tifp_[1]) : (level == tifp_[0]);
    // DIR follows every transition, whichever input the counter counts on.
    regs_[CR1] = up ? (regs_[CR1] & ~DIR.mask()) : (regs_[CR1] | DIR.mask());
    const unsigned s = sms();
    const bool counts = s == 3 || (s == 1 && input == 1) || (s == 2 && input == 0);
    if (counts && arr_active_ != 0) {
        encoder_step(up);
    }
}

void GpTimer::encoder_step(bool up) {
    const bool event = (regs_[CR1] & UDIS.mask()) == 0;
    bool wrapped = false;
    if (up) {
        if (cb_ == arr_active_) {
            cb_ = 0;
            wrapped = true;
            if (event) {
                update_event(UpdateCause::Overflow);
            }
        } else {
            cb_ = (cb_ + 1u) & mask_;
        }
    } else {
        if (cb_ == 0) {
            wrapped = true;
            if (event) {
                update_event(UpdateCause::Underflow);  // loads a preloaded ARR first
            }
            cb_ = arr_active_;
        } else {
            cb_ -= 1u;
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (ccs(i) == 0 && cb_ == ccr_active_[i]) {
            regs_[SR] |= cc_flag(i);
        }
    }
    if (wrapped && event && (regs_[CR1] & OPM.mask()) != 0) {
        regs_[CR1] &= ~CEN.mask();
    }
    refresh_outputs();
    update_irq();
    if (wrapped && event) {
        for (auto& l : update_listeners_) {
            l();
        }
    }
}

// ---------------------------------------------------------------- outputs

void GpTimer::refresh_outputs() {
    const std::uint32_t cnt = count_at(sched_.now());
    for (int i = 0; i < 4; ++i) {
        bool ref = ref_[i];
        if (ccs(i) == 0) {
            switch (ocm(i)) {
                case 4:
                    ref = false;
                    break;  // force inactive
                case 5:
                    ref = true;
                    break;  // force active
                case 6:
                    ref = cnt < ccr_active_[i];
                    break;  // PWM mode 1
                case 7:
                    ref = !(cnt < ccr_active_[i]);
                    break;  // PWM mode 2
                default:
                    break;  // frozen (and the unmodelled compare modes): keeps its level
            }
        }
        const bool ref_changed = ref != ref_[i];
        ref_[i] = ref;
        if (ref_changed) {
            for (auto& l : ref_listeners_[i]) {
                l(ref);
            }
        }
        if (advanced_) {
            refresh_advanced(i);
            continue;
        }
        const std::optional<bool> out =
            (ccs(i) == 0 && cce(i)) ? std::optional<bool>(ref != ccp(i)) : std::nullopt;
        if (out != out_[i]) {
            out_[i] = out;
            for (auto& l : out_listeners_[i]) {
                l(out);
            }
        }
    }
}

void GpTimer::on_output(int channel, std::function<void(std::optional<bool>)> listener) {
    auto& v = out_listeners_.at(channel - 1);
    v.push_back(std::move(listener));
    v.back()(out_[channel - 1]);
}

void GpTimer::on_ref(int channel, std::function<void(bool)> listener) {
    ref_listeners_.at(static_cast<std::size_t>(channel - 1)).push_back(std::move(listener));
}

void GpTimer::watch_ref(int channel, bool on) {
    unsigned& n = ref_watch_.at(static_cast<std::size_t>(channel - 1));
    n = on ? n + 1 : (n > 0 ? n - 1 : 0);
    before_change();
    after_change(false);
}

void GpTimer::on_update(std::function<void()> listener) {
    update_listeners_.push_back(std::move(listener));
}

void GpTimer::update_irq() {
    if (advanced_) {
        const std::uint32_t on = regs_[SR] & regs_[DIER];
        const std::array<bool, 4> level{(on & BIF) != 0, (on & UIF) != 0,
                                        (on & (TIF | COMIF)) != 0,
                                        (on & (CC1IF | CC2IF | CC3IF | CC4IF)) != 0};
        const std::array<int, 4> irq{adv_irqs_.brk, adv_irqs_.up, adv_irqs_.trg_com, adv_irqs_.cc};
        for (std::size_t k = 0; k < 4; ++k) {
            if (level[k] != adv_level_[k]) {
                adv_level_[k] = level[k];
                if (irq[k] >= 0) {
                    irqs_.set_irq_level(irq[k], level[k]);
                }
            }
        }
        return;
    }
    const bool level = (regs_[SR] & regs_[DIER] & kIrqFlags) != 0;
    if (level != irq_level_) {
        irq_level_ = level;
        irqs_.set_irq_level(irq_, level);
    }
}

// Schedules the one next event: the update, or an earlier compare match of
// a channel whose output is driven in PWM mode or whose CCxIE is set.
void GpTimer::reschedule() {
    const Picoseconds now = sched_.now();
    Picoseconds next = kNever;
    if (running_) {
        next = update_time();
        const std::uint64_t run = steps_to_update();
        bool pwm = false;
        for (int i = 0; i < 4; ++i) {
            if (ccs(i) != 0) {
                continue;
            }
            const bool drives_pwm =
                (ocm(i) == 6 || ocm(i) == 7) &&
                (cce(i) || ccne(i) || ref_watch_[static_cast<std::size_t>(i)] > 0);
            pwm = pwm || drives_pwm;
            if (!drives_pwm && (regs_[DIER] & cc_flag(i)) == 0) {
                continue;
            }
            const std::uint64_t s = steps_to(ccr_active_[i]);
            if (s == 0 || s >= run) {
                continue;
            }
            const Picoseconds t = tb_ + s * div();
            if (t > now) {
                next = std::min(next, t);
            }
        }
        if (pwm && cb_ > arr_active_) {
            // a counter above ARR rolls over to 0 before its update
            const Picoseconds t = tb_ + steps_to(0) * div();
            if (t > now) {
                next = std::min(next, t);
            }
        }
    }
    if (next == event_time_ && sched_.pending(event_)) {
        return;
    }
    sched_.cancel(event_);
    event_time_ = next;
    if (next != kNever) {
        event_ = sched_.at(next, [this] { on_event(); });
    }
}

void GpTimer::on_event() {
    event_ = {};
    event_time_ = kNever;
    ++events_fired_;
    advance(sched_.now());
    refresh_outputs();
    update_irq();
    reschedule();
}

void GpTimer::warn_once(unsigned what, const std::string& message) {
    if ((warned_ & what) == 0) {
        warned_ |= what;
        diag_.warn("timer-unmodelled", fmt::format("{}: {}", name_, message));
    }
}

std::uint32_t GpTimer::counter() {
    const auto updates = update_count_;
    const auto sr = regs_[SR];
    advance(sched_.now());
    if (updates != update_count_ || sr != regs_[SR]) {
        refresh_outputs();
        update_irq();
        reschedule();
    }
    return count_at(sched_.now());
}

// ---------------------------------------------------------------- registers

const reg::Behaviour<GpTimer>& GpTimer::behaviour(const Shape& shape) {
    // CCR16 shares CCR's offsets: the hooks bind to either map. TIM9 has no
    // CCMR2, TIM10 and TIM11 no SMCR either: their hooks are the table
    // without its first one or two entries.
    static constexpr reg::Hook<GpTimer> kHooks[] = {
        {.reg = &CCMR2, .write = &GpTimer::wrote_ccmr},
        {.reg = &SMCR, .write = &GpTimer::wrote_smcr},
        {.reg = &CR1, .write = &GpTimer::wrote_cr1},
        {.reg = &EGR, .write = &GpTimer::wrote_egr},
        {.reg = &CCMR1, .write = &GpTimer::wrote_ccmr},
        {.reg = &CCER, .write = &GpTimer::wrote_ccer},
        {.reg = &CNT, .read = &GpTimer::read_cnt, .write = &GpTimer::wrote_cnt},
        {.reg = &PSC, .write = &GpTimer::wrote_psc},
        {.reg = &ARR, .write = &GpTimer::wrote_arr},
        {.reg = &CCR, .read = &GpTimer::read_ccr, .write = &GpTimer::wrote_ccr},
    };
    static constexpr std::span<const reg::Hook<GpTimer>> kAll{kHooks};
    static constexpr reg::Behaviour<GpTimer> kBehaviour{kAll, &GpTimer::catch_up,
                                                        &GpTimer::before_write,
                                                        &GpTimer::after_write};
    static constexpr reg::Behaviour<GpTimer> kBehaviour9{kAll.subspan(1), &GpTimer::catch_up,
                                                         &GpTimer::before_write,
                                                         &GpTimer::after_write};
    static constexpr reg::Behaviour<GpTimer> kBehaviour10{kAll.subspan(2), &GpTimer::catch_up,
                                                          &GpTimer::before_write,
                                                          &GpTimer::after_write};
    if (shape.map == &kMapAdvanced) {
        return behaviour_advanced();
    }
    if (shape.channels == 4) {
        return kBehaviour;
    }
    return shape.channels == 2 ? kBehaviour9 : kBehaviour10;
}

const reg::Behaviour<GpTimer>& GpTimer::behaviour_advanced() {
    static constexpr reg::Hook<GpTimer> kHooks[] = {
        {.reg = &CR1, .write = &GpTimer::wrote_cr1},
        {.reg = &CR2A, .write = &GpTimer::wrote_cr2},
        {.reg = &SMCR, .write = &GpTimer::wrote_smcr},
        {.reg = &EGRA, .write = &GpTimer::wrote_egr},
        {.reg = &CCMR1, .write = &GpTimer::wrote_ccmr},
        {.reg = &CCMR2, .write = &GpTimer::wrote_ccmr},
        {.reg = &CCERA, .write = &GpTimer::wrote_ccer},
        {.reg = &CNT16, .read = &GpTimer::read_cnt, .write = &GpTimer::wrote_cnt},
        {.reg = &PSC, .write = &GpTimer::wrote_psc},
        {.reg = &ARR16, .write = &GpTimer::wrote_arr},
        {.reg = &CCR16, .read = &GpTimer::read_ccr, .write = &GpTimer::wrote_ccr},
        {.reg = &BDTR, .write = &GpTimer::wrote_bdtr},
        {.reg = &SRA, .write = &GpTimer::wrote_sr_advanced},
    };
    static constexpr reg::Behaviour<GpTimer> kBehaviour{kHooks, &GpTimer::catch_up,
                                                        &GpTimer::before_write,
                                                        &GpTimer::after_write};
    return kBehaviour;
}

void GpTimer::after_write(const reg::Register&) {
    const bool rose = cen_rose_;
    cen_rose_ = false;
    after_change(rose);
}

std::uint32_t GpTimer::read_cnt(std::uint32_t, unsigned) {
    return count_at(sched_.now());
}

// Reading the captured value of an input channel clears CCxIF.
std::uint32_t GpTimer::read_ccr(std::uint32_t stored, unsigned channel) {
    const auto i = static_cast<int>(channel);
    if (ccs(i) != 0 && (regs_[SR] & cc_flag(i)) != 0) {
        regs_[SR] &= ~cc_flag(i);
        update_irq();
    }
    return stored;
}

// DIR is read-only in encoder and centre-aligned modes.
void GpTimer::wrote_cr1(const reg::Write& w) {
    if (encoder_mode() || CMS.get(w.value) != 0) {
        regs_[CR1] = DIR.with(w.value, DIR.get(w.old));
    }
    cen_rose_ = w.rose(CEN);
}

void GpTimer::wrote_smcr(const reg::Write&) {
    decode_setup();
}

void GpTimer::wrote_egr(const reg::Write& w) {
    if (w.sets(UG)) {
        software_update();
    }
    for (int i = 0; i < shape_.channels; ++i) {
        if ((w.written & cc_flag(i)) == 0) {  // CCxG
            continue;
        }
        if (ccs(i) != 0) {  // an input channel captures CNT
            if ((regs_[SR] & cc_flag(i)) != 0) {
                regs_[SR] |= cc_overcapture(i);
            }
            regs_.at(CCR, static_cast<unsigned>(i)) = ccr_active_[i] = count_at(sched_.now());
        }
        regs_[SR] |= cc_flag(i);
    }
    if (w.sets(TG)) {
        regs_[SR] |= TIF.mask();
    }
    if (advanced_ && w.sets(BG)) {
        break_event("EGR.BG");
    }
}

void GpTimer::wrote_ccmr(const reg::Write& w) {
    const int k = w.offset == CCMR1.offset ? 0 : 1;
    const std::array<unsigned, 2> before{icf(2 * k), icf(2 * k + 1)};
    decode_setup();
    for (int j = 0; j < 2; ++j) {
        if (icf(2 * k + j) != before[j] && filter_time_[2 * k + j] != kNever) {
            filter_input(2 * k + j);  // the filter's count restarts with the new setting
        }
    }
}

void GpTimer::wrote_ccer(const reg::Write&) {
    decode_setup();
    for (int i = 0; i < 4; ++i) {
        if (!cce(i)) {
            icpsc_count_[i] = 0;  // the input prescaler is reset while CCxE = 0
        }
    }
    check_input_edges();
}

// The anchor is the start of the count under way: the prescaler counter
// keeps its phase.
void GpTimer::wrote_cnt(const reg::Write& w) {
    cb_ = ((count_at(sched_.now()) & ~w.lanes) | w.written) & mask_;
}

// Active at the next update event.
void GpTimer::wrote_psc(const reg::Write& w) {
    ++psc_writes_.count;
    psc_writes_.last = w.value;
    psc_writes_.last_time = sched_.now();
}

void GpTimer::wrote_arr(const reg::Write& w) {
    if (!ARPE.test(regs_[CR1])) {
        arr_active_ = w.value;
    }
}

// An input channel's CCRx is read-only.
void GpTimer::wrote_ccr(const reg::Write& w) {
    const auto i = static_cast<int>(w.index);
    if (ccs(i) != 0) {
        regs_.at(CCR, w.index) = w.old;
        return;
    }
    if (!ocpe(i)) {
        ccr_active_[i] = w.value;
    }
}

}  // namespace tw
