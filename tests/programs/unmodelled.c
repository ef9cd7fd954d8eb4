// Blocks the board has no model of, touched as a program might: a poll of
// CRC's data register for a value that never comes (100,000 reads from one
// instruction), then one access each to the RTC and to USB OTG FS.
#include "program.h"

VECTORS(default_handler, default_handler);

#define RCC_AHB1ENR REG(0x40023830u)
#define CRC_DR REG(0x40023000u)
#define RTC_TR REG(0x40002800u)
#define OTG_FS_GOTGCTL REG(0x50000000u)

volatile uint32_t polls, seen;

void reset(void) {
    RCC_AHB1ENR |= 1u << 12;  // CRCEN
    uint32_t n = 0;
    while (CRC_DR == 0 && n < 100000u) {
        ++n;
    }
    polls = n;
    seen = RTC_TR;
    OTG_FS_GOTGCTL = 1u;
    note(0x1A0);
    DONE();
}
