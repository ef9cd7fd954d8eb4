#pragma once
// ADC1 of the STM32F411 (RM0383 section 11) with its common registers
// (ADC_CSR, ADC_CCR at offset 0x300), converting what the parts on the
// board put on its pins (sim/core/analog.hpp) and the internal channels.
//
// What is modelled:
// - The ADC clock: ADCCLK = PCLK2 / 2, 4, 6, 8 (ADC_CCR.ADCPRE). A
//   conversion takes the channel's sample time (SMPx: 3 .. 480 cycles) and
//   then 12, 10, 8 or 6 cycles for the resolution (RES): the input is
//   sampled when its sampling window closes, EOC follows the conversion
//   cycles. Over 36 MHz (the datasheet's fADC maximum) it warns "adc-clock".
// - The value: an ideal converter on VREF+ = VDDA (3.3 V on this board):
//   code = V / (VREF+ / 2^N) rounded to the nearest code, 0 .. 2^N - 1. The
//   sampling capacitor (CADC 4 pF typical behind RADC 6 kOhm, the
//   datasheet's figures) charges from the level of the last conversion
//   through the source's resistance for the sampling time: a high-impedance
//   source and a short sample time read short of the true voltage.
// - Inputs: ADC1_IN0..IN15 on the pins of the chip description; a pin with
//   no analog part on it converts what the port gives it (VDD or 0 V for a
//   driven or pulled pin), and an open one reads 0 V with a warning
//   "adc-input-open"; a part on a pin that is not in analog mode warns
//   "adc-pin-not-analog". IN17 is VREFINT (1.21 V typical), IN18 the
//   temperature sensor (V25 0.76 V, 2.5 mV/degC typical, at the die
//   temperature the board gives) or VBAT / 4 with VBATE (which wins), both
//   needing TSVREFE or VBATE ("adc-internal-off" otherwise) and a sampling
//   time of at least 10 us ("adc-sample-time"). IN16 has nothing on it.
// - Regular group: SQ1 .. SQ(L + 1), all of them with SCAN = 1, SQ1 alone
//   with SCAN = 0; started by SWSTART (cleared as the conversion starts) or
//   by the edge EXTEN selects of the external trigger EXTSEL (timers,
//   EXTI11), only with ADON = 1; a trigger while the group converts is
//   ignored. CONT starts the group again at its end. STRT sets at each start.
//   DR takes each result, right- or left-aligned (ALIGN; 6-bit left-aligned
//   on a byte); EOC sets after each conversion (EOCS = 1) or at the end of
//   the group (EOCS = 0) and clears when DR is read. With DMA = 1 each
//   result is a DMA request (a result already in DR when DMA is set is
//   not); with DDS = 0 none after the DMA's last transfer (until DMA is set
//   again).
// - Overrun (11.8.2, detected with DMA = 1 or EOCS = 1): a result while the
//   last is unread sets OVR; DR keeps the unread value, the group stops,
//   and triggers are ignored until OVR is cleared.
// - Injected group: JSQ(4 - JL) .. JSQ4 (JL + 1 of them; the last alone
//   without SCAN), by JSWSTART or JEXTSEL/JEXTEN. A trigger during a regular
//   conversion cuts it; the regular conversion starts again after the
//   injected group. JDRx = the code minus JOFFSETx, signed (right-aligned:
//   sign-extended; left-aligned: the sign in bit 15). JEOC at the end of
//   the group, JSTRT at its start.
// - Analog watchdog: AWDEN (regular) and JAWDEN (injected), on AWDCH alone
//   (AWDSGL) or every channel: AWD sets when the result, as a 12-bit value
//   left-aligned to 12 bits whatever the resolution, is above HTR or below
//   LTR.
// - Interrupt (ADC, shared): EOC & EOCIE | JEOC & JEOCIE | AWD & AWDIE |
//   OVR & OVRIE. ADC_CSR mirrors ADC1's flags.
// What the model leaves out is declared with the registers below.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/analog.hpp"
#include "core/dma_request.hpp"
#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"
#include "core/scheduler.hpp"

