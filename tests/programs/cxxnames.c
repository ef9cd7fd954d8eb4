// Functions under the symbol names a C++ compiler gives them, so that the
// loader's reading of demangled names can be checked: a function in an
// anonymous namespace, a const member function, a function-call operator.
#include "program.h"

VECTORS(default_handler, default_handler);

__attribute__((noinline)) uint32_t anon_loop(uint32_t x) __asm__("_ZN12_GLOBAL__N_14loopEj");
__attribute__((noinline)) uint32_t anon_loop(uint32_t x) {
    return x * 3u + 1u;
}

__attribute__((noinline)) uint32_t lcd_put(uint32_t x) __asm__("_ZNK3Lcd3putEc");
__attribute__((noinline)) uint32_t lcd_put(uint32_t x) {
    return x ^ 0x55u;
}

__attribute__((noinline)) uint32_t ramp_call(uint32_t x) __asm__("_ZN4RampclEv");
__attribute__((noinline)) uint32_t ramp_call(uint32_t x) {
    return x + 7u;
}

void reset(void) {
    note(anon_loop(1));
    note(lcd_put(2));
    note(ramp_call(3));
    DONE();
}
