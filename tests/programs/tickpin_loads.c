// The tick-pin program with its main loop of loads from SRAM.
#define TICKPIN_LOADS
#include "tickpin.c"
