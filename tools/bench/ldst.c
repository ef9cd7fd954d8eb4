// Speed of the core on loads and stores to SRAM: every instruction but the
// branch a load, an add or a store.
#include <stdint.h>

extern uint32_t stack_top;
void reset(void);
__attribute__((section(".vectors"), used)) void* const vectors[2] = {&stack_top, reset};

uint32_t words[8];

__attribute__((naked, noreturn)) void reset(void) {
    __asm volatile(
        "ldr r1, =words\n"
        "1: .rept 4\n ldr r2, [r1]\n adds r2, #1\n str r2, [r1]\n ldr r3, [r1, #4]\n"
        " eors r3, r2\n str r3, [r1, #4]\n .endr\n"
        "b 1b\n .ltorg\n");
}
