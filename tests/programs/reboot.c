// Resets asked for by the program through AIRCR. Nothing clears RAM at
// start-up here, so the boot count and the records below survive a reset.
// The host sets plan[] before the start: what boot n does at its end
//   1: an AIRCR write with SYSRESETREQ but without the key (ignored, the
//      program goes on), then with the key 0x05FA (a system reset);
//   2: VECTRESET with the key (a reset of the core alone);
//   else stop.
// Each boot records the stack pointer it starts with, RCC AHB1ENR, SHPR3,
// DEMCR and RCC CSR (the reset flags) as it finds them, then turns on the
// GPIOA clock, writes SHPR3 and DEMCR.TRCENA and clears the reset flags, so
// that the next boot shows which of them the reset put back and why it came.
#include "program.h"

#define RCC_AHB1ENR REG(0x40023830u)
#define RCC_CSR REG(0x40023874u)
#define SCB_AIRCR REG(0xE000ED0Cu)
#define DEMCR REG(0xE000EDFCu)

#define BOOTS 8

volatile uint32_t log_buf[32];
volatile uint32_t log_len;

volatile uint32_t plan[BOOTS];
volatile uint32_t boots;
volatile uint32_t boot_sp[BOOTS], boot_ahb1enr[BOOTS], boot_shpr3[BOOTS], boot_control[BOOTS],
    boot_demcr[BOOTS], boot_csr[BOOTS];
volatile uint32_t past_keyless[BOOTS];

void default_handler(void) {
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) void* const vectors[16] = {
    &stack_top,      reset, default_handler, default_handler, default_handler, default_handler,
    default_handler, 0,     0,               0,               0,               default_handler,
    default_handler, 0,     default_handler, default_handler};

void boot(uint32_t sp, uint32_t control);

// SP and CONTROL as the reset left them, before any push.
__attribute__((naked)) void reset(void) {
    __asm volatile(
        "mov r0, sp\n"
        "mrs r1, control\n"
        "b boot\n");
}

void boot(uint32_t sp, uint32_t control) {
    const uint32_t n = boots;
    if (n >= BOOTS) {
        DONE();
    }
    boots = n + 1;
    boot_sp[n] = sp;
    boot_control[n] = control;
    boot_ahb1enr[n] = RCC_AHB1ENR;
    boot_shpr3[n] = SCB_SHPR3;
    boot_demcr[n] = DEMCR;
    boot_csr[n] = RCC_CSR;
    RCC_CSR = 1u << 24;  // RMVF: the next boot shows its own reset's flags only
    RCC_AHB1ENR |= 1u;  // GPIOAEN
    SCB_SHPR3 = 0x80400000u;
    DEMCR = 1u << 24;  // TRCENA
    switch (plan[n]) {
        case 1:
            SCB_AIRCR = 1u << 2;  // no key: ignored
            SYNC();
            past_keyless[n] = 1;
            SCB_AIRCR = (0x05FAu << 16) | (1u << 2);
            break;
        case 2:
            SCB_AIRCR = (0x05FAu << 16) | 1u;
            break;
        default:
            DONE();
    }
    SYNC();
    for (;;) {
    }
}
