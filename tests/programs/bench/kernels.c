// Compute kernels for measuring the core's speed, one per build (KERNEL):
//   1 regs   data-processing instructions on registers only;
//   2 crc32  CRC-32 (reflected, polynomial 0xEDB88320, table in SRAM) over
//            16 KiB of SRAM;
//   3 sort   shell sort of 1024 words refilled from a generator each pass;
//   4 float  single-precision multiply, add and divide over 256 values;
//   5 ldst   loads and stores over 32 KiB of SRAM.
// The program runs passes of its kernel on the 16 MHz HSI (no clock set-up,
// so that it runs on any Cortex-M4 with memory at these addresses). After
// each pass `result` holds the pass's result (the same for every pass),
// `passes` the number done, and LD2 (PA5) changes state. With TICK=1 a
// 1 kHz SysTick interrupts the kernel and counts in `ticks`. With PASSES=N
// the program stops after N passes through the semihosting exit call
// (BKPT 0xAB, SYS_EXIT with ADP_Stopped_ApplicationExit); by default it
// runs for ever.
#include <stdint.h>

#include "bench.h"

#ifndef KERNEL
#error "KERNEL selects the kernel (1 to 5)"
#endif
#ifndef TICK
#define TICK 0
#endif
#ifndef PASSES
#define PASSES 0
#endif

volatile uint32_t passes;
volatile uint32_t result;
volatile uint32_t ticks;

void systick_handler(void) {
    ticks = ticks + 1u;
}

__attribute__((unused)) static uint32_t lcg(uint32_t* x) {
    *x = *x * 1664525u + 1013904223u;
    return *x;
}

#if KERNEL == 1
#define REGS_ROUNDS 20000u
static void setup(void) {
}
__attribute__((noinline)) static uint32_t pass(void) {
    uint32_t a = 1, b = 3, c = 5, n = REGS_ROUNDS;
    __asm volatile(
        "1:\n"
        ".rept 8\n"
        "adds %0, %0, %1\n eors %1, %1, %2\n rors %2, %2, %0\n orrs %1, %1, %0\n"
        ".endr\n"
        "subs %3, %3, #1\n"
        "bne 1b\n"
        : "+l"(a), "+l"(b), "+l"(c), "+l"(n)
        :
        : "cc");
    return a ^ b ^ c;
}

#elif KERNEL == 2
#define CRC_BYTES 16384u
static uint32_t crc_table[256];
static uint8_t crc_data[CRC_BYTES];
static void setup(void) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        crc_table[i] = c;
    }
    uint32_t x = 1;
    for (uint32_t i = 0; i < CRC_BYTES; ++i) {
        crc_data[i] = (uint8_t)(lcg(&x) >> 24);
    }
}
__attribute__((noinline)) static uint32_t pass(void) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < CRC_BYTES; ++i) {
        crc = crc_table[(crc ^ crc_data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

#elif KERNEL == 3
#define SORT_WORDS 1024u
static uint32_t sort_data[SORT_WORDS];
static void setup(void) {
}
__attribute__((noinline)) static uint32_t pass(void) {
    uint32_t x = 7;
    for (uint32_t i = 0; i < SORT_WORDS; ++i) {
        sort_data[i] = lcg(&x) >> 8;
    }
    static const uint32_t gaps[] = {701, 301, 132, 57, 23, 10, 4, 1};
    for (unsigned g = 0; g < sizeof gaps / sizeof gaps[0]; ++g) {
        const uint32_t gap = gaps[g];
        for (uint32_t i = gap; i < SORT_WORDS; ++i) {
            const uint32_t v = sort_data[i];
            uint32_t j = i;
            for (; j >= gap && sort_data[j - gap] > v; j -= gap) {
                sort_data[j] = sort_data[j - gap];
            }
            sort_data[j] = v;
        }
    }
    // A hash of the sorted words; 0 if they are out of order.
    uint32_t h = 0;
    for (uint32_t i = 0; i < SORT_WORDS; ++i) {
        if (i > 0 && sort_data[i - 1] > sort_data[i]) {
            return 0;
        }
        h = h * 31u + sort_data[i];
    }
    return h;
}

#elif KERNEL == 4
#define FLOAT_VALUES 256u
static float float_data[FLOAT_VALUES];
static void setup(void) {
    uint32_t x = 3;
    for (uint32_t i = 0; i < FLOAT_VALUES; ++i) {
        float_data[i] = (float)(lcg(&x) >> 8) * (1.0f / 16777216.0f);
    }
}
__attribute__((noinline)) static uint32_t pass(void) {
    float acc = 0.0f;
    for (int k = 0; k < 8; ++k) {
        for (uint32_t i = 0; i < FLOAT_VALUES; ++i) {
            const float v = float_data[i];
            acc = acc + v / (1.0f + v * v) - v * 0.25f;
        }
        acc = acc * 0.5f;
    }
    union {
        float f;
        uint32_t u;
    } bits = {acc};
    return bits.u;
}

#elif KERNEL == 5
#define LDST_WORDS 4096u
static uint32_t ldst_a[LDST_WORDS], ldst_b[LDST_WORDS];
static void setup(void) {
    for (uint32_t i = 0; i < LDST_WORDS; ++i) {
        ldst_a[i] = i * 2654435761u;
    }
}
__attribute__((noinline)) static uint32_t pass(void) {
    for (uint32_t i = 0; i < LDST_WORDS; ++i) {
        ldst_b[i] = ldst_a[i] + 0x9E3779B9u;
    }
    uint32_t h = 0;
    for (uint32_t i = 0; i < LDST_WORDS; ++i) {
        const uint32_t v = ldst_b[i] - 0x9E3779B9u;
        ldst_a[i] = v;
        h ^= v + i;
    }
    return h;
}

#else
#error "KERNEL must be 1 to 5"
#endif

#if PASSES > 0
static void semihosting_exit(void) {
    register uint32_t op __asm("r0") = 0x18u;       // SYS_EXIT
    register uint32_t why __asm("r1") = 0x20026u;   // ADP_Stopped_ApplicationExit
    __asm volatile("bkpt 0xAB" : : "r"(op), "r"(why) : "memory");
}
#endif

int main(void) {
    RCC_AHB1ENR |= 1u << 0;  // GPIOA
    GPIO_MODER(GPIOA) = (GPIO_MODER(GPIOA) & ~(3u << 10)) | (1u << 10);
#if TICK
    systick_start(16000000u / 1000u, 0xF0);
#endif
    setup();
    for (uint32_t n = 0;; ++n) {
#if PASSES > 0
        if (n == PASSES) {
            break;
        }
#endif
        result = pass();
        passes = n + 1u;
        GPIO_BSRR(GPIOA) = (n & 1u) != 0 ? 1u << (5 + 16) : 1u << 5;
    }
#if PASSES > 0
    semihosting_exit();
#endif
    for (;;) {
    }
}
