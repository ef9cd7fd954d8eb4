/*
 * Simulates an analog-to-digital converter in board time, from register writes and trigger edges
 * to result codes, flags, an interrupt level and a DMA request. A start sets busy_ and calls
 * begin_conversion(), which schedules two events: sample() fixes the capacitor voltage, then
 * conversion_done() turns it into a code and hands it to regular_done() or injected_done(). Those
 * store the result and either begin the next conversion or go idle. An injected group cuts a
 * regular one, and regular_pending_ brings that back afterwards. After flags or control bits
 * change, update() works out both output lines again.
 */
#include "chip/adc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "chip/gpio.hpp"

namespace tw {

using namespace adc_reg;

namespace {
// SMPx (11.13.4): ADC clock cycles of the sampling window.
constexpr unsigned kSampleCycles[8] = {3, 15, 28, 56, 84, 112, 144, 480};
// The internal channels want at least this sampling time (datasheet,
// TS_temp and TS_vrefint minimum).
constexpr double kInternalSampleSeconds = 10e-6;
// A limit for the warning alone: conversions still run at whatever rate the prescaler gives.
constexpr double kMaxAdcHz = 36e6;
}  // namespace

// dma_ is built from the member name_, since the parameter has been moved from by then; this
// relies on name_ being declared before dma_ in the class.
Adc::Adc(std::string name, Diagnostics& diag, Scheduler& sched, IrqSink& irq, int irq_number,
         std::array<PinRef, 16> pins, Analog analog)
    : Peripheral(diag),
      name_(std::move(name)),
      sched_(sched),
      irq_(irq),
      irq_number_(irq_number),
      pins_(pins),
      analog_(analog),
      regs_(*this, diag, kMap, behaviour()),
      dma_(name_) {
    // DDS = 0: no request after the DMA's last transfer, until DMA is set
    // again (11.8.1).
    dma_.on_end_of_transfer = [this] {
        // dma_stopped_ makes update() take the request down and stops later results from raising
        // it, until wrote_cr2() sees DMA go from 0 to 1.
        if (!DDS.test(regs_[CR2])) {
            dma_stopped_ = true;
            update();
        }
    };
    // on_trigger_select is still empty here, so this first reset notifies nobody.
    reset();
}

// Both events capture `this`, so neither may stay in the scheduler once the object is gone.
Adc::~Adc() {
    sched_.cancel(sample_event_);
    sched_.cancel(done_event_);
}

// Returns registers and conversion state to their start values and arms the one-time warnings
// again. The attached sources, the clock and the conversion and overrun counts are kept. The
// events are cancelled first, so that no old conversion finishes into the fresh state.
void Adc::reset() {
    sched_.cancel(sample_event_);
    sched_.cancel(done_event_);
    regs_.reset();
    busy_ = Busy::Idle;
    rank_ = injected_index_ = channel_ = 0;
    regular_pending_ = false;
    held_volts_ = sampled_ = 0;
    dr_unread_ = false;
    dma_pending_ = false;
    dma_stopped_ = false;
    trigger_level_ = {};
    open_warned_ = mode_warned_ = sample_warned_ = internal_warned_ = 0;
    clock_warned_ = false;
    // Comes after the flags are cleared, so an interrupt or DMA request that was up is dropped.
    // The trigger selection is back at its reset value too, hence the callback.
    update();
    if (on_trigger_select) {
        on_trigger_select();
    }
}

// A channel above 15 is ignored. The pointer is kept and used at later conversions, so the source
// must outlive its use here or be replaced with nullptr first.
void Adc::set_source(unsigned channel, const AnalogSource* source) {
    if (channel < sources_.size()) {
        sources_[channel] = source;
    }
}

// ADCPRE 0..3 gives the dividers 2, 4, 6 and 8. With PCLK2 at 100 MHz (10000 ps), ADCPRE = 1 gives
// 10000 * 2 * 2 = 40000 ps, a 25 MHz ADC clock.
Picoseconds Adc::adc_period() const noexcept {
    return clk_.period * 2u * (ADCPRE.get(regs_[CCR]) + 1u);
}

// RES 0, 1, 2, 3 gives 12, 10, 8, 6 bits; the same number serves as the count of conversion cycles
// in begin_conversion().
unsigned Adc::resolution_bits() const noexcept {
    return 12u - 2u * RES.get(regs_[CR1]);
}

// Three bits per channel: channels 0..9 are in SMPR2 and those from 10 up in SMPR1. Channel 12 is
// at bit 3 * (12 - 10) = 6 of SMPR1.
unsigned Adc::sample_cycles(unsigned ch) const noexcept {
    const unsigned smp = ch < 10 ? (regs_[SMPR2] >> (3 * ch)) & 7u : (regs_[SMPR1] >> (3 * (ch - 10))) & 7u;
    return kSampleCycles[smp];
}

unsigned Adc::regular_length() const noexcept {
    return ((regs_[SQR1] >> 20) & 0xFu) + 1u;
}

// Five bits per rank, six ranks to a register, with the first ranks in SQR3. Rank 7 (0-based) is
// SQR2 bits 5..9, which is SQ8.
unsigned Adc::regular_channel(unsigned rank) const noexcept {
    const std::uint32_t sqr = rank < 6 ? regs_[SQR3] : rank < 12 ? regs_[SQR2] : regs_[SQR1];
    return (sqr >> (5 * (rank % 6))) & 0x1Fu;
}

unsigned Adc::injected_length() const noexcept {
    return ((regs_[JSQR] >> 20) & 3u) + 1u;
}

// The k-th injected conversion: JSQ(4 - JL + k) (11.13.12).
unsigned Adc::injected_channel(unsigned k) const noexcept {
    // The sequence is filled from its end: with JL = 1 the length is 2, so k = 0 and 1 give
    // indexes 2 and 3, that is JSQ3 and JSQ4.
    const unsigned index = 4u - injected_length() + k;  // 0-based JSQ index
    return (regs_[JSQR] >> (5 * index)) & 0x1Fu;
}

// Off has to be nullopt and not 0, because 0 is a valid EXTSEL source number.
std::optional<unsigned> Adc::regular_trigger() const noexcept {
    const std::uint32_t cr2 = regs_[CR2];
    return EXTEN.get(cr2) != 0 ? std::optional<unsigned>(EXTSEL.get(cr2)) : std::nullopt;
}

std::optional<unsigned> Adc::injected_trigger() const noexcept {
    const std::uint32_t cr2 = regs_[CR2];
    return JEXTEN.get(cr2) != 0 ? std::optional<unsigned>(JEXTSEL.get(cr2)) : std::nullopt;
}

// The mask holds one bit per channel, and the caller picks the mask, so each group of warnings is
// limited separately. The bits are cleared by reset().
void Adc::warn_once(std::uint32_t& mask, unsigned ch, const char* kind, const std::string& msg) {
    if ((mask & (1u << ch)) != 0) {
        return;
    }
    mask |= 1u << ch;
    diag_.warn(kind, msg);
}

// What the channel's input carries now, before the sampling capacitor.
double Adc::input_volts(unsigned ch) {
    const Picoseconds now = sched_.now();
    const std::uint32_t ccr = regs_[CCR];
    if (ch < 16) {
        const PinRef& p = pins_[ch];
        const std::string pin =
            p.port != nullptr ? fmt::format("P{}{}", p.port->letter(), p.pin) : "no pin";
        // An attached part takes precedence over the port's level. A wrong pin mode gives a
        // warning, but the part's voltage is still converted.
        if (const AnalogSource* src = sources_[ch]; src != nullptr) {
            if (p.port != nullptr && p.port->mode(p.pin) != PinMode::Analog) {
                warn_once(mode_warned_, ch, "adc-pin-not-analog",
                          fmt::format("{}: IN{} converts {} ({}), which is not in analog mode "
                                      "(MODER = 11)",
                                      name_, ch, pin, src->describe()));
            }
            return src->volts(now);
        }
        // The port's digital level counts only when something sets it: an analog-mode or floating
        // pin has no level to convert.
        if (p.port == nullptr || p.port->mode(p.pin) == PinMode::Analog || p.port->floating(p.pin)) {
            warn_once(open_warned_, ch, "adc-input-open",
                      fmt::format("{}: IN{} converts {}, which nothing drives: reads 0 V", name_,
                                  ch, pin));
            return 0.0;
        }
        return p.port->level(p.pin) ? analog_.vdd : 0.0;
    }
    if (ch == kVrefint) {
        if (!TSVREFE.test(ccr)) {
            warn_once(internal_warned_, ch, "adc-internal-off",
                      fmt::format("{}: IN17 (VREFINT) converted with ADC_CCR.TSVREFE = 0: reads "
                                  "0 V",
                                  name_));
            return 0.0;
        }
        return analog_.vrefint;
    }
    if (ch == kTemperature) {
        if (VBATE.test(ccr)) {
            return analog_.vbat / 4.0;  // VBAT takes the channel when both are on
        }
        if (!TSVREFE.test(ccr)) {
            warn_once(internal_warned_, ch, "adc-internal-off",
                      fmt::format("{}: IN18 (temperature sensor) converted with TSVREFE = 0 and "
                                  "VBATE = 0: reads 0 V",
                                  name_));
            return 0.0;
        }
        // A straight line through v25 at 25 degrees: with the default figures, 35 degrees gives
        // 0.76 + 10 * 0.0025 = 0.785 V.
        return analog_.v25 + (analog_.die_celsius - 25.0) * analog_.slope;
    }
    warn_once(open_warned_, ch, "adc-input-open",
              fmt::format("{}: IN{} has nothing connected on this chip: reads 0 V", name_, ch));
    return 0.0;
}

// ---------------------------------------------------------------- registers

const reg::Behaviour<Adc>& Adc::behaviour() {
    static constexpr reg::Hook<Adc> kHooks[] = {
        {.reg = &SR, .write = &Adc::wrote_sr},
        {.reg = &CR1, .write = &Adc::wrote_cr1},
        {.reg = &CR2, .write = &Adc::wrote_cr2},
        {.reg = &DR, .read = &Adc::read_dr},
        {.reg = &CSR, .read = &Adc::read_csr},
        {.reg = &CCR, .write = &Adc::wrote_ccr},
    };
    static constexpr reg::Behaviour<Adc> kBehaviour{kHooks};
    return kBehaviour;
}

// Reading DR clears EOC (and takes the DMA request down).
std::uint32_t Adc::read_dr(std::uint32_t stored, unsigned) {
    regs_[SR] &= ~EOC.mask();
    // This is what lets the next result into DR without an overrun; dropping dma_pending_ as well
    // ends the request this read has served.
    dr_unread_ = false;
    dma_pending_ = false;
    update();
    return stored;
}

// Built from SR at each read, so the mirror has no copy of its own to keep in step.
std::uint32_t Adc::read_csr(std::uint32_t, unsigned) {
    return regs_[SR] & 0x3Fu;
}

// EOC cleared by software: the result counts as taken (no overrun for it).
void Adc::wrote_sr(const reg::Write& w) {
    if (EOC.test(w.old) && !EOC.test(regs_[SR])) {
        dr_unread_ = false;
    }
    // Clearing a flag can lower the interrupt line. Clearing OVR can also bring back a DMA request
    // that is still pending for the unread result.
    update();
}

void Adc::wrote_cr1(const reg::Write&) {
    update();
}

void Adc::wrote_ccr(const reg::Write&) {
    // A zero period would divide by zero, so it counts as 0 Hz and gives no warning.
    const double hz = adc_period() == 0 ? 0.0 : 1e12 / static_cast<double>(adc_period());
    if (hz > kMaxAdcHz && !clock_warned_) {
        clock_warned_ = true;
        diag_.warn("adc-clock", fmt::format("{}: ADCCLK {:.1f} MHz is above the datasheet's "
                                            "{:.0f} MHz (ADC_CCR.ADCPRE)",
                                            name_, hz / 1e6, kMaxAdcHz / 1e6));
    }
}

// The order matters: DMA and ADON take effect before the start bits are acted on, and the start
// bits are copied before they are cleared.
void Adc::wrote_cr2(const reg::Write& w) {
    std::uint32_t& cr2 = regs_[CR2];
    if (w.rose(DMA)) {
        dma_stopped_ = false;
    }
    if (!DMA.test(cr2)) {
        dma_pending_ = false;
    }
    if (!ADON.test(cr2)) {
        stop_all();
    }
    const bool sw = SWSTART.test(cr2), jsw = JSWSTART.test(cr2);
    // Both start bits clear as their conversion starts (at once here).
    cr2 &= ~(SWSTART.mask() | JSWSTART.mask());
    if ((sw || jsw) && !ADON.test(cr2)) {
        diag_.warn("adc-off", fmt::format("{}: {} written with ADON = 0: nothing converts", name_,
                                          sw ? "SWSTART" : "JSWSTART"));
    } else {
        // Injected goes first: with both bits written, start_regular() then finds the injected
        // group busy and leaves the regular one pending.
        if (jsw) {
            start_injected();
        }
        if (sw) {
            start_regular(true);
        }
    }
    if (((w.old ^ w.value) & (EXTEN | EXTSEL | JEXTEN | JEXTSEL)) != 0) {
        // The remembered levels belonged to the old selection and would give false edges against
        // the new source. The callback lets the trigger's provider follow the change.
        trigger_level_ = {};
        if (on_trigger_select) {
            on_trigger_select();
        }
    }
    update();
}

// An external trigger's level: the edge EXTEN (JEXTEN) selects starts its
// group (11.3.8).
void Adc::trigger_input(bool injected, unsigned source, bool level) {
    const std::optional<unsigned> sel = injected ? injected_trigger() : regular_trigger();
    if (!sel || *sel != source) {
        return;
    }
    // Bit 0 selects the rising edge and bit 1 the falling one, so 3 takes both. With 2, a change
    // from high to low fires, and a repeated low does not.
    const unsigned edges = injected ? JEXTEN.get(regs_[CR2]) : EXTEN.get(regs_[CR2]);
    const bool prev = trigger_level_[injected ? 1 : 0];
    // Stored before the ADON test, so edge detection stays in step while the converter is off.
    trigger_level_[injected ? 1 : 0] = level;
    const bool fire = (level && !prev && (edges & 1u) != 0) || (!level && prev && (edges & 2u) != 0);
    if (!fire || !ADON.test(regs_[CR2])) {
        return;
    }
    if (injected) {
        start_injected();
    } else {
        start_regular(true);
    }
    update();
}

// ---------------------------------------------------------------- conversions

void Adc::start_regular(bool from_start) {
    if (OVR.test(regs_[SR])) {
        return;  // triggers are ignored until OVR is cleared
    }
    if (busy_ == Busy::Regular) {
        return;  // a trigger during the group is ignored
    }
    if (from_start) {
        rank_ = 0;
    }
    if (busy_ == Busy::Injected) {
        regular_pending_ = true;  // after the injected group
        return;
    }
    regs_[SR] |= STRT.mask();
    busy_ = Busy::Regular;
    begin_conversion();
}

void Adc::start_injected() {
    if (busy_ == Busy::Injected) {
        return;
    }
    if (busy_ == Busy::Regular) {
        // The regular conversion under way is cut; it starts again after.
        sched_.cancel(sample_event_);
        sched_.cancel(done_event_);
        // rank_ is left alone, so injected_done() repeats the conversion that was cut and doesn't
        // go back to the first rank.
        regular_pending_ = true;
    }
    regs_[SR] |= JSTRT.mask();
    busy_ = Busy::Injected;
    injected_index_ = 0;
    begin_conversion();
}

// Needs busy_ and the rank or index set beforehand, as they choose the channel. With a 40 ns
// clock, 3 sample cycles and 12 bits, sample() runs after 120 ns and conversion_done() after (3 +
// 12) * 40 = 600 ns.
void Adc::begin_conversion() {
    channel_ = busy_ == Busy::Regular ? regular_channel(rank_) : injected_channel(injected_index_);
    const Picoseconds t = adc_period();
    const unsigned smp = sample_cycles(channel_);
    if (channel_ == kVrefint || channel_ == kTemperature) {
        const double ts = to_seconds(smp * t);
        if (ts < kInternalSampleSeconds) {
            warn_once(sample_warned_, channel_, "adc-sample-time",
                      fmt::format("{}: IN{} sampled for {:.2f} us: the internal channels need at "
                                  "least {:.0f} us (datasheet)",
                                  name_, channel_, ts * 1e6, kInternalSampleSeconds * 1e6));
        }
    }
    conv_start_ = sched_.now();
    sched_.cancel(sample_event_);
    sched_.cancel(done_event_);
    sample_event_ = sched_.at(conv_start_ + smp * t, [this] {
        sample_event_ = {};
        sample();
    });
    done_event_ = sched_.at(conv_start_ + (smp + resolution_bits()) * t, [this] {
        // Cleared before the call, because conversion_done() may begin the next conversion, which
        // stores a new handle here.
        done_event_ = {};
        conversion_done();
    });
}

// The sampling window closes: the capacitor has charged from its last
// level towards the input through the source and RADC.
void Adc::sample() {
    // The input is read once, as the window closes, and taken as constant over the whole window.
    const double vin = input_volts(channel_);
    double r = analog_.r_adc;
    if (channel_ < 16 && sources_[channel_] != nullptr) {
        r += sources_[channel_]->ohms(sched_.now());
    }
    const double ts = to_seconds(sample_cycles(channel_) * adc_period());
    const double tau = r * analog_.c_adc;
    // With 6 kOhm and 4 pF tau is 24 ns, so a 120 ns window ends within 0.7 % of the input. A
    // source adding 94 kOhm makes tau 400 ns: from 0 V towards 3.3 V the capacitor reaches only
    // about 0.86 V. Without resistance or capacitance it follows at once, which also avoids
    // dividing by zero.
    sampled_ = tau <= 0 ? vin : vin + (held_volts_ - vin) * std::exp(-ts / tau);
    // Kept for the next conversion on whatever channel, so a weak source is read with a remainder
    // of the previous channel's voltage.
    held_volts_ = sampled_;
}

void Adc::conversion_done() {
    const unsigned n = resolution_bits();
    const double lsb = analog_.vref / static_cast<double>(1u << n);
    // Rounds to the nearest code. At 12 bits and 3.3 V, 1.65 V gives 2048, while 3.3 V gives 4096,
    // which the clamp brings down to 4095.
    const double x = std::floor(sampled_ / lsb + 0.5);
    const auto code = static_cast<std::uint16_t>(std::clamp(x, 0.0, double((1u << n) - 1u)));
    ++conversions_;
    if (busy_ == Busy::Regular) {
        regular_done(code, channel_);
    } else if (busy_ == Busy::Injected) {
        injected_done(code, channel_);
    }
    update();
}

void Adc::regular_done(std::uint16_t code, unsigned ch) {
    const std::uint32_t cr1 = regs_[CR1], cr2 = regs_[CR2];
    // Must come before DR is written, so that the unread result survives. With neither DMA nor
    // EOCS set, a new result simply replaces the old one.
    if ((DMA.test(cr2) || EOCS.test(cr2)) && dr_unread_) {
        // 11.8.2: the result is lost, DR keeps the unread one, the group stops.
        regs_[SR] |= OVR.mask();
        ++overruns_;
        diag_.warn("adc-overrun",
                   fmt::format("{}: overrun: IN{} converted while DR still held an unread result; "
                               "the new one is lost and the regular group stops until OVR is "
                               "cleared",
                               name_, ch));
        busy_ = Busy::Idle;
        return;
    }
    const unsigned n = resolution_bits();
    // At 12 bits the shift is 4, so 0xABC becomes 0xABC0; at 6 bits it is 2, so 0x3F becomes 0xFC
    // and stays in the low byte.
    const unsigned left = n == 6 ? 2u : 16u - n;
    regs_[DR] = ALIGN.test(cr2) ? (std::uint32_t{code} << left) & 0xFFFFu : code;
    dr_unread_ = true;
    // A request for each regular result while DMA = 1 (11.8.1): setting DMA
    // later asks for no result already in DR.
    dma_pending_ = DMA.test(cr2) && !dma_stopped_;
    watchdog(code, ch, false);
    const unsigned length = SCAN.test(cr1) ? regular_length() : 1u;
    // Compares with >= because software may shorten the sequence while the group is running.
    const bool last = rank_ + 1 >= length;
    if (EOCS.test(cr2) || last) {
        regs_[SR] |= EOC.mask();
    }
    if (!last) {
        ++rank_;
        // busy_ stays Regular between ranks, which is why a trigger in the middle of the group is
        // ignored.
        begin_conversion();
    } else if (CONT.test(cr2)) {
        rank_ = 0;
        regs_[SR] |= STRT.mask();
        begin_conversion();
    } else {
        busy_ = Busy::Idle;
    }
}

void Adc::injected_done(std::uint16_t code, unsigned ch) {
    const std::uint32_t cr1 = regs_[CR1], cr2 = regs_[CR2];
    // Signed, since the offset may exceed the code: 100 - 300 = -200 is stored as 0xFF38
    // right-aligned, or at 12 bits left-aligned as -200 * 8 = -1600, 0xF9C0.
    const int v = int{code} - static_cast<int>(regs_.at(JOFR, injected_index_) & 0xFFFu);
    const unsigned n = resolution_bits();
    const unsigned left = n == 6 ? 1u : 15u - n;
    const auto word = static_cast<std::uint32_t>(ALIGN.test(cr2) ? v * (1 << left) : v) & 0xFFFFu;
    regs_.at(JDR, injected_index_) = word;
    // Gets the raw code, so the thresholds apply before the offset is taken off.
    watchdog(code, ch, true);
    const unsigned length = SCAN.test(cr1) ? injected_length() : 1u;
    if (++injected_index_ < length) {
        begin_conversion();
        return;
    }
    // Reached only after the last injected conversion; the earlier ones return above with busy_
    // still Injected.
    regs_[SR] |= JEOC.mask();
    busy_ = Busy::Idle;
    if (regular_pending_) {
        regular_pending_ = false;
        // The pending mark is already cleared, so a regular group that can't resume because of OVR
        // or ADON = 0 is dropped and needs a new start.
        if (ADON.test(cr2) && !OVR.test(regs_[SR])) {
            regs_[SR] |= STRT.mask();
            busy_ = Busy::Regular;
            begin_conversion();
        }
    }
}

// The thresholds are 12 bits: the result is compared left-aligned to 12
// bits whatever the resolution.
void Adc::watchdog(std::uint16_t code, unsigned ch, bool injected) {
    const std::uint32_t cr1 = regs_[CR1];
    if (!(injected ? JAWDEN.test(cr1) : AWDEN.test(cr1))) {
        return;
    }
    if (AWDSGL.test(cr1) && AWDCH.get(cr1) != ch) {
        return;
    }
    // At 8 bits, 0x80 becomes 0x800. A value equal to either threshold is still inside the window.
    const std::uint32_t v = std::uint32_t{code} << (12u - resolution_bits());
    if (v > (regs_[HTR] & 0xFFFu) || v < (regs_[LTR] & 0xFFFu)) {
        // Only the flag is set here; conversion_done() calls update() afterwards, which raises the
        // interrupt if it is enabled.
        regs_[SR] |= AWD.mask();
    }
}

// Abandons the conversion under way without a result. Flags, DR and the capacitor's voltage keep
// their values.
void Adc::stop_all() {
    sched_.cancel(sample_event_);
    sched_.cancel(done_event_);
    busy_ = Busy::Idle;
    regular_pending_ = false;
}

// The one place that drives both outputs, so code that changes a flag, an enable bit or the DMA
// state has to end up here.
void Adc::update() {
    const std::uint32_t sr = regs_[SR], cr1 = regs_[CR1], cr2 = regs_[CR2];
    const bool level = (EOC.test(sr) && EOCIE.test(cr1)) || (JEOC.test(sr) && JEOCIE.test(cr1)) ||
                       (AWD.test(sr) && AWDIE.test(cr1)) || (OVR.test(sr) && OVRIE.test(cr1));
    // The sink is told of changes only, and irq_level_ holds what it was last told.
    if (level != irq_level_) {
        irq_level_ = level;
        irq_.set_irq_level(irq_number_, level);
    }
    // An overrun holds the request down even if a result is still pending.
    dma_.set(DMA.test(cr2) && dma_pending_ && !dma_stopped_ && !OVR.test(sr));
}

}  // namespace tw
