// USART2 console on PA2 (TX) and PA3 (RX), 8N1, polled.
#ifndef UART_H
#define UART_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Pins, divisor for baud on the peripheral clock freq (Hz), transmitter and
// receiver enabled.
void uart2_rxtx_init(uint32_t baud, uint32_t freq);

// Waits until the data register is empty, then hands it the low byte of ch.
void uart2_write(int ch);

// Character hooks of the system-call layer.
int __io_putchar(int ch);
int __io_getchar(void);

#ifdef __cplusplus
}
#endif

#endif  // UART_H