namespace tw {

class GpioPort;

namespace adc_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
using reg::Numbered;
inline constexpr Feature kDiscontinuous{"discontinuous mode (CR1.DISCEN, JDISCEN)",
                                        "groups convert whole"},
    kAutoInjection{"automatic injection (CR1.JAUTO)", "the injected group waits for its trigger"},
    kStabilisation{"the power-up time tSTAB after ADON", "converts at once", false},
    kTemperatureStart{"the temperature sensor's start-up time", "ready at once", false};
inline constexpr const Feature* kFeatures[] = {&kDiscontinuous, &kAutoInjection, &kStabilisation,
                                               &kTemperatureStart};
// SR
inline constexpr Field AWD{"AWD", 0, 1, Access::rc_w0}, EOC{"EOC", 1, 1, Access::rc_w0},
    JEOC{"JEOC", 2, 1, Access::rc_w0}, JSTRT{"JSTRT", 3, 1, Access::rc_w0},
    STRT{"STRT", 4, 1, Access::rc_w0}, OVR{"OVR", 5, 1, Access::rc_w0};
// CR1
inline constexpr Field AWDCH{"AWDCH", 0, 5}, EOCIE{"EOCIE", 5}, AWDIE{"AWDIE", 6},
    JEOCIE{"JEOCIE", 7}, SCAN{"SCAN", 8}, AWDSGL{"AWDSGL", 9},
    JAUTO{"JAUTO", 10, 1, Access::rw, &kAutoInjection},
    DISCEN{"DISCEN", 11, 1, Access::rw, &kDiscontinuous},
    JDISCEN{"JDISCEN", 12, 1, Access::rw, &kDiscontinuous}, DISCNUM{"DISCNUM", 13, 3},
    JAWDEN{"JAWDEN", 22}, AWDEN{"AWDEN", 23}, RES{"RES", 24, 2}, OVRIE{"OVRIE", 26};
// CR2
inline constexpr Field ADON{"ADON", 0}, CONT{"CONT", 1}, DMA{"DMA", 8}, DDS{"DDS", 9},
    EOCS{"EOCS", 10}, ALIGN{"ALIGN", 11}, JEXTSEL{"JEXTSEL", 16, 4}, JEXTEN{"JEXTEN", 20, 2},
    JSWSTART{"JSWSTART", 22}, EXTSEL{"EXTSEL", 24, 4}, EXTEN{"EXTEN", 28, 2},
    SWSTART{"SWSTART", 30};
// CCR (common)
inline constexpr Field ADCPRE{"ADCPRE", 16, 2}, VBATE{"VBATE", 22}, TSVREFE{"TSVREFE", 23};
inline constexpr Numbered<10> kSmp2N{"SMP"};
inline constexpr Numbered<9> kSmp1N{"SMP", 10};
inline constexpr Numbered<6> kSq3N{"SQ", 1}, kSq2N{"SQ", 7};
inline constexpr Numbered<4> kSq1N{"SQ", 13}, kJsqN{"JSQ", 1};
inline constexpr Field kSr[] = {AWD, EOC, JEOC, JSTRT, STRT, OVR};
inline constexpr Field kCr1[] = {AWDCH, EOCIE, AWDIE,  JEOCIE, SCAN, AWDSGL, JAUTO,
                                 DISCEN, JDISCEN, DISCNUM, JAWDEN, AWDEN, RES,   OVRIE};
inline constexpr Field kCr2[] = {ADON,    CONT,     DMA,    DDS,   EOCS,    ALIGN,
                                 JEXTSEL, JEXTEN, JSWSTART, EXTSEL, EXTEN, SWSTART};
inline constexpr auto kSmpr1 = reg::repeated(kSmp1N, 3, Access::rw);
inline constexpr auto kSmpr2 = reg::repeated(kSmp2N, 3, Access::rw);
inline constexpr Field kJofr[] = {{"JOFFSET", 0, 12}};
inline constexpr Field kHtr[] = {{"HT", 0, 12}};
inline constexpr Field kLtr[] = {{"LT", 0, 12}};
inline constexpr auto kSq1Fields = [] {
    std::array<Field, 5> f{};
    const auto sq = reg::repeated(kSq1N, 5, Access::rw);
    for (std::size_t i = 0; i < 4; ++i) {
        f[i] = sq[i];
    }
    f[4] = Field{"L", 20, 4};
    return f;
}();
inline constexpr auto kSq2Fields = reg::repeated(kSq2N, 5, Access::rw);
inline constexpr auto kSq3Fields = reg::repeated(kSq3N, 5, Access::rw);
inline constexpr auto kJsqrFields = [] {
    std::array<Field, 5> f{};
    const auto sq = reg::repeated(kJsqN, 5, Access::rw);
    for (std::size_t i = 0; i < 4; ++i) {
        f[i] = sq[i];
    }
    f[4] = Field{"JL", 20, 2};
    return f;
}();
inline constexpr Field kJdr[] = {{"JDATA", 0, 16, Access::ro}};
inline constexpr Field kDr[] = {{"DATA", 0, 16, Access::ro}};
inline constexpr Field kCsr[] = {{"AWD1", 0, 1, Access::ro},   {"EOC1", 1, 1, Access::ro},
                                 {"JEOC1", 2, 1, Access::ro},  {"JSTRT1", 3, 1, Access::ro},
                                 {"STRT1", 4, 1, Access::ro},  {"OVR1", 5, 1, Access::ro}};
inline constexpr Field kCcr[] = {ADCPRE, VBATE, TSVREFE};
inline constexpr reg::Register SR{"SR", 0x00, 0, kSr, "status register"},
    CR1{"CR1", 0x04, 0, kCr1, "control register 1"},
    CR2{"CR2", 0x08, 0, kCr2, "control register 2"},
    SMPR1{"SMPR1", 0x0C, 0, kSmpr1, "sample time register 1"},
    SMPR2{"SMPR2", 0x10, 0, kSmpr2, "sample time register 2"},
    JOFR{.name = "JOFR",
         .offset = 0x14,
         .fields = kJofr,
         .description = "injected channel data offset registers",
         .count = 4,
         .first = 1},
    HTR{"HTR", 0x24, 0x0FFF, kHtr, "watchdog higher threshold register"},
    LTR{"LTR", 0x28, 0, kLtr, "watchdog lower threshold register"},
    SQR1{"SQR1", 0x2C, 0, kSq1Fields, "regular sequence register 1"},
    SQR2{"SQR2", 0x30, 0, kSq2Fields, "regular sequence register 2"},
    SQR3{"SQR3", 0x34, 0, kSq3Fields, "regular sequence register 3"},
    JSQR{"JSQR", 0x38, 0, kJsqrFields, "injected sequence register"},
    JDR{.name = "JDR",
        .offset = 0x3C,
        .fields = kJdr,
        .description = "injected data registers",
        .count = 4,
        .first = 1},
    DR{"DR", 0x4C, 0, kDr, "regular data register"},
    CSR{"CSR", 0x300, 0, kCsr, "common status register"},
    CCR{"CCR", 0x304, 0, kCcr, "common control register"};
inline constexpr reg::Register kRegisters[] = {SR,   CR1,  CR2,  SMPR1, SMPR2, JOFR, HTR, LTR,
                                               SQR1, SQR2, SQR3, JSQR,  JDR,   DR,   CSR, CCR};
inline constexpr reg::BlockMap kMap{"adc-unmodelled", kRegisters, kFeatures};
}  // namespace adc_reg

