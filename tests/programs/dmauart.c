// DMA through the driver layer (drv.h).
//
// 1. USART2 (PA2 TX, AF7, 115200 baud from the 16 MHz HSI) sends 64 bytes
//    from SRAM by DMA1 stream 6, channel 4 (memory to peripheral, byte
//    sizes, memory increment), with the half and full transfer interrupts
//    of the stream and then the USART's TC interrupt: the last stop bit.
// 2. Memory to memory on DMA2 stream 1 (only DMA2 does it): 64 bytes
//    packed into 16 words through the FIFO (PSIZE byte, MSIZE word, FIFO
//    full threshold, INCR4 memory bursts), waited for with no bound.
// 3. Two memory-to-memory streams of DMA2 started together, stream 4 at
//    low priority and stream 5 at very high: the arbiter serves stream 5
//    first, so it completes first although it was enabled second.
//
// Log (core cycles from DWT CYCCNT):
//   0x100, then the cycles from the start to the half transfer, to the
//          transfer complete (both by the stream's interrupt) and to the
//          USART's TC (its interrupt), and the NDTR at the end (0)
//   0x200, then NDTR after, 1 if the words are the bytes packed little-end
//          first, and the first word
//   0x300, then the stream that completed first (5), the other (4), and 1
//          if both copies are right
//   0x3FF: done
#include "drv.h"

PROGRAM_VECTORS();

#define DEMCR REG32(0xE000EDFCu)
#define DWT_CTRL REG32(0xE0001000u)
#define DWT_CYCCNT REG32(0xE0001004u)

static struct drv_dma tx_stream, m2m, low, high;
static uint8_t message[64];
static uint8_t bytes[64];
static uint32_t words[16];
static uint32_t big_a[256], big_b[256], copy_a[256], copy_b[256];
static volatile uint32_t start, at_half, at_done, at_tc;

void irq_dma1_s6(void) {
    dma_irq(&tx_stream);
}

static void on_half(struct drv_dma* h) {
    (void)h;
    at_half = DWT_CYCCNT - start;
}

static void on_done(struct drv_dma* h) {
    (void)h;
    at_done = DWT_CYCCNT - start;
    USART2->CR1 |= USART_CR1_TCIE;
}

void irq_usart2(void) {
    if ((USART2->SR & USART_SR_TC) != 0) {
        USART2->CR1 &= ~USART_CR1_TCIE;
        at_tc = DWT_CYCCNT - start;
    }
}

void reset(void) {
    DEMCR |= 1u << 24;
    DWT_CTRL |= 1u;
    RCC_AHB1ENR |= RCC_AHB1ENR_GPIOAEN | RCC_AHB1ENR_DMA1EN | RCC_AHB1ENR_DMA2EN;
    RCC_APB1ENR |= RCC_APB1ENR_USART2EN;
    pin_mode(GPIOA, 2, PIN_AF, 7);
    USART2->BRR = (8u << 4) | 11u;
    USART2->CR1 = USART_CR1_UE | USART_CR1_TE;
    USART2->CR3 = USART_CR3_DMAT;
    for (uint32_t i = 0; i < 64; ++i) {
        message[i] = (uint8_t)("DMA transmit of sixty-four bytes on USART2, stream 6 ch 4.\r\n"
                               "!!!!"[i]);
    }

    // 1. USART2 TX by DMA1 stream 6.
    tx_stream.dma = DMA1;
    tx_stream.stream = 6;
    tx_stream.cr = DMA_SxCR_CHSEL(4) | DMA_SxCR_DIR_M2P | DMA_SxCR_MINC | DMA_SxCR_PL(1);
    tx_stream.on_half = on_half;
    tx_stream.on_done = on_done;
    irq_enable(IRQ_DMA1_S6);
    irq_enable(IRQ_USART2);
    USART2->SR = ~USART_SR_TC;
    start = DWT_CYCCNT;
    dma_start(&tx_stream, (uint32_t)&USART2->DR, (uint32_t)message, 64);
    while (at_tc == 0) {
    }
    note(0x100);
    note(at_half);
    note(at_done);
    note(at_tc);
    note(DMA1->S[6].NDTR);

    // 2. Bytes packed into words by the FIFO, memory to memory.
    for (uint32_t i = 0; i < 64; ++i) {
        bytes[i] = (uint8_t)(i * 3u + 1u);
    }
    m2m.dma = DMA2;
    m2m.stream = 1;
    m2m.cr = DMA_SxCR_DIR_M2M | DMA_SxCR_PINC | DMA_SxCR_MINC | DMA_SxCR_PSIZE(0) |
             DMA_SxCR_MSIZE(2) | DMA_SxCR_MBURST(1);
    m2m.fcr = DMA_SxFCR_DMDIS | DMA_SxFCR_FTH(3);
    dma_start(&m2m, (uint32_t)bytes, (uint32_t)words, 64);  // NDTR counts PSIZE items
    dma_wait(&m2m);
    uint32_t packed = 1;
    for (uint32_t w = 0; w < 16; ++w) {
        const uint32_t want = (uint32_t)bytes[4 * w] | ((uint32_t)bytes[4 * w + 1] << 8) |
                              ((uint32_t)bytes[4 * w + 2] << 16) |
                              ((uint32_t)bytes[4 * w + 3] << 24);
        packed = packed && words[w] == want;
    }
    note(0x200);
    note(DMA2->S[1].NDTR);
    note(packed);
    note(words[0]);

    // 3. Priorities: stream 4 low, stream 5 very high, enabled in that order.
    for (uint32_t i = 0; i < 256; ++i) {
        big_a[i] = i;
        big_b[i] = ~i;
    }
    low.dma = high.dma = DMA2;
    low.stream = 4;
    high.stream = 5;
    low.cr = DMA_SxCR_DIR_M2M | DMA_SxCR_PINC | DMA_SxCR_MINC | DMA_SxCR_PSIZE(2) |
             DMA_SxCR_MSIZE(2) | DMA_SxCR_PL(0);
    high.cr = DMA_SxCR_DIR_M2M | DMA_SxCR_PINC | DMA_SxCR_MINC | DMA_SxCR_PSIZE(2) |
              DMA_SxCR_MSIZE(2) | DMA_SxCR_PL(3);
    low.fcr = high.fcr = DMA_SxFCR_DMDIS | DMA_SxFCR_FTH(3);
    dma_start(&low, (uint32_t)big_a, (uint32_t)copy_a, 256);
    dma_start(&high, (uint32_t)big_b, (uint32_t)copy_b, 256);
    uint32_t first = 0, second = 0;
    while (second == 0) {
        const uint32_t done4 = (dma_flags(DMA2, 4) & DMA_TCIF) != 0;
        const uint32_t done5 = (dma_flags(DMA2, 5) & DMA_TCIF) != 0;
        if (first == 0 && (done4 || done5)) {
            first = done5 ? 5u : 4u;
        }
        if (done4 && done5) {
            second = first == 5u ? 4u : 5u;
        }
    }
    note(0x300);
    note(first);
    note(second);
    note(copy_a[255] == 255u && copy_b[255] == ~255u);
    note(0x3FF);
    FOREVER();
}
