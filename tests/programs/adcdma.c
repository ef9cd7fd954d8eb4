// ADC1 scanning IN4 (PA4), IN8 (PB0) and IN11 (PC1) continuously into SRAM
// by DMA2 stream 0, channel 0 (peripheral to memory, half-words, memory
// increment), through the driver layer (drv.h). ADC clock 8 MHz, 56-cycle
// sample time: a conversion every 68 ADC cycles.
//
// 1. Circular mode into 8 scans (24 half-words): the half and full
//    transfer interrupts of the stream count the passes; after four full
//    passes the program stops the ADC (CONT cleared) and the stream.
// 2. Double-buffer mode (DBM): two buffers of 2 scans (6 half-words), the
//    stream switching between them at each transfer complete (CT toggles);
//    the interrupt notes which buffer was just filled (CT after the switch
//    names the other).
//
// Log:
//   0x100, then the half and full events counted in 1 (4 each: stopped at
//          the fourth full), and the codes of the first scan in the buffer
//   0x200, then CT as seen at each of four transfer completes, and 1 if
//          both buffers hold whole scans in channel order (IN4 < IN8 < IN11
//          with the board's voltages)
//   0x2FF: done
#include "drv.h"

PROGRAM_VECTORS();

static struct drv_dma stream;
volatile uint16_t samples[24];
volatile uint16_t buf0[6], buf1[6];
static volatile uint32_t stop_after;
static volatile uint32_t ct_seen[4];

// As a driver's stop does: the converter off (the scan under way ends
// there), its DMA requests off.
static void stop_adc(void) {
    ADC1->CR2 &= ~(ADC_CR2_CONT | ADC_CR2_DMA | ADC_CR2_ADON);
}

static void on_full(struct drv_dma* h) {
    if (h->full_events == stop_after) {
        stop_adc();
    }
}

static void on_full_db(struct drv_dma* h) {
    const uint32_t n = h->full_events;
    if (n <= 4) {
        ct_seen[n - 1] = (DMA2->S[0].CR & DMA_SxCR_CT) != 0;
    }
    if (n == stop_after) {
        stop_adc();
    }
}

void irq_dma2_s0(void) {
    dma_irq(&stream);
}

static uint32_t ordered(volatile uint16_t* b, uint32_t scans) {
    for (uint32_t s = 0; s < scans; ++s) {
        if (!(b[3 * s] < b[3 * s + 1] && b[3 * s + 1] < b[3 * s + 2])) {
            return 0;
        }
    }
    return 1;
}

static void start_adc(void) {
    ADC1->SR = 0;
    ADC1->CR2 = ADC_CR2_ADON | ADC_CR2_CONT | ADC_CR2_DMA | ADC_CR2_DDS;
    ADC1->CR2 |= ADC_CR2_SWSTART;
}

void reset(void) {
    RCC_AHB1ENR |= RCC_AHB1ENR_GPIOAEN | RCC_AHB1ENR_GPIOBEN | RCC_AHB1ENR_GPIOCEN |
                   RCC_AHB1ENR_DMA2EN;
    RCC_APB2ENR |= RCC_APB2ENR_ADC1EN;
    pin_mode(GPIOA, 4, PIN_ANALOG, 0);
    pin_mode(GPIOB, 0, PIN_ANALOG, 0);
    pin_mode(GPIOC, 1, PIN_ANALOG, 0);
    static const uint8_t scan[3] = {4, 8, 11};
    for (unsigned i = 0; i < 3; ++i) {
        adc_sample_time(ADC1, scan[i], SMP_56);
    }
    adc_sequence(ADC1, scan, 3);
    ADC1->CR1 = ADC_CR1_SCAN;
    irq_enable(IRQ_DMA2_S0);

    // 1. Circular.
    stream.dma = DMA2;
    stream.stream = 0;
    stream.cr = DMA_SxCR_CHSEL(0) | DMA_SxCR_DIR_P2M | DMA_SxCR_MINC | DMA_SxCR_PSIZE(1) |
                DMA_SxCR_MSIZE(1) | DMA_SxCR_CIRC | DMA_SxCR_PL(2);
    stream.on_half = 0;
    stream.on_done = on_full;
    stream.cr |= DMA_SxCR_HTIE;
    stop_after = 4;
    dma_start(&stream, (uint32_t)&ADC1->DR, (uint32_t)samples, 24);
    start_adc();
    while (stream.full_events < 4) {
    }
    dma_stop(&stream);
    note(0x100);
    note(stream.half_events);
    note(stream.full_events);
    note(samples[0]);
    note(samples[1]);
    note(samples[2]);

    // 2. Double buffer.
    stream.half_events = stream.full_events = 0;
    stream.cr = DMA_SxCR_CHSEL(0) | DMA_SxCR_DIR_P2M | DMA_SxCR_MINC | DMA_SxCR_PSIZE(1) |
                DMA_SxCR_MSIZE(1) | DMA_SxCR_DBM | DMA_SxCR_PL(2);
    stream.on_done = on_full_db;
    DMA2->S[0].M1AR = (uint32_t)buf1;
    dma_start(&stream, (uint32_t)&ADC1->DR, (uint32_t)buf0, 6);
    start_adc();
    while (stream.full_events < 4) {
    }
    dma_stop(&stream);
    note(0x200);
    for (unsigned i = 0; i < 4; ++i) {
        note(ct_seen[i]);
    }
    note(ordered(buf0, 2) && ordered(buf1, 2));
    note(0x2FF);
    FOREVER();
}
