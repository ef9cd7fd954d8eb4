// Millisecond timebase on the Cortex-M4 SysTick timer.
#ifndef DELAY_H
#define DELAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Milliseconds since systick_init_ms started the tick; 0 before that.
// Masks and then unmasks interrupts (PRIMASK), unconditionally.
uint64_t millis(void);

// Starts the 1 kHz tick from the processor clock freq (Hz, at least 2000)
// and leaves interrupts globally enabled.
void systick_init_ms(uint32_t freq);

// Busy-waits until delay milliseconds have elapsed (between delay - 1 and
// delay ms, as the start falls anywhere within a tick). Needs the tick.
void delay(uint32_t delay);

#ifdef __cplusplus
}
#endif

#endif  // DELAY_H
