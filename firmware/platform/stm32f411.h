// STM32F411xE device registers used by the firmware.
//
// One struct per peripheral block with the register names of the reference
// manual RM0383, the layout pinned by static_assert, and the bits the drivers
// use as constants. Multi-bit fields come as a mask (NAME), their position
// (NAME_Pos) and, where a driver sets single bits of the field, as NAME_0,
// NAME_1, ... for bit 0, 1, ... of the field.
#ifndef TARNWICK_PLATFORM_STM32F411_H
#define TARNWICK_PLATFORM_STM32F411_H

#include <stddef.h>
#include <stdint.h>

#include "cortex_m4.h"
#include "irqn.h"
#include "reg_access.h"

// ---------------------------------------------------------------------------
// Memory map (RM0383 2.3, table 1)
inline constexpr uintptr_t FLASH_BASE = 0x08000000UL;
inline constexpr uintptr_t FLASH_END = 0x0807FFFFUL;
inline constexpr uintptr_t SRAM1_BASE = 0x20000000UL;
inline constexpr uintptr_t PERIPH_BASE = 0x40000000UL;
inline constexpr uintptr_t APB1PERIPH_BASE = PERIPH_BASE;
inline constexpr uintptr_t AHB1PERIPH_BASE = PERIPH_BASE + 0x00020000UL;

inline constexpr uintptr_t TIM2_BASE = APB1PERIPH_BASE + 0x0000UL;
inline constexpr uintptr_t TIM3_BASE = APB1PERIPH_BASE + 0x0400UL;
inline constexpr uintptr_t USART2_BASE = APB1PERIPH_BASE + 0x4400UL;
inline constexpr uintptr_t I2C1_BASE = APB1PERIPH_BASE + 0x5400UL;
inline constexpr uintptr_t GPIOA_BASE = AHB1PERIPH_BASE + 0x0000UL;
inline constexpr uintptr_t GPIOB_BASE = AHB1PERIPH_BASE + 0x0400UL;
inline constexpr uintptr_t RCC_BASE = AHB1PERIPH_BASE + 0x3800UL;

// ---------------------------------------------------------------------------
// Reset and clock control (RM0383 6.3)
struct RCC_TypeDef {
  volatile uint32_t CR;          // 0x00
  volatile uint32_t PLLCFGR;     // 0x04
  volatile uint32_t CFGR;        // 0x08
  volatile uint32_t CIR;         // 0x0C
  volatile uint32_t AHB1RSTR;    // 0x10
  volatile uint32_t AHB2RSTR;    // 0x14
  uint32_t reserved0[2];         // 0x18
  volatile uint32_t APB1RSTR;    // 0x20
  volatile uint32_t APB2RSTR;    // 0x24
  uint32_t reserved1[2];         // 0x28
  volatile uint32_t AHB1ENR;     // 0x30
  volatile uint32_t AHB2ENR;     // 0x34
  uint32_t reserved2[2];         // 0x38
  volatile uint32_t APB1ENR;     // 0x40
  volatile uint32_t APB2ENR;     // 0x44
  uint32_t reserved3[2];         // 0x48
  volatile uint32_t AHB1LPENR;   // 0x50
  volatile uint32_t AHB2LPENR;   // 0x54
  uint32_t reserved4[2];         // 0x58
  volatile uint32_t APB1LPENR;   // 0x60
  volatile uint32_t APB2LPENR;   // 0x64
  uint32_t reserved5[2];         // 0x68
  volatile uint32_t BDCR;        // 0x70
  volatile uint32_t CSR;         // 0x74
  uint32_t reserved6[2];         // 0x78
  volatile uint32_t SSCGR;       // 0x80
  volatile uint32_t PLLI2SCFGR;  // 0x84
  uint32_t reserved7;            // 0x88
  volatile uint32_t DCKCFGR;     // 0x8C
};
static_assert(offsetof(RCC_TypeDef, AHB1RSTR) == 0x10);
static_assert(offsetof(RCC_TypeDef, APB1RSTR) == 0x20);
static_assert(offsetof(RCC_TypeDef, AHB1ENR) == 0x30);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x40);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x44);
static_assert(offsetof(RCC_TypeDef, BDCR) == 0x70);
static_assert(offsetof(RCC_TypeDef, DCKCFGR) == 0x8C);

