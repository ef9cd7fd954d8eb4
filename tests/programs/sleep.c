// Sleep and wake-up (ARMv7-M B1.5.18, B1.5.19). The host sets `mode`
// before the start; the program records in log_buf and in cyc[] (DWT
// CYCCNT) what happened:
//   0 WFI with PRIMASK set: the 1 kHz SysTick wakes the core, which goes on
//     without taking it; taken once PRIMASK drops.
//   1 SEV, then WFE returns at once; a second WFE sleeps until the SysTick
//     exception is taken; a third returns at once (the exception's entry and
//     return set the event register).
//   2 SCR.SEVONPEND and WFE: an interrupt the host pends, disabled in the
//     NVIC, wakes the core. 3: the same without SEVONPEND: it sleeps on.
//   4 SCR.SLEEPONEXIT: after the first SysTick handler the core sleeps
//     instead of going back to the main loop, which stops counting.
//   5 WFI with SysTick counting but its interrupt off (TICKINT = 0): the
//     wraps pend nothing, the core sleeps on.
#include "program.h"

#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)
#define SCB_SCR REG(0xE000ED10u)
#define DEMCR REG(0xE000EDFCu)
#define DWT_CTRL REG(0xE0001000u)
#define DWT_CYCCNT REG(0xE0001004u)

volatile uint32_t log_buf[32];
volatile uint32_t log_len;
volatile uint32_t mode;
volatile uint32_t ticks;
volatile uint32_t main_count;
volatile uint32_t cyc[8];

void default_handler(void) {
    for (;;) {
    }
}

void systick_handler(void) {
    ticks = ticks + 1;
    note(100 + ticks);
}

__attribute__((section(".vectors"), used)) void* const vectors[16 + 1] = {
    &stack_top,      reset, default_handler, default_handler, default_handler, default_handler,
    default_handler, 0,     0,               0,               0,               default_handler,
    default_handler, 0,     default_handler, systick_handler, default_handler};

static void tick_1khz(uint32_t csr) {
    SYST_RVR = 15999u;
    SYST_CVR = 0;
    SYST_CSR = csr;
}

void reset(void) {
    DEMCR = 1u << 24;  // TRCENA
    DWT_CYCCNT = 0;
    DWT_CTRL = 1u;  // CYCCNTENA
    switch (mode) {
        case 0:
            __asm volatile("cpsid i" ::: "memory");
            tick_1khz(7u);
            note(1);
            __asm volatile("wfi" ::: "memory");
            cyc[0] = DWT_CYCCNT;
            note(2);
            cyc[1] = ticks;
            __asm volatile("cpsie i\n isb" ::: "memory");
            note(3);
            break;
        case 1:
            __asm volatile("sev" ::: "memory");
            cyc[0] = DWT_CYCCNT;
            __asm volatile("wfe" ::: "memory");
            cyc[1] = DWT_CYCCNT;
            tick_1khz(7u);
            __asm volatile("wfe" ::: "memory");
            cyc[2] = DWT_CYCCNT;
            __asm volatile("wfe" ::: "memory");
            cyc[3] = DWT_CYCCNT;
            note(1);
            break;
        case 2:
        case 3:
            if (mode == 2) {
                SCB_SCR = 1u << 4;  // SEVONPEND
            }
            note(1);
            __asm volatile("wfe" ::: "memory");
            cyc[0] = DWT_CYCCNT;
            note(2);
            break;
        case 4:
            SCB_SCR = 1u << 1;  // SLEEPONEXIT
            tick_1khz(7u);
            for (;;) {
                main_count = main_count + 1;
            }
        default:
            tick_1khz(5u);  // ENABLE, core clock, no interrupt
            note(1);
            __asm volatile("wfi" ::: "memory");
            note(2);
            break;
    }
    DONE();
}
