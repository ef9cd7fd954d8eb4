// The scheduler of sched.c with an idle task that sleeps in WFI after each
// check: the core stops until an interrupt is pended.
#define IDLE_WFI 1
#include "sched.c"
