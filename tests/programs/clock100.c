// The clock tree as firmware starts it (RM0383 chapter 6, register maps of
// RCC, PWR, FLASH, SysTick, TIM2, USART2, I2C1):
//   1. RCC_CR = HSION (a plain store): HSIRDY still reads 1 (noted).
//   2. A reset pulse on TIM3 through APB1RSTR: ARR, written 1234 before,
//      reads its reset value 0xFFFF after (noted, with APB1RSTR while set).
//   3. HSE in bypass (the Nucleo's 8 MHz), PLL M 4, N 100, P 2, Q 4 from
//      it: 100 MHz SYSCLK; AHB /1, APB1 /2 (50 MHz), APB2 /1; PWR scale 1;
//      FLASH_ACR.LATENCY = 3 - latency_shortfall (a test sets that word to
//      run with too few wait states).
//   4. SysTick from HCLK, LOAD 99 999: 1 ms; its handler toggles PA5 and
//      keeps the DWT cycle count between two handlers.
//   5. TIM2_CH3 PWM on PB10 (AF1): PSC 0, ARR 99, CCR3 50: a 1 us period of
//      the 100 MHz timer clock, 500 ns high.
//   6. USART2 on PA2 (AF7), 115 200 baud from PCLK1 50 MHz: BRR 27.125
//      (0x1B2); sends "100 MHz\n".
//   7. I2C1 on PB8/PB9 (AF4, open drain) at 100 kHz with FREQ 50 (CCR
//      250, TRISE 51): writes 0x08 to the expander at 0x27.
//   8. With clock_outputs set: MCO1 = HSE / 4 (2 MHz) on PA8, MCO2 =
//      SYSCLK / 5 (20 MHz) on PC9.
#include "program.h"

volatile uint32_t log_buf[32];
volatile uint32_t log_len;
volatile uint32_t latency_shortfall;  // 0 unless a test sets it before the run
volatile uint32_t clock_outputs;      // likewise: 1 starts MCO1 and MCO2 at the end
volatile uint32_t ticks;
volatile uint32_t tick_cycles;  // DWT_CYCCNT between the last two SysTick handlers
static uint32_t last_cyccnt;

void default_handler(void) {
    for (;;) {
    }
}
void systick_handler(void);

__attribute__((section(".vectors"), used)) void* const vectors[16] = {&stack_top,
                                                                      reset,
                                                                      default_handler,
                                                                      default_handler,
                                                                      default_handler,
                                                                      default_handler,
                                                                      default_handler,
                                                                      0,
                                                                      0,
                                                                      0,
                                                                      0,
                                                                      default_handler,
                                                                      default_handler,
                                                                      0,
                                                                      default_handler,
                                                                      systick_handler};

#define RCC 0x40023800u
#define RCC_CR REG(RCC + 0x00u)
#define RCC_PLLCFGR REG(RCC + 0x04u)
#define RCC_CFGR REG(RCC + 0x08u)
#define RCC_APB1RSTR REG(RCC + 0x20u)
#define RCC_AHB1ENR REG(RCC + 0x30u)
#define RCC_APB1ENR REG(RCC + 0x40u)
#define CR_HSION (1u << 0)
#define CR_HSIRDY (1u << 1)
#define CR_HSEON (1u << 16)
#define CR_HSERDY (1u << 17)
#define CR_HSEBYP (1u << 18)
#define CR_PLLON (1u << 24)
#define CR_PLLRDY (1u << 25)
#define PWR_CR REG(0x40007000u)
#define FLASH_ACR REG(0x40023C00u)
#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)
#define GPIOA 0x40020000u
#define GPIOB 0x40020400u
#define GPIO_MODER(p) REG((p) + 0x00u)
#define GPIO_OTYPER(p) REG((p) + 0x04u)
#define GPIO_BSRR(p) REG((p) + 0x18u)
#define GPIO_AFRL(p) REG((p) + 0x20u)
#define GPIO_AFRH(p) REG((p) + 0x24u)
#define GPIO_ODR(p) REG((p) + 0x14u)
#define TIM2 0x40000000u
#define TIM3 0x40000400u
#define TIM_CR1(t) REG((t) + 0x00u)
#define TIM_EGR(t) REG((t) + 0x14u)
#define TIM_CCMR2(t) REG((t) + 0x1Cu)
#define TIM_CCER(t) REG((t) + 0x20u)
#define TIM_PSC(t) REG((t) + 0x28u)
#define TIM_ARR(t) REG((t) + 0x2Cu)
#define TIM_CCR3(t) REG((t) + 0x3Cu)
#define USART2 0x40004400u
#define USART_SR REG(USART2 + 0x00u)
#define USART_DR REG(USART2 + 0x04u)
#define USART_BRR REG(USART2 + 0x08u)
#define USART_CR1 REG(USART2 + 0x0Cu)
#define I2C1 0x40005400u
#define I2C_CR1 REG(I2C1 + 0x00u)
#define I2C_CR2 REG(I2C1 + 0x04u)
#define I2C_DR REG(I2C1 + 0x10u)
#define I2C_SR1 REG(I2C1 + 0x14u)
#define I2C_SR2 REG(I2C1 + 0x18u)
#define I2C_CCR REG(I2C1 + 0x1Cu)
#define I2C_TRISE REG(I2C1 + 0x20u)

#define DEMCR REG(0xE000EDFCu)
#define DWT_CTRL REG(0xE0001000u)
#define DWT_CYCCNT REG(0xE0001004u)

