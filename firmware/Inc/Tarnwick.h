// Shaft speed from a quadrature encoder counted by TIM3 (PB4, PB5).
#ifndef TARNWICK_H
#define TARNWICK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Clocks, pins, TIM3 in encoder mode 3 wrapping every max_count + 1 counts,
// and the TIM3 update interrupt; the counter runs from here on.
void Encoder_init(uint16_t max_count);

// Counter wraps per minute from the last timed wrap; 0 while no wrap has been
// timed, and once the shaft has stopped.
float get_rpm(void);

#ifdef __cplusplus
}
#endif

#endif  // TARNWICK_H
