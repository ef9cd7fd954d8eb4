// SPI1 master on PA5 (SCK), PA6 (MISO), PA7 (MOSI), AF5, with the board's
// jumper from MOSI to MISO (--spi-loopback): every byte sent comes back.
// PCLK2 16 MHz / 8 = 2 MHz SCK, mode 3. Through the driver layer (drv.h).
//
// 1. Blocking exchange of 16 bytes; the core cycles it took.
// 2. 16-bit frames, LSB first, blocking: two frames.
// 3. Full duplex by DMA: RX on DMA2 stream 2, TX on DMA2 stream 3, both
//    channel 3, 32 bytes; the RX stream's transfer-complete interrupt ends
//    it.
// 4. The same 32 bytes interrupt driven (TXEIE / RXNEIE).
//
// Log:
//   0x100, then 1 if the 16 bytes came back, and the core cycles (DWT)
//   0x200, then the two 16-bit frames read back
//   0x300, then 1 if the DMA's 32 bytes came back, the RX stream's NDTR (0)
//          and its completes (1)
//   0x400, then 1 if the interrupt-driven 32 bytes came back, and the OVR
//          errors the handler saw (0)
//   0x4FF: done
#include "drv.h"

PROGRAM_VECTORS();

#define DEMCR REG32(0xE000EDFCu)
#define DWT_CTRL REG32(0xE0001000u)
#define DWT_CYCCNT REG32(0xE0001004u)

static struct drv_spi spi;
static struct drv_dma rx_stream, tx_stream;
static uint8_t out[32], in[32];
static volatile uint32_t dma_done, it_done;

void irq_dma2_s2(void) {
    dma_irq(&rx_stream);
}
void irq_dma2_s3(void) {
    dma_irq(&tx_stream);
}
void irq_spi1(void) {
    spi_irq(&spi);
}

static void rx_complete(struct drv_dma* h) {
    (void)h;
    SPI1->CR2 &= ~(SPI_CR2_RXDMAEN | SPI_CR2_TXDMAEN);
    dma_done = 1;
}
static void it_complete(struct drv_spi* h) {
    (void)h;
    it_done = 1;
}

static uint32_t same(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (in[i] != out[i]) {
            return 0;
        }
    }
    return 1;
}

static void fill(uint32_t seed) {
    for (uint32_t i = 0; i < 32; ++i) {
        out[i] = (uint8_t)(i * 29u + seed);
        in[i] = 0;
    }
}

void reset(void) {
    DEMCR |= 1u << 24;
    DWT_CTRL |= 1u;
    RCC_AHB1ENR |= RCC_AHB1ENR_GPIOAEN | RCC_AHB1ENR_DMA2EN;
    RCC_APB2ENR |= RCC_APB2ENR_SPI1EN;
    pin_mode(GPIOA, 5, PIN_AF, 5);
    pin_mode(GPIOA, 6, PIN_AF, 5);
    pin_mode(GPIOA, 7, PIN_AF, 5);

    spi.regs = SPI1;
    spi.init.master = 1;
    spi.init.mode = 3;
    spi.init.prescaler = 2;  // fPCLK / 8
    spi.init.soft_nss = 1;
    spi_setup(&spi);

    // 1. Blocking.
    fill(7);
    const uint32_t t0 = DWT_CYCCNT;
    spi_exchange(&spi, out, in, 16);
    const uint32_t t1 = DWT_CYCCNT;
    note(0x100);
    note(same(16));
    note(t1 - t0);

    // 2. 16-bit frames, LSB first (the SPI disabled to change the format).
    SPI1->CR1 &= ~SPI_CR1_SPE;
    SPI1->CR1 |= SPI_CR1_DFF | SPI_CR1_LSBFIRST;
    SPI1->CR1 |= SPI_CR1_SPE;
    note(0x200);
    static const uint16_t frames[2] = {0x1234u, 0xBEEFu};
    for (unsigned i = 0; i < 2; ++i) {
        while ((SPI1->SR & SPI_SR_TXE) == 0) {
        }
        SPI1->DR = frames[i];
        while ((SPI1->SR & SPI_SR_RXNE) == 0) {
        }
        note(SPI1->DR);
    }
    while ((SPI1->SR & SPI_SR_BSY) != 0) {
    }
    SPI1->CR1 &= ~(SPI_CR1_SPE | SPI_CR1_DFF | SPI_CR1_LSBFIRST);

    // 3. DMA.
    fill(3);
    rx_stream.dma = tx_stream.dma = DMA2;
    rx_stream.stream = 2;
    tx_stream.stream = 3;
    rx_stream.cr = DMA_SxCR_CHSEL(3) | DMA_SxCR_DIR_P2M | DMA_SxCR_MINC | DMA_SxCR_PL(3);
    tx_stream.cr = DMA_SxCR_CHSEL(3) | DMA_SxCR_DIR_M2P | DMA_SxCR_MINC | DMA_SxCR_PL(2);
    rx_stream.on_done = rx_complete;
    spi.dma_rx = &rx_stream;
    spi.dma_tx = &tx_stream;
    irq_enable(IRQ_DMA2_S2);
    spi_exchange_dma(&spi, out, in, 32);
    while (!dma_done) {
    }
    while ((SPI1->SR & SPI_SR_BSY) != 0) {
    }
    note(0x300);
    note(same(32));
    note(DMA2->S[2].NDTR);
    note(rx_stream.full_events);

    // 4. Interrupt driven.
    fill(11);
    spi.on_done = it_complete;
    irq_enable(IRQ_SPI1);
    spi_exchange_it(&spi, out, in, 32);
    while (!it_done) {
    }
    note(0x400);
    note(same(32));
    note(spi.errors);
    note(0x4FF);
    FOREVER();
}
