// Two set-ups that are wrong in the way driver code gets them wrong, each
// of which the board names in a warning:
// 1. SPI1 (PA5/PA6/PA7, AF5) enabled without MSTR, then used as a master:
//    DR written, RXNE polled (a bounded number of times here). As a slave
//    the block waits for a master's clock that never comes.
// 2. A DMA2 stream (stream 1, memory to memory) enabled with a FIFO set-up
//    RM0383 forbids (half-word memory size, INCR4 memory bursts, 1/4
//    threshold): FEIF sets and the stream disables itself; the program
//    then enables it again without clearing FEIF first.
//
// Log:
//   0x100, then SR after the DR write and the polls (TXE clear: the frame
//          waits in the buffer; RXNE clear), and the polls made
//   0x200, then the stream's flags after the first enable (FEIF) and EN
//          (0), then the flags and EN after the second enable
//   0x2FF: done
#include "drv.h"

PROGRAM_VECTORS();

static uint16_t src[16], dst[16];

void reset(void) {
    RCC_AHB1ENR |= RCC_AHB1ENR_GPIOAEN | RCC_AHB1ENR_DMA2EN;
    RCC_APB2ENR |= RCC_APB2ENR_SPI1EN;
    pin_mode(GPIOA, 5, PIN_AF, 5);
    pin_mode(GPIOA, 6, PIN_AF, 5);
    pin_mode(GPIOA, 7, PIN_AF, 5);

    // 1. MSTR forgotten.
    SPI1->CR1 = SPI_CR1_BR(2) | SPI_CR1_SSM | SPI_CR1_SSI;
    SPI1->CR1 |= SPI_CR1_SPE;
    SPI1->DR = 0xA5;
    uint32_t polls = 0;
    while ((SPI1->SR & SPI_SR_RXNE) == 0 && polls < 1000u) {
        ++polls;
    }
    note(0x100);
    note(SPI1->SR);
    note(polls);

    // 2. An invalid FIFO set-up, then enabled again with FEIF still set.
    for (uint32_t i = 0; i < 16; ++i) {
        src[i] = (uint16_t)(i + 1u);
    }
    dma_stream_regs* s = &DMA2->S[1];
    dma_clear(DMA2, 1, 0x3Du);
    s->PAR = (uint32_t)src;
    s->M0AR = (uint32_t)dst;
    s->NDTR = 16;
    s->FCR = DMA_SxFCR_DMDIS | DMA_SxFCR_FTH(0);
    s->CR = DMA_SxCR_DIR_M2M | DMA_SxCR_PINC | DMA_SxCR_MINC | DMA_SxCR_PSIZE(1) |
            DMA_SxCR_MSIZE(1) | DMA_SxCR_MBURST(1);
    s->CR |= DMA_SxCR_EN;
    note(0x200);
    note(dma_flags(DMA2, 1));
    note(s->CR & DMA_SxCR_EN);
    s->FCR = DMA_SxFCR_DMDIS | DMA_SxFCR_FTH(1);  // now valid: 1/2 with INCR4 half-words
    s->CR |= DMA_SxCR_EN;  // FEIF not cleared first
    note(dma_flags(DMA2, 1));
    note(s->CR & DMA_SxCR_EN);
    note(0x2FF);
    FOREVER();
}
