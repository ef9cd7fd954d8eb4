// On-target unit tests of which three fail: the runner reports each
// through semihosting and ends the program with SYS_EXIT_EXTENDED, status
// 3 (the number of failed tests). The board runs it with --semihosting.
#include "unittest.h"

VECTORS(default_handler, default_handler);

static void test_passes(void) {
    CHECK(1 + 1 == 2);
}

static void test_wrong_sum(void) {
    volatile uint32_t a = 2;
    CHECK(a + 2 == 5);
}

static void test_wrong_sign(void) {
    volatile int32_t v = -1;
    CHECK(v > 0);
}

static void test_two_checks_one_test(void) {
    volatile uint32_t z = 0;
    CHECK(z == 1);
    CHECK(z == 2);
}

static void test_also_passes(void) {
    CHECK(sh_strlen("abc") == 3);
}

static const struct test_case tests[] = {
    {"passes", test_passes},
    {"wrong_sum", test_wrong_sum},
    {"wrong_sign", test_wrong_sign},
    {"two_checks_one_test", test_two_checks_one_test},
    {"also_passes", test_also_passes},
};

void reset(void) {
    sh_write0("unit tests on the target\n");
    sh_exit_extended(run_tests(tests, sizeof tests / sizeof tests[0]));
    DONE();
}
