// Waits on a pin by polling, as much firmware does: the Nucleo's button B1
// (PC13, low while pressed) read from GPIOC_IDR in a bare loop until it is
// pressed, then in a loop with a budget counter until it is let go. Each
// press toggles LD2 (PA5) and is counted; a budget that runs out is
// counted too. No interrupt is used.
#include "program.h"

volatile uint32_t log_buf[32];
volatile uint32_t log_len;
volatile uint32_t presses, timeouts;

void default_handler(void) {
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) void* const vectors[16] = {
    [0] = &stack_top,
    [1] = reset,
    [2 ... 15] = default_handler,
};

#define RCC_AHB1ENR REG(0x40023830u)
#define GPIOA_MODER REG(0x40020000u)
#define GPIOA_ODR REG(0x40020014u)
#define GPIOC_IDR REG(0x40020810u)
#define B1 (1u << 13)

void reset(void) {
    RCC_AHB1ENR |= (1u << 0) | (1u << 2);  // GPIOA, GPIOC
    GPIOA_MODER = (GPIOA_MODER & ~(3u << 10)) | (1u << 10);  // PA5 output
    for (;;) {
        while ((GPIOC_IDR & B1) != 0u) {
        }
        presses = presses + 1u;
        GPIOA_ODR ^= 1u << 5;
        uint32_t budget = 200000u;
        while ((GPIOC_IDR & B1) == 0u && --budget != 0u) {
        }
        if (budget == 0u) {
            timeouts = timeouts + 1u;
        }
    }
}
