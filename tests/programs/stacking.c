// Faults on stores the memory does not take. The host sets the case before
// the start:
//   psp_value != 0: thread code switches to the process stack at
//     psp_value (CONTROL.SPSEL) and pends PendSV; its entry pushes the
//     frame there (a stacking error where no SRAM takes it);
//   store_addr != 0: a plain word store to store_addr;
//   bad_return != 0: PendSV pended from thread mode on the main stack
//     returns to the process stack at 0x30000000, where no frame can be
//     popped (an unstacking error).
// busfault_on enables the BusFault handler (SHCSR.BUSFAULTENA); without it
// the fault escalates to HardFault. Both fault handlers move MSP to a stack
// of their own first (a task stack may be what failed), then record the
// fault status registers and stop.
#include "program.h"

#define SCB_ICSR REG(0xE000ED04u)
#define SCB_SHCSR REG(0xE000ED24u)
#define SCB_CFSR REG(0xE000ED28u)
#define SCB_HFSR REG(0xE000ED2Cu)
#define SCB_BFAR REG(0xE000ED38u)

volatile uint32_t log_buf[32];
volatile uint32_t log_len;

volatile uint32_t psp_value, store_addr, busfault_on, bad_return;
// What the fault handler saw.
volatile uint32_t seen_exception, seen_lr, seen_cfsr, seen_hfsr, seen_bfar, seen_icsr, seen_psp;
volatile uint32_t pendsv_ran, store_done;
uint32_t handler_stack[128] __attribute__((aligned(8)));

void default_handler(void) {
    for (;;) {
    }
}

void fault_record(uint32_t lr) {
    uint32_t ipsr, psp;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    __asm volatile("mrs %0, psp" : "=r"(psp));
    seen_exception = ipsr;
    seen_lr = lr;
    seen_cfsr = SCB_CFSR;
    seen_hfsr = SCB_HFSR;
    seen_bfar = SCB_BFAR;
    seen_icsr = SCB_ICSR;
    seen_psp = psp;
    DONE();
}

__attribute__((naked)) void fault_handler(void) {
    __asm volatile(
        "ldr r0, =handler_stack + 512\n"
        "msr msp, r0\n"
        "mov r0, lr\n"
        "b fault_record\n");
}

// With bad_return set, PendSV returns to thread mode on a process stack
// where there is no memory: its frame cannot be popped.
__attribute__((naked)) void pendsv_handler(void) {
    __asm volatile(
        "ldr r0, =pendsv_ran\n"
        "movs r1, #1\n"
        "str r1, [r0]\n"
        "ldr r0, =bad_return\n"
        "ldr r0, [r0]\n"
        "cbz r0, 1f\n"
        "mov r0, #0x30000000\n"
        "msr psp, r0\n"
        "mvn lr, #2\n"  // EXC_RETURN 0xFFFFFFFD: thread mode, process stack
        "1: bx lr\n");
}

__attribute__((section(".vectors"), used)) void* const vectors[16] = {
    &stack_top,      reset, default_handler, fault_handler, default_handler, fault_handler,
    default_handler, 0,     0,               0,             0,               default_handler,
    default_handler, 0,     pendsv_handler,  default_handler};

void reset(void) {
    if (busfault_on) {
        SCB_SHCSR = 1u << 17;  // BUSFAULTENA
    }
    if (store_addr) {
        REG(store_addr) = 0x1234u;
        store_done = 1;
        DONE();
    }
    if (bad_return) {
        SCB_ICSR = 1u << 28;  // PENDSVSET
        SYNC();
        DONE();
    }
    // No stack use from here on: the process stack may be anywhere.
    __asm volatile(
        "msr psp, %0\n"
        "movs r1, #2\n"  // SPSEL: thread mode on the process stack
        "msr control, r1\n"
        "isb\n"
        "mov.w r2, #0x10000000\n"  // ICSR.PENDSVSET
        "ldr r3, =0xE000ED04\n"
        "str r2, [r3]\n"
        "dsb\n"
        "isb\n"
        "1: b 1b\n" ::"r"(psp_value)
        : "r1", "r2", "r3", "memory");
}
