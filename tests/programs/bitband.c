// Bit-band aliases of SRAM and of the peripheral region, and the DWT
// cycle counter.
#include "program.h"

VECTORS(default_handler, default_handler);

volatile uint32_t word;  // in SRAM, bits set through the alias
volatile uint32_t alias_read;
volatile uint32_t cycles_loop;

#define BITBAND_SRAM(addr, bit) \
    (*(volatile uint32_t*)(0x22000000u + (((uint32_t)(addr)-0x20000000u) * 32u) + (bit)*4u))
#define BITBAND_PERIPH(addr, bit) \
    (*(volatile uint32_t*)(0x42000000u + (((uint32_t)(addr)-0x40000000u) * 32u) + (bit)*4u))
#define DEMCR REG(0xE000EDFCu)
#define DWT_CTRL REG(0xE0001000u)
#define DWT_CYCCNT REG(0xE0001004u)

void reset(void) {
    word = 0x10u;
    BITBAND_SRAM(&word, 0) = 1;
    BITBAND_SRAM(&word, 31) = 1;
    BITBAND_SRAM(&word, 4) = 0;
    alias_read = BITBAND_SRAM(&word, 31) | (BITBAND_SRAM(&word, 1) << 1);
    // A register of the test block at 0x40000000 + 0x10: set bit 9 of it.
    REG(0x40000010u) = 0x1u;
    BITBAND_PERIPH(0x40000011u, 1) = 1;
    note(1);
    DEMCR = 1u << 24;
    DWT_CYCCNT = 0;
    DWT_CTRL = 1u;
    uint32_t a = DWT_CYCCNT;
    // 100 passes of subs (1) and a taken bne (1 + 2): 400 cycles.
    __asm volatile(
        "movs r0, #100\n"
        "1: subs r0, #1\n"
        "bne 1b\n" ::
            : "r0", "cc", "memory");
    uint32_t b = DWT_CYCCNT;
    cycles_loop = b - a;
    note(2);
    DONE();
}
