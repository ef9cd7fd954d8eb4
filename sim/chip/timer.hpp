#pragma once
// STM32F4 general-purpose timer (TIM2..TIM5 block: RM0383 / RM0090,
// "General-purpose timers (TIM2 to TIM5)"). TIM2 has a 32-bit counter,
// TIM3 a 16-bit one; the timer clock is the 16 MHz core clock (APB1
// prescaler 1).
//
// What is modelled:
// - Time base, internal clock, edge-aligned upcounting: the counter starts one
//   timer clock after the write that sets CEN, counts every PSC + 1 clocks,
//   and on the step past ARR overflows to 0 with an update event (UDIS = 0):
//   UIF, preloaded PSC, ARR (ARPE = 1) and CCRx (OCxPE = 1) become active.
//   The first period after CEN is therefore (PSC + 1) * (ARR + 1) clocks
//   counted from the clock after CEN. ARR = 0 blocks the counter. A counter
//   above ARR (ARR lowered with ARPE = 0) runs on to the top of its range and
//   rolls over to 0 without an update event.
// - One-pulse mode (OPM = 1): CEN clears at the update event, so the counter
//   stops after one period; with the trigger mode below the trigger starts it.
// - UG (EGR): counter and prescaler counter back to 0 at the write's cycle,
//   shadow registers loaded, UIF set unless URS = 1; with UDIS = 1 only the
//   counter and prescaler are reinitialised. CCxG / TG set their flags (an
//   input channel also captures CNT into CCRx).
// - SR is rc_w0: a 0 clears a flag, a 1 leaves it. CCxIF is set on compare
//   matches (CNT becoming CCRx) of output channels and on captures of input
//   channels. The interrupt line is the level (SR & DIER) over UIF,
//   CC1IF..CC4IF and TIF.
// - Outputs: PWM mode 1 / 2 (OCxM = 110 / 111), forced inactive / active
//   (100 / 101), frozen (000: OCxREF keeps its level). CNT and CCRx are
//   always compared, so the outputs follow CCR, mode and polarity writes at
//   once, even with the counter stopped. Pin level = OCxREF XOR CCxP while
//   CCxE = 1 and the channel is an output (CCxS = 00); otherwise the timer
//   does not drive the signal (nullopt).
// - Inputs TI1..TI4: each through its digital filter (ICxF of its own
//   channel, read while that channel is an input; sampled at fCK_INT or at
//   fDTS / 2..32 with fDTS = fCK_INT / 1, 2, 4 by CKD; a new level passes
//   after N consecutive samples at that level). Samples fall on the timer
//   clocks that are multiples of the sampling period; a sample sees the
//   changes of the cycles before it. The filter is worked out per edge: a
//   change of TIx schedules the time the level would be validated, the next
//   change cancels it. ICxF = 0000 passes the level at the cycle it changes.
// - Input capture (CCxS = 01: ICx from TIx, 10: from the neighbour TI2/TI1,
//   TI4/TI3): the edge selected by CCxP / CCxNP (rising, falling, both)
//   through the input prescaler ICxPSC (every 1, 2, 4, 8 events, reset while
//   CCxE = 0) latches CNT into CCRx while CCxE = 1; CCxIF sets, CCxOF sets
//   when CCxIF was still set. Reading CCRx of an input channel clears CCxIF.
//   CCRx of an input channel is read-only.
// - Encoder interface (SMS = 001: counts TI2FP2 edges, 010: TI1FP1 edges,
//   011: both), TIxFPx = TIxF XOR CCxP (after the filter), counting only
//   while CEN = 1, wrapping ARR -> 0 up and 0 -> ARR down, each wrap an
//   update event. DIR follows every transition of either input. A CCxP write
//   that flips TIxFPx is a transition like any other (the polarity selector
//   sits in front of the encoder's edge detector). The capture channels work
//   beside it (a capture of CNT on an encoder edge).
// - Slave mode controller with TRGI from TI1F_ED (TS = 100), TI1FP1 (101) or
//   TI2FP2 (110): reset mode (SMS = 100: the active edge reinitialises the
//   counter and prescaler as UG does, after the captures of the same edge;
//   PWM input is CC1 on TI1FP1, CC2 on TI1FP2 of the other edge, reset on
//   TI1FP1), gated mode (101: counts while TRGI is high, TIF on both edges),
//   trigger mode (110: the active edge sets CEN; the counter starts one
//   clock later) and external clock mode 1 (111: each active edge clocks
//   the prescaler, the counter counts up every PSC + 1 edges while CEN = 1,
//   with the update event at the wrap). TIF sets on each trigger.
// What the model leaves out is declared with the registers below; each
// feature is reported once per timer ("timer-unmodelled") when the firmware
// sets it up, and so are reserved settings (CKD = 11, CCxNP/CCxP = 10) and
// an encoder mode on inputs other than TI1FP1/TI2FP2.
//
// Nothing is ticked: the counter is computed from Scheduler::now() and the
// last anchor (time of the start of the current count, value); one event is
// scheduled at the next time something changes (update event, compare
// match of a channel that drives its output or has CCxIE), and one per input
// whose filter is validating a new level.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"
#include "core/scheduler.hpp"

