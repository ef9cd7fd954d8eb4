// The Nucleo's user button B1 (PC13, low while pressed) on EXTI line 13 and
// its LED LD2 (PA5, lit while high). Each press toggles LD2. The program
// debounces with the line itself: the EXTI15_10 handler takes the falling
// edge as a press, masks line 13, and SysTick (1 ms) unmasks it once PC13
// has read high for 20 ms in a row, so neither the chatter of the press
// nor that of the release makes a second press. The handler logs the
// SysTick time in ms of each press.
#include "program.h"

void exti15_10_handler(void);
void systick_handler(void);

volatile uint32_t log_buf[32];
volatile uint32_t log_len;
volatile uint32_t ms, high_for, masked, interrupts;

void default_handler(void) {
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) void* const vectors[16 + 41] = {
    [0] = &stack_top,
    [1] = reset,
    [2 ... 14] = default_handler,
    [15] = systick_handler,
    [16 ... 16 + 39] = default_handler,
    [16 + 40] = exti15_10_handler,  // EXTI15_10
};

#define RCC_AHB1ENR REG(0x40023830u)
#define RCC_APB2ENR REG(0x40023844u)
#define GPIOA_MODER REG(0x40020000u)
#define GPIOA_ODR REG(0x40020014u)
#define GPIOC_IDR REG(0x40020810u)
#define SYSCFG_EXTICR4 REG(0x40013814u)
#define EXTI_IMR REG(0x40013C00u)
#define EXTI_FTSR REG(0x40013C0Cu)
#define EXTI_PR REG(0x40013C14u)
#define NVIC_ISER1 REG(0xE000E104u)
#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)

#define LINE13 (1u << 13)

void exti15_10_handler(void) {
    ++interrupts;
    EXTI_PR = LINE13;     // write 1 to clear
    EXTI_IMR &= ~LINE13;  // no more edges until B1 has settled released
    masked = 1;
    high_for = 0;
    GPIOA_ODR ^= 1u << 5;  // LD2
    if (log_len < 32) {
        note(ms);
    }
    SYNC();
}

void systick_handler(void) {
    ++ms;
    if (!masked) {
        return;
    }
    high_for = (GPIOC_IDR & LINE13) != 0 ? high_for + 1 : 0;
    if (high_for >= 20) {
        EXTI_PR = LINE13;  // an edge from before is no press
        masked = 0;
        EXTI_IMR |= LINE13;
    }
}

void reset(void) {
    RCC_AHB1ENR |= (1u << 0) | (1u << 2);  // GPIOA, GPIOC
    RCC_APB2ENR |= 1u << 14;               // SYSCFG
    GPIOA_MODER = (GPIOA_MODER & ~(3u << 10)) | (1u << 10);  // PA5 output
    SYSCFG_EXTICR4 = (SYSCFG_EXTICR4 & ~(0xFu << 4)) | (2u << 4);  // EXTI13 = port C
    EXTI_FTSR |= LINE13;
    EXTI_IMR |= LINE13;
    NVIC_ISER1 = 1u << (40 - 32);
    SYST_RVR = 16000u - 1u;
    SYST_CVR = 0;
    SYST_CSR = 7u;  // core clock, interrupt, enable
    note(1);
    for (;;) {
        __asm volatile("wfi");
    }
}