inline constexpr uint32_t RCC_AHB1ENR_GPIOAEN = 1UL << 0;
inline constexpr uint32_t RCC_AHB1ENR_GPIOBEN = 1UL << 1;
inline constexpr uint32_t RCC_APB1ENR_TIM2EN = 1UL << 0;
inline constexpr uint32_t RCC_APB1ENR_TIM3EN = 1UL << 1;
inline constexpr uint32_t RCC_APB1ENR_USART2EN = 1UL << 17;
inline constexpr uint32_t RCC_APB1ENR_I2C1EN = 1UL << 21;

// ---------------------------------------------------------------------------
// General-purpose I/O (RM0383 8.4)
struct GPIO_TypeDef {
  volatile uint32_t MODER;    // 0x00 mode
  volatile uint32_t OTYPER;   // 0x04 output type
  volatile uint32_t OSPEEDR;  // 0x08 output speed
  volatile uint32_t PUPDR;    // 0x0C pull-up/pull-down
  volatile uint32_t IDR;      // 0x10 input data
  volatile uint32_t ODR;      // 0x14 output data
  volatile uint32_t BSRR;     // 0x18 bit set/reset
  volatile uint32_t LCKR;     // 0x1C configuration lock
  volatile uint32_t AFR[2];   // 0x20 alternate function low (pins 0-7), 0x24 high (8-15)
};
static_assert(offsetof(GPIO_TypeDef, MODER) == 0x00);
static_assert(offsetof(GPIO_TypeDef, OTYPER) == 0x04);
static_assert(offsetof(GPIO_TypeDef, OSPEEDR) == 0x08);
static_assert(offsetof(GPIO_TypeDef, PUPDR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x14);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x18);
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);
static_assert(offsetof(GPIO_TypeDef, AFR) + sizeof(uint32_t) == 0x24);

