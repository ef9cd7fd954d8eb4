// A small driver layer for the block test programs, in the shape firmware
// written for this chip commonly has: a handle per peripheral with an init
// block, blocking calls that wait on the status flags with no bound,
// interrupt-driven calls that finish in a callback, and DMA calls that hand
// the data to a stream. Register layouts and bits from RM0383
// (RCC 6.3, GPIO 8.4, DMA 9.5, ADC 11.12, TIM1 12.4, USART 19.6, SPI 20.5)
// and PM0214 (NVIC 4.3).
//
// Every program keeps an event log (log_buf / log_len) that the board tests
// read back by symbol, and a vector table with a slot per interrupt of the
// chip: a program defines the handlers it needs (irq_spi1, irq_dma2_s0 ...),
// the linker script points the rest at default_handler.
#pragma once
#include <stdint.h>

// ---------------------------------------------------------------- core
#define REG32(addr) (*(volatile uint32_t*)(addr))
#define NVIC_ISER(n) REG32(0xE000E100u + 4u * (n))
#define NVIC_ICER(n) REG32(0xE000E180u + 4u * (n))
#define NVIC_IPR8(n) (*(volatile uint8_t*)(0xE000E400u + (n)))

static inline void irq_enable(unsigned irq) {
    NVIC_ISER(irq / 32u) = 1u << (irq % 32u);
}
static inline void irq_disable(unsigned irq) {
    NVIC_ICER(irq / 32u) = 1u << (irq % 32u);
}
static inline void sync(void) {
    __asm volatile("dsb\n isb" ::: "memory");
}
#define FOREVER()                  \
    for (;;) {                     \
        __asm volatile("nop");     \
    }

extern volatile uint32_t log_buf[64];
extern volatile uint32_t log_len;
static inline void note(uint32_t v) {
    if (log_len < 64u) {
        log_buf[log_len++] = v;
    }
}

// ---------------------------------------------------------------- RCC
#define RCC_BASE 0x40023800u
#define RCC_AHB1RSTR REG32(RCC_BASE + 0x10u)
#define RCC_APB1RSTR REG32(RCC_BASE + 0x20u)
#define RCC_APB2RSTR REG32(RCC_BASE + 0x24u)
#define RCC_AHB1ENR REG32(RCC_BASE + 0x30u)
#define RCC_APB1ENR REG32(RCC_BASE + 0x40u)
#define RCC_APB2ENR REG32(RCC_BASE + 0x44u)
#define RCC_AHB1ENR_GPIOAEN (1u << 0)
#define RCC_AHB1ENR_GPIOBEN (1u << 1)
#define RCC_AHB1ENR_GPIOCEN (1u << 2)
#define RCC_AHB1ENR_DMA1EN (1u << 21)
#define RCC_AHB1ENR_DMA2EN (1u << 22)
#define RCC_APB1ENR_SPI2EN (1u << 14)
#define RCC_APB1ENR_SPI3EN (1u << 15)
#define RCC_APB1ENR_USART2EN (1u << 17)
#define RCC_APB2ENR_TIM1EN (1u << 0)
#define RCC_APB2ENR_ADC1EN (1u << 8)
#define RCC_APB2ENR_SPI1EN (1u << 12)

// ---------------------------------------------------------------- GPIO
typedef struct {
    volatile uint32_t MODER, OTYPER, OSPEEDR, PUPDR, IDR, ODR, BSRR, LCKR, AFR[2];
} gpio_regs;
#define GPIOA ((gpio_regs*)0x40020000u)
#define GPIOB ((gpio_regs*)0x40020400u)
#define GPIOC ((gpio_regs*)0x40020800u)
enum { PIN_INPUT = 0, PIN_OUTPUT = 1, PIN_AF = 2, PIN_ANALOG = 3 };

