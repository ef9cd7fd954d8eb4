// Interrupt latency: a 1 kHz SysTick (LOAD 15999 at 16 MHz) taken out of a
// main loop of one kind of instruction. The handler's first two loads read
// SysTick's current value (how long ago the counter wrapped) and the DWT
// cycle counter; both are kept for the first TICKS ticks. Each loop's head
// (NAME_loop) and the handler's return (systick_handler_return) are named
// for the host's breakpoints. Built with LATENCY_MODE defined, the program
// runs that loop whatever the host set (latency_loads.c: for the command
// line, which sets no variable).
#include "program.h"

#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)
#define DEMCR REG(0xE000EDFCu)
#define DWT_CTRL REG(0xE0001000u)
#define DWT_CYCCNT REG(0xE0001004u)

#define TICKS 64

volatile uint32_t mode;  // main loop to run: set by the host before the start
volatile uint32_t ticks;
volatile uint32_t tick_val[TICKS];
volatile uint32_t tick_cyc[TICKS];
volatile uint32_t scratch[4];
volatile uint32_t log_buf[32];
volatile uint32_t log_len;

void systick_handler(void);
void default_handler(void) {
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) void* const vectors[16] = {
    &stack_top,      reset, default_handler, default_handler, default_handler, default_handler,
    default_handler, 0,     0,               0,               0,               default_handler,
    default_handler, 0,     default_handler, systick_handler};

__attribute__((naked)) void systick_handler(void) {
    __asm volatile(
        "ldr r0, =0xE000E018\n"
        "ldr r1, [r0]\n"  // SYST_CVR
        "ldr r0, =0xE0001004\n"
        "ldr r2, [r0]\n"  // DWT_CYCCNT
        "ldr r0, =ticks\n"
        "ldr r3, [r0]\n"
        "cmp r3, #64\n"
        "bhs 1f\n"
        "ldr r12, =tick_val\n"
        "str r1, [r12, r3, lsl #2]\n"
        "ldr r12, =tick_cyc\n"
        "str r2, [r12, r3, lsl #2]\n"
        "1: adds r3, #1\n"
        "str r3, [r0]\n"
        ".global systick_handler_return\nsystick_handler_return:\n"
        "bx lr\n"
        ".ltorg\n");
}

// The main loops: 100 instructions of one kind and the branch back.
__attribute__((naked, noreturn)) static void nops(void) {
    __asm volatile(".global nops_loop\nnops_loop:\n1: .rept 100\n nop\n .endr\n b 1b\n");
}
__attribute__((naked, noreturn)) static void loads(void) {
    __asm volatile(
        "ldr r1, =scratch\n"
        ".global loads_loop\nloads_loop:\n"
        "1: .rept 100\n ldr r2, [r1]\n .endr\n b 1b\n .ltorg\n");
}
__attribute__((naked, noreturn)) static void stores(void) {
    __asm volatile(
        "ldr r1, =scratch\n"
        "movs r2, #5\n"
        ".global stores_loop\nstores_loop:\n"
        "1: .rept 100\n str r2, [r1]\n .endr\n b 1b\n .ltorg\n");
}
__attribute__((naked, noreturn)) static void divides(void) {
    __asm volatile(
        "movs r2, #7\n"
        "ldr r3, =1000000\n"
        ".global divides_loop\ndivides_loop:\n"
        "1: .rept 50\n udiv r4, r3, r2\n nop\n .endr\n b 1b\n .ltorg\n");
}
__attribute__((naked, noreturn)) static void square_roots(void) {
    __asm volatile(
        "vmov.f32 s1, #2.0\n"
        ".global square_roots_loop\nsquare_roots_loop:\n"
        "1: .rept 50\n vsqrt.f32 s0, s1\n nop\n .endr\n b 1b\n");
}

void reset(void) {
#ifdef LATENCY_MODE
    mode = LATENCY_MODE;
#endif
    SCB_CPACR = 0xFu << 20;  // CP10, CP11: full access
    SYNC();
    DEMCR = 1u << 24;  // TRCENA
    DWT_CYCCNT = 0;
    DWT_CTRL = 1u;  // CYCCNTENA
    SYST_RVR = 15999u;
    SYST_CVR = 0;
    SYST_CSR = 7u;  // ENABLE, TICKINT, core clock
    switch (mode) {
        case 0:
            nops();
        case 1:
            loads();
        case 2:
            stores();
        case 3:
            divides();
        default:
            square_roots();
    }
}