// MODER: two bits per pin, 00 input, 01 output, 10 alternate function, 11 analog.
inline constexpr uint32_t GPIO_MODER_MODER0_Pos = 0U;
inline constexpr uint32_t GPIO_MODER_MODER0 = 0x3UL << GPIO_MODER_MODER0_Pos;
inline constexpr uint32_t GPIO_MODER_MODER0_0 = 0x1UL << GPIO_MODER_MODER0_Pos;
inline constexpr uint32_t GPIO_MODER_MODER0_1 = 0x2UL << GPIO_MODER_MODER0_Pos;
inline constexpr uint32_t GPIO_MODER_MODER1_Pos = 2U;
inline constexpr uint32_t GPIO_MODER_MODER1 = 0x3UL << GPIO_MODER_MODER1_Pos;
inline constexpr uint32_t GPIO_MODER_MODER1_0 = 0x1UL << GPIO_MODER_MODER1_Pos;
inline constexpr uint32_t GPIO_MODER_MODER1_1 = 0x2UL << GPIO_MODER_MODER1_Pos;
inline constexpr uint32_t GPIO_MODER_MODER2_Pos = 4U;
inline constexpr uint32_t GPIO_MODER_MODER2 = 0x3UL << GPIO_MODER_MODER2_Pos;
inline constexpr uint32_t GPIO_MODER_MODER2_0 = 0x1UL << GPIO_MODER_MODER2_Pos;
inline constexpr uint32_t GPIO_MODER_MODER2_1 = 0x2UL << GPIO_MODER_MODER2_Pos;
inline constexpr uint32_t GPIO_MODER_MODER3_Pos = 6U;
inline constexpr uint32_t GPIO_MODER_MODER3 = 0x3UL << GPIO_MODER_MODER3_Pos;
inline constexpr uint32_t GPIO_MODER_MODER3_0 = 0x1UL << GPIO_MODER_MODER3_Pos;
inline constexpr uint32_t GPIO_MODER_MODER3_1 = 0x2UL << GPIO_MODER_MODER3_Pos;
inline constexpr uint32_t GPIO_MODER_MODER4_Pos = 8U;
inline constexpr uint32_t GPIO_MODER_MODER4 = 0x3UL << GPIO_MODER_MODER4_Pos;
inline constexpr uint32_t GPIO_MODER_MODER4_0 = 0x1UL << GPIO_MODER_MODER4_Pos;
inline constexpr uint32_t GPIO_MODER_MODER4_1 = 0x2UL << GPIO_MODER_MODER4_Pos;
inline constexpr uint32_t GPIO_MODER_MODER5_Pos = 10U;
inline constexpr uint32_t GPIO_MODER_MODER5 = 0x3UL << GPIO_MODER_MODER5_Pos;
inline constexpr uint32_t GPIO_MODER_MODER5_0 = 0x1UL << GPIO_MODER_MODER5_Pos;
inline constexpr uint32_t GPIO_MODER_MODER5_1 = 0x2UL << GPIO_MODER_MODER5_Pos;
inline constexpr uint32_t GPIO_MODER_MODER6_Pos = 12U;
inline constexpr uint32_t GPIO_MODER_MODER6 = 0x3UL << GPIO_MODER_MODER6_Pos;
inline constexpr uint32_t GPIO_MODER_MODER6_0 = 0x1UL << GPIO_MODER_MODER6_Pos;
inline constexpr uint32_t GPIO_MODER_MODER6_1 = 0x2UL << GPIO_MODER_MODER6_Pos;
inline constexpr uint32_t GPIO_MODER_MODER7_Pos = 14U;
inline constexpr uint32_t GPIO_MODER_MODER7 = 0x3UL << GPIO_MODER_MODER7_Pos;
inline constexpr uint32_t GPIO_MODER_MODER7_0 = 0x1UL << GPIO_MODER_MODER7_Pos;
inline constexpr uint32_t GPIO_MODER_MODER7_1 = 0x2UL << GPIO_MODER_MODER7_Pos;
inline constexpr uint32_t GPIO_MODER_MODER8_Pos = 16U;
inline constexpr uint32_t GPIO_MODER_MODER8 = 0x3UL << GPIO_MODER_MODER8_Pos;
inline constexpr uint32_t GPIO_MODER_MODER8_0 = 0x1UL << GPIO_MODER_MODER8_Pos;
inline constexpr uint32_t GPIO_MODER_MODER8_1 = 0x2UL << GPIO_MODER_MODER8_Pos;
inline constexpr uint32_t GPIO_MODER_MODER9_Pos = 18U;
inline constexpr uint32_t GPIO_MODER_MODER9 = 0x3UL << GPIO_MODER_MODER9_Pos;
inline constexpr uint32_t GPIO_MODER_MODER9_0 = 0x1UL << GPIO_MODER_MODER9_Pos;
inline constexpr uint32_t GPIO_MODER_MODER9_1 = 0x2UL << GPIO_MODER_MODER9_Pos;
inline constexpr uint32_t GPIO_MODER_MODER10_Pos = 20U;
inline constexpr uint32_t GPIO_MODER_MODER10 = 0x3UL << GPIO_MODER_MODER10_Pos;
inline constexpr uint32_t GPIO_MODER_MODER10_0 = 0x1UL << GPIO_MODER_MODER10_Pos;
inline constexpr uint32_t GPIO_MODER_MODER10_1 = 0x2UL << GPIO_MODER_MODER10_Pos;
inline constexpr uint32_t GPIO_MODER_MODER11_Pos = 22U;
inline constexpr uint32_t GPIO_MODER_MODER11 = 0x3UL << GPIO_MODER_MODER11_Pos;
inline constexpr uint32_t GPIO_MODER_MODER11_0 = 0x1UL << GPIO_MODER_MODER11_Pos;
inline constexpr uint32_t GPIO_MODER_MODER11_1 = 0x2UL << GPIO_MODER_MODER11_Pos;
inline constexpr uint32_t GPIO_MODER_MODER12_Pos = 24U;
inline constexpr uint32_t GPIO_MODER_MODER12 = 0x3UL << GPIO_MODER_MODER12_Pos;
inline constexpr uint32_t GPIO_MODER_MODER12_0 = 0x1UL << GPIO_MODER_MODER12_Pos;
inline constexpr uint32_t GPIO_MODER_MODER12_1 = 0x2UL << GPIO_MODER_MODER12_Pos;
inline constexpr uint32_t GPIO_MODER_MODER13_Pos = 26U;
inline constexpr uint32_t GPIO_MODER_MODER13 = 0x3UL << GPIO_MODER_MODER13_Pos;
inline constexpr uint32_t GPIO_MODER_MODER13_0 = 0x1UL << GPIO_MODER_MODER13_Pos;
inline constexpr uint32_t GPIO_MODER_MODER13_1 = 0x2UL << GPIO_MODER_MODER13_Pos;
inline constexpr uint32_t GPIO_MODER_MODER14_Pos = 28U;
inline constexpr uint32_t GPIO_MODER_MODER14 = 0x3UL << GPIO_MODER_MODER14_Pos;
inline constexpr uint32_t GPIO_MODER_MODER14_0 = 0x1UL << GPIO_MODER_MODER14_Pos;
inline constexpr uint32_t GPIO_MODER_MODER14_1 = 0x2UL << GPIO_MODER_MODER14_Pos;
inline constexpr uint32_t GPIO_MODER_MODER15_Pos = 30U;
inline constexpr uint32_t GPIO_MODER_MODER15 = 0x3UL << GPIO_MODER_MODER15_Pos;
inline constexpr uint32_t GPIO_MODER_MODER15_0 = 0x1UL << GPIO_MODER_MODER15_Pos;
inline constexpr uint32_t GPIO_MODER_MODER15_1 = 0x2UL << GPIO_MODER_MODER15_Pos;

