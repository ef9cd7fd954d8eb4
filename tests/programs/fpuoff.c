// A floating-point instruction while CPACR still denies CP10/CP11.
#include "program.h"

VECTORS(default_handler, default_handler);

volatile float x = 1.5f;

void reset(void) {
    note(1);
    x = x * 3.0f;
    note(2);
    DONE();
}
