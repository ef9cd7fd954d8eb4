// USART2 console: TX on PA2, RX on PA3 (alternate function 7), 8 data bits,
// no parity, one stop bit, 16-fold oversampling, polled. Baud rate =
// PCLK1 / USARTDIV, the divisor read as one whole number (RM0383 19.3.4).

#include "uart.h"

#include "board.h"
#include "stm32f411.h"

using board::kConsoleRx;
using board::kConsoleTx;

constexpr uint32_t GPIOAEN = 1U << 0;
constexpr uint32_t UART2EN = 1U << 17;
constexpr uint32_t CR1_TE = 1U << 3;
constexpr uint32_t CR1_RE = 1U << 2;
constexpr uint32_t CR1_UE = 1U << 13;
constexpr uint32_t SR_TXE = 1U << 7;
constexpr uint32_t SR_RXNE = 1U << 5;

// The head of the character hook (a function head: no constant can stand
// for it).
#define PUTCHAR_PROTOTYPE int __io_putchar(int ch)

// The console's pins are on port A, which this unit clocks and sets up.
static_assert(kConsoleTx.port == board::kPortA && kConsoleRx.port == board::kPortA);
static_assert(GPIOAEN == RCC_AHB1ENR_GPIOAEN && UART2EN == RCC_APB1ENR_USART2EN);
static_assert(CR1_TE == USART_CR1_TE && CR1_RE == USART_CR1_RE && CR1_UE == USART_CR1_UE);
static_assert(SR_TXE == USART_SR_TXE && SR_RXNE == USART_SR_RXNE);

// A pin's mode field and alternate-function field, one bit at a time: mode
// 10 (alternate function) and AF 0111 (USART2).
constexpr uint32_t mode_bit(board::Pin p, uint32_t bit) { return board::moder_bits(p, 1U << bit); }
constexpr uint32_t af_bit(board::Pin p, uint32_t bit) { return board::afr_bits(p, 1U << bit); }
static_assert(board::afr_index(kConsoleTx) == 0U && board::afr_index(kConsoleRx) == 0U);
static_assert(mode_bit(kConsoleTx, 0U) == 1U << 4 && af_bit(kConsoleTx, 0U) == 1U << 8);
static_assert(mode_bit(kConsoleRx, 0U) == 1U << 6 && af_bit(kConsoleRx, 0U) == 1U << 12);

// The quotient of clock and baud rate, to the nearest whole number (half
// rounds up), in its 16-bit register.
static uint16_t compute_uart_bd(uint32_t PeriphClk, uint32_t BaudRate) {
  return static_cast<uint16_t>((PeriphClk + (BaudRate / 2U)) / BaudRate);
}

static void uart_set_baudrate(USART_TypeDef* USARTx, uint32_t PeriphClk, uint32_t BaudRate) {
  USARTx->BRR = compute_uart_bd(PeriphClk, BaudRate);
}

extern "C" {

void uart2_rxtx_init(uint32_t baud, uint32_t freq) {
  set_bits(RCC->AHB1ENR, GPIOAEN);
  // PA2: mode 10, AF 0111 (USART2_TX), one bit at a time.
  clear_bits(GPIOA->MODER, mode_bit(kConsoleTx, 0U));
  set_bits(GPIOA->MODER, mode_bit(kConsoleTx, 1U));
  set_bits(GPIOA->AFR[0], af_bit(kConsoleTx, 0U));
  set_bits(GPIOA->AFR[0], af_bit(kConsoleTx, 1U));
  set_bits(GPIOA->AFR[0], af_bit(kConsoleTx, 2U));
  clear_bits(GPIOA->AFR[0], af_bit(kConsoleTx, 3U));
  // PA3: mode 10, AF 0111 (USART2_RX).
  clear_bits(GPIOA->MODER, mode_bit(kConsoleRx, 0U));
  set_bits(GPIOA->MODER, mode_bit(kConsoleRx, 1U));
  set_bits(GPIOA->AFR[0], af_bit(kConsoleRx, 0U));
  set_bits(GPIOA->AFR[0], af_bit(kConsoleRx, 1U));
  set_bits(GPIOA->AFR[0], af_bit(kConsoleRx, 2U));
  clear_bits(GPIOA->AFR[0], af_bit(kConsoleRx, 3U));

  set_bits(RCC->APB1ENR, UART2EN);
  // Divisor stored while the USART is still disabled; the frame format
  // (M = 0, no parity, OVER8 = 0) goes in with the same store that enables
  // transmitter and receiver.
  uart_set_baudrate(USART2, freq, baud);
  USART2->CR1 = CR1_TE | CR1_RE;
  set_bits(USART2->CR1, CR1_UE);
}

void uart2_write(int ch) {
  while ((USART2->SR & SR_TXE) == 0U) {
  }
  USART2->DR = static_cast<uint32_t>(ch) & 0xFFU;
}

PUTCHAR_PROTOTYPE {
  uart2_write(ch);
  return ch;
}

// Console input: waits, as a terminal read does, for a received character.
int __io_getchar(void) {
  while ((USART2->SR & SR_RXNE) == 0U) {
  }
  return static_cast<int>(USART2->DR & 0xFFU);
}

}  // extern "C"
