// Reads over I2C1 (PB8 SCL, PB9 SDA, AF4, open drain) from the board's
// PCF8574 at 0x27 and, through it, from the HD44780 behind it (P0 RS, P1 RW,
// P2 E, P3 backlight, P4-P7 D4-D7). RM0383 18.3.3 master receiver
// procedures, 100 kHz standard mode at PCLK1 = 16 MHz.
//
// Log (markers are above 0xFF, apart from the bytes): 0x1A0, then a
// one-byte, a two-byte and a five-byte read of the expander's pins (each
// byte as read); 0x1B0 and the number of busy-flag polls (8-bit interface)
// until the power-up busy time was over; 0x1C0 and every busy-flag/address
// byte read while a clear display ran, the last one with BF = 0; then "OK"
// is written to the display and 0x1D0 follows; then two reads in the wrong
// order (see below) and 0x1E0; then a missing NACK that leaves SDA held
// and the bus cleared by hand, and 0x1F0.
#include "program.h"

VECTORS(default_handler, default_handler);

#define RCC_AHB1ENR REG(0x40023830u)
#define RCC_APB1ENR REG(0x40023840u)
#define GPIOB_MODER REG(0x40020400u)
#define GPIOB_OTYPER REG(0x40020404u)
#define GPIOB_IDR REG(0x40020410u)
#define GPIOB_ODR REG(0x40020414u)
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
#define CR1_POS (1u << 11)
#define SR1_SB (1u << 0)
#define SR1_ADDR (1u << 1)
#define SR1_BTF (1u << 2)
#define SR1_RXNE (1u << 6)
#define SR2_MSL (1u << 0)
#define SR2_BUSY (1u << 1)

#define EXPANDER 0x27u
// Expander bits: P0 RS, P1 RW, P2 E, P3 backlight.
#define RS 0x01u
#define RW 0x02u
#define E 0x04u
#define BL 0x08u

static void wait_sr1(uint32_t flag) {
    while ((I2C1_SR1 & flag) == 0) {
    }
}

static void address(uint32_t byte) {
    while ((I2C1_SR2 & SR2_BUSY) != 0) {
    }
    I2C1_CR1 |= CR1_START;
    wait_sr1(SR1_SB);
    I2C1_DR = byte;
    wait_sr1(SR1_ADDR);
}

static void write_bytes(const uint8_t* b, unsigned n) {
    address(EXPANDER << 1);
    (void)I2C1_SR2;
    for (unsigned i = 0; i < n; ++i) {
        I2C1_DR = b[i];
        wait_sr1(SR1_BTF);
    }
    I2C1_CR1 |= CR1_STOP;
}

static void write1(uint8_t b) {
    write_bytes(&b, 1);
}

// The manual's three procedures: one byte, two bytes (POS), more (BTF).
static void read_bytes(uint8_t* b, unsigned n) {
    I2C1_CR1 |= CR1_ACK;
    address((EXPANDER << 1) | 1u);
    if (n == 1) {
        I2C1_CR1 &= ~CR1_ACK;
        (void)I2C1_SR2;
        I2C1_CR1 |= CR1_STOP;
        wait_sr1(SR1_RXNE);
        b[0] = (uint8_t)I2C1_DR;
    } else if (n == 2) {
        I2C1_CR1 &= ~CR1_ACK;
        I2C1_CR1 |= CR1_POS;
        (void)I2C1_SR2;
        wait_sr1(SR1_BTF);
        I2C1_CR1 |= CR1_STOP;
        b[0] = (uint8_t)I2C1_DR;
        b[1] = (uint8_t)I2C1_DR;
        I2C1_CR1 &= ~CR1_POS;
    } else {
        unsigned i = 0;
        (void)I2C1_SR2;
        while (n - i > 3) {
            wait_sr1(SR1_RXNE);
            b[i++] = (uint8_t)I2C1_DR;
        }
        wait_sr1(SR1_BTF);  // N-2 in DR, N-1 in the shift register
        I2C1_CR1 &= ~CR1_ACK;
        b[i++] = (uint8_t)I2C1_DR;
        wait_sr1(SR1_BTF);  // N-1 in DR, N in the shift register
        I2C1_CR1 |= CR1_STOP;
        b[i++] = (uint8_t)I2C1_DR;
        b[i++] = (uint8_t)I2C1_DR;
    }
}

static uint8_t read1(void) {
    uint8_t v;
    read_bytes(&v, 1);
    return v;
}

// Busy flag and address counter, 4-bit interface: two E pulses with RW = 1
// and D4-D7 written 1 (weak high), so the controller can drive them.
static uint8_t busy_and_address(void) {
    write1(0xF0u | BL | E | RW);
    const uint8_t hi = read1();
    const uint8_t pulse[] = {0xF0u | BL | RW, 0xF0u | BL | E | RW};
    write_bytes(pulse, 2);
    const uint8_t lo = read1();
    write1(0xF0u | BL | RW);
    return (uint8_t)((hi & 0xF0u) | (lo >> 4));
}

static void send(uint8_t x, uint8_t rs) {
    const uint8_t hi = x & 0xF0u, lo = (uint8_t)(x << 4);
    const uint8_t b[] = {hi | BL | E | rs, hi | BL | rs, lo | BL | E | rs, lo | BL | rs};
    write_bytes(b, 4);
}

