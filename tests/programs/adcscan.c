// ADC1 through the driver layer (drv.h), PCLK2 16 MHz / 2 (ADCPRE = 00):
// an 8 MHz ADC clock. Inputs PA4 (IN4), PB0 (IN8) and PC1 (IN11) in analog
// mode; the board test puts voltages on them. The core cycle counter (DWT
// CYCCNT) times the conversions.
//
// Log:
//   0x100, then the codes of a scan of IN4, IN8, IN11 (12-bit, 84 cycles,
//          SCAN, EOCS = 1: EOC after each conversion, read with no bound)
//   0x200, then IN4 at 10, 8 and 6 bits, and at 12 bits left-aligned
//   0x300, then the temperature sensor (IN18) and VREFINT (IN17) at 480
//          cycles (TSVREFE)
//   0x400, then injected IN8 with JOFR1 = 100 (JDR1), and SR's JEOC after
//   0x500, then the analog watchdog on IN4 alone, HTR = 500: 0x510 from the
//          interrupt with the converted code
//   0x600, then eight continuous conversions of IN4 taken by the EOC
//          interrupt: 0x610, the count, and the core cycles between the
//          first and the eighth divided by 7
//   0x700, then continuous conversions left unread with OVRIE: 0x710 from
//          the interrupt with SR; 0x720 with STRT cleared by the program
//          and whether DR changed while OVR stayed set (0: it did not)
//   0x800, then conversions of IN4 triggered by TIM2 CC2 (TIM2 at 1 kHz,
//          EXTEN rising, EXTSEL = 0011): 0x810, the core cycles between the
//          first and the fifth divided by 4
//   0x8FF: done
#include "drv.h"

PROGRAM_VECTORS();

#define DEMCR REG32(0xE000EDFCu)
#define DWT_CTRL REG32(0xE0001000u)
#define DWT_CYCCNT REG32(0xE0001004u)
#define TIM2_BASE 0x40000000u
#define TIM2_CR1 REG32(TIM2_BASE + 0x00u)
#define TIM2_CCMR1 REG32(TIM2_BASE + 0x18u)
#define TIM2_PSC REG32(TIM2_BASE + 0x28u)
#define TIM2_ARR REG32(TIM2_BASE + 0x2Cu)
#define TIM2_CCR2 REG32(TIM2_BASE + 0x38u)
#define TIM2_EGR REG32(TIM2_BASE + 0x14u)

static volatile uint32_t eoc_count, first_cycle, last_cycle, ovr_seen, awd_seen;

void irq_adc(void) {
    const uint32_t sr = ADC1->SR;
    if ((sr & ADC_SR_AWD) != 0 && (ADC1->CR1 & ADC_CR1_AWDIE) != 0) {
        ADC1->SR = ~ADC_SR_AWD;
        ADC1->CR1 &= ~ADC_CR1_AWDIE;
        note(0x510);
        note(ADC1->DR);
        awd_seen = 1;
    }
    if ((sr & ADC_SR_OVR) != 0 && (ADC1->CR1 & ADC_CR1_OVRIE) != 0) {
        ADC1->CR1 &= ~ADC_CR1_OVRIE;  // OVR stays set: the program looks at it
        note(0x710);
        note(sr);
        ovr_seen = 1;
    }
    if ((sr & ADC_SR_EOC) != 0 && (ADC1->CR1 & ADC_CR1_EOCIE) != 0) {
        const uint32_t now = DWT_CYCCNT;
        (void)ADC1->DR;
        if (eoc_count == 0) {
            first_cycle = now;
        }
        last_cycle = now;
        ++eoc_count;
    }
}

static uint32_t single(uint32_t ch) {
    const uint8_t seq = (uint8_t)ch;
    adc_sequence(ADC1, &seq, 1);
    ADC1->CR2 |= ADC_CR2_SWSTART;
    return adc_read(ADC1);
}

