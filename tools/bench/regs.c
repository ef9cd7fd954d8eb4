// Speed of the core on register-only work: a loop of data-processing
// instructions that never touches memory.
#include <stdint.h>

extern uint32_t stack_top;
void reset(void);
__attribute__((section(".vectors"), used)) void* const vectors[2] = {&stack_top, reset};

__attribute__((naked, noreturn)) void reset(void) {
    __asm volatile(
        "movs r0, #1\n movs r1, #3\n movs r2, #5\n"
        "1: .rept 8\n adds r0, r0, r1\n eors r1, r1, r2\n rors r2, r2, r0\n orrs r1, r0\n .endr\n"
        "b 1b\n");
}
