// A read from an address with no memory: a bus fault, escalated to
// HardFault, whose handler is the default branch-to-self. The load
// (labelled bad_load) comes in the middle of a block, after the stores of
// note(1).
#include "program.h"

VECTORS(default_handler, default_handler);

void reset(void) {
    note(1);
    __asm volatile(
        ".global bad_load\n"
        ".thumb_func\n"
        "bad_load: ldr r0, [%0]"
        :
        : "r"(0x30000000u)
        : "r0", "memory");
    note(2);
    DONE();
}