void reset(void) {
    DEMCR |= 1u << 24;  // TRCENA
    DWT_CYCCNT = 0;
    DWT_CTRL |= 1u;     // CYCCNTENA
    RCC_AHB1ENR |= RCC_AHB1ENR_GPIOAEN | RCC_AHB1ENR_GPIOBEN | RCC_AHB1ENR_GPIOCEN;
    RCC_APB2ENR |= RCC_APB2ENR_ADC1EN;
    pin_mode(GPIOA, 4, PIN_ANALOG, 0);
    pin_mode(GPIOB, 0, PIN_ANALOG, 0);
    pin_mode(GPIOC, 1, PIN_ANALOG, 0);
    ADC_CCR = ADC_CCR_ADCPRE(0);

    // Scan of three channels, EOC after each.
    static const uint8_t scan[3] = {4, 8, 11};
    for (unsigned i = 0; i < 3; ++i) {
        adc_sample_time(ADC1, scan[i], SMP_84);
    }
    ADC1->CR1 = ADC_CR1_SCAN;
    ADC1->CR2 = ADC_CR2_EOCS | ADC_CR2_ADON;
    adc_sequence(ADC1, scan, 3);
    ADC1->CR2 |= ADC_CR2_SWSTART;
    note(0x100);
    for (unsigned i = 0; i < 3; ++i) {
        note(adc_read(ADC1));
    }

    // Resolutions and alignment, single conversions.
    note(0x200);
    ADC1->CR1 = 0;
    for (uint32_t res = 1; res <= 3; ++res) {
        ADC1->CR1 = ADC_CR1_RES(res);
        note(single(4));
    }
    ADC1->CR1 = ADC_CR1_RES(0);
    ADC1->CR2 |= ADC_CR2_ALIGN;
    note(single(4));
    ADC1->CR2 &= ~ADC_CR2_ALIGN;

    // Internal channels.
    ADC_CCR |= ADC_CCR_TSVREFE;
    adc_sample_time(ADC1, 18, SMP_480);
    adc_sample_time(ADC1, 17, SMP_480);
    note(0x300);
    note(single(18));
    note(single(17));

    // Injected conversion of IN8 with an offset.
    ADC1->JOFR[0] = 100;
    ADC1->JSQR = 8u << 15;  // JL = 0: one conversion, in JSQ4
    ADC1->SR = ~ADC_SR_JEOC;
    ADC1->CR2 |= ADC_CR2_JSWSTART;
    while ((ADC1->SR & ADC_SR_JEOC) == 0) {
    }
    note(0x400);
    note(ADC1->JDR[0]);
    note(ADC1->SR & ADC_SR_JEOC);

    // Analog watchdog on IN4.
    irq_enable(IRQ_ADC);
    ADC1->HTR = 500;
    ADC1->LTR = 0;
    ADC1->SR = 0;
    ADC1->CR1 = ADC_CR1_AWDCH(4) | ADC_CR1_AWDSGL | ADC_CR1_AWDEN | ADC_CR1_AWDIE;
    note(0x500);
    {
        // Started by hand, not through single(): the interrupt takes the
        // result (its DR read clears EOC), so nothing waits for EOC here.
        const uint8_t seq = 4;
        adc_sequence(ADC1, &seq, 1);
        ADC1->CR2 |= ADC_CR2_SWSTART;
    }
    while (!awd_seen) {
    }

    // Continuous conversions read by the EOC interrupt.
    ADC1->CR1 = ADC_CR1_EOCIE;
    note(0x600);
    {
        const uint8_t seq = 4;
        adc_sequence(ADC1, &seq, 1);
    }
    ADC1->CR2 |= ADC_CR2_CONT;
    ADC1->CR2 |= ADC_CR2_SWSTART;
    while (eoc_count < 8) {
    }
    ADC1->CR2 &= ~ADC_CR2_CONT;
    note(0x610);
    note(eoc_count);
    note((last_cycle - first_cycle) / 7u);
    while (eoc_count < 9) {
        // the conversion under way when CONT cleared still ends
    }

    // Continuous conversions nobody reads: overrun.
    ADC1->CR1 = ADC_CR1_OVRIE;
    ADC1->SR = 0;
    (void)ADC1->DR;
    note(0x700);
    ADC1->CR2 |= ADC_CR2_CONT;
    ADC1->CR2 |= ADC_CR2_SWSTART;
    while (!ovr_seen) {
    }
    const uint32_t dr_at_ovr = ADC1->DR;
    for (volatile uint32_t spin = 0; spin < 200; ++spin) {
    }
    ADC1->CR2 &= ~ADC_CR2_CONT;
    ADC1->SR = ~ADC_SR_STRT;
    note(0x720);
    note(ADC1->DR != dr_at_ovr);
    ADC1->SR = 0;

    // Conversions triggered by TIM2's CC2 event, 1 kHz.
    RCC_APB1ENR |= 1u << 0;  // TIM2EN
    TIM2_PSC = 15;
    TIM2_ARR = 999;
    TIM2_CCR2 = 500;
    TIM2_CCMR1 = 6u << 12;  // OC2M PWM mode 1
    TIM2_EGR = 1;
    eoc_count = 0;
    ADC1->CR1 = ADC_CR1_EOCIE;
    ADC1->CR2 = ADC_CR2_ADON | ADC_CR2_EXTEN(1) | ADC_CR2_EXTSEL(3);
    note(0x800);
    TIM2_CR1 = 1;
    while (eoc_count < 5) {
    }
    note(0x810);
    note((last_cycle - first_cycle) / 4u);
    note(0x8FF);
    FOREVER();
}
