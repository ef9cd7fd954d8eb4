// B1 (PC13, low while pressed) polled every 1 ms from SysTick and LD2 (PA5)
// toggled at each press; each press is answered on USART2 (PA2 TX, AF7,
// 115200 baud from the 16 MHz HSI) with "press N\r\n", N counting from 1.
// A press is a high-to-low change of PC13 seen after 10 ms of high reads
// (a debounce by sampling). Register offsets from RM0383 (RCC 6.3, GPIO
// 8.4, USART 19.6) and PM0214 (SysTick 4.5).
#include "program.h"

void systick_handler(void);

volatile uint32_t log_buf[32];
volatile uint32_t log_len;
volatile uint32_t ms, presses, high_for, pending;

void default_handler(void) {
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) void* const vectors[16] = {
    [0] = &stack_top,
    [1] = reset,
    [2 ... 14] = default_handler,
    [15] = systick_handler,
};

#define RCC_AHB1ENR REG(0x40023830u)
#define RCC_APB1ENR REG(0x40023840u)
#define GPIOA_MODER REG(0x40020000u)
#define GPIOA_ODR REG(0x40020014u)
#define GPIOA_AFRL REG(0x40020020u)
#define GPIOC_IDR REG(0x40020810u)
#define USART2_SR REG(0x40004400u)
#define USART2_DR REG(0x40004404u)
#define USART2_BRR REG(0x40004408u)
#define USART2_CR1 REG(0x4000440Cu)
#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)
#define SR_TXE (1u << 7)
#define SR_TC (1u << 6)

void systick_handler(void) {
    ++ms;
    if ((GPIOC_IDR & (1u << 13)) != 0) {
        ++high_for;
        return;
    }
    if (high_for >= 10) {
        ++presses;
        ++pending;
        GPIOA_ODR ^= 1u << 5;
        if (log_len < 32) {
            note(ms);
        }
    }
    high_for = 0;
}

static void put(char c) {
    while ((USART2_SR & SR_TXE) == 0) {
    }
    USART2_DR = (uint32_t)(unsigned char)c;
}

static void put_number(uint32_t n) {
    char digits[10];
    unsigned k = 0;
    do {
        digits[k++] = (char)('0' + n % 10u);
        n /= 10u;
    } while (n != 0);
    while (k > 0) {
        put(digits[--k]);
    }
}

void reset(void) {
    RCC_AHB1ENR |= (1u << 0) | (1u << 2);  // GPIOA, GPIOC
    RCC_APB1ENR |= 1u << 17;               // USART2
    GPIOA_MODER = (GPIOA_MODER & ~((3u << 10) | (0xFu << 4))) | (1u << 10) | (0xAu << 4);
    GPIOA_AFRL = (GPIOA_AFRL & ~(0xFFu << 8)) | (0x77u << 8);  // PA2, PA3 AF7
    USART2_BRR = (8u << 4) | 11u;  // 16 MHz / (16 x 8.6875) = 115108 baud
    USART2_CR1 = (1u << 13) | (1u << 3) | (1u << 2);  // UE, TE, RE
    SYST_RVR = 16000u - 1u;  // 1 ms at 16 MHz
    SYST_CVR = 0;
    SYST_CSR = 7u;  // processor clock, interrupt, enable
    uint32_t answered = 0;
    for (;;) {
        if (pending != 0) {
            __asm volatile("cpsid i" ::: "memory");
            --pending;
            __asm volatile("cpsie i" ::: "memory");
            ++answered;
            const char* p = "press ";
            while (*p != 0) {
                put(*p++);
            }
            put_number(answered);
            put('\r');
            put('\n');
        }
    }
}