static inline void pin_mode(gpio_regs* g, unsigned pin, unsigned mode, unsigned af) {
    g->MODER = (g->MODER & ~(3u << (2u * pin))) | (mode << (2u * pin));
    if (mode == PIN_AF) {
        volatile uint32_t* afr = &g->AFR[pin / 8u];
        *afr = (*afr & ~(0xFu << (4u * (pin % 8u)))) | (af << (4u * (pin % 8u)));
    }
}
static inline void pin_set(gpio_regs* g, unsigned pin, int high) {
    g->BSRR = high ? (1u << pin) : (1u << (pin + 16u));
}

// ---------------------------------------------------------------- DMA
typedef struct {
    volatile uint32_t CR, NDTR, PAR, M0AR, M1AR, FCR;
} dma_stream_regs;
typedef struct {
    volatile uint32_t LISR, HISR, LIFCR, HIFCR;
    dma_stream_regs S[8];
} dma_regs;
#define DMA1 ((dma_regs*)0x40026000u)
#define DMA2 ((dma_regs*)0x40026400u)
#define DMA_SxCR_EN (1u << 0)
#define DMA_SxCR_DMEIE (1u << 1)
#define DMA_SxCR_TEIE (1u << 2)
#define DMA_SxCR_HTIE (1u << 3)
#define DMA_SxCR_TCIE (1u << 4)
#define DMA_SxCR_DIR_P2M (0u << 6)
#define DMA_SxCR_DIR_M2P (1u << 6)
#define DMA_SxCR_DIR_M2M (2u << 6)
#define DMA_SxCR_CIRC (1u << 8)
#define DMA_SxCR_PINC (1u << 9)
#define DMA_SxCR_MINC (1u << 10)
#define DMA_SxCR_PSIZE(n) ((uint32_t)(n) << 11)  // 0 byte, 1 half-word, 2 word
#define DMA_SxCR_MSIZE(n) ((uint32_t)(n) << 13)
#define DMA_SxCR_PL(n) ((uint32_t)(n) << 16)
#define DMA_SxCR_DBM (1u << 18)
#define DMA_SxCR_CT (1u << 19)
#define DMA_SxCR_PBURST(n) ((uint32_t)(n) << 21)  // 0 single, 1 INCR4, 2 INCR8, 3 INCR16
#define DMA_SxCR_MBURST(n) ((uint32_t)(n) << 23)
#define DMA_SxCR_CHSEL(n) ((uint32_t)(n) << 25)
#define DMA_SxFCR_FTH(n) ((uint32_t)(n) << 0)  // 0 1/4, 1 1/2, 2 3/4, 3 full
#define DMA_SxFCR_DMDIS (1u << 2)
#define DMA_SxFCR_FEIE (1u << 7)
// Flags of one stream, shifted down to bit 0 (LISR/HISR keep them at 0, 6,
// 16 and 22 for streams 0/4, 1/5, 2/6, 3/7).
#define DMA_FEIF (1u << 0)
#define DMA_DMEIF (1u << 2)
#define DMA_TEIF (1u << 3)
#define DMA_HTIF (1u << 4)
#define DMA_TCIF (1u << 5)

static inline unsigned dma_flag_shift(unsigned stream) {
    static const uint8_t shift[4] = {0, 6, 16, 22};
    return shift[stream & 3u];
}
static inline uint32_t dma_flags(dma_regs* d, unsigned stream) {
    const uint32_t isr = stream < 4u ? d->LISR : d->HISR;
    return (isr >> dma_flag_shift(stream)) & 0x3Du;
}
static inline void dma_clear(dma_regs* d, unsigned stream, uint32_t flags) {
    if (stream < 4u) {
        d->LIFCR = flags << dma_flag_shift(stream);
    } else {
        d->HIFCR = flags << dma_flag_shift(stream);
    }
}

