// A millisecond time base on TIM11 as generated RTOS projects set it up
// (the SysTick left to the scheduler): PSC and ARR for 1 kHz from the APB2
// timer clock, an update event to load PSC, the update interrupt on
// TIM1_TRG_COM_TIM11 (IRQ 26) counting ticks, and a blocking delay that
// waits for the tick count to move by the delay plus one.
#include "program.h"

#define RCC_APB2ENR REG(0x40023844u)
#define TIM11_CR1 REG(0x40014800u)
#define TIM11_DIER REG(0x4001480Cu)
#define TIM11_SR REG(0x40014810u)
#define TIM11_EGR REG(0x40014814u)
#define TIM11_PSC REG(0x40014828u)
#define TIM11_ARR REG(0x4001482Cu)
#define NVIC_ISER0_ REG(0xE000E100u)

volatile uint32_t ticks;
volatile uint32_t delay_start, delay_end;

void tim11_handler(void);
void delay_returned(void);

// Vectors up to IRQ 26.
void default_handler(void) {
    for (;;) {
    }
}
__attribute__((section(".vectors"), used)) void* const vectors[16 + 27] = {
    [0] = &stack_top,      [1] = reset,           [2] = default_handler,  [3] = default_handler,
    [4] = default_handler, [5] = default_handler, [6] = default_handler,  [11] = default_handler,
    [12] = default_handler, [14] = default_handler, [15] = default_handler, [16 + 26] = tim11_handler};

void tim11_handler(void) {
    if (TIM11_SR & 1u) {
        TIM11_SR = ~1u;  // UIF, rc_w0
        ++ticks;
    }
}

static void delay(uint32_t ms) {
    const uint32_t start = ticks;
    uint32_t wait = ms;
    if (wait < 0xFFFFFFFFu) {
        wait += 1;  // at least the time asked for
    }
    while (ticks - start < wait) {
    }
}

__attribute__((noinline)) void delay_returned(void) {
    __asm volatile("" ::: "memory");
}

void reset(void) {
    RCC_APB2ENR |= 1u << 18;  // TIM11EN
    TIM11_PSC = 16u - 1u;     // 16 MHz timer clock -> 1 MHz
    TIM11_ARR = 1000u - 1u;   // 1 kHz
    TIM11_EGR = 1u;           // UG: PSC active now
    TIM11_SR = 0;
    TIM11_DIER = 1u;  // UIE
    NVIC_IPR(26) = 0x00;
    NVIC_ISER0_ = 1u << 26;
    TIM11_CR1 = 1u;  // CEN
    delay_start = ticks;
    delay(100);
    delay_end = ticks;
    delay_returned();
    DONE();
}
