// A fault inside the HardFault handler: an undefined instruction in thread
// mode escalates to HardFault (UsageFault disabled), and the HardFault
// handler itself executes one. The core enters the lockup state (ARMv7-M
// B1.5.15): it executes nothing more, its PC reads 0xEFFFFFFE.
#include "program.h"

void hard_fault(void);

volatile uint32_t log_buf[32];
volatile uint32_t log_len;

void default_handler(void) {
    for (;;) {
    }
}

void hard_fault(void) {
    note(2);
    __asm volatile(".short 0xde01");  // UDF in HardFault
    note(3);
}

__attribute__((section(".vectors"), used)) void* const vectors[16] = {
    &stack_top,      reset, default_handler, hard_fault, default_handler, default_handler,
    default_handler, 0,     0,               0,          0,               default_handler,
    default_handler, 0,     default_handler, default_handler};

void reset(void) {
    note(1);
    __asm volatile(".short 0xde00");
    note(4);
    DONE();
}