// A stream handle: the block, the stream, its channel and configuration.
struct drv_dma {
    dma_regs* dma;
    unsigned stream;
    unsigned irq;
    uint32_t cr;   // CHSEL, DIR, increments, sizes, priority, CIRC ... (not EN)
    uint32_t fcr;  // DMDIS, FTH
    volatile uint32_t half_events, full_events, error_events;
    volatile uint32_t last_flags;
    void (*on_half)(struct drv_dma*);
    void (*on_done)(struct drv_dma*);
    void (*on_error)(struct drv_dma*);
};

// Stops the stream as an abort does: its interrupts off first (disabling a
// stream sets TCIF), EN cleared, then waited for, then its flags cleared.
static inline void dma_stop(struct drv_dma* h) {
    dma_stream_regs* s = &h->dma->S[h->stream];
    s->CR &= ~(DMA_SxCR_TCIE | DMA_SxCR_HTIE | DMA_SxCR_TEIE | DMA_SxCR_DMEIE);
    s->CR &= ~DMA_SxCR_EN;
    while ((s->CR & DMA_SxCR_EN) != 0) {
    }
    dma_clear(h->dma, h->stream, 0x3Du);
}

// Programs the stream and starts it; interrupts per the handle's callbacks.
static inline void dma_start(struct drv_dma* h, uint32_t periph, uint32_t mem, uint32_t count) {
    dma_stream_regs* s = &h->dma->S[h->stream];
    dma_stop(h);
    dma_clear(h->dma, h->stream, 0x3Du);
    s->PAR = periph;
    s->M0AR = mem;
    s->NDTR = count;
    s->FCR = h->fcr | ((h->fcr & DMA_SxFCR_DMDIS) != 0 ? DMA_SxFCR_FEIE : 0u);
    uint32_t cr = h->cr;
    if (h->on_done != 0) {
        cr |= DMA_SxCR_TCIE | DMA_SxCR_TEIE | DMA_SxCR_DMEIE;
    }
    if (h->on_half != 0) {
        cr |= DMA_SxCR_HTIE;
    }
    s->CR = cr;
    s->CR = cr | DMA_SxCR_EN;
}

// The stream's interrupt: flags read, cleared, then the callbacks.
static inline void dma_irq(struct drv_dma* h) {
    const uint32_t f = dma_flags(h->dma, h->stream);
    dma_clear(h->dma, h->stream, f);
    h->last_flags = f;
    if ((f & (DMA_TEIF | DMA_DMEIF | DMA_FEIF)) != 0) {
        ++h->error_events;
        if (h->on_error != 0) {
            h->on_error(h);
        }
    }
    if ((f & DMA_HTIF) != 0) {
        ++h->half_events;
        if (h->on_half != 0) {
            h->on_half(h);
        }
    }
    if ((f & DMA_TCIF) != 0) {
        ++h->full_events;
        if (h->on_done != 0) {
            h->on_done(h);
        }
    }
}

// Blocking: waits for TCIF (or an error) with no bound.
static inline uint32_t dma_wait(struct drv_dma* h) {
    uint32_t f;
    do {
        f = dma_flags(h->dma, h->stream);
    } while ((f & (DMA_TCIF | DMA_TEIF)) == 0);
    dma_clear(h->dma, h->stream, f);
    return f;
}

// ---------------------------------------------------------------- SPI
typedef struct {
    volatile uint32_t CR1, CR2, SR, DR, CRCPR, RXCRCR, TXCRCR, I2SCFGR, I2SPR;
} spi_regs;
#define SPI1 ((spi_regs*)0x40013000u)
#define SPI2 ((spi_regs*)0x40003800u)
#define SPI_CR1_CPHA (1u << 0)
#define SPI_CR1_CPOL (1u << 1)
#define SPI_CR1_MSTR (1u << 2)
#define SPI_CR1_BR(n) ((uint32_t)(n) << 3)  // fPCLK / 2^(n+1)
#define SPI_CR1_SPE (1u << 6)
#define SPI_CR1_LSBFIRST (1u << 7)
#define SPI_CR1_SSI (1u << 8)
#define SPI_CR1_SSM (1u << 9)
#define SPI_CR1_RXONLY (1u << 10)
#define SPI_CR1_DFF (1u << 11)
#define SPI_CR1_BIDIOE (1u << 14)
#define SPI_CR1_BIDIMODE (1u << 15)
#define SPI_CR2_RXDMAEN (1u << 0)
#define SPI_CR2_TXDMAEN (1u << 1)
#define SPI_CR2_SSOE (1u << 2)
#define SPI_CR2_ERRIE (1u << 5)
#define SPI_CR2_RXNEIE (1u << 6)
#define SPI_CR2_TXEIE (1u << 7)
#define SPI_SR_RXNE (1u << 0)
#define SPI_SR_TXE (1u << 1)
#define SPI_SR_MODF (1u << 5)
#define SPI_SR_OVR (1u << 6)
#define SPI_SR_BSY (1u << 7)

