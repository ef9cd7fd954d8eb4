// Helpers for the core test programs: just enough of the Cortex-M4 system
// control space to set priorities, enable and pend interrupts.
#pragma once
#include <stdint.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
#define REG8(addr) (*(volatile uint8_t*)(addr))
#define NVIC_ISER0 REG(0xE000E100u)
#define NVIC_ISPR0 REG(0xE000E200u)
#define NVIC_IPR(n) REG8(0xE000E400u + (n))
#define SCB_CPACR REG(0xE000ED88u)
#define SCB_SHPR3 REG(0xE000ED20u)

extern uint32_t stack_top;
void reset(void);
void default_handler(void);

// Log of events the test reads back by symbol.
extern volatile uint32_t log_buf[32];
extern volatile uint32_t log_len;
static inline void note(uint32_t v) {
    log_buf[log_len++] = v;
}

#define VECTORS(irq0, irq1)                                                                    \
    volatile uint32_t log_buf[32];                                                             \
    volatile uint32_t log_len;                                                                 \
    void default_handler(void) {                                                               \
        for (;;) {                                                                             \
        }                                                                                      \
    }                                                                                          \
    __attribute__((section(".vectors"), used)) void* const vectors[16 + 2] = {&stack_top,      \
                                                                              reset,           \
                                                                              default_handler, \
                                                                              default_handler, \
                                                                              default_handler, \
                                                                              default_handler, \
                                                                              default_handler, \
                                                                              0,               \
                                                                              0,               \
                                                                              0,               \
                                                                              0,               \
                                                                              default_handler, \
                                                                              default_handler, \
                                                                              0,               \
                                                                              default_handler, \
                                                                              default_handler, \
                                                                              irq0,            \
                                                                              irq1}

// Make a register write's effect on interrupts visible before going on
// (a context synchronisation, as the architecture requires).
#define SYNC() __asm volatile("dsb\n isb" ::: "memory")

#define DONE()                 \
    for (;;) {                 \
        __asm volatile("nop"); \
    }
