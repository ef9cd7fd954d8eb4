// The board as the firmware sees it: the one clock everything runs from, and
// which pin carries each signal. The drivers take their pins from here.
#ifndef BOARD_H
#define BOARD_H

#include <stdint.h>

#include "stm32f411.h"

namespace board {

// The reset clock, kept for good: the internal 16 MHz oscillator (HSI), no
// PLL, every bus prescaler 1 (RM0383 6.2). The core, SysTick, AHB, APB1
// (PCLK1: I2C1, USART2) and the timers' kernel clock all run at this rate.
inline constexpr uint32_t kClockHz = 16'000'000U;

// A pin of a GPIO port: the port's index (A = 0, B = 1, ...; the order of the
// ports' clock enables in RCC_AHB1ENR and of their register blocks, 0x400
// bytes apart) and the pin's number in it.
struct Pin {
  uint32_t port;
  uint32_t number;
};

inline constexpr uint32_t kPortA = 0U;
inline constexpr uint32_t kPortB = 1U;

// Motor driver (alternate function 1: TIM2 channel 1; DIR a plain output).
inline constexpr Pin kStep{kPortA, 0U};
inline constexpr Pin kDir{kPortA, 1U};
// Console (alternate function 7: USART2).
inline constexpr Pin kConsoleTx{kPortA, 2U};
inline constexpr Pin kConsoleRx{kPortA, 3U};
// Quadrature encoder (alternate function 2: TIM3 channels 1 and 2).
inline constexpr Pin kEncoderA{kPortB, 4U};
inline constexpr Pin kEncoderB{kPortB, 5U};
// LCD bus (alternate function 4: I2C1), open-drain, external pull-ups.
inline constexpr Pin kScl{kPortB, 8U};
inline constexpr Pin kSda{kPortB, 9U};

// ---- a pin's bits in its port's registers (RM0383 8.4)

// Its bit in IDR, ODR, OTYPER and the set half of BSRR.
constexpr uint32_t pin_bit(Pin p) { return 1U << p.number; }

// `mode` bits in its two-bit MODER field (00 input, 01 output, 10
// alternate function, 11 analog): 0b10 is the field's upper bit alone.
constexpr uint32_t moder_bits(Pin p, uint32_t mode) { return mode << (2U * p.number); }

// `af` bits in its four-bit field of AFR[afr_index(p)] (AFRL pins 0-7,
// AFRH pins 8-15).
constexpr uint32_t afr_bits(Pin p, uint32_t af) { return af << (4U * (p.number % 8U)); }
constexpr uint32_t afr_index(Pin p) { return p.number / 8U; }

// Its port's clock enable in RCC_AHB1ENR.
constexpr uint32_t port_clock(Pin p) { return RCC_AHB1ENR_GPIOAEN << p.port; }

// Its port's registers.
inline GPIO_TypeDef* gpio(Pin p) {
  return reinterpret_cast<GPIO_TypeDef*>(GPIOA_BASE + 0x400U * p.port);
}

static_assert(GPIOA_BASE + 0x400U * kPortB == GPIOB_BASE);
static_assert(port_clock(kEncoderA) == RCC_AHB1ENR_GPIOBEN);

}  // namespace board

#endif  // BOARD_H