// OTYPER: 0 push-pull, 1 open-drain.
inline constexpr uint32_t GPIO_OTYPER_OT0 = 1UL << 0U;
inline constexpr uint32_t GPIO_OTYPER_OT1 = 1UL << 1U;
inline constexpr uint32_t GPIO_OTYPER_OT2 = 1UL << 2U;
inline constexpr uint32_t GPIO_OTYPER_OT3 = 1UL << 3U;
inline constexpr uint32_t GPIO_OTYPER_OT4 = 1UL << 4U;
inline constexpr uint32_t GPIO_OTYPER_OT5 = 1UL << 5U;
inline constexpr uint32_t GPIO_OTYPER_OT6 = 1UL << 6U;
inline constexpr uint32_t GPIO_OTYPER_OT7 = 1UL << 7U;
inline constexpr uint32_t GPIO_OTYPER_OT8 = 1UL << 8U;
inline constexpr uint32_t GPIO_OTYPER_OT9 = 1UL << 9U;
inline constexpr uint32_t GPIO_OTYPER_OT10 = 1UL << 10U;
inline constexpr uint32_t GPIO_OTYPER_OT11 = 1UL << 11U;
inline constexpr uint32_t GPIO_OTYPER_OT12 = 1UL << 12U;
inline constexpr uint32_t GPIO_OTYPER_OT13 = 1UL << 13U;
inline constexpr uint32_t GPIO_OTYPER_OT14 = 1UL << 14U;
inline constexpr uint32_t GPIO_OTYPER_OT15 = 1UL << 15U;

inline constexpr uint32_t GPIO_ODR_OD0 = 1UL << 0U;
inline constexpr uint32_t GPIO_ODR_OD1 = 1UL << 1U;
inline constexpr uint32_t GPIO_ODR_OD2 = 1UL << 2U;
inline constexpr uint32_t GPIO_ODR_OD3 = 1UL << 3U;
inline constexpr uint32_t GPIO_ODR_OD4 = 1UL << 4U;
inline constexpr uint32_t GPIO_ODR_OD5 = 1UL << 5U;
inline constexpr uint32_t GPIO_ODR_OD6 = 1UL << 6U;
inline constexpr uint32_t GPIO_ODR_OD7 = 1UL << 7U;
inline constexpr uint32_t GPIO_ODR_OD8 = 1UL << 8U;
inline constexpr uint32_t GPIO_ODR_OD9 = 1UL << 9U;
inline constexpr uint32_t GPIO_ODR_OD10 = 1UL << 10U;
inline constexpr uint32_t GPIO_ODR_OD11 = 1UL << 11U;
inline constexpr uint32_t GPIO_ODR_OD12 = 1UL << 12U;
inline constexpr uint32_t GPIO_ODR_OD13 = 1UL << 13U;
inline constexpr uint32_t GPIO_ODR_OD14 = 1UL << 14U;
inline constexpr uint32_t GPIO_ODR_OD15 = 1UL << 15U;

