// Calls of every kind for the board's profile: a loop in a function called
// five times, a recursion seven deep, a tail call (a branch into another
// function), and an interrupt handler that calls the same helper as thread
// mode does.
#include "program.h"

void irq0(void);
VECTORS(irq0, default_handler);

volatile uint32_t sink;

__attribute__((noinline)) void leaf(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        sink = sink + i;
    }
}

__attribute__((noinline)) uint32_t depth(uint32_t n) {
    if (n == 0) {
        return sink;
    }
    return depth(n - 1) + 1u;  // not a tail call: the addition follows
}

__attribute__((noinline)) void helper(void) {
    sink = sink + 7u;
}

// A branch into helper: helper returns to jumper's caller.
__attribute__((naked, noinline)) void jumper(void) {
    __asm volatile("b helper");
}

void irq0(void) {
    helper();
}

void reset(void) {
    for (uint32_t k = 0; k < 5u; ++k) {
        leaf(50u);
    }
    sink = depth(6u);
    jumper();
    NVIC_ISER0 = 1u;
    NVIC_ISPR0 = 1u;
    SYNC();
    DONE();
}