namespace tw {

// Register map of TIM2..TIM5 (RM0383 13.4). Channel fields are given for
// channel 1; channel n sits `stride` bits higher (CCMRx: 8 per channel,
// CCER: 4 per channel, SR/DIER: 1 per channel).
namespace tim_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
inline constexpr Feature kCounting{"down- and centre-aligned counting"},
    kExternalClock2{"external clock mode 2"},
    kTriggerInputs{"trigger inputs ITR0..ITR3 and ETRF"},
    kTrcCapture{"capture from TRC (CCxS = 11)"},
    kTi1Xor{"TI1 from the XOR of CH1..CH3 (TI1S)"},
    kOcModes{"output compare modes 001..011"},
    kOcFastClear{"output compare fast and clear enables (OCxFE, OCxCE)"},
    kMasterMode{"master mode output TRGO (MMS)"},
    kEncoderPrescaler{"the prescaler in encoder mode"},
    kDma{"DMA requests", "DIER DMA enables kept"},
    kSyncDelay{"the input synchronisation delay", "an edge acts at the cycle it passes the filter",
               false};
// TIM1 (the advanced-control timer, RM0383 12) leaves out these as well.
inline constexpr Feature kCommutation{"the commutation event (CR2.CCPC, EGR.COMG)",
                                      "CCxE, CCxNE and OCxM act when written"},
    kLock{"the register lock (BDTR.LOCK)", "the registers stay writable"},
    kOffStateDelay{"the dead time before the idle levels at a break", "idle levels at once",
                   false};
inline constexpr const Feature* kFeatures[] = {
    &kCounting,    &kExternalClock2, &kTriggerInputs,    &kTrcCapture, &kTi1Xor,   &kOcModes,
    &kOcFastClear, &kMasterMode,     &kEncoderPrescaler, &kDma,        &kSyncDelay};
// CR1
inline constexpr Field CEN{"CEN", 0}, UDIS{"UDIS", 1}, URS{"URS", 2}, OPM{"OPM", 3}, DIR{"DIR", 4},
    CMS{"CMS", 5, 2}, ARPE{"ARPE", 7}, CKD{"CKD", 8, 2};
// CR2
inline constexpr Field CCDS{"CCDS", 3}, MMS{"MMS", 4, 3}, TI1S{"TI1S", 7};
// SMCR
inline constexpr Field SMS{"SMS", 0, 3}, TS{"TS", 4, 3}, MSM{"MSM", 7}, ETF{"ETF", 8, 4},
    ETPS{"ETPS", 12, 2}, ECE{"ECE", 14}, ETP{"ETP", 15};
// DIER
inline constexpr Field UIE{"UIE", 0}, CC1IE{"CC1IE", 1}, CC2IE{"CC2IE", 2}, CC3IE{"CC3IE", 3},
    CC4IE{"CC4IE", 4}, TIE{"TIE", 6}, UDE{"UDE", 8, 1, Access::rw, &kDma},
    CC1DE{"CC1DE", 9, 1, Access::rw, &kDma}, CC2DE{"CC2DE", 10, 1, Access::rw, &kDma},
    CC3DE{"CC3DE", 11, 1, Access::rw, &kDma}, CC4DE{"CC4DE", 12, 1, Access::rw, &kDma},
    TDE{"TDE", 14, 1, Access::rw, &kDma};
// SR (all flags rc_w0)
inline constexpr Field UIF{"UIF", 0, 1, Access::rc_w0}, CC1IF{"CC1IF", 1, 1, Access::rc_w0},
    CC2IF{"CC2IF", 2, 1, Access::rc_w0}, CC3IF{"CC3IF", 3, 1, Access::rc_w0},
    CC4IF{"CC4IF", 4, 1, Access::rc_w0}, TIF{"TIF", 6, 1, Access::rc_w0},
    CC1OF{"CC1OF", 9, 1, Access::rc_w0}, CC2OF{"CC2OF", 10, 1, Access::rc_w0},
    CC3OF{"CC3OF", 11, 1, Access::rc_w0}, CC4OF{"CC4OF", 12, 1, Access::rc_w0};
// EGR (write-only)
inline constexpr Field UG{"UG", 0, 1, Access::wo}, CC1G{"CC1G", 1, 1, Access::wo},
    CC2G{"CC2G", 2, 1, Access::wo}, CC3G{"CC3G", 3, 1, Access::wo},
    CC4G{"CC4G", 4, 1, Access::wo}, TG{"TG", 6, 1, Access::wo};
// CCMR1/CCMR2, output compare mode (channel 1; channel 2 at +8)
inline constexpr Field CC1S{"CC1S", 0, 2}, OC1FE{"OC1FE", 2}, OC1PE{"OC1PE", 3}, OC1M{"OC1M", 4, 3},
    OC1CE{"OC1CE", 7};
// CCMR1/CCMR2, input capture mode (the same bits read another way)
inline constexpr Field IC1PSC{"IC1PSC", 2, 2}, IC1F{"IC1F", 4, 4};
// CCER (channel 1; channel n at +4 (n - 1))
inline constexpr Field CC1E{"CC1E", 0}, CC1P{"CC1P", 1}, CC1NP{"CC1NP", 3};
// TIM1 only: CR2's idle states and commutation bits, the break and
// commutation interrupt, DMA, flag and event bits, the complementary
// output enable (CC1NE; CC1NP is its polarity), RCR and BDTR.
inline constexpr Field CCPC{"CCPC", 0, 1, Access::rw, &kCommutation}, CCUS{"CCUS", 2},
    OIS1{"OIS1", 8}, OIS1N{"OIS1N", 9};
inline constexpr Field COMIE{"COMIE", 5}, BIE{"BIE", 7}, COMDE{"COMDE", 13};
inline constexpr Field COMIF{"COMIF", 5, 1, Access::rc_w0}, BIF{"BIF", 7, 1, Access::rc_w0};
inline constexpr Field COMG{"COMG", 5, 1, Access::wo, &kCommutation}, BG{"BG", 7, 1, Access::wo};
inline constexpr Field CC1NE{"CC1NE", 2};
inline constexpr Field REP{"REP", 0, 8};
inline constexpr Field DTG{"DTG", 0, 8}, LOCK{"LOCK", 8, 2, Access::rw, &kLock},
    OSSI{"OSSI", 10}, OSSR{"OSSR", 11}, BKE{"BKE", 12}, BKP{"BKP", 13}, AOE{"AOE", 14},
    MOE{"MOE", 15};

inline constexpr Field kCr1Fields[] = {CEN, UDIS, URS, OPM, DIR, CMS, ARPE, CKD};
inline constexpr Field kCr2Fields[] = {CCDS, MMS, TI1S};
inline constexpr Field kSmcrFields[] = {SMS, TS, MSM, ETF, ETPS, ECE, ETP};
inline constexpr Field kDierFields[] = {UIE, CC1IE, CC2IE, CC3IE, CC4IE, TIE,
                                        UDE, CC1DE, CC2DE, CC3DE, CC4DE, TDE};
inline constexpr Field kSrFields[] = {UIF, CC1IF, CC2IF, CC3IF, CC4IF,
                                      TIF, CC1OF, CC2OF, CC3OF, CC4OF};
inline constexpr Field kEgrFields[] = {UG, CC1G, CC2G, CC3G, CC4G, TG};
inline constexpr Field kCcmr1Fields[] = {CC1S,
                                         OC1FE,
                                         OC1PE,
                                         OC1M,
                                         OC1CE,
                                         {"CC2S", 8, 2},
                                         {"OC2FE", 10},
                                         {"OC2PE", 11},
                                         {"OC2M", 12, 3},
                                         {"OC2CE", 15}};
inline constexpr Field kCcmr2Fields[] = {{"CC3S", 0, 2},  {"OC3FE", 2},  {"OC3PE", 3},
                                         {"OC3M", 4, 3},  {"OC3CE", 7},  {"CC4S", 8, 2},
                                         {"OC4FE", 10},   {"OC4PE", 11}, {"OC4M", 12, 3},
                                         {"OC4CE", 15}};
inline constexpr Field kCcerFields[] = {CC1E,         CC1P,         CC1NP,         CC1E.at(1, 4),
                                        CC1P.at(1, 4), CC1NP.at(1, 4), CC1E.at(2, 4),
                                        CC1P.at(2, 4), CC1NP.at(2, 4), CC1E.at(3, 4),
                                        CC1P.at(3, 4), CC1NP.at(3, 4)};
inline constexpr Field kCr2AdvFields[] = {CCPC,          CCUS,           CCDS,          MMS,
                                          TI1S,          OIS1,           OIS1N,         OIS1.at(1, 2),
                                          OIS1N.at(1, 2), OIS1.at(2, 2), OIS1N.at(2, 2),
                                          OIS1.at(3, 2)};
inline constexpr Field kDierAdvFields[] = {UIE, CC1IE, CC2IE, CC3IE, CC4IE, COMIE, TIE, BIE,
                                           UDE, CC1DE, CC2DE, CC3DE, CC4DE, COMDE, TDE};
inline constexpr Field kSrAdvFields[] = {UIF, CC1IF, CC2IF, CC3IF, CC4IF, COMIF,
                                         TIF, BIF,   CC1OF, CC2OF, CC3OF, CC4OF};
inline constexpr Field kEgrAdvFields[] = {UG, CC1G, CC2G, CC3G, CC4G, COMG, TG, BG};
inline constexpr Field kCcerAdvFields[] = {
    CC1E,          CC1P,           CC1NE,          CC1NP,         CC1E.at(1, 4),
    CC1P.at(1, 4), CC1NE.at(1, 4), CC1NP.at(1, 4), CC1E.at(2, 4), CC1P.at(2, 4),
    CC1NE.at(2, 4), CC1NP.at(2, 4), CC1E.at(3, 4), CC1P.at(3, 4), CC1NP.at(3, 4)};
inline constexpr Field kRcrFields[] = {REP};
inline constexpr Field kBdtrFields[] = {DTG, LOCK, OSSI, OSSR, BKE, BKP, AOE, MOE};
inline constexpr Field kPscFields[] = {{"PSC", 0, 16}};
inline constexpr Field kDcrFields[] = {{"DBA", 0, 5}, {"DBL", 8, 5}};
inline constexpr Field kDmarFields[] = {{"DMAB", 0, 16}};
// The counter, auto-reload and compare registers: 32 bits on TIM2/TIM5,
// 16 on TIM3/TIM4.
inline constexpr Field kCnt32[] = {{"CNT", 0, 32}}, kCnt16[] = {{"CNT", 0, 16}};
inline constexpr Field kArr32[] = {{"ARR", 0, 32}}, kArr16[] = {{"ARR", 0, 16}};
inline constexpr Field kCcr32[] = {{"CCR", 0, 32}}, kCcr16[] = {{"CCR", 0, 16}};
inline constexpr reg::Register CR1{"CR1", 0x00, 0, kCr1Fields, "control register 1"},
    CR2{"CR2", 0x04, 0, kCr2Fields, "control register 2"},
    SMCR{"SMCR", 0x08, 0, kSmcrFields, "slave mode control register"},
    DIER{"DIER", 0x0C, 0, kDierFields, "DMA/interrupt enable register"},
    SR{"SR", 0x10, 0, kSrFields, "status register"},
    EGR{"EGR", 0x14, 0, kEgrFields, "event generation register"},
    CCMR1{"CCMR1", 0x18, 0, kCcmr1Fields, "capture/compare mode register 1"},
    CCMR2{"CCMR2", 0x1C, 0, kCcmr2Fields, "capture/compare mode register 2"},
    CCER{"CCER", 0x20, 0, kCcerFields, "capture/compare enable register"},
    CNT{"CNT", 0x24, 0, kCnt32, "counter"}, PSC{"PSC", 0x28, 0, kPscFields, "prescaler"},
    ARR{"ARR", 0x2C, 0xFFFFFFFFu, kArr32, "auto-reload register"},
    CCR{.name = "CCR",
        .offset = 0x34,
        .fields = kCcr32,
        .description = "capture/compare registers",
        .count = 4,
        .first = 1},
    DCR{.name = "DCR",
        .offset = 0x48,
        .fields = kDcrFields,
        .description = "DMA control register",
        .modelled = false},
    DMAR{.name = "DMAR",
         .offset = 0x4C,
         .fields = kDmarFields,
         .description = "DMA address for full transfer",
         .modelled = false};
// TIM3/TIM4: the same with 16-bit CNT, ARR and CCRx.
inline constexpr reg::Register CNT16{"CNT", 0x24, 0, kCnt16, "counter"},
    ARR16{"ARR", 0x2C, 0xFFFFu, kArr16, "auto-reload register"},
    CCR16{.name = "CCR",
          .offset = 0x34,
          .fields = kCcr16,
          .description = "capture/compare registers",
          .count = 4,
          .first = 1};
inline constexpr reg::Register kRegisters32[] = {CR1,   CR2,  SMCR, DIER, SR,  EGR,
                                                 CCMR1, CCMR2, CCER, CNT,  PSC, ARR,
                                                 CCR,   DCR,  DMAR};
inline constexpr reg::Register kRegisters16[] = {CR1,   CR2,  SMCR, DIER,  SR,  EGR,
                                                 CCMR1, CCMR2, CCER, CNT16, PSC, ARR16,
                                                 CCR16, DCR,  DMAR};
// TIM1: 16 bits, with RCR and BDTR.
inline constexpr reg::Register CR2A{"CR2", 0x04, 0, kCr2AdvFields, "control register 2"},
    DIERA{"DIER", 0x0C, 0, kDierAdvFields, "DMA/interrupt enable register"},
    SRA{"SR", 0x10, 0, kSrAdvFields, "status register"},
    EGRA{"EGR", 0x14, 0, kEgrAdvFields, "event generation register"},
    CCERA{"CCER", 0x20, 0, kCcerAdvFields, "capture/compare enable register"},
    RCR{"RCR", 0x30, 0, kRcrFields, "repetition counter register"},
    BDTR{"BDTR", 0x44, 0, kBdtrFields, "break and dead-time register"};
inline constexpr reg::Register kRegistersAdvanced[] = {
    CR1, CR2A,  SMCR, DIERA, SRA, EGRA,  CCMR1, CCMR2, CCERA,
    CNT16, PSC, ARR16, RCR,  CCR16, BDTR, DCR,   DMAR};
inline constexpr const Feature* kFeaturesAdvanced[] = {
    &kCounting,   &kExternalClock2,   &kTriggerInputs, &kTrcCapture,  &kTi1Xor,
    &kOcModes,    &kOcFastClear,      &kMasterMode,    &kEncoderPrescaler, &kDma,
    &kSyncDelay,  &kCommutation,      &kLock,          &kOffStateDelay};
inline constexpr reg::BlockMap kMapAdvanced{"timer-unmodelled", kRegistersAdvanced,
                                           kFeaturesAdvanced};
inline constexpr reg::BlockMap kMap32{"timer-unmodelled", kRegisters32, kFeatures},
    kMap16{"timer-unmodelled", kRegisters16, kFeatures};

// TIM9 (RM0383 14.4): up-counting only, two channels, the slave mode
// controller without the encoder and without ETR, no CR2 (no master mode),
// no DMA. TIM10 and TIM11 (14.5): one channel, no slave mode controller;
// TIM11 has an option register that can take TI1 from the HSE_RTC clock.
// CCMR1 is declared in its input-capture reading (bit 7 is IC1F's top
// bit there; the output-compare fields share the bits below it).
inline constexpr Feature kTi1Remap{"TI1 from the HSE_RTC clock (TIM11_OR.TI1_RMP)",
                                   "TI1 is the pin"};
inline constexpr const Feature* kFeatures9[] = {&kTriggerInputs, &kTrcCapture, &kOcModes,
                                                &kOcFastClear,   &kSyncDelay};
inline constexpr const Feature* kFeatures10[] = {&kOcModes, &kOcFastClear, &kSyncDelay};
inline constexpr const Feature* kFeatures11[] = {&kOcModes, &kOcFastClear, &kSyncDelay,
                                                 &kTi1Remap};
inline constexpr Field kCr1Fields9[] = {CEN, UDIS, URS, OPM, ARPE, CKD};
inline constexpr Field kSmcrFields9[] = {SMS, TS, MSM};
inline constexpr Field kDierFields9[] = {UIE, CC1IE, CC2IE, TIE};
inline constexpr Field kSrFields9[] = {UIF, CC1IF, CC2IF, TIF, CC1OF, CC2OF};
inline constexpr Field kEgrFields9[] = {UG, CC1G, CC2G, TG};
inline constexpr Field kCcmr1Fields9[] = {CC1S,          IC1PSC,           IC1F,
                                          {"CC2S", 8, 2}, {"IC2PSC", 10, 2}, {"IC2F", 12, 4}};
inline constexpr Field kCcerFields9[] = {CC1E, CC1P, CC1NP, CC1E.at(1, 4), CC1P.at(1, 4),
                                         CC1NP.at(1, 4)};
inline constexpr Field kDierFields10[] = {UIE, CC1IE};
inline constexpr Field kSrFields10[] = {UIF, CC1IF, CC1OF};
inline constexpr Field kEgrFields10[] = {UG, CC1G};
inline constexpr Field kCcmr1Fields10[] = {CC1S, IC1PSC, IC1F};
inline constexpr Field kCcerFields10[] = {CC1E, CC1P, CC1NP};
inline constexpr Field kOrFields11[] = {{"TI1_RMP", 0, 2, Access::rw, &kTi1Remap}};
inline constexpr reg::Register CR1_9{"CR1", 0x00, 0, kCr1Fields9, "control register 1"},
    SMCR9{"SMCR", 0x08, 0, kSmcrFields9, "slave mode control register"},
    DIER9{"DIER", 0x0C, 0, kDierFields9, "interrupt enable register"},
    SR9{"SR", 0x10, 0, kSrFields9, "status register"},
    EGR9{"EGR", 0x14, 0, kEgrFields9, "event generation register"},
    CCMR1_9{"CCMR1", 0x18, 0, kCcmr1Fields9, "capture/compare mode register 1"},
    CCER9{"CCER", 0x20, 0, kCcerFields9, "capture/compare enable register"},
    CCR9{.name = "CCR",
         .offset = 0x34,
         .fields = kCcr16,
         .description = "capture/compare registers",
         .count = 2,
         .first = 1},
    DIER10{"DIER", 0x0C, 0, kDierFields10, "interrupt enable register"},
    SR10{"SR", 0x10, 0, kSrFields10, "status register"},
    EGR10{"EGR", 0x14, 0, kEgrFields10, "event generation register"},
    CCMR1_10{"CCMR1", 0x18, 0, kCcmr1Fields10, "capture/compare mode register 1"},
    CCER10{"CCER", 0x20, 0, kCcerFields10, "capture/compare enable register"},
    CCR10{"CCR1", 0x34, 0, kCcr16, "capture/compare register 1"},
    OR11{"OR", 0x50, 0, kOrFields11, "option register"};
inline constexpr reg::Register kRegisters9[] = {CR1_9, SMCR9, DIER9, SR9,   EGR9, CCMR1_9,
                                                CCER9, CNT16, PSC,   ARR16, CCR9};
inline constexpr reg::Register kRegisters10[] = {CR1_9, DIER10, SR10,  EGR10, CCMR1_10,
                                                 CCER10, CNT16, PSC, ARR16, CCR10};
inline constexpr reg::Register kRegisters11[] = {CR1_9, DIER10, SR10, EGR10, CCMR1_10, CCER10,
                                                 CNT16, PSC,    ARR16, CCR10, OR11};
inline constexpr reg::BlockMap kMap9{"timer-unmodelled", kRegisters9, kFeatures9},
    kMap10{"timer-unmodelled", kRegisters10, kFeatures10},
    kMap11{"timer-unmodelled", kRegisters11, kFeatures11};

// What tells the timers apart: the register map, the counter's width, the
// channels and whether the slave mode controller has the encoder modes.
struct Shape {
    const reg::BlockMap* map;
    unsigned counter_bits;
    int channels;
    bool encoder;
};
inline constexpr Shape kShape32{&kMap32, 32, 4, true}, kShape16{&kMap16, 16, 4, true},
    kShape9{&kMap9, 16, 2, false}, kShape10{&kMap10, 16, 1, false},
    kShape11{&kMap11, 16, 1, false}, kShapeAdvanced{&kMapAdvanced, 16, 4, true};
}  // namespace tim_reg

