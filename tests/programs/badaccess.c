// A read from an address with no memory: a bus fault, escalated to
// HardFault, whose handler is the default branch-to-self.
#include "program.h"

VECTORS(default_handler, default_handler);

void reset(void) {
    note(1);
    (void)REG(0x30000000u);
    note(2);
    DONE();
}
