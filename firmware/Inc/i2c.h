// I2C1 bus master on PB8 (SCL) and PB9 (SDA), standard mode, polled.
#ifndef I2C_H
#define I2C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Port B pins and I2C1 set up; the peripheral is enabled and idle.
void i2c_init(void);

// One write transaction: START, address byte (saddr << 1, write), length
// bytes of buffer, STOP. Returns once the STOP is requested: true when the
// address and every byte were acknowledged. Every wait is bounded; on a
// missing acknowledge, lost arbitration, bus error or time-out the
// transaction is abandoned with a STOP (a bus held low is cleared first) and
// the peripheral is left ready for the next one; the result is then false,
// as it is when the bus never came free and nothing was sent.
bool lcd_write_i2c(char saddr, uint8_t* buffer, uint8_t length);

#ifdef __cplusplus
}
#endif

#endif  // I2C_H