class GpTimer final : public Peripheral {
public:
    GpTimer(std::string name, unsigned counter_bits, int irq, Diagnostics& diag, Scheduler& sched,
            IrqSink& irqs);
    GpTimer(std::string name, const tim_reg::Shape& shape, int irq, Diagnostics& diag,
            Scheduler& sched, IrqSink& irqs);
    // TIM1, the advanced-control timer (RM0383 12): 16 bits, the repetition
    // counter, complementary outputs CH1N..CH3N with dead time, the break
    // (BKIN, EGR.BG) and BDTR's output control; four interrupts.
    // Built with kShapeAdvanced; its lines given here.
    struct AdvancedIrqs {
        int brk = -1, up = -1, trg_com = -1, cc = -1;
    };
    void set_advanced_irqs(AdvancedIrqs irqs);
    ~GpTimer() override;
    GpTimer(const GpTimer&) = delete;
    GpTimer& operator=(const GpTimer&) = delete;

    std::string_view name() const override { return name_; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    void reset() override;
    const reg::BankCore* registers() const noexcept override { return &regs_; }
    // The timer's kernel clock (TIMxCLK) from now on: the count under way is
    // kept, further counts take the new period.
    void set_clock(ClockRate clk) override;
    const ClockRate& clock() const noexcept { return clk_; }

    // ---- chip side
    // Level of input TIx (channel 1..4) as the pin delivers it.
    void set_input(int channel, bool level);
    // Output signal OCx (channel 1..4): the level, or nullopt while the
    // timer does not drive it. The listener is called once with the present
    // value when registered, then on every change, at the cycle of the change.
    void on_output(int channel, std::function<void(std::optional<bool>)> listener);
    // Called after every update event (overflow, underflow, UG).
    void on_update(std::function<void()> listener);
    // TIM1: the complementary outputs OC1N..OC3N (channel 1..3), as
    // on_output; the break input BKIN as its pin delivers it.
    void on_output_n(int channel, std::function<void(std::optional<bool>)> listener);
    void set_break_input(bool level);
    bool advanced() const noexcept { return advanced_; }
    std::optional<bool> output_n(int channel) const { return out_n_.at(channel - 1); }
    bool main_output_enabled() const noexcept { return tim_reg::MOE.test(regs_[tim_reg::BDTR]); }
    // TIM1: the dead time BDTR.DTG gives with CR1.CKD (12.4.18), board time.
    Picoseconds dead_time() const noexcept;
    // OCxREF of channel 1..4 (an output-compare channel's reference, the
    // trigger the ADC takes as TIMx_CCy): every change. watch_ref(ch, true)
    // makes the timer follow it at each compare match even with the output
    // disabled and no interrupt enabled (the ADC selecting it as its
    // trigger); calls nest.
    void on_ref(int channel, std::function<void(bool)> listener);
    void watch_ref(int channel, bool on);

    // ---- state for tests and reports
    std::optional<bool> output(int channel) const { return out_.at(channel - 1); }
    bool ocref(int channel) const { return ref_.at(channel - 1); }
    std::uint32_t active_prescaler() const noexcept { return psc_active_; }
    std::uint32_t prescaler_preload() const noexcept { return regs_[tim_reg::PSC]; }
    std::uint32_t arr() const noexcept { return arr_active_; }
    std::uint32_t arr_preload() const noexcept { return regs_[tim_reg::ARR]; }
    std::uint32_t ccr(int channel) const { return ccr_active_.at(channel - 1); }
    std::uint32_t counter();  // CNT at now()
    bool enabled() const noexcept { return tim_reg::CEN.test(regs_[tim_reg::CR1]); }
    bool counting_down() const noexcept { return tim_reg::DIR.test(regs_[tim_reg::CR1]); }
    bool irq_level() const noexcept { return irq_level_; }
    std::uint64_t update_count() const noexcept { return update_count_; }
    struct PscWrites {
        std::uint64_t count = 0;
        std::uint32_t last = 0;
        Picoseconds last_time = 0;  // when the last one was written
    };
    PscWrites psc_writes() const noexcept { return psc_writes_; }
    // Scheduler events this timer has fired since reset (a cost figure).
    std::uint64_t events_fired() const noexcept { return events_fired_; }
    unsigned counter_bits() const noexcept { return bits_; }

private:
    enum class UpdateCause { Overflow, Underflow, Software };

    // configuration decoded from the registers (decode_setup(), after every
    // write of SMCR, CCMR1, CCMR2, CCER and at reset: each input edge asks
    // these several times)
    struct ChannelSetup {
        unsigned ccs = 0, ocm = 0, icpsc = 0, icf = 0;
        bool ocpe = false, cce = false, ccp = false, ccnp = false, ccne = false;
    };
    void decode_setup() noexcept;
    unsigned sms() const noexcept { return sms_; }
    std::uint32_t ccmr(int k) const noexcept {
        return k == 0 ? regs_[tim_reg::CCMR1] : regs_[tim_reg::CCMR2];
    }
    bool encoder_mode() const noexcept { return sms() >= 1 && sms() <= 3; }
    // Channel i (0..3): CCMR1 holds channels 1 and 2, CCMR2 channels 3 and 4.
    unsigned ccs(int i) const noexcept { return setup_[i].ccs; }
    unsigned ocm(int i) const noexcept { return setup_[i].ocm; }
    bool ocpe(int i) const noexcept { return setup_[i].ocpe; }
    bool cce(int i) const noexcept { return setup_[i].cce; }
    bool ccp(int i) const noexcept { return setup_[i].ccp; }
    bool ccnp(int i) const noexcept { return setup_[i].ccnp; }
    bool ccne(int i) const noexcept { return setup_[i].ccne; }
    // Filter setting of input TIx: ICxF while channel x is an input, else none.
    unsigned icf(int x) const noexcept { return setup_[x].icf; }
    unsigned icpsc(int i) const noexcept { return setup_[i].icpsc; }
    unsigned ts() const noexcept { return ts_; }
    bool trgi_high() const noexcept;
    bool time_driven() const noexcept;
    // One count, in board time.
    Picoseconds div() const noexcept { return (std::uint64_t{psc_active_} + 1) * clk_.period; }

    // time base
    std::uint64_t steps_to(std::uint32_t v) const noexcept {
        return (std::uint64_t{v} - cb_) & mask64();
    }
    std::uint64_t mask64() const noexcept { return std::uint64_t{mask_}; }
    std::uint64_t steps_to_update() const noexcept { return steps_to(arr_active_) + 1; }
    Picoseconds update_time() const noexcept { return tb_ + steps_to_update() * div(); }
    std::uint32_t count_at(Picoseconds t) const noexcept;
    void advance(Picoseconds t);
    void anchor_now();
    void mark_matches(Picoseconds limit);
    void overflow(Picoseconds when);
    void update_event(UpdateCause cause);
    void software_update();
    void before_change();
    void after_change(bool cen_rose);

    // inputs: filter, capture, slave mode controller
    void settle_filter(int x);
    void filter_input(int x);
    void filtered_edge(int x, bool level);
    bool edge_selected(int i, bool rising) const noexcept;
    void capture(int i);
    Picoseconds clock_edge() const noexcept;
    bool trigger(bool trgi_edge, bool trgi_changed);

    // encoder
    void check_input_edges();
    void encoder_edge(int input, bool level);
    void encoder_step(bool up);

    // outputs, flags, events
    void refresh_outputs();
    void update_irq();
    void refresh_advanced(int i);
    void emit(int i, bool complementary, std::optional<bool> level);
    void break_event(const char* why);
    bool break_active() const noexcept;
    static const reg::Behaviour<GpTimer>& behaviour_advanced();
    void wrote_bdtr(const reg::Write& w);
    void wrote_sr_advanced(const reg::Write& w);
    void wrote_cr2(const reg::Write& w);
    void reschedule();
    void on_event();
    void warn_once(unsigned what, const std::string& message);

    static const reg::Behaviour<GpTimer>& behaviour(const tim_reg::Shape& shape);
    void catch_up() { counter(); }
    void before_write(const reg::Register&) { before_change(); }
    void after_write(const reg::Register&);
    std::uint32_t read_cnt(std::uint32_t stored, unsigned);
    std::uint32_t read_ccr(std::uint32_t stored, unsigned channel);
    void wrote_cr1(const reg::Write& w);
    void wrote_smcr(const reg::Write& w);
    void wrote_egr(const reg::Write& w);
    void wrote_ccmr(const reg::Write& w);
    void wrote_ccer(const reg::Write& w);
    void wrote_cnt(const reg::Write& w);
    void wrote_psc(const reg::Write& w);
    void wrote_arr(const reg::Write& w);
    void wrote_ccr(const reg::Write& w);

    std::string name_;
    const tim_reg::Shape& shape_;
    unsigned bits_;
    std::uint32_t mask_;
    int irq_;
    Scheduler& sched_;
    IrqSink& irqs_;
    ClockRate clk_{};

    // registers (PSC, ARR and CCRx hold the preload values), and the shadow
    // registers the counter works with
    reg::Bank<GpTimer> regs_;
    bool cen_rose_ = false;  // the write under way set CEN
    std::uint32_t psc_active_ = 0, arr_active_ = 0;
    std::array<std::uint32_t, 4> ccr_active_{};
    std::array<ChannelSetup, 4> setup_{};
    unsigned sms_ = 0, ts_ = 0;

    // counter: while running_, CNT was cb_ at tb_ (start of a count) and steps
    // every div() (board time); while stopped CNT is cb_ and phase_ of the
    // current count has elapsed.
    bool running_ = false;
    Picoseconds tb_ = 0;
    std::uint32_t cb_ = 0;
    Picoseconds phase_ = 0;
    Picoseconds checked_to_ = 0;  // compare matches accounted for up to here

    // inputs: raw TIx, filtered TIxF, the encoder's last seen TIxFPx
    std::array<bool, 4> ti_{}, tif_{};
    std::array<bool, 2> tifp_{};
    std::array<Scheduler::Handle, 4> filter_event_{};
    std::array<Picoseconds, 4> filter_time_{kNever, kNever, kNever, kNever};
    std::array<unsigned, 4> icpsc_count_{};  // events seen by each input prescaler
    std::uint32_t external_edges_ = 0;       // TRGI edges into PSC (external clock mode 1)

    // outputs
    std::array<bool, 4> ref_{};
    std::array<std::optional<bool>, 4> out_{};
    std::array<std::vector<std::function<void(std::optional<bool>)>>, 4> out_listeners_;
    std::vector<std::function<void()>> update_listeners_;
    std::array<std::vector<std::function<void(bool)>>, 4> ref_listeners_;
    // TIM1
    bool advanced_ = false;
    AdvancedIrqs adv_irqs_;
    std::array<bool, 4> adv_level_{};  // BRK, UP, TRG_COM, CC
    std::uint32_t rep_ = 0;            // the repetition counter (REP_CNT)
    bool break_in_ = true;             // BKIN as its pin delivers it
    std::array<std::optional<bool>, 3> out_n_{};
    std::array<std::vector<std::function<void(std::optional<bool>)>>, 3> out_n_listeners_;
    // The dead-time generator of channels 1..3: OCx and OCxN before their
    // polarity, and the delayed rising edge under way.
    std::array<bool, 3> dt_oc_{}, dt_ocn_{};
    std::array<bool, 3> dt_ref_{};
    std::array<Scheduler::Handle, 3> dt_event_{};
    std::array<unsigned, 4> ref_watch_{};

    bool irq_level_ = false;
    Scheduler::Handle event_{};
    Picoseconds event_time_ = kNever;

    std::uint64_t update_count_ = 0;
    PscWrites psc_writes_{};
    std::uint64_t events_fired_ = 0;
    std::uint32_t warned_ = 0;  // one bit per reserved setting reported
};

}  // namespace tw
