// A tiny on-target unit-test runner for the test programs: each test is a
// function, CHECK() records a failure with its line, the runner reports on
// the host through semihosting (BKPT 0xAB: SYS_WRITE0, SYS_WRITE to the
// console's stdout and stderr) and ends the program with the number of
// failed tests as its exit status (SYS_EXIT_EXTENDED). itm_print() writes
// to ITM stimulus port 0 (the SWO console), after itm_init() has enabled
// trace (DEMCR.TRCENA), unlocked the ITM (ITM_LAR) and enabled port 0.
// Operation numbers and parameter blocks of ARM semihosting for AArch32; ITM
// registers from the ARMv7-M Architecture Reference Manual (C1.7).
#pragma once
#include <stdint.h>

#include "program.h"

#define SYS_OPEN 0x01u
#define SYS_WRITEC 0x03u
#define SYS_WRITE0 0x04u
#define SYS_WRITE 0x05u
#define SYS_CLOCK 0x10u
#define SYS_TIME 0x11u
#define SYS_EXIT 0x18u
#define SYS_EXIT_EXTENDED 0x20u
#define ADP_STOPPED_APPLICATION_EXIT 0x20026u

static inline uint32_t semihost(uint32_t op, const void* param) {
    register uint32_t r0 __asm("r0") = op;
    register const void* r1 __asm("r1") = param;
    __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

static inline void sh_write0(const char* s) {
    semihost(SYS_WRITE0, s);
}

static inline uint32_t sh_strlen(const char* s) {
    uint32_t n = 0;
    while (s[n] != 0) {
        ++n;
    }
    return n;
}

// The console's handle for a mode of SYS_OPEN (4: "w" stdout, 8: "a" stderr).
static inline uint32_t sh_open_tt(uint32_t mode) {
    static const char tt[] = ":tt";
    const uint32_t block[3] = {(uint32_t)tt, mode, 3};
    return semihost(SYS_OPEN, block);
}

static inline void sh_write(uint32_t handle, const char* s) {
    const uint32_t block[3] = {handle, (uint32_t)s, sh_strlen(s)};
    semihost(SYS_WRITE, block);
}

static inline void sh_writec(char c) {
    semihost(SYS_WRITEC, &c);
}

static inline void sh_exit_extended(uint32_t status) {
    const uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, status};
    semihost(SYS_EXIT_EXTENDED, block);
}

static inline void sh_exit(uint32_t reason) {
    semihost(SYS_EXIT, (const void*)reason);
}

// Decimal digits of v into buf (at least 11 bytes); returns buf.
static inline char* utoa10(uint32_t v, char* buf) {
    char tmp[11];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10u);
        v /= 10u;
    } while (v != 0);
    int k = 0;
    while (n > 0) {
        buf[k++] = tmp[--n];
    }
    buf[k] = 0;
    return buf;
}

// ---- ITM stimulus port 0
#define DEMCR REG(0xE000EDFCu)
#define DEMCR_TRCENA (1u << 24)
#define ITM_STIM0 REG(0xE0000000u)
#define ITM_STIM0_U8 REG8(0xE0000000u)
#define ITM_TER REG(0xE0000E00u)
#define ITM_TCR REG(0xE0000E80u)
#define ITM_LAR REG(0xE0000FB0u)
#define ITM_TCR_ITMENA (1u << 0)

static inline void itm_init(void) {
    DEMCR |= DEMCR_TRCENA;
    ITM_LAR = 0xC5ACCE55u;
    ITM_TCR = ITM_TCR_ITMENA;
    ITM_TER = 1u;
}

static inline void itm_putc(char c) {
    while ((ITM_STIM0 & 1u) == 0) {  // FIFOREADY
    }
    ITM_STIM0_U8 = (uint8_t)c;
}

static inline void itm_print(const char* s) {
    while (*s != 0) {
        itm_putc(*s++);
    }
}

// ---- the runner
struct test_case {
    const char* name;
    void (*run)(void);
};

static uint32_t ut_failed_checks;
static const char* ut_current;

#define CHECK(cond)                                   \
    do {                                              \
        if (!(cond)) {                                \
            ut_check_failed(__LINE__, #cond);         \
        }                                             \
    } while (0)

static inline void ut_check_failed(uint32_t line, const char* what) {
    char num[11];
    const uint32_t err = sh_open_tt(8);
    sh_write(err, "  check failed in ");
    sh_write(err, ut_current);
    sh_write(err, ", line ");
    sh_write(err, utoa10(line, num));
    sh_write(err, ": ");
    sh_write(err, what);
    sh_write(err, "\n");
    ++ut_failed_checks;
}

// Runs the tests; the number that failed.
static inline uint32_t run_tests(const struct test_case* tests, uint32_t n) {
    const uint32_t out = sh_open_tt(4);
    uint32_t failed = 0;
    char num[11];
    for (uint32_t i = 0; i < n; ++i) {
        ut_current = tests[i].name;
        const uint32_t before = ut_failed_checks;
        sh_write0("[ RUN  ] ");
        sh_write0(tests[i].name);
        sh_writec('\n');
        tests[i].run();
        const int ok = ut_failed_checks == before;
        failed += ok ? 0u : 1u;
        sh_write(out, ok ? "[ PASS ] " : "[ FAIL ] ");
        sh_write(out, tests[i].name);
        sh_write(out, "\n");
    }
    sh_write(out, utoa10(n, num));
    sh_write(out, " tests, ");
    sh_write(out, utoa10(failed, num));
    sh_write(out, " failed\n");
    return failed;
}
