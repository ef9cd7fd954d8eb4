// Floating-point registers survive a handler that uses them.
#include "program.h"

void irq0(void);
VECTORS(irq0, default_handler);

volatile float out[4];
volatile float handler_sum;

void irq0(void) {
    float a = out[0];
    float b = 3.5f;
    register float s0 __asm("s0") = a * b + 1.0f;
    register float s1 __asm("s1") = s0 * 2.0f;
    __asm volatile("" : "+t"(s0), "+t"(s1));
    handler_sum = s0 + s1;
}

void reset(void) {
    SCB_CPACR |= 0xF00000u;
    __asm volatile("dsb\n isb" ::: "memory");
    NVIC_ISER0 = 1u;
    register float s0 __asm("s0") = 1.25f;
    register float s1 __asm("s1") = -7.5f;
    register float s2 __asm("s2") = 100.0f;
    register float s3 __asm("s3") = 0.0625f;
    __asm volatile("" : "+t"(s0), "+t"(s1), "+t"(s2), "+t"(s3));
    NVIC_ISPR0 = 1u;
    SYNC();  // handler runs here and clobbers s0/s1
    __asm volatile("" : "+t"(s0), "+t"(s1), "+t"(s2), "+t"(s3));
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
    note(1);
    DONE();
}
