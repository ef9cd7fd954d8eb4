// RCC_PLLCFGR's reserved bits (RM0383 6.3.2): the reset value 0x24003010
// has bit 29 set, and it keeps reading 1 whatever is stored there. The
// program notes PLLCFGR at reset, then after each of three plain stores
// with the PLL off: the PLL set-up with bit 29 clear, the same with bit 29
// set, and all ones. Then it runs from that set-up stored with bit 29
// clear: HSI (16 MHz) / M 8 x N 100 / P 2 = 100 MHz SYSCLK, Q 4; PWR scale
// 1, three wait states. The log ends with 0x100 once SWS reads PLL.
#include "program.h"

VECTORS(default_handler, default_handler);

#define RCC_CR REG(0x40023800u)
#define RCC_PLLCFGR REG(0x40023804u)
#define RCC_CFGR REG(0x40023808u)
#define RCC_APB1ENR REG(0x40023840u)
#define PWR_CR REG(0x40007000u)
#define FLASH_ACR REG(0x40023C00u)
#define CR_PLLON (1u << 24)
#define CR_PLLRDY (1u << 25)

// M 8, N 100, P 2 (00), source HSI (bit 22 clear), Q 4.
#define PLL_100_FROM_HSI (8u | (100u << 6) | (0u << 16) | (4u << 24))

void reset(void) {
    note(RCC_PLLCFGR);
    RCC_PLLCFGR = PLL_100_FROM_HSI;
    note(RCC_PLLCFGR);
    RCC_PLLCFGR = PLL_100_FROM_HSI | (1u << 29);
    note(RCC_PLLCFGR);
    RCC_PLLCFGR = 0xFFFFFFFFu;
    note(RCC_PLLCFGR);

    RCC_APB1ENR |= 1u << 28;                       // PWREN
    PWR_CR = (PWR_CR & ~(3u << 14)) | (3u << 14);  // VOS scale 1
    FLASH_ACR = 3u | (1u << 8) | (1u << 9) | (1u << 10);
    RCC_PLLCFGR = PLL_100_FROM_HSI;
    RCC_CR |= CR_PLLON;
    while ((RCC_CR & CR_PLLRDY) == 0) {
    }
    RCC_CFGR = (RCC_CFGR & ~0xFCF3u) | (4u << 10) | 2u;  // APB1 /2, SW = PLL
    while ((RCC_CFGR & 0xCu) != 0x8u) {
    }
    note(0x100);
    DONE();
}
