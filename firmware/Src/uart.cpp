// USART2 console: TX on PA2, RX on PA3 (alternate function 7), 8 data bits,
// no parity, one stop bit, 16-fold oversampling, polled. Baud rate =
// PCLK1 / USARTDIV, the divisor read as one whole number (RM0383 19.3.4).

#include "uart.h"

#include "stm32f411.h"

#define GPIOAEN (1U << 0)
#define UART2EN (1U << 17)
#define CR1_TE (1U << 3)
#define CR1_RE (1U << 2)
#define CR1_UE (1U << 13)
#define SR_TXE (1U << 7)
#define SR_RXNE (1U << 5)

#define PUTCHAR_PROTOTYPE int __io_putchar(int ch)

static_assert(GPIOAEN == RCC_AHB1ENR_GPIOAEN && UART2EN == RCC_APB1ENR_USART2EN);
static_assert(CR1_TE == USART_CR1_TE && CR1_RE == USART_CR1_RE && CR1_UE == USART_CR1_UE);
static_assert(SR_TXE == USART_SR_TXE && SR_RXNE == USART_SR_RXNE);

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
  clear_bits(GPIOA->MODER, 1U << 4);
  set_bits(GPIOA->MODER, 1U << 5);
  set_bits(GPIOA->AFR[0], 1U << 8);
  set_bits(GPIOA->AFR[0], 1U << 9);
  set_bits(GPIOA->AFR[0], 1U << 10);
  clear_bits(GPIOA->AFR[0], 1U << 11);
  // PA3: mode 10, AF 0111 (USART2_RX).
  clear_bits(GPIOA->MODER, 1U << 6);
  set_bits(GPIOA->MODER, 1U << 7);
  set_bits(GPIOA->AFR[0], 1U << 12);
  set_bits(GPIOA->AFR[0], 1U << 13);
  set_bits(GPIOA->AFR[0], 1U << 14);
  clear_bits(GPIOA->AFR[0], 1U << 15);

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