struct drv_spi_init {
    uint32_t master;     // 1: master
    uint32_t mode;       // CPOL << 1 | CPHA
    uint32_t prescaler;  // BR field
    uint32_t frame16;
    uint32_t lsb_first;
    uint32_t soft_nss;   // SSM = 1 (with SSI = 1 for a master)
};
struct drv_spi {
    spi_regs* regs;
    struct drv_spi_init init;
    const uint8_t* tx;
    uint8_t* rx;
    volatile uint32_t tx_left, rx_left;
    volatile uint32_t busy, errors;
    void (*on_done)(struct drv_spi*);
    struct drv_dma* dma_tx;
    struct drv_dma* dma_rx;
};

static inline void spi_setup(struct drv_spi* h) {
    uint32_t cr1 = SPI_CR1_BR(h->init.prescaler) | (h->init.mode & 3u);
    if (h->init.master) {
        cr1 |= SPI_CR1_MSTR;
    }
    if (h->init.frame16) {
        cr1 |= SPI_CR1_DFF;
    }
    if (h->init.lsb_first) {
        cr1 |= SPI_CR1_LSBFIRST;
    }
    if (h->init.soft_nss) {
        cr1 |= SPI_CR1_SSM | SPI_CR1_SSI;
    }
    h->regs->CR1 = cr1;
    h->regs->CR2 = 0;
}

// Blocking full-duplex exchange of n bytes: TXE before each write, RXNE
// before each read, BSY clear at the end. Every wait is unbounded.
static inline void spi_exchange(struct drv_spi* h, const uint8_t* tx, uint8_t* rx, uint32_t n) {
    spi_regs* r = h->regs;
    if ((r->CR1 & SPI_CR1_SPE) == 0) {
        r->CR1 |= SPI_CR1_SPE;
    }
    for (uint32_t i = 0; i < n; ++i) {
        while ((r->SR & SPI_SR_TXE) == 0) {
        }
        *(volatile uint8_t*)&r->DR = tx != 0 ? tx[i] : 0xFFu;
        while ((r->SR & SPI_SR_RXNE) == 0) {
        }
        const uint8_t v = (uint8_t)r->DR;
        if (rx != 0) {
            rx[i] = v;
        }
    }
    while ((r->SR & SPI_SR_BSY) != 0) {
    }
}

// Interrupt-driven exchange: TXEIE feeds DR, RXNEIE empties it, on_done
// from the handler after the last byte is in.
static inline void spi_exchange_it(struct drv_spi* h, const uint8_t* tx, uint8_t* rx, uint32_t n) {
    h->tx = tx;
    h->rx = rx;
    h->tx_left = n;
    h->rx_left = n;
    h->busy = 1;
    spi_regs* r = h->regs;
    if ((r->CR1 & SPI_CR1_SPE) == 0) {
        r->CR1 |= SPI_CR1_SPE;
    }
    r->CR2 |= SPI_CR2_RXNEIE | SPI_CR2_TXEIE | SPI_CR2_ERRIE;
}

