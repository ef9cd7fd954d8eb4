// The latency program with its main loop of loads, chosen when it is built.
#define LATENCY_MODE 1
#include "latency.c"
