// On-target unit tests that all pass, reported through semihosting, with
// an ITM port-0 line beside them; the program ends with SYS_EXIT
// (ApplicationExit: status 0). The board runs it with --semihosting.
#include "unittest.h"

VECTORS(default_handler, default_handler);

static uint32_t add(uint32_t a, uint32_t b) {
    return a + b;
}

static void test_arithmetic(void) {
    CHECK(add(2, 3) == 5);
    CHECK(add(0xFFFFFFFFu, 1) == 0);
}

static void test_decimal(void) {
    char buf[11];
    const char* s = utoa10(4096, buf);
    CHECK(s[0] == '4' && s[1] == '0' && s[2] == '9' && s[3] == '6' && s[4] == 0);
}

// SYS_CLOCK counts centiseconds of the board's time: a busy loop of about
// 0.2 s at 16 MHz moves it on.
static void test_clock_advances(void) {
    const uint32_t t0 = semihost(SYS_CLOCK, 0);
    for (volatile uint32_t i = 0; i < 400000u; ++i) {
    }
    const uint32_t t1 = semihost(SYS_CLOCK, 0);
    CHECK(t1 > t0);
    CHECK(semihost(SYS_TIME, 0) < 60u);  // seconds since power-up
}

static const struct test_case tests[] = {
    {"arithmetic", test_arithmetic},
    {"decimal", test_decimal},
    {"clock_advances", test_clock_advances},
};

void reset(void) {
    itm_init();
    itm_print("itm: runner up\n");
    const uint32_t failed = run_tests(tests, sizeof tests / sizeof tests[0]);
    if (failed == 0) {
        sh_exit(ADP_STOPPED_APPLICATION_EXIT);
    }
    sh_exit_extended(failed);
    DONE();
}
