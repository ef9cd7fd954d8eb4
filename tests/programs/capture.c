// TIM3's inputs on PB4 (TI1) and PB5 (TI2), AF2, as the encoder drives them
// (RM0383 13.3.5 input capture, 13.3.6 PWM input, 13.3.12 encoder
// interface). The test picks the set-up in `mode` before the run:
//   0  input capture of TI1 rising edges, counter at the core clock; the
//      CC1 interrupt logs each CCR1
//   1  PWM input: IC1 on TI1FP1 rising, IC2 on TI1FP2 falling, slave reset
//      mode on TI1FP1; the CC1 interrupt logs CCR1 (period) and CCR2 (high)
//   2  encoder mode 3 with IC1F = IC2F = `filter`
// Every capture interrupt that finds CC1OF set counts it in `overcaptures`.
#include "program.h"

void tim3_handler(void);

volatile uint32_t log_buf[32];
volatile uint32_t log_len;
volatile uint32_t mode, filter, overcaptures;

void default_handler(void) {
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) void* const vectors[16 + 30] = {
    [0] = &stack_top,
    [1] = reset,
    [2 ... 15] = default_handler,
    [16 ... 16 + 28] = default_handler,
    [16 + 29] = tim3_handler,  // TIM3
};

#define RCC_AHB1ENR REG(0x40023830u)
#define RCC_APB1ENR REG(0x40023840u)
#define GPIOB_MODER REG(0x40020400u)
#define GPIOB_AFRL REG(0x40020420u)
#define TIM3_CR1 REG(0x40000400u)
#define TIM3_SMCR REG(0x40000408u)
#define TIM3_DIER REG(0x4000040Cu)
#define TIM3_SR REG(0x40000410u)
#define TIM3_EGR REG(0x40000414u)
#define TIM3_CCMR1 REG(0x40000418u)
#define TIM3_CCER REG(0x40000420u)
#define TIM3_PSC REG(0x40000428u)
#define TIM3_ARR REG(0x4000042Cu)
#define TIM3_CCR1 REG(0x40000434u)
#define TIM3_CCR2 REG(0x40000438u)

#define SR_CC1IF (1u << 1)
#define SR_CC1OF (1u << 9)
#define DIER_CC1IE (1u << 1)

static void log_value(uint32_t v) {
    if (log_len < 32) {
        note(v);
    }
}

void tim3_handler(void) {
    const uint32_t sr = TIM3_SR;
    if ((sr & SR_CC1OF) != 0) {
        ++overcaptures;
        TIM3_SR = ~SR_CC1OF;
    }
    if ((sr & SR_CC1IF) != 0) {
        log_value(TIM3_CCR1);  // the read clears CC1IF
        if (mode == 1) {
            log_value(TIM3_CCR2);
        }
    }
    SYNC();
}

void reset(void) {
    RCC_AHB1ENR |= 1u << 1;  // GPIOB
    RCC_APB1ENR |= 1u << 1;  // TIM3
    GPIOB_MODER = (GPIOB_MODER & ~(0xFu << 8)) | (0xAu << 8);          // PB4, PB5 alternate
    GPIOB_AFRL = (GPIOB_AFRL & ~(0xFFu << 16)) | (0x22u << 16);       // AF2
    TIM3_PSC = 0;
    TIM3_ARR = 0xFFFFu;
    TIM3_EGR = 1u;  // UG: load PSC
    TIM3_SR = 0;
    if (mode == 0) {
        TIM3_CCMR1 = 1u;           // CC1S = 01: IC1 on TI1, no filter, every edge
        TIM3_CCER = 1u;            // CC1E, rising edge
        TIM3_DIER = DIER_CC1IE;
    } else if (mode == 1) {
        TIM3_CCMR1 = 1u | (2u << 8);    // CC1S = 01 (TI1FP1), CC2S = 10 (TI1FP2)
        TIM3_CCER = 1u | (3u << 4);     // CC1E rising; CC2E, CC2P falling
        TIM3_SMCR = (5u << 4) | 4u;     // TS = TI1FP1, SMS = reset mode
        TIM3_DIER = DIER_CC1IE;
    } else {
        TIM3_CCMR1 = (filter << 4) | 1u | (filter << 12) | (1u << 8);  // IC1F, IC2F; CC1S = CC2S = 01
        TIM3_SMCR = 3u;                                                 // encoder mode 3
    }
    NVIC_ISER0 = 1u << 29;
    TIM3_CR1 = 1u;  // CEN
    note(1);
    DONE();
}