void systick_handler(void) {
    const uint32_t now = DWT_CYCCNT;
    tick_cycles = now - last_cyccnt;
    last_cyccnt = now;
    ticks = ticks + 1u;
    if ((GPIO_ODR(GPIOA) & (1u << 5)) != 0) {
        GPIO_BSRR(GPIOA) = 1u << (5 + 16);
    } else {
        GPIO_BSRR(GPIOA) = 1u << 5;
    }
}

static void alternate(uint32_t port, unsigned pin, unsigned af) {
    GPIO_MODER(port) = (GPIO_MODER(port) & ~(3u << (2 * pin))) | (2u << (2 * pin));
    if (pin < 8) {
        GPIO_AFRL(port) = (GPIO_AFRL(port) & ~(0xFu << (4 * pin))) | (af << (4 * pin));
    } else {
        GPIO_AFRH(port) = (GPIO_AFRH(port) & ~(0xFu << (4 * (pin - 8)))) | (af << (4 * (pin - 8)));
    }
}

static void put(char c) {
    while ((USART_SR & (1u << 7)) == 0) {  // TXE
    }
    USART_DR = (uint32_t)c;
}

void reset(void) {
    // 1. A plain store to RCC_CR.
    RCC_CR = CR_HSION;
    note(RCC_CR & CR_HSIRDY);

    // 2. Reset pulse on TIM3.
    RCC_APB1ENR |= 1u << 1;
    TIM_ARR(TIM3) = 1234u;
    note(TIM_ARR(TIM3));
    RCC_APB1RSTR |= 1u << 1;
    note(RCC_APB1RSTR);
    RCC_APB1RSTR &= ~(1u << 1);
    note(TIM_ARR(TIM3));

    // 3. 100 MHz from the HSE through the PLL.
    RCC_APB1ENR |= 1u << 28;                       // PWR
    PWR_CR = (PWR_CR & ~(3u << 14)) | (3u << 14);  // VOS scale 1
    FLASH_ACR = (3u - latency_shortfall) | (1u << 8) | (1u << 9) | (1u << 10);
    RCC_CR |= CR_HSEBYP;
    RCC_CR |= CR_HSEON;
    while ((RCC_CR & CR_HSERDY) == 0) {
    }
    RCC_PLLCFGR = 4u | (100u << 6) | (0u << 16) | (1u << 22) | (4u << 24);
    RCC_CR |= CR_PLLON;
    while ((RCC_CR & CR_PLLRDY) == 0) {
    }
    RCC_CFGR = (RCC_CFGR & ~0xFCF3u) | (4u << 10) | 2u;  // APB1 /2, SW = PLL
    while ((RCC_CFGR & 0xCu) != 0x8u) {
    }
    note(0x100);

    // GPIO: PA5 output, PA2 USART2_TX, PB10 TIM2_CH3, PB8/PB9 I2C1.
    RCC_AHB1ENR |= 0x3u;
    RCC_APB1ENR |= (1u << 0) | (1u << 17) | (1u << 21);  // TIM2, USART2, I2C1
    GPIO_MODER(GPIOA) = (GPIO_MODER(GPIOA) & ~(3u << 10)) | (1u << 10);
    alternate(GPIOA, 2, 7);
    alternate(GPIOB, 10, 1);
    GPIO_OTYPER(GPIOB) |= (1u << 8) | (1u << 9);
    alternate(GPIOB, 8, 4);
    alternate(GPIOB, 9, 4);

    // 4. SysTick: 1 ms of HCLK; the DWT cycle counter times its handler.
    DEMCR |= 1u << 24;  // TRCENA
    DWT_CTRL |= 1u;     // CYCCNTENA
    SYST_RVR = 100000u - 1u;
    SYST_CVR = 0;
    SYST_CSR = 7u;  // CLKSOURCE, TICKINT, ENABLE

    // 5. TIM2_CH3: 1 us period.
    TIM_PSC(TIM2) = 0;
    TIM_ARR(TIM2) = 99u;
    TIM_CCR3(TIM2) = 50u;
    TIM_CCMR2(TIM2) = (6u << 4) | (1u << 3);  // OC3M PWM mode 1, OC3PE
    TIM_CCER(TIM2) = 1u << 8;                 // CC3E
    TIM_EGR(TIM2) = 1u;
    TIM_CR1(TIM2) = 1u;

    // 6. USART2 at 115 200 from 50 MHz.
    USART_BRR = (27u << 4) | 2u;
    USART_CR1 = (1u << 13) | (1u << 3);  // UE, TE
    for (const char* s = "100 MHz\n"; *s != 0; ++s) {
        put(*s);
    }

    // 7. I2C1 at 100 kHz from PCLK1 50 MHz.
    I2C_CR2 = 50u;
    I2C_CCR = 250u;
    I2C_TRISE = 51u;
    I2C_CR1 = 1u;                  // PE
    I2C_CR1 |= 1u << 8;            // START
    while ((I2C_SR1 & 1u) == 0) {  // SB
    }
    I2C_DR = 0x27u << 1;
    while ((I2C_SR1 & 2u) == 0) {  // ADDR
    }
    (void)I2C_SR2;
    I2C_DR = 0x08u;
    while ((I2C_SR1 & 4u) == 0) {  // BTF
    }
    I2C_CR1 |= 1u << 9;  // STOP
    note(0x12C);

    // 8. Clock outputs: MCO1 = HSE / 4 on PA8, MCO2 = SYSCLK / 5 on PC9 (AF0).
    if (clock_outputs == 0) {
        DONE();
    }
    RCC_AHB1ENR |= 1u << 2;  // GPIOC
    RCC_CFGR = (RCC_CFGR & ~0xFF600000u) | (2u << 21) | (6u << 24) | (7u << 27) | (0u << 30);
    alternate(GPIOA, 8, 0);
    alternate(0x40020800u, 9, 0);
    DONE();
}