// The analog facts of the chip and the board it is on.
struct AdcAnalog {
    double vref = 3.3;        // VREF+ = VDDA
    double vdd = 3.3;         // what a driven or pulled pin is at
    double vbat = 3.3;        // VBAT (tied to VDD on the Nucleo)
    double die_celsius = 25;  // the temperature sensor's
    double vrefint = 1.21, v25 = 0.76, slope = 0.0025;  // datasheet typical
    double c_adc = 4e-12, r_adc = 6e3;
};

class Adc final : public Peripheral {
public:
    static constexpr unsigned kChannels = 19;
    static constexpr unsigned kTemperature = 18, kVrefint = 17, kVbat = 18;
    using Analog = AdcAnalog;
    // A pin of ADC1_INx.
    struct PinRef {
        GpioPort* port = nullptr;
        int pin = -1;
    };
    Adc(std::string name, Diagnostics& diag, Scheduler& sched, IrqSink& irq, int irq_number,
        std::array<PinRef, 16> pins, Analog analog = {});
    ~Adc() override;
    Adc(const Adc&) = delete;
    Adc& operator=(const Adc&) = delete;

    std::string_view name() const override { return name_; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    bool read_repeats(std::uint32_t offset) const override {
        const std::uint32_t o = offset & ~3u;
        return o != adc_reg::DR.offset;
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    void reset() override;
    const reg::BankCore* registers() const noexcept override { return &regs_; }
    // PCLK2 (the ADC clock is PCLK2 / ADCPRE's divider).
    void set_clock(ClockRate pclk2) override {
        if (pclk2.period != 0) {
            clk_ = pclk2;
        }
    }

    // ---- board side
    // A part on channel 0..15's pin (nullptr: none). Not owned.
    void set_source(unsigned channel, const AnalogSource* source);
    void set_die_temperature(double celsius) { analog_.die_celsius = celsius; }
    // ---- chip side
    // External trigger inputs: regular (EXTSEL 0..15), injected (JEXTSEL).
    void trigger_input(bool injected, unsigned source, bool level);
    // The trigger sources the ADC listens to now (nullopt: software only).
    std::optional<unsigned> regular_trigger() const noexcept;
    std::optional<unsigned> injected_trigger() const noexcept;
    // Called when either of them changes.
    std::function<void()> on_trigger_select;
    DmaRequest& dma_request() noexcept { return dma_; }

    // ---- state for tests and reports
    std::uint32_t sr() const noexcept { return regs_[adc_reg::SR]; }
    bool irq_level() const noexcept { return irq_level_; }
    // One ADC clock, in board time.
    Picoseconds adc_period() const noexcept;
    // The voltage channel `ch` has now (before the sampling capacitor).
    double input_volts(unsigned ch);
    std::uint64_t conversions() const noexcept { return conversions_; }
    std::uint64_t overruns() const noexcept { return overruns_; }

private:
    static const reg::Behaviour<Adc>& behaviour();
    std::uint32_t read_dr(std::uint32_t stored, unsigned);
    std::uint32_t read_csr(std::uint32_t stored, unsigned);
    void wrote_sr(const reg::Write& w);
    void wrote_cr1(const reg::Write& w);
    void wrote_cr2(const reg::Write& w);
    void wrote_ccr(const reg::Write& w);

    unsigned resolution_bits() const noexcept;
    unsigned sample_cycles(unsigned ch) const noexcept;
    unsigned regular_channel(unsigned rank) const noexcept;
    unsigned regular_length() const noexcept;
    unsigned injected_channel(unsigned k) const noexcept;
    unsigned injected_length() const noexcept;
    void start_regular(bool from_start);
    void start_injected();
    void begin_conversion();
    void sample();
    void conversion_done();
    void regular_done(std::uint16_t code, unsigned ch);
    void injected_done(std::uint16_t code, unsigned ch);
    void watchdog(std::uint16_t code, unsigned ch, bool injected);
    void stop_all();
    void update();
    void warn_once(std::uint32_t& mask, unsigned ch, const char* kind, const std::string& msg);

    std::string name_;
    Scheduler& sched_;
    IrqSink& irq_;
    int irq_number_;
    std::array<PinRef, 16> pins_;
    Analog analog_;
    ClockRate clk_;
    reg::Bank<Adc> regs_;
    DmaRequest dma_;
    std::array<const AnalogSource*, 16> sources_{};

    // The conversion under way: regular rank or injected index, its channel.
    enum class Busy : std::uint8_t { Idle, Regular, Injected };
    Busy busy_ = Busy::Idle;
    unsigned rank_ = 0;            // regular: rank under way (0-based)
    unsigned injected_index_ = 0;  // injected: 0 .. JL
    unsigned channel_ = 0;
    bool regular_pending_ = false;  // a regular group interrupted by the injected one
    Picoseconds conv_start_ = 0;
    Scheduler::Handle sample_event_{}, done_event_{};
    double held_volts_ = 0;  // the sampling capacitor
    double sampled_ = 0;
    bool dr_unread_ = false;
    bool dma_stopped_ = false;  // DDS = 0 after the DMA's last transfer
    bool dma_pending_ = false;  // a result DMA = 1 asked the controller to take
    std::array<bool, 2> trigger_level_{};
    bool irq_level_ = false;
    std::uint32_t open_warned_ = 0, mode_warned_ = 0, sample_warned_ = 0, internal_warned_ = 0;
    bool clock_warned_ = false;
    std::uint64_t conversions_ = 0, overruns_ = 0;
};

}  // namespace tw