static inline void spi_irq(struct drv_spi* h) {
    spi_regs* r = h->regs;
    const uint32_t sr = r->SR;
    if ((sr & SPI_SR_OVR) != 0) {
        (void)r->DR;
        (void)r->SR;
        ++h->errors;
    }
    if ((sr & SPI_SR_RXNE) != 0 && h->rx_left > 0) {
        const uint8_t v = (uint8_t)r->DR;
        if (h->rx != 0) {
            *h->rx++ = v;
        }
        --h->rx_left;
    }
    // One byte in flight at a time: the next goes out once the last is in.
    if ((sr & SPI_SR_TXE) != 0 && h->tx_left > 0 && h->tx_left == h->rx_left) {
        *(volatile uint8_t*)&r->DR = h->tx != 0 ? *h->tx++ : 0xFFu;
        --h->tx_left;
    }
    if (h->tx_left == 0) {
        r->CR2 &= ~SPI_CR2_TXEIE;
    }
    if (h->rx_left == 0 && h->busy) {
        r->CR2 &= ~(SPI_CR2_RXNEIE | SPI_CR2_ERRIE);
        h->busy = 0;
        if (h->on_done != 0) {
            h->on_done(h);
        }
    }
}

// DMA exchange: the RX stream first, then the TX stream, then the
// requests; on_done of the RX stream ends it.
static inline void spi_exchange_dma(struct drv_spi* h, const uint8_t* tx, uint8_t* rx, uint32_t n) {
    spi_regs* r = h->regs;
    dma_start(h->dma_rx, (uint32_t)&r->DR, (uint32_t)rx, n);
    dma_start(h->dma_tx, (uint32_t)&r->DR, (uint32_t)tx, n);
    r->CR2 |= SPI_CR2_RXDMAEN;
    r->CR2 |= SPI_CR2_TXDMAEN;
    if ((r->CR1 & SPI_CR1_SPE) == 0) {
        r->CR1 |= SPI_CR1_SPE;
    }
}

// ---------------------------------------------------------------- ADC
typedef struct {
    volatile uint32_t SR, CR1, CR2, SMPR1, SMPR2, JOFR[4], HTR, LTR, SQR1, SQR2, SQR3, JSQR,
        JDR[4], DR;
} adc_regs;
#define ADC1 ((adc_regs*)0x40012000u)
#define ADC_CCR REG32(0x40012304u)
#define ADC_SR_AWD (1u << 0)
#define ADC_SR_EOC (1u << 1)
#define ADC_SR_JEOC (1u << 2)
#define ADC_SR_JSTRT (1u << 3)
#define ADC_SR_STRT (1u << 4)
#define ADC_SR_OVR (1u << 5)
#define ADC_CR1_AWDCH(n) ((uint32_t)(n) << 0)
#define ADC_CR1_EOCIE (1u << 5)
#define ADC_CR1_AWDIE (1u << 6)
#define ADC_CR1_JEOCIE (1u << 7)
#define ADC_CR1_SCAN (1u << 8)
#define ADC_CR1_AWDSGL (1u << 9)
#define ADC_CR1_AWDEN (1u << 23)
#define ADC_CR1_RES(n) ((uint32_t)(n) << 24)  // 0 12-bit, 1 10, 2 8, 3 6
#define ADC_CR1_OVRIE (1u << 26)
#define ADC_CR2_ADON (1u << 0)
#define ADC_CR2_CONT (1u << 1)
#define ADC_CR2_DMA (1u << 8)
#define ADC_CR2_DDS (1u << 9)
#define ADC_CR2_EOCS (1u << 10)
#define ADC_CR2_ALIGN (1u << 11)
#define ADC_CR2_JSWSTART (1u << 22)
#define ADC_CR2_EXTSEL(n) ((uint32_t)(n) << 24)
#define ADC_CR2_EXTEN(n) ((uint32_t)(n) << 28)
#define ADC_CR2_SWSTART (1u << 30)
#define ADC_CCR_ADCPRE(n) ((uint32_t)(n) << 16)  // PCLK2 / 2, 4, 6, 8
#define ADC_CCR_TSVREFE (1u << 23)
enum { SMP_3 = 0, SMP_15, SMP_28, SMP_56, SMP_84, SMP_112, SMP_144, SMP_480 };

