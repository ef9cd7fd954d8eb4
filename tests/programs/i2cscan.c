// An I2C bus scan as common tools do it: I2C1 (PB8 SCL, PB9 SDA, AF4, open
// drain) at 100 kHz; every 7-bit address from 0x08 to 0x77 is sent once as
// a write (RM0383 18.3.3: START, SB, address, then ADDR for an acknowledge
// or AF for none), then STOP, and the next waits for the bus to be free.
// The log: each address that answered, then 0x100 and the number probed.
// Then one byte, 0x08, goes to the expander found at 0x27 (its backlight
// bit alone): the LCD behind it sees E, RS and RW fall together from the
// all-high levels the expander came up with.
#include "program.h"

VECTORS(default_handler, default_handler);

#define RCC_AHB1ENR REG(0x40023830u)
#define RCC_APB1ENR REG(0x40023840u)
#define GPIOB_MODER REG(0x40020400u)
#define GPIOB_OTYPER REG(0x40020404u)
#define GPIOB_AFRH REG(0x40020424u)
#define I2C1_CR1 REG(0x40005400u)
#define I2C1_CR2 REG(0x40005404u)
#define I2C1_DR REG(0x40005410u)
#define I2C1_SR1 REG(0x40005414u)
#define I2C1_SR2 REG(0x40005418u)
#define I2C1_CCR REG(0x4000541Cu)
#define I2C1_TRISE REG(0x40005420u)
#define CR1_PE (1u << 0)
#define CR1_START (1u << 8)
#define CR1_STOP (1u << 9)
#define SR1_SB (1u << 0)
#define SR1_ADDR (1u << 1)
#define SR1_BTF (1u << 2)
#define SR1_AF (1u << 10)
#define SR2_BUSY (1u << 1)

// Whether a device acknowledges its address.
static int probe(uint32_t addr) {
    while ((I2C1_SR2 & SR2_BUSY) != 0) {
    }
    I2C1_CR1 |= CR1_START;
    while ((I2C1_SR1 & SR1_SB) == 0) {
    }
    I2C1_DR = addr << 1;
    uint32_t sr1;
    do {
        sr1 = I2C1_SR1;
    } while ((sr1 & (SR1_ADDR | SR1_AF)) == 0);
    const int found = (sr1 & SR1_ADDR) != 0;
    if (found) {
        (void)I2C1_SR2;  // clears ADDR
    } else {
        I2C1_SR1 = ~SR1_AF;  // rc_w0
    }
    I2C1_CR1 |= CR1_STOP;
    return found;
}

void reset(void) {
    RCC_AHB1ENR |= 1u << 1;   // GPIOB
    RCC_APB1ENR |= 1u << 21;  // I2C1
    GPIOB_MODER = (GPIOB_MODER & ~(0xFu << 16)) | (0xAu << 16);  // PB8, PB9 AF
    GPIOB_OTYPER |= 3u << 8;                                    // open drain
    GPIOB_AFRH = (GPIOB_AFRH & ~0xFFu) | 0x44u;                 // AF4
    I2C1_CR2 = 16u;    // PCLK1 16 MHz
    I2C1_CCR = 80u;    // 100 kHz standard mode
    I2C1_TRISE = 17u;  // 1000 ns / 62.5 ns + 1
    I2C1_CR1 = CR1_PE;
    uint32_t probed = 0;
    for (uint32_t a = 0x08u; a <= 0x77u; ++a) {
        if (probe(a)) {
            note(a);
        }
        ++probed;
    }
    note(0x100u);
    note(probed);
    while ((I2C1_SR2 & SR2_BUSY) != 0) {
    }
    I2C1_CR1 |= CR1_START;
    while ((I2C1_SR1 & SR1_SB) == 0) {
    }
    I2C1_DR = 0x27u << 1;
    while ((I2C1_SR1 & SR1_ADDR) == 0) {
    }
    (void)I2C1_SR2;
    I2C1_DR = 0x08u;
    while ((I2C1_SR1 & SR1_BTF) == 0) {
    }
    I2C1_CR1 |= CR1_STOP;
    DONE();
}
