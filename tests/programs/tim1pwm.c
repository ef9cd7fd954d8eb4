// TIM1, the advanced-control timer, through the driver layer (drv.h):
// complementary PWM on CH1 (PA8, AF1) and CH1N (PA7, AF1) with dead time,
// the repetition counter, and the break function. TIM1CLK = 16 MHz (APB2
// prescaler 1), PSC = 0, ARR = 799: 20 kHz, 50 us a period; CCR1 = 200:
// OC1REF high for 12.5 us. DTG = 32 with CKD = 00: 32 tDTS = 2 us of dead
// time before each output's rising edge. RCR = 4: an update event every
// fifth period.
//
// Log:
//   0x100, then the update interrupts counted over 2 ms of running (each
//          is 250 us apart: 8)
//   0x200 after a software break (EGR.BG): BIF from the break interrupt,
//          then MOE as it reads after the break (0)
//   0x300 once MOE is set again, outputs running
//   0x400 when a break comes on the BKIN pin (PA6, AF1, active low): BIF
//          and MOE from the interrupt. (Only when the board drives PA6.)
//   0x4FF: done
#include "drv.h"

PROGRAM_VECTORS();

#define DEMCR REG32(0xE000EDFCu)
#define DWT_CTRL REG32(0xE0001000u)
#define DWT_CYCCNT REG32(0xE0001004u)

static volatile uint32_t updates, breaks, bif_seen, moe_seen;

void irq_tim1_up(void) {
    if ((TIM1->SR & TIM_SR_UIF) != 0) {
        TIM1->SR = ~TIM_SR_UIF;
        ++updates;
    }
}

void irq_tim1_brk(void) {
    const uint32_t sr = TIM1->SR;
    if ((sr & TIM_SR_BIF) != 0) {
        TIM1->SR = ~TIM_SR_BIF;
        bif_seen = 1;
        moe_seen = (TIM1->BDTR & TIM_BDTR_MOE) != 0;
        ++breaks;
        // BIF stays set while the break input is active: the interrupt is
        // turned off until the program asks for the next break.
        TIM1->DIER &= ~TIM_DIER_BIE;
    }
}

static void wait_cycles(uint32_t n) {
    const uint32_t t0 = DWT_CYCCNT;
    while (DWT_CYCCNT - t0 < n) {
    }
}

void reset(void) {
    DEMCR |= 1u << 24;
    DWT_CTRL |= 1u;
    RCC_AHB1ENR |= RCC_AHB1ENR_GPIOAEN;
    RCC_APB2ENR |= RCC_APB2ENR_TIM1EN;
    pin_mode(GPIOA, 8, PIN_AF, 1);
    pin_mode(GPIOA, 7, PIN_AF, 1);
    GPIOA->PUPDR |= 1u << (2u * 6u);  // BKIN idles high
    pin_mode(GPIOA, 6, PIN_AF, 1);

    TIM1->PSC = 0;
    TIM1->ARR = 799;
    TIM1->RCR = 4;
    TIM1->CCR[0] = 200;
    TIM1->CCMR1 = TIM_CCMR_OC1M_PWM1 | TIM_CCMR_OC1PE;
    TIM1->CCER = TIM_CCER_CC1E | TIM_CCER_CC1NE;
    TIM1->BDTR = TIM_BDTR_DTG(32) | TIM_BDTR_OSSI | TIM_BDTR_OSSR;
    TIM1->CR1 = TIM_CR1_ARPE;
    TIM1->EGR = TIM_EGR_UG;  // loads PSC, ARR, RCR and CCR1
    TIM1->SR = 0;
    TIM1->DIER = TIM_DIER_UIE | TIM_DIER_BIE;
    irq_enable(IRQ_TIM1_UP);
    irq_enable(IRQ_TIM1_BRK);
    TIM1->BDTR |= TIM_BDTR_MOE;
    TIM1->CR1 |= TIM_CR1_CEN;

    wait_cycles(32000);  // 2 ms
    note(0x100);
    note(updates);

    TIM1->EGR = (1u << 7);  // BG
    while (!bif_seen) {
    }
    note(0x200);
    note(bif_seen);
    note((TIM1->BDTR & TIM_BDTR_MOE) != 0);

    bif_seen = 0;
    TIM1->DIER |= TIM_DIER_BIE;
    TIM1->BDTR |= TIM_BDTR_BKE;  // break input, active low (BKP = 0)
    TIM1->BDTR |= TIM_BDTR_MOE;
    note(0x300);

    while (!bif_seen) {
    }
    note(0x400);
    note(bif_seen);
    note(moe_seen);
    note(0x4FF);
    FOREVER();
}