static inline void adc_sample_time(adc_regs* a, unsigned ch, unsigned smp) {
    if (ch < 10u) {
        a->SMPR2 = (a->SMPR2 & ~(7u << (3u * ch))) | (smp << (3u * ch));
    } else {
        a->SMPR1 = (a->SMPR1 & ~(7u << (3u * (ch - 10u)))) | (smp << (3u * (ch - 10u)));
    }
}
// The regular sequence: n channels in rank order.
static inline void adc_sequence(adc_regs* a, const uint8_t* ch, unsigned n) {
    uint32_t sqr[3] = {0, 0, 0};
    for (unsigned rank = 0; rank < n; ++rank) {
        sqr[2u - rank / 6u] |= (uint32_t)ch[rank] << (5u * (rank % 6u));
    }
    a->SQR3 = sqr[2];
    a->SQR2 = sqr[1];
    a->SQR1 = sqr[0] | ((uint32_t)(n - 1u) << 20);
}
// Blocking: waits for EOC with no bound and returns DR.
static inline uint32_t adc_read(adc_regs* a) {
    while ((a->SR & ADC_SR_EOC) == 0) {
    }
    return a->DR;
}

// ---------------------------------------------------------------- USART
typedef struct {
    volatile uint32_t SR, DR, BRR, CR1, CR2, CR3, GTPR;
} usart_regs;
#define USART2 ((usart_regs*)0x40004400u)
#define USART_SR_TC (1u << 6)
#define USART_SR_TXE (1u << 7)
#define USART_CR1_TE (1u << 3)
#define USART_CR1_TCIE (1u << 6)
#define USART_CR1_UE (1u << 13)
#define USART_CR3_DMAT (1u << 7)

// ---------------------------------------------------------------- TIM1
typedef struct {
    volatile uint32_t CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR,
        CCR[4], BDTR, DCR, DMAR;
} tim_adv_regs;
#define TIM1 ((tim_adv_regs*)0x40010000u)
#define TIM_CR1_CEN (1u << 0)
#define TIM_CR1_CMS(n) ((uint32_t)(n) << 5)
#define TIM_CR1_ARPE (1u << 7)
#define TIM_CR2_OIS1 (1u << 8)
#define TIM_CR2_OIS1N (1u << 9)
#define TIM_DIER_UIE (1u << 0)
#define TIM_DIER_CC1IE (1u << 1)
#define TIM_DIER_BIE (1u << 7)
#define TIM_SR_UIF (1u << 0)
#define TIM_SR_CC1IF (1u << 1)
#define TIM_SR_BIF (1u << 7)
#define TIM_EGR_UG (1u << 0)
#define TIM_CCMR_OC1M_PWM1 (6u << 4)
#define TIM_CCMR_OC1PE (1u << 3)
#define TIM_CCER_CC1E (1u << 0)
#define TIM_CCER_CC1P (1u << 1)
#define TIM_CCER_CC1NE (1u << 2)
#define TIM_CCER_CC1NP (1u << 3)
#define TIM_BDTR_DTG(n) ((uint32_t)(n) << 0)
#define TIM_BDTR_OSSI (1u << 10)
#define TIM_BDTR_OSSR (1u << 11)
#define TIM_BDTR_BKE (1u << 12)
#define TIM_BDTR_BKP (1u << 13)
#define TIM_BDTR_AOE (1u << 14)
#define TIM_BDTR_MOE (1u << 15)

