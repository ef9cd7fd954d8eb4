#include "timer.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tw {

namespace {
using namespace tim_reg;
constexpr std::uint32_t kCr1 = CR1.offset, kCr2 = CR2.offset, kSmcr = SMCR.offset,
                        kDier = DIER.offset, kSr = SR.offset, kEgr = EGR.offset,
                        kCcmr1 = CCMR1.offset, kCcmr2 = CCMR2.offset, kCcer = CCER.offset,
                        kCnt = CNT.offset, kPsc = PSC.offset, kArr = ARR.offset,
                        kCcr1 = CCR1.offset, kCcr4 = CCR4.offset, kDcr = DCR.offset,
                        kDmar = DMAR.offset;

// TIMx_CR1
constexpr std::uint32_t kCen = CEN, kUdis = UDIS, kUrs = URS, kOpm = OPM, kDir = DIR, kCms = CMS,
                        kArpe = ARPE;
constexpr std::uint32_t kCr1Mask = reg::implemented(CR1.fields);
constexpr std::uint32_t kCr2Mask = reg::implemented(CR2.fields);
constexpr std::uint32_t kSmcrMask = reg::implemented(SMCR.fields);
constexpr std::uint32_t kSmcrEce = ECE;
constexpr std::uint32_t kDierMask = reg::implemented(DIER.fields);
constexpr std::uint32_t kDierDma = UDE | CC1DE.mask() * 0xFu | TDE;  // UDE, CC1DE..CC4DE, TDE
constexpr std::uint32_t kUif = UIF, kTif = TIF;
constexpr std::uint32_t kIrqFlags = UIF | CC1IF.mask() * 0xFu | TIF;  // UIF, CC1IF..CC4IF, TIF
constexpr std::uint32_t kCcerMask = reg::implemented(CCER.fields);
constexpr std::uint32_t kCcmrMask = reg::implemented(CCMR1.fields);
constexpr std::uint32_t kPscMask = reg::implemented(PSC.fields);

static_assert(kCr1Mask == 0x03FFu && kCr2Mask == 0x00F8u && kSmcrMask == 0xFFF7u &&
              kDierMask == 0x5F5Fu && kCcerMask == 0xBBBBu && kCcmrMask == 0xFFFFu &&
              kDierDma == 0x5F00u && kIrqFlags == 0x005Fu);

constexpr std::uint32_t cc_flag(int i) {
    return CC1IF.at(static_cast<unsigned>(i), 1);
}
constexpr std::uint32_t cc_overcapture(int i) {
    return CC1OF.at(static_cast<unsigned>(i), 1);
}

// one bit per kind of unmodelled feature, so each is reported once
constexpr unsigned kWarnCounting = 1u << 0, kWarnOcMode = 1u << 2, kWarnCapture = 1u << 3,
                   kWarnDma = 1u << 4, kWarnEncoderPsc = 1u << 5, kWarnEncoderInputs = 1u << 6,
                   kWarnTrigger = 1u << 7, kWarnTi1s = 1u << 8, kWarnPolarity = 1u << 9,
                   kWarnCkd = 1u << 10, kWarnEce = 1u << 11, kWarnMaster = 1u << 12,
                   kWarnOcExtra = 1u << 13;

// SMCR.SMS and SMCR.TS values (RM0383 13.4.3)
constexpr unsigned kSmsReset = 4, kSmsGated = 5, kSmsTrigger = 6, kSmsExternal = 7;
constexpr unsigned kTsTi1fEd = 4, kTsTi1fp1 = 5, kTsTi2fp2 = 6;

// The input filter ICxF (RM0383 13.4.7, IC1F): the sampling period in timer
// clocks and the number N of consecutive equal samples that validate a new
// level. ICxF = 0000: no filter.
struct InputFilter {
    Cycles period;
    unsigned samples;
};
InputFilter input_filter(unsigned icf, unsigned ckd) {
    // fDTS = fCK_INT / 1, 2, 4 (CKD = 00, 01, 10; 11 is reserved, taken as 4)
    const Cycles dts = ckd == 0 ? 1 : ckd == 1 ? 2 : 4;
    struct Entry {
        Cycles fck_int_period;  // 0: fDTS / dts_div
        Cycles dts_div;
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
    : Peripheral(diag),
      name_(std::move(name)),
      bits_(counter_bits == 16 ? 16u : 32u),
      mask_(bits_ == 16 ? 0xFFFFu : 0xFFFFFFFFu),
      irq_(irq),
      sched_(sched),
      irqs_(irqs) {
    reset();
}

GpTimer::~GpTimer() {
    sched_.cancel(event_);
    for (auto& h : filter_event_) {
        sched_.cancel(h);
    }
}

void GpTimer::decode_setup() noexcept {
    sms_ = SMS.get(smcr_);
    ts_ = TS.get(smcr_);
    for (int i = 0; i < 4; ++i) {
        const auto ch = static_cast<unsigned>(i % 2);
        const std::uint32_t ccmr = ccmr_[static_cast<std::size_t>(i / 2)];
        const auto n = static_cast<unsigned>(i);
        ChannelSetup& c = setup_[static_cast<std::size_t>(i)];
        c.ccs = CC1S.at(ch, 8).get(ccmr);
        c.ocm = OC1M.at(ch, 8).get(ccmr);
        c.ocpe = OC1PE.at(ch, 8).test(ccmr);
        c.icpsc = IC1PSC.at(ch, 8).get(ccmr);
        c.icf = c.ccs != 0 ? IC1F.at(ch, 8).get(ccmr) : 0u;
        c.cce = CC1E.at(n, 4).test(ccer_);
        c.ccp = CC1P.at(n, 4).test(ccer_);
        c.ccnp = CC1NP.at(n, 4).test(ccer_);
    }
}

void GpTimer::reset() {
    sched_.cancel(event_);
    event_time_ = kNever;
    // The registers of TIM2..TIM5 reset to 0, except ARR: all ones of the
    // counter's width (0xFFFF on TIM3/TIM4, 0xFFFFFFFF on TIM2/TIM5), as the
    // silicon reads after a reset or an RCC reset pulse.
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccer_ = 0;
    ccmr_ = {};
    decode_setup();
    psc_ = psc_active_ = 0;
    arr_ = arr_active_ = mask_;
    ccr_ = {};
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
    refresh_outputs();
    update_irq();
}

// ---------------------------------------------------------------- time base

bool GpTimer::time_driven() const noexcept {
    // Internal clock: slave mode disabled, reset or trigger mode, gated mode
    // while TRGI is high. The counter is blocked while the active ARR is 0.
    const unsigned m = sms();
    const bool clocked =
        m == 0 || m == kSmsReset || m == kSmsTrigger || (m == kSmsGated && trgi_high());
    return enabled() && clocked && (smcr_ & kSmcrEce) == 0 && arr_active_ != 0;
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

std::uint32_t GpTimer::count_at(Cycles t) const noexcept {
    if (!running_ || t <= tb_) {
        return cb_;
    }
    const std::uint64_t k = (t - tb_) / div();
    return static_cast<std::uint32_t>((std::uint64_t{cb_} + k) & mask64());
}

// Moves the anchor to the start of the count under way at now(), keeping
// the prescaler phase. Only valid after advance(now).
void GpTimer::anchor_now() {
    const Cycles now = sched_.now();
    if (!running_ || now <= tb_) {
        return;
    }
    const std::uint64_t k = (now - tb_) / div();
    cb_ = static_cast<std::uint32_t>((std::uint64_t{cb_} + k) & mask64());
    tb_ += k * div();
}

// Output-compare matches (CNT becoming CCRx) in (checked_to_, limit] of the
// run under way set CCxIF. The match with 0 at an overflow is overflow()'s.
void GpTimer::mark_matches(Cycles limit) {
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
        const Cycles t = tb_ + s * div();
        if (t > checked_to_ && t <= limit) {
            sr_ |= cc_flag(i);
        }
    }
}

// Brings the counter up to `t`: every overflow due by then happens, in order,
// at its own time. The scheduled event normally does this at the exact cycle;
// a register access that lands a little after a due event catches up here.
void GpTimer::advance(Cycles t) {
    while (running_) {
        const Cycles tu = update_time();
        mark_matches(std::min(t, tu));
        if (tu > t) {
            break;
        }
        checked_to_ = tu;
        overflow(tu);
    }
    checked_to_ = std::max(checked_to_, t);
}

void GpTimer::overflow(Cycles when) {
    tb_ = when;
    cb_ = 0;
    phase_ = 0;
    const bool event = (cr1_ & kUdis) == 0;
    if (event) {
        update_event(UpdateCause::Overflow);
    }
    for (int i = 0; i < 4; ++i) {
        if (ccs(i) == 0 && ccr_active_[i] == 0) {
            sr_ |= cc_flag(i);  // CNT becomes 0 == CCRx
        }
    }
    if (event && (cr1_ & kOpm) != 0) {
        cr1_ &= ~kCen;  // one-pulse mode: the counter stops at the update event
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
    psc_active_ = psc_;
    arr_active_ = arr_;  // with ARPE = 0 the two are always equal
    ccr_active_ = ccr_;  // likewise for channels with OCxPE = 0
    if (!(cause == UpdateCause::Software && (cr1_ & kUrs) != 0)) {
        sr_ |= kUif;
    }
    ++update_count_;
}

// EGR.UG: counter (0 up, ARR down) and prescaler counter reinitialised at
// the write's cycle; with UDIS = 1 no update event (no loads, no UIF).
void GpTimer::software_update() {
    const bool event = (cr1_ & kUdis) == 0;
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
    const Cycles now = sched_.now();
    const bool should = time_driven();
    if (running_ && !should) {
        phase_ = now >= tb_ ? now - tb_ : 0;  // the prescaler counter holds
        running_ = false;
    } else if (!running_ && should) {
        // The counter starts one clock after the write that sets CEN.
        const Cycles start = now + (cen_rose ? clk_.period : 0u);
        tb_ = start >= phase_ ? start - phase_ : 0;
        running_ = true;
    }
    checked_to_ = now;

    // configuration the model does not cover
    if (enabled()) {
        if (!encoder_mode() && (cr1_ & (kDir | kCms)) != 0) {
            warn_once(kWarnCounting, "down- and centre-aligned counting not modelled; counting up");
        }
        if (sms() >= kSmsReset && (ts() < kTsTi1fEd || ts() == 7)) {
            warn_once(kWarnTrigger, fmt::format("trigger inputs ITR0..ITR3 and ETRF not modelled; "
                                                "TS = {:03b} brings no trigger",
                                                ts()));
        }
        if ((cr2_ & TI1S) != 0) {
            warn_once(kWarnTi1s, "TI1 from the XOR of CH1..CH3 (TI1S) not modelled; TI1 is CH1");
        }
        if ((cr1_ & CKD) == CKD) {
            warn_once(kWarnCkd, "CKD = 11 is reserved; taken as tDTS = 4 tCK_INT");
        }
        if ((smcr_ & kSmcrEce) != 0) {
            warn_once(kWarnEce, "external clock mode 2 not modelled; counter held");
        }
        if (encoder_mode() && psc_active_ != 0) {
            warn_once(kWarnEncoderPsc,
                      "the prescaler in encoder mode not modelled; every edge counts");
        }
        if (encoder_mode() && (ccs(0) != 1 || ccs(1) != 1)) {
            warn_once(kWarnEncoderInputs,
                      "encoder mode with CC1S/CC2S != 01; counting TI1FP1/TI2FP2 anyway");
        }
    }
    if (MMS.get(cr2_) != 0) {
        warn_once(kWarnMaster, fmt::format("master mode output TRGO (MMS) not modelled; MMS = "
                                           "{:03b} reaches no other timer",
                                           MMS.get(cr2_)));
    }
    for (int i = 0; i < 4; ++i) {
        const auto ch = static_cast<unsigned>(i % 2);
        if (ccs(i) == 0 &&
            (OC1FE.at(ch, 8).test(ccmr_[i / 2]) || OC1CE.at(ch, 8).test(ccmr_[i / 2]))) {
            warn_once(kWarnOcExtra, fmt::format("output compare fast and clear enables (OCxFE, "
                                                "OCxCE) not modelled; channel {} as without",
                                                i + 1));
        }
        if (ccs(i) == 0 && ocm(i) >= 1 && ocm(i) <= 3) {
            warn_once(kWarnOcMode,
                      fmt::format("output compare modes 001..011 not modelled; OC{}M = "
                                  "{:03b} keeps OC{}REF",
                                  i + 1, ocm(i), i + 1));
        }
        if (ccs(i) == 3 && cce(i)) {
            warn_once(kWarnCapture, fmt::format("capture from TRC (CCxS = 11) not modelled; "
                                                "channel {} captures nothing",
                                                i + 1));
        }
        if (ccs(i) != 0 && cce(i) && ccnp(i) && !ccp(i)) {
            warn_once(kWarnPolarity, fmt::format("CC{}NP/CC{}P = 10 is reserved; taken as rising "
                                                 "edge",
                                                 i + 1, i + 1));
        }
    }
    if ((dier_ & kDierDma) != 0) {
        warn_once(kWarnDma, "DMA requests not modelled; DIER DMA enables kept");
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
    const InputFilter f = input_filter(icf(x), CKD.get(cr1_));
    if (f.samples == 0) {
        filtered_edge(x, ti_[x]);
        return;
    }
    const Cycles period = f.period * clk_.period;  // in board time
    const Cycles first = (sched_.now() / period + 1) * period;
    filter_time_[x] = first + Cycles{f.samples - 1} * period;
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
    if ((sr_ & cc_flag(i)) != 0) {
        sr_ |= cc_overcapture(i);
    }
    ccr_[i] = ccr_active_[i] = count_at(sched_.now());
    sr_ |= cc_flag(i);
}

// The slave mode controller on an edge of TRGI (counter already brought to
// now; after_change follows). True when the trigger set CEN.
bool GpTimer::trigger(bool trgi_edge, bool trgi_changed) {
    switch (sms()) {
        case kSmsReset:
            if (trgi_edge) {
                sr_ |= kTif;
                software_update();  // counter and prescaler reinitialised, update event
            }
            break;
        case kSmsGated:
            if (trgi_changed) {
                sr_ |= kTif;  // both edges in gated mode
            }
            break;
        case kSmsTrigger:
            if (trgi_edge) {
                sr_ |= kTif;
                if (!enabled()) {
                    cr1_ |= kCen;  // the counter starts one clock later, as after a CEN write
                    return true;
                }
            }
            break;
        case kSmsExternal:
            // External clock mode 1: each active TRGI edge clocks the
            // prescaler; every PSC + 1 of them the counter counts up.
            if (trgi_edge) {
                sr_ |= kTif;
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
    cr1_ = up ? (cr1_ & ~kDir) : (cr1_ | kDir);
    const unsigned s = sms();
    const bool counts = s == 3 || (s == 1 && input == 1) || (s == 2 && input == 0);
    if (counts && arr_active_ != 0) {
        encoder_step(up);
    }
}

void GpTimer::encoder_step(bool up) {
    const bool event = (cr1_ & kUdis) == 0;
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
            sr_ |= cc_flag(i);
        }
    }
    if (wrapped && event && (cr1_ & kOpm) != 0) {
        cr1_ &= ~kCen;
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
        ref_[i] = ref;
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

void GpTimer::on_update(std::function<void()> listener) {
    update_listeners_.push_back(std::move(listener));
}

void GpTimer::update_irq() {
    const bool level = (sr_ & dier_ & kIrqFlags) != 0;
    if (level != irq_level_) {
        irq_level_ = level;
        irqs_.set_irq_level(irq_, level);
    }
}

// Schedules the one next event: the update, or an earlier compare match of
// a channel whose output is driven in PWM mode or whose CCxIE is set.
void GpTimer::reschedule() {
    const Cycles now = sched_.now();
    Cycles next = kNever;
    if (running_) {
        next = update_time();
        const std::uint64_t run = steps_to_update();
        bool pwm = false;
        for (int i = 0; i < 4; ++i) {
            if (ccs(i) != 0) {
                continue;
            }
            const bool drives_pwm = (ocm(i) == 6 || ocm(i) == 7) && cce(i);
            pwm = pwm || drives_pwm;
            if (!drives_pwm && (dier_ & cc_flag(i)) == 0) {
                continue;
            }
            const std::uint64_t s = steps_to(ccr_active_[i]);
            if (s == 0 || s >= run) {
                continue;
            }
            const Cycles t = tb_ + s * div();
            if (t > now) {
                next = std::min(next, t);
            }
        }
        if (pwm && cb_ > arr_active_) {
            // a counter above ARR rolls over to 0 before its update
            const Cycles t = tb_ + steps_to(0) * div();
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
    const auto sr = sr_;
    advance(sched_.now());
    if (updates != update_count_ || sr != sr_) {
        refresh_outputs();
        update_irq();
        reschedule();
    }
    return count_at(sched_.now());
}

// ---------------------------------------------------------------- registers

std::uint32_t GpTimer::read(std::uint32_t offset, unsigned size) {
    const std::uint32_t cnt = counter();  // catches up with anything due
    std::uint32_t v = 0;
    const std::uint32_t reg = offset & ~3u;
    switch (reg) {
        case kCr1:
            v = cr1_;
            break;
        case kCr2:
            v = cr2_;
            break;
        case kSmcr:
            v = smcr_;
            break;
        case kDier:
            v = dier_;
            break;
        case kSr:
            v = sr_;
            break;
        case kEgr:
            v = 0;
            break;  // write-only
        case kCcmr1:
            v = ccmr_[0];
            break;
        case kCcmr2:
            v = ccmr_[1];
            break;
        case kCcer:
            v = ccer_;
            break;
        case kCnt:
            v = cnt;
            break;
        case kPsc:
            v = psc_;
            break;
        case kArr:
            v = arr_;
            break;
        case kDcr:
        case kDmar:
            return unmodelled(offset, false);
        default:
            if (reg >= kCcr1 && reg <= kCcr4) {
                const int i = static_cast<int>((reg - kCcr1) / 4);
                v = ccr_[i];
                if (ccs(i) != 0 && (sr_ & cc_flag(i)) != 0) {
                    sr_ &= ~cc_flag(i);  // reading the captured value clears CCxIF
                    update_irq();
                }
                break;
            }
            return unmodelled(offset, false);
    }
    return lane(v, offset, size);
}

void GpTimer::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t reg = offset & ~3u;
    if ((reg > kArr && reg < kCcr1) || reg > kCcr4) {  // reserved, DCR, DMAR, OR
        unmodelled(offset, true);
        return;
    }
    before_change();
    bool cen_rose = false;
    switch (reg) {
        case kCr1: {
            std::uint32_t v = merge(cr1_, offset, size, value) & kCr1Mask;
            if (encoder_mode() || (v & kCms) != 0) {
                v = (v & ~kDir) | (cr1_ & kDir);  // DIR is read-only here
            }
            cen_rose = (cr1_ & kCen) == 0 && (v & kCen) != 0;
            cr1_ = v;
            break;
        }
        case kCr2:
            cr2_ = merge(cr2_, offset, size, value) & kCr2Mask;
            break;
        case kSmcr:
            smcr_ = merge(smcr_, offset, size, value) & kSmcrMask;
            decode_setup();
            break;
        case kDier:
            dier_ = merge(dier_, offset, size, value) & kDierMask;
            break;
        case kSr:
            // rc_w0: a 0 clears, a 1 leaves the flag; bytes not written count as 1s.
            sr_ = reg::apply_write(SR.fields, sr_, merge(0xFFFFFFFFu, offset, size, value));
            break;
        case kEgr: {
            const std::uint32_t v = merge(0, offset, size, value);
            if ((v & UG) != 0) {
                software_update();
            }
            for (int i = 0; i < 4; ++i) {
                if ((v & cc_flag(i)) == 0) {
                    continue;
                }
                if (ccs(i) != 0) {  // an input channel captures CNT
                    if ((sr_ & cc_flag(i)) != 0) {
                        sr_ |= cc_overcapture(i);
                    }
                    ccr_[i] = ccr_active_[i] = count_at(sched_.now());
                }
                sr_ |= cc_flag(i);
            }
            if ((v & kTif) != 0) {
                sr_ |= kTif;
            }
            break;
        }
        case kCcmr1:
        case kCcmr2: {
            const int k = reg == kCcmr1 ? 0 : 1;
            const std::array<unsigned, 2> before{icf(2 * k), icf(2 * k + 1)};
            ccmr_[k] = merge(ccmr_[k], offset, size, value) & kCcmrMask;
            decode_setup();
            for (int j = 0; j < 2; ++j) {
                if (icf(2 * k + j) != before[j] && filter_time_[2 * k + j] != kNever) {
                    filter_input(2 * k + j);  // the filter's count restarts with the new setting
                }
            }
            break;
        }
        case kCcer:
            ccer_ = merge(ccer_, offset, size, value) & kCcerMask;
            decode_setup();
            for (int i = 0; i < 4; ++i) {
                if (!cce(i)) {
                    icpsc_count_[i] = 0;  // the input prescaler is reset while CCxE = 0
                }
            }
            check_input_edges();
            break;
        case kCnt:
            // The anchor is the start of the count under way: the prescaler
            // counter keeps its phase.
            cb_ = merge(count_at(sched_.now()), offset, size, value) & mask_;
            break;
        case kPsc:
            psc_ = merge(psc_, offset, size, value) & kPscMask;  // active at the next update
            ++psc_writes_.count;
            psc_writes_.last = psc_;
            psc_writes_.last_time = sched_.now();
            break;
        case kArr:
            arr_ = merge(arr_, offset, size, value) & mask_;
            if ((cr1_ & kArpe) == 0) {
                arr_active_ = arr_;
            }
            break;
        default: {  // CCR1..CCR4
            const int i = static_cast<int>((reg - kCcr1) / 4);
            if (ccs(i) != 0) {
                break;  // an input channel's CCRx is read-only
            }
            ccr_[i] = merge(ccr_[i], offset, size, value) & mask_;
            if (!ocpe(i)) {
                ccr_active_[i] = ccr_[i];
            }
            break;
        }
    }
    after_change(cen_rose);
}

}  // namespace tw
