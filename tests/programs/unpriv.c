// Unprivileged thread mode on the process stack, as an RTOS task runs: the
// reset code starts SysTick, points PSP at a task stack and sets CONTROL to
// nPRIV | SPSEL. The task then makes SVC calls while SysTick interrupts it.
// Both handlers record what the core gives them (EXC_RETURN in LR, CONTROL,
// both stack pointers, and for SVC the number in its instruction); the task
// records CONTROL and what MRS gives it for MSP (0 when unprivileged), and
// at its end reads SysTick once, which unprivileged code may not.
#include "program.h"

#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)

#define TICKS 8
#define CALLS 8

volatile uint32_t log_buf[32];
volatile uint32_t log_len;

// Filled by the handlers.
volatile uint32_t tick_count;
volatile uint32_t tick_lr[TICKS], tick_control[TICKS], tick_msp[TICKS], tick_psp[TICKS],
    tick_cvr[TICKS];
volatile uint32_t svc_count;
volatile uint32_t svc_lr[CALLS], svc_control[CALLS], svc_msp[CALLS], svc_psp[CALLS],
    svc_number[CALLS];
// Filled by the task.
volatile uint32_t task_control[CALLS], task_msp_read[CALLS], task_sp[CALLS];
volatile uint32_t task_done, task_cvr;

uint32_t task_stack[256] __attribute__((aligned(8)));

void default_handler(void) {
    for (;;) {
    }
}

static inline uint32_t read_control(void) {
    uint32_t v;
    __asm volatile("mrs %0, control" : "=r"(v));
    return v;
}
static inline uint32_t read_msp(void) {
    uint32_t v;
    __asm volatile("mrs %0, msp" : "=r"(v));
    return v;
}
static inline uint32_t read_sp(void) {
    uint32_t v;
    __asm volatile("mov %0, sp" : "=r"(v));
    return v;
}

// The handlers take LR (EXC_RETURN), MSP and PSP as they are on entry,
// before any push of their own, and pass them on to C.
void svc_record(uint32_t lr, uint32_t msp, uint32_t psp) {
    const uint32_t n = svc_count;
    if (n < CALLS) {
        svc_lr[n] = lr;
        svc_control[n] = read_control();
        svc_msp[n] = msp;
        svc_psp[n] = psp;
        // The SVC instruction is the halfword before the stacked return
        // address (frame word 6); its low byte is the number.
        const uint32_t* frame = (const uint32_t*)psp;
        svc_number[n] = *(volatile uint16_t*)(frame[6] - 2u) & 0xFFu;
    }
    svc_count = n + 1;
}

__attribute__((naked)) void svc_handler(void) {
    __asm volatile(
        "mov r0, lr\n"
        "mrs r1, msp\n"
        "mrs r2, psp\n"
        "push {r4, lr}\n"
        "bl svc_record\n"
        "pop {r4, pc}\n");
}

void tick_record(uint32_t lr, uint32_t msp, uint32_t psp) {
    const uint32_t n = tick_count;
    if (n < TICKS) {
        tick_lr[n] = lr;
        tick_control[n] = read_control();
        tick_msp[n] = msp;
        tick_psp[n] = psp;
        tick_cvr[n] = SYST_CVR;  // privileged in handler mode
    }
    tick_count = n + 1;
}

__attribute__((naked)) void systick_handler(void) {
    __asm volatile(
        "mov r0, lr\n"
        "mrs r1, msp\n"
        "mrs r2, psp\n"
        "push {r4, lr}\n"
        "bl tick_record\n"
        "pop {r4, pc}\n");
}

__attribute__((section(".vectors"), used)) void* const vectors[16] = {
    &stack_top,      reset, default_handler, default_handler, default_handler, default_handler,
    default_handler, 0,     0,               0,               0,               svc_handler,
    default_handler, 0,     default_handler, systick_handler};

// Where the task ends up, unprivileged, once it has seen enough ticks.
__attribute__((noinline)) void idle(void) {
    DONE();
}

__attribute__((noinline)) void task(void) {
    for (uint32_t i = 0; i < CALLS; ++i) {
        task_control[i] = read_control();
        task_msp_read[i] = read_msp();
        task_sp[i] = read_sp();
        __asm volatile("svc #7" ::: "memory");
        // Some work between calls for SysTick to land in.
        for (volatile uint32_t k = 0; k < 400; ++k) {
        }
    }
    while (tick_count < TICKS) {
    }
    task_done = 1;
    // Once, what a task must not do: read SysTick (the system control space
    // is for privileged code; the core takes a BusFault).
    task_cvr = SYST_CVR;
    idle();
}

void reset(void) {
    tick_count = svc_count = task_done = 0;
    SYST_RVR = 1999u;  // 8 kHz at 16 MHz
    SYST_CVR = 0;
    SYST_CSR = 7u;  // processor clock, TICKINT, ENABLE
    uint32_t* top = &task_stack[256];
    __asm volatile(
        "msr psp, %0\n"
        "movs r0, #3\n"  // nPRIV | SPSEL
        "msr control, r0\n"
        "isb\n" ::"r"(top)
        : "r0", "memory");
    task();
}
