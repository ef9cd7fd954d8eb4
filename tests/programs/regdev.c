// A register-map chip at 0x48 on I2C1 (PB8 SCL, PB9 SDA, AF4, open drain,
// 100 kHz at PCLK1 = 16 MHz), as a temperature sensor's driver talks to
// it: the register address written first, then data; reads after a
// repeated start (RM0383 18.3.3). LD2-style LED on PA5 toggled after each
// step.
//
// Log: 0x100, the four registers from 0x00 read in one transaction (auto-
// increment); 0x110, CONFIG, TLOW and THIGH read back after one write of
// 0x01, 0x11, 0x22 from 0x01; 0x120, TEMP after a write of 0x00 to it;
// 0x130, STATUS, then STATUS after a 1 written to its bit 0; 0x1FF at the
// end. A device that does not acknowledge its address logs 0xEEE and ends.
#include "program.h"

VECTORS(default_handler, default_handler);

#define RCC_AHB1ENR REG(0x40023830u)
#define RCC_APB1ENR REG(0x40023840u)
#define GPIOA_MODER REG(0x40020000u)
#define GPIOA_ODR REG(0x40020014u)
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
#define CR1_ACK (1u << 10)
#define SR1_SB (1u << 0)
#define SR1_ADDR (1u << 1)
#define SR1_BTF (1u << 2)
#define SR1_RXNE (1u << 6)
#define SR1_AF (1u << 10)
#define SR2_BUSY (1u << 1)

#define DEVICE 0x48u

static void wait_sr1(uint32_t flag) {
    while ((I2C1_SR1 & flag) == 0) {
    }
}

static void absent(void) {
    I2C1_SR1 &= ~SR1_AF;
    I2C1_CR1 |= CR1_STOP;
    note(0xEEEu);
    DONE();
}

// A start (or repeated start) and the address byte; ends the program when
// nothing acknowledges.
static void address(uint32_t byte) {
    I2C1_CR1 |= CR1_START;
    wait_sr1(SR1_SB);
    I2C1_DR = byte;
    while ((I2C1_SR1 & (SR1_ADDR | SR1_AF)) == 0) {
    }
    if ((I2C1_SR1 & SR1_AF) != 0) {
        absent();
    }
    (void)I2C1_SR2;
}

static void idle(void) {
    while ((I2C1_SR2 & SR2_BUSY) != 0) {
    }
}

// The register address, then the data, in one write transaction.
static void reg_write(uint8_t reg, const uint8_t* b, unsigned n) {
    idle();
    address(DEVICE << 1);
    I2C1_DR = reg;
    wait_sr1(SR1_BTF);
    for (unsigned i = 0; i < n; ++i) {
        I2C1_DR = b[i];
        wait_sr1(SR1_BTF);
    }
    I2C1_CR1 |= CR1_STOP;
}

// The register address, a repeated start, then n >= 3 bytes read (the
// manual's N > 2 procedure) or one byte.
static void reg_read(uint8_t reg, uint8_t* b, unsigned n) {
    idle();
    address(DEVICE << 1);
    I2C1_DR = reg;
    wait_sr1(SR1_BTF);
    if (n == 1) {
        I2C1_CR1 &= ~CR1_ACK;
        I2C1_CR1 |= CR1_START;
        wait_sr1(SR1_SB);
        I2C1_DR = (DEVICE << 1) | 1u;
        wait_sr1(SR1_ADDR);
        (void)I2C1_SR2;
        I2C1_CR1 |= CR1_STOP;
        wait_sr1(SR1_RXNE);
        b[0] = (uint8_t)I2C1_DR;
        return;
    }
    I2C1_CR1 |= CR1_ACK;
    address((DEVICE << 1) | 1u);
    unsigned i = 0;
    while (n - i > 3) {
        wait_sr1(SR1_RXNE);
        b[i++] = (uint8_t)I2C1_DR;
    }
    wait_sr1(SR1_BTF);
    I2C1_CR1 &= ~CR1_ACK;
    b[i++] = (uint8_t)I2C1_DR;
    wait_sr1(SR1_BTF);
    I2C1_CR1 |= CR1_STOP;
    b[i++] = (uint8_t)I2C1_DR;
    b[i++] = (uint8_t)I2C1_DR;
}

static void step_done(void) {
    GPIOA_ODR ^= 1u << 5;
}

void reset(void) {
    RCC_AHB1ENR |= (1u << 0) | (1u << 1);  // GPIOA, GPIOB
    RCC_APB1ENR |= 1u << 21;               // I2C1
    GPIOA_MODER = (GPIOA_MODER & ~(3u << 10)) | (1u << 10);      // PA5 output
    GPIOB_MODER = (GPIOB_MODER & ~(0xFu << 16)) | (0xAu << 16);  // PB8, PB9 AF
    GPIOB_OTYPER |= 3u << 8;                                    // open drain
    GPIOB_AFRH = (GPIOB_AFRH & ~0xFFu) | 0x44u;                 // AF4
    I2C1_CR2 = 16u;    // PCLK1 16 MHz
    I2C1_CCR = 80u;    // 100 kHz standard mode
    I2C1_TRISE = 17u;  // 1000 ns / 62.5 ns + 1
    I2C1_CR1 = CR1_PE;

    uint8_t b[4];
    note(0x100);
    reg_read(0x00, b, 4);
    for (unsigned i = 0; i < 4; ++i) {
        note(b[i]);
    }
    step_done();

    note(0x110);
    const uint8_t w[] = {0x01, 0x11, 0x22};
    reg_write(0x01, w, 3);
    reg_read(0x01, b, 3);
    for (unsigned i = 0; i < 3; ++i) {
        note(b[i]);
    }
    step_done();

    note(0x120);
    const uint8_t zero = 0x00;
    reg_write(0x00, &zero, 1);
    reg_read(0x00, b, 1);
    note(b[0]);
    step_done();

    note(0x130);
    reg_read(0x04, b, 1);
    note(b[0]);
    const uint8_t one = 0x01;
    reg_write(0x04, &one, 1);
    reg_read(0x04, b, 1);
    note(b[0]);
    step_done();

    idle();
    note(0x1FF);
    DONE();
}
