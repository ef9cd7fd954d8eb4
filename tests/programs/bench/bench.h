// Registers and small drivers shared by the benchmark programs (RM0383
// register maps, PM0214 system control space). The programs are written
// the way application firmware for this chip commonly is: a clock set-up
// through the PLL, a 1 kHz SysTick time base, polled USART and I2C with
// time-outs on that time base.
#pragma once
#include <stdint.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
#define REG8(addr) (*(volatile uint8_t*)(addr))

// System control space.
#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)
#define NVIC_ISER(n) REG(0xE000E100u + 4u * (n))
#define NVIC_IPR(n) REG8(0xE000E400u + (n))
#define SCB_ICSR REG(0xE000ED04u)
#define SCB_SHPR3 REG(0xE000ED20u)
#define SCB_CPACR REG(0xE000ED88u)
#define FPU_FPCCR REG(0xE000EF34u)
#define ICSR_PENDSVSET (1u << 28)

// RCC, PWR, flash interface.
#define RCC 0x40023800u
#define RCC_CR REG(RCC + 0x00u)
#define RCC_PLLCFGR REG(RCC + 0x04u)
#define RCC_CFGR REG(RCC + 0x08u)
#define RCC_AHB1ENR REG(RCC + 0x30u)
#define RCC_APB1ENR REG(RCC + 0x40u)
#define RCC_APB2ENR REG(RCC + 0x44u)
#define PWR_CR REG(0x40007000u)
#define FLASH_ACR REG(0x40023C00u)

// GPIO.
#define GPIOA 0x40020000u
#define GPIOB 0x40020400u
#define GPIOC 0x40020800u
#define GPIO_MODER(p) REG((p) + 0x00u)
#define GPIO_OTYPER(p) REG((p) + 0x04u)
#define GPIO_PUPDR(p) REG((p) + 0x0Cu)
#define GPIO_IDR(p) REG((p) + 0x10u)
#define GPIO_ODR(p) REG((p) + 0x14u)
#define GPIO_BSRR(p) REG((p) + 0x18u)
#define GPIO_AFRL(p) REG((p) + 0x20u)
#define GPIO_AFRH(p) REG((p) + 0x24u)

// General-purpose timers.
#define TIM2 0x40000000u
#define TIM4 0x40000800u
#define TIM_CR1(t) REG((t) + 0x00u)
#define TIM_DIER(t) REG((t) + 0x0Cu)
#define TIM_SR(t) REG((t) + 0x10u)
#define TIM_EGR(t) REG((t) + 0x14u)
#define TIM_PSC(t) REG((t) + 0x28u)
#define TIM_ARR(t) REG((t) + 0x2Cu)

// USART2, I2C1, EXTI, SYSCFG.
#define USART2 0x40004400u
#define USART_SR REG(USART2 + 0x00u)
#define USART_DR REG(USART2 + 0x04u)
#define USART_BRR REG(USART2 + 0x08u)
#define USART_CR1 REG(USART2 + 0x0Cu)
#define USART_SR_RXNE (1u << 5)
#define USART_SR_TC (1u << 6)
#define USART_SR_TXE (1u << 7)
#define I2C1 0x40005400u
#define I2C_CR1 REG(I2C1 + 0x00u)
#define I2C_CR2 REG(I2C1 + 0x04u)
#define I2C_DR REG(I2C1 + 0x10u)
#define I2C_SR1 REG(I2C1 + 0x14u)
#define I2C_SR2 REG(I2C1 + 0x18u)
#define I2C_CCR REG(I2C1 + 0x1Cu)
#define I2C_TRISE REG(I2C1 + 0x20u)
#define EXTI_IMR REG(0x40013C00u)
#define EXTI_FTSR REG(0x40013C0Cu)
#define EXTI_PR REG(0x40013C14u)
#define SYSCFG_EXTICR4 REG(0x40013814u)

// Interrupt numbers (RM0383 table 37).
#define IRQ_TIM2 28u
#define IRQ_TIM4 30u
#define IRQ_USART2 38u
#define IRQ_EXTI15_10 40u

static inline void irq_enable(unsigned irq, uint8_t priority) {
    NVIC_IPR(irq) = priority;
    NVIC_ISER(irq / 32u) = 1u << (irq % 32u);
}

// The clock tree at 100 MHz from the 16 MHz HSI: PLL M 16 (1 MHz into the
// VCO), N 200, P 2, Q 4; regulator scale 1, three flash wait states with
// prefetch and caches; AHB /1, APB1 /2 (50 MHz), APB2 /1. Returns 0, or 1
// when the PLL or the switch does not come within `limit` polls.
static inline int clock_100mhz_from_hsi(uint32_t limit) {
    RCC_APB1ENR |= 1u << 28;  // PWR
    PWR_CR = (PWR_CR & ~(3u << 14)) | (3u << 14);
    FLASH_ACR = 3u | (1u << 8) | (1u << 9) | (1u << 10);
    RCC_PLLCFGR = 16u | (200u << 6) | (0u << 16) | (0u << 22) | (4u << 24);
    RCC_CR |= 1u << 24;  // PLLON
    uint32_t n = 0;
    while ((RCC_CR & (1u << 25)) == 0) {  // PLLRDY
        if (++n > limit) {
            return 1;
        }
    }
    RCC_CFGR = (RCC_CFGR & ~0xFCF3u) | (4u << 10) | 2u;  // PPRE1 /2, SW = PLL
    n = 0;
    while ((RCC_CFGR & 0xCu) != 0x8u) {
        if (++n > limit) {
            return 1;
        }
    }
    return 0;
}

static inline void pin_alternate(uint32_t port, unsigned pin, unsigned af) {
    GPIO_MODER(port) = (GPIO_MODER(port) & ~(3u << (2 * pin))) | (2u << (2 * pin));
    if (pin < 8) {
        GPIO_AFRL(port) = (GPIO_AFRL(port) & ~(0xFu << (4 * pin))) | (af << (4 * pin));
    } else {
        GPIO_AFRH(port) = (GPIO_AFRH(port) & ~(0xFu << (4 * (pin - 8)))) | (af << (4 * (pin - 8)));
    }
}

// USART2 on PA2 (TX) and PA3 (RX), 115 200 baud from PCLK1 = 50 MHz:
// 50 MHz / (16 * 27.125); `cr1` adds RE, RXNEIE and the like to UE and TE.
static inline void usart2_init_115200(uint32_t cr1) {
    RCC_AHB1ENR |= 1u << 0;   // GPIOA
    RCC_APB1ENR |= 1u << 17;  // USART2
    pin_alternate(GPIOA, 2, 7);
    pin_alternate(GPIOA, 3, 7);
    USART_BRR = (27u << 4) | 2u;
    USART_CR1 = (1u << 13) | (1u << 3) | cr1;  // UE, TE
}

// SysTick from HCLK: an interrupt every `cycles` core cycles.
static inline void systick_start(uint32_t cycles, uint8_t priority) {
    SCB_SHPR3 = (SCB_SHPR3 & ~0xFF000000u) | ((uint32_t)priority << 24);
    SYST_RVR = cycles - 1u;
    SYST_CVR = 0;
    SYST_CSR = 7u;  // CLKSOURCE = HCLK, TICKINT, ENABLE
}

// Decimal text of v into buf (at least 11 bytes), returns the length.
static inline unsigned format_u32(char* buf, uint32_t v) {
    char tmp[10];
    unsigned n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10u);
        v /= 10u;
    } while (v != 0);
    for (unsigned i = 0; i < n; ++i) {
        buf[i] = tmp[n - 1 - i];
    }
    buf[n] = 0;
    return n;
}
