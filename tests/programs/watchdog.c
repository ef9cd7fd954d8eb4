// The watchdogs as a program meets them. Nothing clears RAM at start-up, so
// the boot count and the records survive the resets.
//   boot 0: IWDG started, PR = 1 (/8), RLR = 99: 25 ms at 32 kHz after the
//           reload; the program then waits for the reset.
//   boot 1: WWDG armed with T = 0x7F, WDGTB = 3, EWI: the early-wakeup
//           interrupt at 0x40, the reset when T6 clears (no refresh).
//   boot 2: DBGMCU read and its freeze bits set; the WWDG armed with the
//           window W = 0x50 and refreshed at once (0x7F > W): a reset.
//   boot 3: stop.
// Each boot records RCC CSR (the reset flags) and clears them with RMVF.
#include "program.h"

#define RCC_APB1ENR REG(0x40023840u)
#define RCC_CSR REG(0x40023874u)
#define IWDG_KR REG(0x40003000u)
#define IWDG_PR REG(0x40003004u)
#define IWDG_RLR REG(0x40003008u)
#define IWDG_SR REG(0x4000300Cu)
#define WWDG_CR REG(0x40002C00u)
#define WWDG_CFR REG(0x40002C04u)
#define WWDG_SR REG(0x40002C08u)
#define DBGMCU_IDCODE REG(0xE0042000u)
#define DBGMCU_APB1_FZ REG(0xE0042008u)

#define BOOTS 4

volatile uint32_t boots;
volatile uint32_t boot_csr[BOOTS], boot_fz[BOOTS];
volatile uint32_t idcode;
volatile uint32_t ewi_count, ewi_counter;

void iwdg_reloaded(void);
void wwdg_armed(void);
void wwdg_handler(void);
void boot(void);

void default_handler(void) {
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) void* const vectors[16 + 1] = {
    &stack_top,      reset, default_handler, default_handler, default_handler, default_handler,
    default_handler, 0,     0,               0,               0,               default_handler,
    default_handler, 0,     default_handler, default_handler, wwdg_handler};

void reset(void) {
    boot();
}

// Marks the moment of the reload and of the arming for the host.
__attribute__((noinline)) void iwdg_reloaded(void) {
    __asm volatile("" ::: "memory");
}
__attribute__((noinline)) void wwdg_armed(void) {
    __asm volatile("" ::: "memory");
}

// WWDG: the early-wakeup interrupt; it records the counter and lets the
// watchdog run on to its reset.
void wwdg_handler(void) {
    ewi_counter = WWDG_CR & 0x7Fu;
    ++ewi_count;
    WWDG_SR = 0;  // EWIF, rc_w0
    SYNC();
}

void boot(void) {
    const uint32_t n = boots;
    if (n >= BOOTS) {
        DONE();
    }
    boots = n + 1;
    boot_csr[n] = RCC_CSR;
    boot_fz[n] = DBGMCU_APB1_FZ;
    RCC_CSR |= 1u << 24;  // RMVF
    switch (n) {
        case 0:
            IWDG_KR = 0xCCCCu;
            IWDG_KR = 0x5555u;
            IWDG_PR = 1;
            IWDG_RLR = 99;
            while (IWDG_SR != 0) {
            }
            IWDG_KR = 0xAAAAu;
            iwdg_reloaded();
            break;
        case 1:
            RCC_APB1ENR |= 1u << 11;  // WWDGEN
            WWDG_CFR = (1u << 9) | (3u << 7) | 0x7Fu;
            NVIC_ISER0 = 1u << 0;
            WWDG_CR = 0x80u | 0x7Fu;
            wwdg_armed();
            break;
        case 2:
            idcode = DBGMCU_IDCODE;
            DBGMCU_APB1_FZ = (1u << 11) | (1u << 12);  // DBG_WWDG_STOP, DBG_IWDG_STOP
            RCC_APB1ENR |= 1u << 11;
            WWDG_CFR = 0x50u;
            WWDG_CR = 0x80u | 0x7Fu;
            WWDG_CR = 0x7Fu;  // a refresh above the window
            break;
        default:
            DONE();
    }
    for (;;) {
        __asm volatile("wfi");
    }
}