// AFR[0] (AFRL) and AFR[1] (AFRH): four bits per pin, the alternate function number.
inline constexpr uint32_t GPIO_AFRL_AFSEL0_Pos = 0U;
inline constexpr uint32_t GPIO_AFRL_AFSEL0 = 0xFUL << GPIO_AFRL_AFSEL0_Pos;
inline constexpr uint32_t GPIO_AFRL_AFSEL1_Pos = 4U;
inline constexpr uint32_t GPIO_AFRL_AFSEL1 = 0xFUL << GPIO_AFRL_AFSEL1_Pos;
inline constexpr uint32_t GPIO_AFRL_AFSEL2_Pos = 8U;
inline constexpr uint32_t GPIO_AFRL_AFSEL2 = 0xFUL << GPIO_AFRL_AFSEL2_Pos;
inline constexpr uint32_t GPIO_AFRL_AFSEL3_Pos = 12U;
inline constexpr uint32_t GPIO_AFRL_AFSEL3 = 0xFUL << GPIO_AFRL_AFSEL3_Pos;
inline constexpr uint32_t GPIO_AFRL_AFSEL4_Pos = 16U;
inline constexpr uint32_t GPIO_AFRL_AFSEL4 = 0xFUL << GPIO_AFRL_AFSEL4_Pos;
inline constexpr uint32_t GPIO_AFRL_AFSEL5_Pos = 20U;
inline constexpr uint32_t GPIO_AFRL_AFSEL5 = 0xFUL << GPIO_AFRL_AFSEL5_Pos;
inline constexpr uint32_t GPIO_AFRL_AFSEL6_Pos = 24U;
inline constexpr uint32_t GPIO_AFRL_AFSEL6 = 0xFUL << GPIO_AFRL_AFSEL6_Pos;
inline constexpr uint32_t GPIO_AFRL_AFSEL7_Pos = 28U;
inline constexpr uint32_t GPIO_AFRL_AFSEL7 = 0xFUL << GPIO_AFRL_AFSEL7_Pos;

inline constexpr uint32_t GPIO_AFRH_AFSEL8_Pos = 0U;
inline constexpr uint32_t GPIO_AFRH_AFSEL8 = 0xFUL << GPIO_AFRH_AFSEL8_Pos;
inline constexpr uint32_t GPIO_AFRH_AFSEL9_Pos = 4U;
inline constexpr uint32_t GPIO_AFRH_AFSEL9 = 0xFUL << GPIO_AFRH_AFSEL9_Pos;
inline constexpr uint32_t GPIO_AFRH_AFSEL10_Pos = 8U;
inline constexpr uint32_t GPIO_AFRH_AFSEL10 = 0xFUL << GPIO_AFRH_AFSEL10_Pos;
inline constexpr uint32_t GPIO_AFRH_AFSEL11_Pos = 12U;
inline constexpr uint32_t GPIO_AFRH_AFSEL11 = 0xFUL << GPIO_AFRH_AFSEL11_Pos;
inline constexpr uint32_t GPIO_AFRH_AFSEL12_Pos = 16U;
inline constexpr uint32_t GPIO_AFRH_AFSEL12 = 0xFUL << GPIO_AFRH_AFSEL12_Pos;
inline constexpr uint32_t GPIO_AFRH_AFSEL13_Pos = 20U;
inline constexpr uint32_t GPIO_AFRH_AFSEL13 = 0xFUL << GPIO_AFRH_AFSEL13_Pos;
inline constexpr uint32_t GPIO_AFRH_AFSEL14_Pos = 24U;
inline constexpr uint32_t GPIO_AFRH_AFSEL14 = 0xFUL << GPIO_AFRH_AFSEL14_Pos;
inline constexpr uint32_t GPIO_AFRH_AFSEL15_Pos = 28U;
inline constexpr uint32_t GPIO_AFRH_AFSEL15 = 0xFUL << GPIO_AFRH_AFSEL15_Pos;

