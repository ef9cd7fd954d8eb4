// EXTI set up the way common driver libraries do it, one call per line with
// a mode (interrupt, event or both) and a trigger: SYSCFG's EXTICR selects
// the port, then both masks are cleared and the mode's set, then both
// trigger selections are cleared and the trigger's set (RM0383 7.2.3-7.2.6,
// 10.3). Line 13 (B1, PC13, pulled up on the board) is an event line on the
// falling edge: the main loop sleeps in WFE and each press wakes it, which
// toggles LD2 (PA5) through BSRR and counts. Line 0 (PA0) is an interrupt
// line on the rising edge that nothing drives. The log: 1 once set up.
// A test may set line13_mode before the run (0 keeps the event mode) to
// give line 13 another mode: interrupt only (IMR, with EXTI15_10 left
// disabled in the NVIC) or neither.
#include "program.h"

VECTORS(default_handler, default_handler);

#define RCC_AHB1ENR REG(0x40023830u)
#define RCC_APB2ENR REG(0x40023844u)
#define GPIOA_MODER REG(0x40020000u)
#define GPIOA_BSRR REG(0x40020018u)
#define GPIOA_ODR REG(0x40020014u)
#define SYSCFG_EXTICR(n) REG(0x40013808u + 4u * (n))
#define EXTI_IMR REG(0x40013C00u)
#define EXTI_EMR REG(0x40013C04u)
#define EXTI_RTSR REG(0x40013C08u)
#define EXTI_FTSR REG(0x40013C0Cu)

enum { MODE_INTERRUPT = 1, MODE_EVENT = 2 };
enum { TRIGGER_RISING = 1, TRIGGER_FALLING = 2 };

volatile uint32_t wakes;
volatile uint32_t line13_mode;  // 0: MODE_EVENT; otherwise 0x100 | the mode

static void exti_line_init(uint32_t line, uint32_t port, uint32_t mode, uint32_t trigger) {
    const uint32_t bit = 1u << line;
    const uint32_t shift = 4u * (line & 3u);
    RCC_APB2ENR |= 1u << 14;  // SYSCFGEN
    uint32_t cr = SYSCFG_EXTICR(line >> 2);
    cr &= ~(0xFu << shift);
    cr |= port << shift;
    SYSCFG_EXTICR(line >> 2) = cr;
    EXTI_IMR &= ~bit;
    EXTI_EMR &= ~bit;
    if (mode & MODE_INTERRUPT) {
        EXTI_IMR |= bit;
    }
    if (mode & MODE_EVENT) {
        EXTI_EMR |= bit;
    }
    EXTI_RTSR &= ~bit;
    EXTI_FTSR &= ~bit;
    if (trigger & TRIGGER_RISING) {
        EXTI_RTSR |= bit;
    }
    if (trigger & TRIGGER_FALLING) {
        EXTI_FTSR |= bit;
    }
}

void reset(void) {
    RCC_AHB1ENR |= (1u << 0) | (1u << 2);  // GPIOAEN, GPIOCEN
    GPIOA_MODER = (GPIOA_MODER & ~(3u << 10)) | (1u << 10);  // PA5 output
    const uint32_t mode13 = line13_mode == 0 ? MODE_EVENT : (line13_mode & 0xFFu);
    exti_line_init(13, 2u /* port C */, mode13, TRIGGER_FALLING);
    exti_line_init(0, 0u /* port A */, MODE_INTERRUPT, TRIGGER_RISING);
    note(1);
    for (;;) {
        __asm volatile("wfe" ::: "memory");
        wakes = wakes + 1;
        GPIOA_BSRR = (GPIOA_ODR & (1u << 5)) ? (1u << 21) : (1u << 5);
    }
}
