// A 1 kHz SysTick out of a main loop of straight-line code, written the way
// application code usually is: the handler is a plain C function whose
// first store sets LD2 (PA5) through GPIOA BSRR and whose last clears it,
// and the main loop is 100 NOPs (built with TICKPIN_LOADS: 100 loads from
// SRAM) and the branch back. The pin's rising edges are the handler's
// entries as a logic analyser sees them.
#include "program.h"

#define RCC_AHB1ENR REG(0x40023830u)
#define GPIOA_MODER REG(0x40020000u)
#define GPIOA_BSRR REG(0x40020018u)
#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)

volatile uint32_t ticks;
volatile uint32_t scratch;

void systick_handler(void);
void default_handler(void) {
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) void* const vectors[16] = {
    &stack_top,      reset, default_handler, default_handler, default_handler, default_handler,
    default_handler, 0,     0,               0,               0,               default_handler,
    default_handler, 0,     default_handler, systick_handler};

void systick_handler(void) {
    GPIOA_BSRR = 1u << 5;  // LD2 on
    ticks = ticks + 1u;
    GPIOA_BSRR = 1u << (16 + 5);  // LD2 off
}

void reset(void) {
    RCC_AHB1ENR |= 1u << 0;  // GPIOAEN
    (void)RCC_AHB1ENR;
    GPIOA_MODER = (GPIOA_MODER & ~(3u << 10)) | (1u << 10);  // PA5 general-purpose output
    SYST_RVR = 15999u;  // 1 kHz at the reset 16 MHz
    SYST_CVR = 0u;
    SYST_CSR = 7u;  // ENABLE, TICKINT, core clock
    for (;;) {
#ifdef TICKPIN_LOADS
        __asm volatile(".rept 100\n ldr r2, [%0]\n .endr" : : "r"(&scratch) : "r2", "memory");
#else
        __asm volatile(".rept 100\n nop\n .endr");
#endif
    }
}