// ---------------------------------------------------------------------------
// General-purpose timers TIM2 to TIM5 (RM0383 13.4)
struct TIM_TypeDef {
  volatile uint32_t CR1;    // 0x00 control 1
  volatile uint32_t CR2;    // 0x04 control 2
  volatile uint32_t SMCR;   // 0x08 slave mode control
  volatile uint32_t DIER;   // 0x0C DMA/interrupt enable
  volatile uint32_t SR;     // 0x10 status (flags rc_w0)
  volatile uint32_t EGR;    // 0x14 event generation
  volatile uint32_t CCMR1;  // 0x18 capture/compare mode 1
  volatile uint32_t CCMR2;  // 0x1C capture/compare mode 2
  volatile uint32_t CCER;   // 0x20 capture/compare enable
  volatile uint32_t CNT;    // 0x24 counter
  volatile uint32_t PSC;    // 0x28 prescaler (preloaded)
  volatile uint32_t ARR;    // 0x2C auto-reload
  uint32_t reserved0;       // 0x30
  volatile uint32_t CCR1;   // 0x34 capture/compare 1
  volatile uint32_t CCR2;   // 0x38
  volatile uint32_t CCR3;   // 0x3C
  volatile uint32_t CCR4;   // 0x40
  uint32_t reserved1;       // 0x44
  volatile uint32_t DCR;    // 0x48 DMA control
  volatile uint32_t DMAR;   // 0x4C DMA address for full transfer
  volatile uint32_t OR;     // 0x50 option (TIM2, TIM5)
};
static_assert(offsetof(TIM_TypeDef, CR1) == 0x00);
static_assert(offsetof(TIM_TypeDef, SMCR) == 0x08);
static_assert(offsetof(TIM_TypeDef, DIER) == 0x0C);
static_assert(offsetof(TIM_TypeDef, SR) == 0x10);
static_assert(offsetof(TIM_TypeDef, EGR) == 0x14);
static_assert(offsetof(TIM_TypeDef, CCMR1) == 0x18);
static_assert(offsetof(TIM_TypeDef, CCER) == 0x20);
static_assert(offsetof(TIM_TypeDef, CNT) == 0x24);
static_assert(offsetof(TIM_TypeDef, PSC) == 0x28);
static_assert(offsetof(TIM_TypeDef, ARR) == 0x2C);
static_assert(offsetof(TIM_TypeDef, CCR1) == 0x34);
static_assert(offsetof(TIM_TypeDef, DCR) == 0x48);
static_assert(offsetof(TIM_TypeDef, OR) == 0x50);

inline constexpr uint32_t TIM_CR1_CEN = 1UL << 0;
inline constexpr uint32_t TIM_CR1_UDIS = 1UL << 1;
inline constexpr uint32_t TIM_CR1_URS = 1UL << 2;
inline constexpr uint32_t TIM_CR1_OPM = 1UL << 3;
inline constexpr uint32_t TIM_CR1_DIR = 1UL << 4;
inline constexpr uint32_t TIM_CR1_ARPE = 1UL << 7;

inline constexpr uint32_t TIM_SMCR_SMS_Pos = 0U;
inline constexpr uint32_t TIM_SMCR_SMS = 0x7UL << TIM_SMCR_SMS_Pos;
inline constexpr uint32_t TIM_SMCR_SMS_0 = 0x1UL << TIM_SMCR_SMS_Pos;
inline constexpr uint32_t TIM_SMCR_SMS_1 = 0x2UL << TIM_SMCR_SMS_Pos;
inline constexpr uint32_t TIM_SMCR_SMS_2 = 0x4UL << TIM_SMCR_SMS_Pos;

inline constexpr uint32_t TIM_DIER_UIE = 1UL << 0;
inline constexpr uint32_t TIM_SR_UIF = 1UL << 0;
inline constexpr uint32_t TIM_EGR_UG = 1UL << 0;

inline constexpr uint32_t TIM_CCMR1_CC1S_Pos = 0U;
inline constexpr uint32_t TIM_CCMR1_CC1S = 0x3UL << TIM_CCMR1_CC1S_Pos;
inline constexpr uint32_t TIM_CCMR1_CC1S_0 = 0x1UL << TIM_CCMR1_CC1S_Pos;
inline constexpr uint32_t TIM_CCMR1_CC1S_1 = 0x2UL << TIM_CCMR1_CC1S_Pos;
inline constexpr uint32_t TIM_CCMR1_OC1PE = 1UL << 3;
inline constexpr uint32_t TIM_CCMR1_OC1M_Pos = 4U;
inline constexpr uint32_t TIM_CCMR1_OC1M = 0x7UL << TIM_CCMR1_OC1M_Pos;
inline constexpr uint32_t TIM_CCMR1_OC1M_0 = 0x1UL << TIM_CCMR1_OC1M_Pos;
inline constexpr uint32_t TIM_CCMR1_OC1M_1 = 0x2UL << TIM_CCMR1_OC1M_Pos;
inline constexpr uint32_t TIM_CCMR1_OC1M_2 = 0x4UL << TIM_CCMR1_OC1M_Pos;
inline constexpr uint32_t TIM_CCMR1_IC1F_Pos = 4U;
inline constexpr uint32_t TIM_CCMR1_IC1F = 0xFUL << TIM_CCMR1_IC1F_Pos;
inline constexpr uint32_t TIM_CCMR1_CC2S_Pos = 8U;
inline constexpr uint32_t TIM_CCMR1_CC2S = 0x3UL << TIM_CCMR1_CC2S_Pos;
inline constexpr uint32_t TIM_CCMR1_CC2S_0 = 0x1UL << TIM_CCMR1_CC2S_Pos;
inline constexpr uint32_t TIM_CCMR1_CC2S_1 = 0x2UL << TIM_CCMR1_CC2S_Pos;
inline constexpr uint32_t TIM_CCMR1_IC2F_Pos = 12U;
inline constexpr uint32_t TIM_CCMR1_IC2F = 0xFUL << TIM_CCMR1_IC2F_Pos;

