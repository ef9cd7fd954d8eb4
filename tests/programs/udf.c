// A permanently undefined instruction.
#include "program.h"

VECTORS(default_handler, default_handler);

void reset(void) {
    note(1);
    __asm volatile(".short 0xde00");
    note(2);
    DONE();
}
