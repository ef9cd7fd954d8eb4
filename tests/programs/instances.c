// TIM4, TIM5, USART1 and USART6 through their pins (RM0383 register maps,
// datasheet alternate functions):
//   TIM4_CH1 PWM on PB6 (AF2): 1 MHz count, 1 ms period, 25 % high
//   TIM5_CH2 PWM on PA1 (AF2): a 32-bit period of 100 000 clocks, 70 000 high
//   USART1 TX on PA9, RX on PA10 (AF7); USART6 TX on PC6 (AF8), 115 200 baud
// It sends 'T' on USART1 and '6' on USART6, then echoes every byte USART1
// receives on USART6. An access to SDIO, which has no model, comes first.
#include "program.h"

VECTORS(default_handler, default_handler);

#define RCC_AHB1ENR REG(0x40023830u)
#define RCC_APB1ENR REG(0x40023840u)
#define RCC_APB2ENR REG(0x40023844u)
#define GPIO_MODER(base) REG((base) + 0x00u)
#define GPIO_AFRL(base) REG((base) + 0x20u)
#define GPIO_AFRH(base) REG((base) + 0x24u)
#define GPIOA 0x40020000u
#define GPIOB 0x40020400u
#define GPIOC 0x40020800u
#define TIM4 0x40000800u
#define TIM5 0x40000C00u
#define SDIO 0x40012C00u
#define TIM_CR1(t) REG((t) + 0x00u)
#define TIM_EGR(t) REG((t) + 0x14u)
#define TIM_CCMR1(t) REG((t) + 0x18u)
#define TIM_CCER(t) REG((t) + 0x20u)
#define TIM_PSC(t) REG((t) + 0x28u)
#define TIM_ARR(t) REG((t) + 0x2Cu)
#define TIM_CCR1(t) REG((t) + 0x34u)
#define TIM_CCR2(t) REG((t) + 0x38u)
#define USART1 0x40011000u
#define USART6 0x40011400u
#define USART_SR(u) REG((u) + 0x00u)
#define USART_DR(u) REG((u) + 0x04u)
#define USART_BRR(u) REG((u) + 0x08u)
#define USART_CR1(u) REG((u) + 0x0Cu)
#define SR_RXNE (1u << 5)
#define SR_TXE (1u << 7)
#define CR1_RE (1u << 2)
#define CR1_TE (1u << 3)
#define CR1_UE (1u << 13)

static void alternate(uint32_t port, unsigned pin, unsigned af) {
    GPIO_MODER(port) = (GPIO_MODER(port) & ~(3u << (2 * pin))) | (2u << (2 * pin));
    if (pin < 8) {
        GPIO_AFRL(port) = (GPIO_AFRL(port) & ~(0xFu << (4 * pin))) | (af << (4 * pin));
    } else {
        GPIO_AFRH(port) = (GPIO_AFRH(port) & ~(0xFu << (4 * (pin - 8)))) | (af << (4 * (pin - 8)));
    }
}

static void put(uint32_t usart, uint32_t c) {
    while ((USART_SR(usart) & SR_TXE) == 0) {
    }
    USART_DR(usart) = c;
}

void reset(void) {
    REG(SDIO) = 1u;  // no model: reported, ignored
    RCC_AHB1ENR |= 0x7u;                  // GPIOA, GPIOB, GPIOC
    RCC_APB1ENR |= (1u << 2) | (1u << 3);  // TIM4, TIM5
    RCC_APB2ENR |= (1u << 4) | (1u << 5);  // USART1, USART6
    alternate(GPIOB, 6, 2);
    alternate(GPIOA, 1, 2);
    alternate(GPIOA, 9, 7);
    alternate(GPIOA, 10, 7);
    alternate(GPIOC, 6, 8);

    TIM_PSC(TIM4) = 15u;
    TIM_ARR(TIM4) = 999u;
    TIM_CCR1(TIM4) = 250u;
    TIM_CCMR1(TIM4) = (6u << 4) | (1u << 3);  // OC1M PWM mode 1, OC1PE
    TIM_CCER(TIM4) = 1u;                      // CC1E
    TIM_EGR(TIM4) = 1u;                       // UG
    TIM_CR1(TIM4) = 1u;

    TIM_PSC(TIM5) = 0u;
    TIM_ARR(TIM5) = 99999u;
    TIM_CCR2(TIM5) = 70000u;
    TIM_CCMR1(TIM5) = (6u << 12) | (1u << 11);  // OC2M PWM mode 1, OC2PE
    TIM_CCER(TIM5) = 1u << 4;                   // CC2E
    TIM_EGR(TIM5) = 1u;
    TIM_CR1(TIM5) = 1u;

    USART_BRR(USART1) = 0x8Bu;
    USART_CR1(USART1) = CR1_TE | CR1_RE | CR1_UE;
    USART_BRR(USART6) = 0x8Bu;
    USART_CR1(USART6) = CR1_TE | CR1_UE;
    put(USART1, 'T');
    put(USART6, '6');
    note(1);
    for (;;) {
        if ((USART_SR(USART1) & SR_RXNE) != 0) {
            const uint32_t c = USART_DR(USART1);
            put(USART6, c);
            note(c);
        }
    }
}