inline constexpr uint32_t TIM_CCER_CC1E = 1UL << 0;
inline constexpr uint32_t TIM_CCER_CC1P = 1UL << 1;
inline constexpr uint32_t TIM_CCER_CC2E = 1UL << 4;
inline constexpr uint32_t TIM_CCER_CC2P = 1UL << 5;

// ---------------------------------------------------------------------------
// Inter-integrated circuit interface (RM0383 18.6)
struct I2C_TypeDef {
  volatile uint32_t CR1;    // 0x00 control 1
  volatile uint32_t CR2;    // 0x04 control 2
  volatile uint32_t OAR1;   // 0x08 own address 1
  volatile uint32_t OAR2;   // 0x0C own address 2
  volatile uint32_t DR;     // 0x10 data
  volatile uint32_t SR1;    // 0x14 status 1
  volatile uint32_t SR2;    // 0x18 status 2
  volatile uint32_t CCR;    // 0x1C clock control
  volatile uint32_t TRISE;  // 0x20 maximum rise time
  volatile uint32_t FLTR;   // 0x24 noise filter
};
static_assert(offsetof(I2C_TypeDef, CR1) == 0x00);
static_assert(offsetof(I2C_TypeDef, CR2) == 0x04);
static_assert(offsetof(I2C_TypeDef, DR) == 0x10);
static_assert(offsetof(I2C_TypeDef, SR1) == 0x14);
static_assert(offsetof(I2C_TypeDef, SR2) == 0x18);
static_assert(offsetof(I2C_TypeDef, CCR) == 0x1C);
static_assert(offsetof(I2C_TypeDef, TRISE) == 0x20);
static_assert(offsetof(I2C_TypeDef, FLTR) == 0x24);

inline constexpr uint32_t I2C_CR1_PE = 1UL << 0;
inline constexpr uint32_t I2C_CR1_START = 1UL << 8;
inline constexpr uint32_t I2C_CR1_STOP = 1UL << 9;
inline constexpr uint32_t I2C_CR1_ACK = 1UL << 10;
inline constexpr uint32_t I2C_CR1_POS = 1UL << 11;
inline constexpr uint32_t I2C_CR1_SWRST = 1UL << 15;

inline constexpr uint32_t I2C_CR2_FREQ_Pos = 0U;
inline constexpr uint32_t I2C_CR2_FREQ = 0x3FUL << I2C_CR2_FREQ_Pos;

inline constexpr uint32_t I2C_SR1_SB = 1UL << 0;
inline constexpr uint32_t I2C_SR1_ADDR = 1UL << 1;
inline constexpr uint32_t I2C_SR1_BTF = 1UL << 2;
inline constexpr uint32_t I2C_SR1_RXNE = 1UL << 6;
inline constexpr uint32_t I2C_SR1_TXE = 1UL << 7;
inline constexpr uint32_t I2C_SR1_BERR = 1UL << 8;       // rc_w0
inline constexpr uint32_t I2C_SR1_ARLO = 1UL << 9;       // rc_w0
inline constexpr uint32_t I2C_SR1_AF = 1UL << 10;        // rc_w0
inline constexpr uint32_t I2C_SR1_OVR = 1UL << 11;       // rc_w0
inline constexpr uint32_t I2C_SR1_PECERR = 1UL << 12;    // rc_w0
inline constexpr uint32_t I2C_SR1_TIMEOUT = 1UL << 14;   // rc_w0
inline constexpr uint32_t I2C_SR1_SMBALERT = 1UL << 15;  // rc_w0

