// Serial echo on USART2 (PA2 TX, PA3 RX, AF7) at 115200 baud from the 16 MHz
// HSI: every byte received is sent back, letters in upper case, so that what
// comes back is visibly the program's work and not a loopback. Polled, no
// interrupts. Register offsets from RM0383 (RCC 6.3, GPIO 8.4, USART 19.6).
#include "program.h"

VECTORS(default_handler, default_handler);

#define RCC_AHB1ENR REG(0x40023830u)
#define RCC_APB1ENR REG(0x40023840u)
#define GPIOA_MODER REG(0x40020000u)
#define GPIOA_AFRL REG(0x40020020u)
#define USART2_SR REG(0x40004400u)
#define USART2_DR REG(0x40004404u)
#define USART2_BRR REG(0x40004408u)
#define USART2_CR1 REG(0x4000440Cu)

#define SR_RXNE (1u << 5)
#define SR_TXE (1u << 7)

void reset(void) {
    RCC_AHB1ENR |= 1u << 0;   // GPIOAEN
    RCC_APB1ENR |= 1u << 17;  // USART2EN
    GPIOA_MODER = (GPIOA_MODER & ~(0xFu << 4)) | (0xAu << 4);     // PA2, PA3 alternate
    GPIOA_AFRL = (GPIOA_AFRL & ~(0xFFu << 8)) | (0x77u << 8);     // AF7
    USART2_BRR = (8u << 4) | 11u;  // 16 MHz / (16 x 8.6875) = 115108 baud
    USART2_CR1 = (1u << 13) | (1u << 3) | (1u << 2);  // UE, TE, RE
    for (;;) {
        while ((USART2_SR & SR_RXNE) == 0) {
        }
        uint32_t c = USART2_DR & 0xFFu;
        if (c >= 'a' && c <= 'z') {
            c -= 'a' - 'A';
        }
        while ((USART2_SR & SR_TXE) == 0) {
        }
        USART2_DR = c;
    }
}
