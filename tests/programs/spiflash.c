// A serial NOR flash on SPI2 (PB13 SCK, PB14 MISO, PB15 MOSI on AF5; chip
// select PB12 as a GPIO output), master, mode 0, 8-bit frames, MSB first,
// PCLK1 16 MHz / 4 = 4 MHz. Through the driver layer (drv.h): blocking
// exchanges whose waits have no bound, and one interrupt-driven read.
//
// Log:
//   0x100, then the ID bytes manufacturer << 16 | type << 8 | capacity
//   0x200, then 1 if the page at 0x000100 already held the pattern (a flash
//          programmed by an earlier run), 0 if it did not
//   (only when it did not) 0x300 after erasing sector 0, then the RDSR
//          polls the erase took (more than 0), 0x310 after programming the
//          page, then the polls the program took
//   0x400, then 1 if a blocking read of the page matches the pattern
//   0x500, then 1 if an interrupt-driven read of the page matches
//   0x5FF: done
#include "drv.h"

PROGRAM_VECTORS();

#define PAGE 0x000100u
#define LEN 64u

static struct drv_spi flash;
static uint8_t buf[4 + LEN];
static uint8_t rx[4 + LEN];
volatile uint8_t page_read[LEN];  // the last read, for the board test
static volatile uint32_t it_done;

static uint8_t pattern(uint32_t i) {
    return (uint8_t)(i * 37u + 5u);
}

static void select(int on) {
    pin_set(GPIOB, 12, !on);
}

static void command(const uint8_t* tx, uint8_t* in, uint32_t n) {
    select(1);
    spi_exchange(&flash, tx, in, n);
    select(0);
}

static uint32_t wait_ready(void) {
    uint32_t polls = 0;
    const uint8_t rdsr[2] = {0x05, 0x00};
    uint8_t sr[2];
    do {
        command(rdsr, sr, 2);
        ++polls;
    } while ((sr[1] & 0x01u) != 0);
    return polls;
}

static void write_enable(void) {
    const uint8_t wren = 0x06;
    command(&wren, 0, 1);
}

static void address(uint8_t op, uint32_t a) {
    buf[0] = op;
    buf[1] = (uint8_t)(a >> 16);
    buf[2] = (uint8_t)(a >> 8);
    buf[3] = (uint8_t)a;
}

static uint32_t matches(const uint8_t* data) {
    for (uint32_t i = 0; i < LEN; ++i) {
        page_read[i] = data[i];
        if (data[i] != pattern(i)) {
            return 0;
        }
    }
    return 1;
}

static uint32_t read_page_blocking(void) {
    address(0x03, PAGE);
    for (uint32_t i = 0; i < LEN; ++i) {
        buf[4 + i] = 0;
    }
    command(buf, rx, 4 + LEN);
    return matches(rx + 4);
}

void irq_spi2(void) {
    spi_irq(&flash);
}

static void read_done(struct drv_spi* h) {
    (void)h;
    it_done = 1;
}

void reset(void) {
    RCC_AHB1ENR |= RCC_AHB1ENR_GPIOBEN;
    RCC_APB1ENR |= RCC_APB1ENR_SPI2EN;
    pin_set(GPIOB, 12, 1);
    pin_mode(GPIOB, 12, PIN_OUTPUT, 0);
    pin_mode(GPIOB, 13, PIN_AF, 5);
    pin_mode(GPIOB, 14, PIN_AF, 5);
    pin_mode(GPIOB, 15, PIN_AF, 5);

    flash.regs = SPI2;
    flash.init.master = 1;
    flash.init.mode = 0;
    flash.init.prescaler = 1;  // fPCLK / 4
    flash.init.soft_nss = 1;
    spi_setup(&flash);

    const uint8_t rdid[4] = {0x9F, 0, 0, 0};
    uint8_t id[4];
    command(rdid, id, 4);
    note(0x100);
    note(((uint32_t)id[1] << 16) | ((uint32_t)id[2] << 8) | id[3]);

    const uint32_t had = read_page_blocking();
    note(0x200);
    note(had);
    if (!had) {
        write_enable();
        address(0x20, 0);
        command(buf, 0, 4);
        note(0x300);
        note(wait_ready());
        write_enable();
        address(0x02, PAGE);
        for (uint32_t i = 0; i < LEN; ++i) {
            buf[4 + i] = pattern(i);
        }
        command(buf, 0, 4 + LEN);
        note(0x310);
        note(wait_ready());
    }
    note(0x400);
    note(read_page_blocking());

    // The same read, interrupt driven.
    flash.on_done = read_done;
    irq_enable(IRQ_SPI2);
    address(0x03, PAGE);
    for (uint32_t i = 0; i < LEN; ++i) {
        buf[4 + i] = 0;
        rx[4 + i] = 0;
    }
    select(1);
    spi_exchange_it(&flash, buf, rx, 4 + LEN);
    while (!it_done) {
    }
    while ((SPI2->SR & SPI_SR_BSY) != 0) {
    }
    select(0);
    note(0x500);
    note(matches(rx + 4));
    note(0x5FF);
    FOREVER();
}
