// Exception entry and return as fast as they come: SysTick every 100 core
// cycles (LOAD 99), taken from thread mode on the process stack in SRAM, a
// handler that only counts. For tools/bench_exceptions.sh.
#include "program.h"

#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)

volatile uint32_t log_buf[32];
volatile uint32_t log_len;
volatile uint32_t ticks;
uint32_t task_stack[64] __attribute__((aligned(8)));

void default_handler(void) {
    for (;;) {
    }
}

void systick_handler(void) {
    ticks = ticks + 1;
}

__attribute__((section(".vectors"), used)) void* const vectors[16] = {
    &stack_top,      reset, default_handler, default_handler, default_handler, default_handler,
    default_handler, 0,     0,               0,               0,               default_handler,
    default_handler, 0,     default_handler, systick_handler};

void reset(void) {
    SYST_RVR = 99u;
    SYST_CVR = 0;
    SYST_CSR = 7u;  // processor clock, TICKINT, ENABLE
    __asm volatile(
        "msr psp, %0\n"
        "movs r0, #2\n"  // SPSEL
        "msr control, r0\n"
        "isb\n" ::"r"(&task_stack[64])
        : "r0", "memory");
    DONE();
}
