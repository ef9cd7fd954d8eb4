// Interrupt nesting: IRQ1 (priority 0x00) preempts IRQ0 (0x80), not the
// other way round.
#include "program.h"

void irq0(void);
void irq1(void);
VECTORS(irq0, irq1);

volatile uint32_t phase;

void irq0(void) {
    note(10);
    if (phase == 0) {
        NVIC_ISPR0 = 1u << 1;
        SYNC();  // more urgent: taken at once
    }
    note(11);
}

void irq1(void) {
    note(20);
    if (phase == 1) {
        NVIC_ISPR0 = 1u << 0;
        SYNC();  // less urgent: waits for this handler to end
    }
    note(21);
}

void reset(void) {
    NVIC_IPR(0) = 0x80;
    NVIC_IPR(1) = 0x00;
    NVIC_ISER0 = 3u;
    phase = 0;
    NVIC_ISPR0 = 1u << 0;
    SYNC();
    note(1);
    phase = 1;
    NVIC_ISPR0 = 1u << 1;
    SYNC();
    note(2);
    __asm volatile("cpsid i" ::: "memory");
    NVIC_ISPR0 = 1u << 0;
    SYNC();
    note(3);  // PRIMASK holds the interrupt back
    __asm volatile("cpsie i" ::: "memory");
    note(4);
    DONE();
}
