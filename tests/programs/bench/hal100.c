// An application at 100 MHz built the way much application firmware is:
// a 1 kHz SysTick time base counted in `tick_count`, read through a
// tick-getter the compiler may not inline (weak: an application could
// replace it), a millisecond delay that loops on it, and drivers that poll
// their flags with a time-out on the same time base:
//   - clock: 16 MHz HSI at reset, the time base started there, then the PLL
//     to 100 MHz and the time base restarted for the new HCLK;
//   - USART2 at 115 200 baud (PA2), polled TXE/TC;
//   - I2C1 at 100 kHz (PB8/PB9) writing one byte to the expander at 0x27;
//   - TIM4's update interrupt at 10 Hz counting in `timer_ticks`;
//   - EXTI13 (B1 on PC13, falling edge) counting in `button_presses`;
//   - the main loop prints a status line, writes the expander, toggles LD2
//     (PA5) and waits 100 ms.
#include <stdint.h>

#include "bench.h"

volatile uint32_t tick_count;
volatile uint32_t timer_ticks;
volatile uint32_t button_presses;
volatile uint32_t loops;
volatile uint32_t errors;  // a time-out or a NACK

#define HCLK_START 16000000u
#define HCLK 100000000u
#define TIMEOUT_MS 10u

void systick_handler(void) {
    tick_count = tick_count + 1u;
}

__attribute__((weak, noinline)) uint32_t get_tick(void) {
    return tick_count;
}

__attribute__((noinline)) void delay_ms(uint32_t ms) {
    const uint32_t start = get_tick();
    while (get_tick() - start < ms) {
    }
}

// Waits until (reg & mask) == want, at most TIMEOUT_MS: 0, or 1 on time-out.
static int wait_flag(volatile uint32_t* reg, uint32_t mask, uint32_t want) {
    const uint32_t start = get_tick();
    while ((*reg & mask) != want) {
        if (get_tick() - start > TIMEOUT_MS) {
            errors = errors + 1u;
            return 1;
        }
    }
    return 0;
}

static void uart_write(const char* s, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        if (wait_flag(&USART_SR, USART_SR_TXE, USART_SR_TXE) != 0) {
            return;
        }
        USART_DR = (uint32_t)(uint8_t)s[i];
    }
    (void)wait_flag(&USART_SR, USART_SR_TC, USART_SR_TC);
}

static void i2c_init(void) {
    RCC_AHB1ENR |= 1u << 1;   // GPIOB
    RCC_APB1ENR |= 1u << 21;  // I2C1
    GPIO_OTYPER(GPIOB) |= (1u << 8) | (1u << 9);
    pin_alternate(GPIOB, 8, 4);
    pin_alternate(GPIOB, 9, 4);
    I2C_CR2 = 50u;     // FREQ: PCLK1 in MHz
    I2C_CCR = 250u;    // standard mode, 100 kHz
    I2C_TRISE = 51u;   // 1000 ns * 50 MHz + 1
    I2C_CR1 |= 1u;     // PE
}

// One byte to a 7-bit address: 0, or 1 on a NACK or a time-out.
static int i2c_write(uint8_t address, uint8_t byte) {
    I2C_CR1 |= 1u << 8;  // START
    if (wait_flag(&I2C_SR1, 1u, 1u) != 0) {  // SB
        return 1;
    }
    I2C_DR = (uint32_t)address << 1;
    const uint32_t start = get_tick();
    while ((I2C_SR1 & 2u) == 0) {  // ADDR
        if ((I2C_SR1 & (1u << 10)) != 0 || get_tick() - start > TIMEOUT_MS) {  // AF
            I2C_SR1 &= ~(1u << 10);
            I2C_CR1 |= 1u << 9;  // STOP
            errors = errors + 1u;
            return 1;
        }
    }
    (void)I2C_SR2;
    I2C_DR = byte;
    if (wait_flag(&I2C_SR1, 4u, 4u) != 0) {  // BTF
        return 1;
    }
    I2C_CR1 |= 1u << 9;  // STOP
    return 0;
}

void tim4_handler(void) {
    TIM_SR(TIM4) &= ~1u;  // UIF
    timer_ticks = timer_ticks + 1u;
}

static void timer_init(void) {
    RCC_APB1ENR |= 1u << 2;  // TIM4
    TIM_PSC(TIM4) = 9999u;   // 100 MHz timer clock / 10 000 = 10 kHz
    TIM_ARR(TIM4) = 999u;    // 10 Hz
    TIM_EGR(TIM4) = 1u;      // load the prescaler
    TIM_SR(TIM4) &= ~1u;
    TIM_DIER(TIM4) |= 1u;    // UIE
    TIM_CR1(TIM4) |= 1u;     // CEN
    irq_enable(IRQ_TIM4, 0x40);
}

void exti15_10_handler(void) {
    if ((EXTI_PR & (1u << 13)) != 0) {
        EXTI_PR = 1u << 13;  // rc_w1
        button_presses = button_presses + 1u;
    }
}

static void button_init(void) {
    RCC_AHB1ENR |= 1u << 2;   // GPIOC
    RCC_APB2ENR |= 1u << 14;  // SYSCFG
    SYSCFG_EXTICR4 = (SYSCFG_EXTICR4 & ~(0xFu << 4)) | (2u << 4);  // EXTI13 = PC13
    EXTI_FTSR |= 1u << 13;
    EXTI_IMR |= 1u << 13;
    irq_enable(IRQ_EXTI15_10, 0x80);
}

int main(void) {
    systick_start(HCLK_START / 1000u, 0xF0);
    if (clock_100mhz_from_hsi(100000u) != 0) {
        errors = errors + 1u;
    }
    systick_start(HCLK / 1000u, 0xF0);
    usart2_init_115200(0);
    i2c_init();
    timer_init();
    button_init();
    GPIO_MODER(GPIOA) = (GPIO_MODER(GPIOA) & ~(3u << 10)) | (1u << 10);  // LD2

    static const char hello[] = "hal100 at 100 MHz\n";
    uart_write(hello, sizeof hello - 1);
    char line[64];
    for (;;) {
        const uint32_t n = loops;
        unsigned len = 0;
        const char* parts[3] = {"loop ", " timer ", " button "};
        const uint32_t values[3] = {n, timer_ticks, button_presses};
        for (unsigned k = 0; k < 3; ++k) {
            for (const char* p = parts[k]; *p != 0; ++p) {
                line[len++] = *p;
            }
            len += format_u32(line + len, values[k]);
        }
        line[len++] = '\n';
        uart_write(line, len);
        (void)i2c_write(0x27, (n & 1u) != 0 ? 0xF7u : 0xFFu);
        GPIO_BSRR(GPIOA) = (n & 1u) != 0 ? 1u << (5 + 16) : 1u << 5;
        loops = n + 1u;
        delay_ms(100);
    }
}