inline constexpr uint32_t I2C_SR2_MSL = 1UL << 0;
inline constexpr uint32_t I2C_SR2_BUSY = 1UL << 1;
inline constexpr uint32_t I2C_SR2_TRA = 1UL << 2;

inline constexpr uint32_t I2C_CCR_CCR_Pos = 0U;
inline constexpr uint32_t I2C_CCR_CCR = 0xFFFUL << I2C_CCR_CCR_Pos;
inline constexpr uint32_t I2C_CCR_DUTY = 1UL << 14;
inline constexpr uint32_t I2C_CCR_FS = 1UL << 15;

inline constexpr uint32_t I2C_TRISE_TRISE_Pos = 0U;
inline constexpr uint32_t I2C_TRISE_TRISE = 0x3FUL << I2C_TRISE_TRISE_Pos;

// ---------------------------------------------------------------------------
// Universal synchronous asynchronous receiver transmitter (RM0383 19.6)
struct USART_TypeDef {
  volatile uint32_t SR;    // 0x00 status
  volatile uint32_t DR;    // 0x04 data
  volatile uint32_t BRR;   // 0x08 baud rate
  volatile uint32_t CR1;   // 0x0C control 1
  volatile uint32_t CR2;   // 0x10 control 2
  volatile uint32_t CR3;   // 0x14 control 3
  volatile uint32_t GTPR;  // 0x18 guard time and prescaler
};
static_assert(offsetof(USART_TypeDef, SR) == 0x00);
static_assert(offsetof(USART_TypeDef, DR) == 0x04);
static_assert(offsetof(USART_TypeDef, BRR) == 0x08);
static_assert(offsetof(USART_TypeDef, CR1) == 0x0C);
static_assert(offsetof(USART_TypeDef, CR2) == 0x10);
static_assert(offsetof(USART_TypeDef, CR3) == 0x14);
static_assert(offsetof(USART_TypeDef, GTPR) == 0x18);

inline constexpr uint32_t USART_SR_RXNE = 1UL << 5;
inline constexpr uint32_t USART_SR_TC = 1UL << 6;
inline constexpr uint32_t USART_SR_TXE = 1UL << 7;

inline constexpr uint32_t USART_BRR_DIV_Fraction_Pos = 0U;
inline constexpr uint32_t USART_BRR_DIV_Fraction = 0xFUL << USART_BRR_DIV_Fraction_Pos;
inline constexpr uint32_t USART_BRR_DIV_Mantissa_Pos = 4U;
inline constexpr uint32_t USART_BRR_DIV_Mantissa = 0xFFFUL << USART_BRR_DIV_Mantissa_Pos;

inline constexpr uint32_t USART_CR1_RE = 1UL << 2;
inline constexpr uint32_t USART_CR1_TE = 1UL << 3;
inline constexpr uint32_t USART_CR1_PCE = 1UL << 10;
inline constexpr uint32_t USART_CR1_M = 1UL << 12;
inline constexpr uint32_t USART_CR1_UE = 1UL << 13;
inline constexpr uint32_t USART_CR1_OVER8 = 1UL << 15;

inline constexpr uint32_t USART_CR2_STOP_Pos = 12U;
inline constexpr uint32_t USART_CR2_STOP = 0x3UL << USART_CR2_STOP_Pos;

inline constexpr uint32_t USART_CR3_RTSE = 1UL << 8;
inline constexpr uint32_t USART_CR3_CTSE = 1UL << 9;

// ---------------------------------------------------------------------------
// Peripheral blocks
#define RCC (reinterpret_cast<RCC_TypeDef*>(RCC_BASE))
#define GPIOA (reinterpret_cast<GPIO_TypeDef*>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>(GPIOB_BASE))
#define TIM2 (reinterpret_cast<TIM_TypeDef*>(TIM2_BASE))
#define TIM3 (reinterpret_cast<TIM_TypeDef*>(TIM3_BASE))
#define I2C1 (reinterpret_cast<I2C_TypeDef*>(I2C1_BASE))
#define USART2 (reinterpret_cast<USART_TypeDef*>(USART2_BASE))

#endif  // TARNWICK_PLATFORM_STM32F411_H
