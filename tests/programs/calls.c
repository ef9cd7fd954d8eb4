// Functions the host calls with AAPCS arguments.
#include "program.h"

VECTORS(default_handler, default_handler);

uint32_t sum5(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e;  // e comes on the stack
}

float scale(float x, uint32_t n) {
    return x * (float)n;
}

volatile uint32_t counter;

void reset(void) {
    SCB_CPACR |= 0xF00000u;
    SYNC();
    for (;;) {
        counter++;
    }
}