static void wait_ready(void) {
    while ((busy_and_address() & 0x80u) != 0) {
    }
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

    // RS to 0 while E is still high, then E falls with RS and RW held (the
    // end of a busy-flag read, nothing written): the controller stops
    // driving; D4-D7, RW and the backlight written 1, so those pins read
    // what outside pulls low.
    const uint8_t idle[] = {0xF0u | BL | E | RW, 0xF0u | BL | RW};
    write_bytes(idle, 2);
    note(0x1A0);
    uint8_t b[5];
    read_bytes(b, 1);
    note(b[0]);
    read_bytes(b, 2);
    note(b[0]);
    note(b[1]);
    read_bytes(b, 5);
    for (unsigned i = 0; i < 5; ++i) {
        note(b[i]);
    }

    // 8-bit interface after power-up: one E pulse per read.
    note(0x1B0);
    uint32_t polls = 0;
    for (;;) {
        write1(0xF0u | BL | E | RW);
        const uint8_t v = read1();
        write1(0xF0u | BL | RW);
        ++polls;
        if ((v & 0x80u) == 0) {
            break;
        }
    }
    note(polls);
    // Function set, 4-bit interface (one E pulse: still 8-bit).
    const uint8_t to4[] = {0x20u | BL | E, 0x20u | BL};
    write_bytes(to4, 2);
    wait_ready();
    send(0x28, 0);  // 4-bit, 2 lines, 5x8
    wait_ready();
    send(0x0C, 0);  // display on
    wait_ready();
    send(0x06, 0);  // increment
    wait_ready();
    send(0x01, 0);  // clear display
    note(0x1C0);
    for (;;) {
        const uint8_t v = busy_and_address();
        note(v);
        if ((v & 0x80u) == 0) {
            break;
        }
    }
    send('O', RS);
    wait_ready();
    send('K', RS);
    wait_ready();
    note(0x1D0);

    // Wrong orders. One byte with ACK left set and STOP only after RxNE:
    // the chip has clocked in a second byte by then, and acknowledged it.
    I2C1_CR1 |= CR1_ACK;
    address((EXPANDER << 1) | 1u);
    (void)I2C1_SR2;
    wait_sr1(SR1_RXNE);
    note(I2C1_DR);
    I2C1_CR1 |= CR1_STOP;
    while ((I2C1_SR2 & SR2_BUSY) != 0) {
    }
    note((I2C1_SR1 & SR1_RXNE) != 0 ? 1u : 0u);
    note(I2C1_DR);
    // Two bytes with ACK cleared before ADDR but without POS: the first
    // byte is NACKed, and the chip clocks in the second at once, NACKed too
    // (the NACK lets the expander's SDA go: 0xFF); BTF sets with it in the
    // shift register.
    I2C1_CR1 |= CR1_ACK;
    address((EXPANDER << 1) | 1u);
    I2C1_CR1 &= ~CR1_ACK;
    (void)I2C1_SR2;
    uint32_t spins = 0;
    while ((I2C1_SR1 & SR1_BTF) == 0 && spins < 2000u) {
        ++spins;
    }
    note(spins < 2000u ? 1u : 0u);
    I2C1_CR1 |= CR1_STOP;
    note(I2C1_DR);
    note(I2C1_DR);
    note(0x1E0);

    // A missing NACK against a next byte that starts with 0 (the bench
    // pulls P7 and P6 low meanwhile): the expander keeps driving SDA low
    // through the stop, the bus stays BUSY, and SCL clocked by hand (PB8 as
    // an open-drain output) frees it.
    for (volatile uint32_t i = 0; i < 3000u; ++i) {
    }
    I2C1_CR1 |= CR1_ACK;
    address((EXPANDER << 1) | 1u);
    (void)I2C1_SR2;
    I2C1_CR1 |= CR1_STOP;
    wait_sr1(SR1_RXNE);
    note(I2C1_DR);
    while ((I2C1_SR2 & SR2_MSL) != 0) {
    }
    note((I2C1_SR2 & SR2_BUSY) != 0 ? 1u : 0u);
    note((GPIOB_IDR >> 9) & 1u);
    I2C1_CR1 &= ~CR1_PE;
    GPIOB_ODR |= 1u << 8;
    GPIOB_MODER = (GPIOB_MODER & ~(3u << 16)) | (1u << 16);  // PB8 output
    uint32_t clocks = 0;
    while (((GPIOB_IDR >> 9) & 1u) == 0 && clocks < 9u) {
        GPIOB_ODR &= ~(1u << 8);
        for (volatile uint32_t i = 0; i < 10u; ++i) {
        }
        GPIOB_ODR |= 1u << 8;
        for (volatile uint32_t i = 0; i < 10u; ++i) {
        }
        ++clocks;
    }
    note(clocks);
    GPIOB_MODER = (GPIOB_MODER & ~(3u << 16)) | (2u << 16);  // PB8 AF again
    I2C1_CR1 |= CR1_PE;
    note((I2C1_SR2 & SR2_BUSY) != 0 ? 1u : 0u);
    note(0x1F0);
    DONE();
}
