// Lazy floating-point state preservation (PM0214 2.3.7, 4.6.4 FPCCR, 4.6.5
// FPCAR; FPCCR at its reset value: ASPEN and LSPEN set). Thread mode uses
// the FPU (s0..s3 hold 1.25, -7.5, 100, 0.0625), so an exception allocates
// an extended frame; its floating-point part is written only when the
// handler executes its first floating-point instruction.
//   IRQ0 reads FPCCR, FPCAR, its stack pointer and the frame's S0 slot
//   before any floating-point instruction, then one (vmov s4), then FPCCR
//   and the S0 slot again, and clobbers s0 and s1.
//   IRQ1 executes no floating-point instruction: it reads FPCCR.
// Thread mode then checks s0..s3 (rec.thread0, rec.thread1) after each.
// (The host fills the stack with a pattern first, so an unwritten slot
// shows.)
#include "program.h"

void irq0(void);
void irq1(void);
VECTORS(irq0, irq1);

struct Record {
    uint32_t fpccr_entry, fpcar, sp_entry, slot_before, fpccr_after, slot_after;
    uint32_t fpccr_irq1, fpccr_thread_after;
    float thread0[4], thread1[4];
};
volatile struct Record rec;

__attribute__((naked)) void irq0(void) {
    __asm volatile(
        "ldr r3, =rec\n"
        "ldr r0, =0xE000EF34\n"  // FPCCR
        "ldr r1, [r0]\n"
        "str r1, [r3, #0]\n"
        "ldr r2, [r0, #4]\n"  // FPCAR
        "str r2, [r3, #4]\n"
        "mov r12, sp\n"
        "str r12, [r3, #8]\n"
        "ldr r1, [r2]\n"  // the S0 slot, before any floating-point instruction
        "str r1, [r3, #12]\n"
        "vmov.f32 s4, #1.0\n"  // the first one: the state goes to the frame
        "ldr r1, [r0]\n"
        "str r1, [r3, #16]\n"
        "ldr r1, [r2]\n"
        "str r1, [r3, #20]\n"
        "vmov.f32 s0, #2.0\n"
        "vmov.f32 s1, #3.0\n"
        "bx lr\n"
        ".ltorg\n");
}

__attribute__((naked)) void irq1(void) {
    __asm volatile(
        "ldr r3, =rec\n"
        "ldr r0, =0xE000EF34\n"
        "ldr r1, [r0]\n"
        "str r1, [r3, #24]\n"
        "bx lr\n"
        ".ltorg\n");
}

#define FPCCR REG(0xE000EF34u)

static void thread_regs(volatile float* out, uint32_t pend) {
    register float s0 __asm("s0") = 1.25f;
    register float s1 __asm("s1") = -7.5f;
    register float s2 __asm("s2") = 100.0f;
    register float s3 __asm("s3") = 0.0625f;
    __asm volatile("" : "+t"(s0), "+t"(s1), "+t"(s2), "+t"(s3));
    NVIC_ISPR0 = pend;
    SYNC();  // the handler runs here
    __asm volatile("" : "+t"(s0), "+t"(s1), "+t"(s2), "+t"(s3));
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
}

void reset(void) {
    SCB_CPACR |= 0xF00000u;
    SYNC();
    NVIC_ISER0 = 3u;
    thread_regs(rec.thread0, 1u);
    thread_regs(rec.thread1, 2u);
    rec.fpccr_thread_after = FPCCR;
    note(1);
    DONE();
}