// ---------------------------------------------------------------- start-up
// Interrupt numbers (RM0383 table 37).
enum {
    IRQ_DMA1_S0 = 11, IRQ_DMA1_S6 = 17, IRQ_ADC = 18, IRQ_TIM1_BRK = 24, IRQ_TIM1_UP = 25,
    IRQ_TIM1_CC = 27, IRQ_SPI1 = 35, IRQ_SPI2 = 36, IRQ_USART2 = 38, IRQ_DMA1_S7 = 47,
    IRQ_DMA2_S0 = 56, IRQ_DMA2_S1 = 57, IRQ_DMA2_S2 = 58, IRQ_DMA2_S3 = 59, IRQ_DMA2_S4 = 60,
    IRQ_DMA2_S5 = 68, IRQ_DMA2_S6 = 69, IRQ_DMA2_S7 = 70
};

extern uint32_t stack_top;
void reset(void);
void default_handler(void);
// The handlers a program does not define fall back on default_handler
// (PROVIDE in program.ld).
#define WEAK_IRQ(name) void name(void)
WEAK_IRQ(irq_dma1_s0);
WEAK_IRQ(irq_dma1_s1);
WEAK_IRQ(irq_dma1_s2);
WEAK_IRQ(irq_dma1_s3);
WEAK_IRQ(irq_dma1_s4);
WEAK_IRQ(irq_dma1_s5);
WEAK_IRQ(irq_dma1_s6);
WEAK_IRQ(irq_adc);
WEAK_IRQ(irq_tim1_brk);
WEAK_IRQ(irq_tim1_up);
WEAK_IRQ(irq_tim1_trg);
WEAK_IRQ(irq_tim1_cc);
WEAK_IRQ(irq_spi1);
WEAK_IRQ(irq_spi2);
WEAK_IRQ(irq_usart2);
WEAK_IRQ(irq_dma1_s7);
WEAK_IRQ(irq_dma2_s0);
WEAK_IRQ(irq_dma2_s1);
WEAK_IRQ(irq_dma2_s2);
WEAK_IRQ(irq_dma2_s3);
WEAK_IRQ(irq_dma2_s4);
WEAK_IRQ(irq_dma2_s5);
WEAK_IRQ(irq_dma2_s6);
WEAK_IRQ(irq_dma2_s7);

// The log, the default handler and the table: once per program.
#define PROGRAM_VECTORS()                                                                   \
    volatile uint32_t log_buf[64];                                                          \
    volatile uint32_t log_len;                                                              \
    void default_handler(void) {                                                            \
        for (;;) {                                                                          \
        }                                                                                   \
    }                                                                                       \
    __attribute__((section(".vectors"), used)) void* const vectors[16 + 86] = {            \
        [0] = &stack_top,           [1] = reset,                [2] = default_handler,      \
        [3] = default_handler,      [4] = default_handler,      [5] = default_handler,      \
        [6] = default_handler,      [11] = default_handler,     [12] = default_handler,     \
        [14] = default_handler,     [15] = default_handler,     [16 + 11] = irq_dma1_s0,    \
        [16 + 12] = irq_dma1_s1,    [16 + 13] = irq_dma1_s2,    [16 + 14] = irq_dma1_s3,    \
        [16 + 15] = irq_dma1_s4,    [16 + 16] = irq_dma1_s5,    [16 + 17] = irq_dma1_s6,    \
        [16 + 18] = irq_adc,        [16 + 24] = irq_tim1_brk,   [16 + 25] = irq_tim1_up,    \
        [16 + 26] = irq_tim1_trg,   [16 + 27] = irq_tim1_cc,    [16 + 35] = irq_spi1,       \
        [16 + 36] = irq_spi2,       [16 + 38] = irq_usart2,     [16 + 47] = irq_dma1_s7,    \
        [16 + 56] = irq_dma2_s0,    [16 + 57] = irq_dma2_s1,    [16 + 58] = irq_dma2_s2,    \
        [16 + 59] = irq_dma2_s3,    [16 + 60] = irq_dma2_s4,    [16 + 68] = irq_dma2_s5,    \
        [16 + 69] = irq_dma2_s6,    [16 + 70] = irq_dma2_s7,                                \
    }
