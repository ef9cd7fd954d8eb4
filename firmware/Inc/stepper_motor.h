// Stepper motor drive: STEP on PA0 (TIM2 channel 1, PWM), DIR on PA1.
#ifndef STEPPER_MOTOR_H
#define STEPPER_MOTOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Ramp bound freq (a prescaler value: the ramp ends at freq + 1), pins and
// TIM2 set up, counter stopped, the start prescaler 40000 already in force
// (update generated), channel 1 output not yet enabled (STEP low).
void stepper_init(uint32_t freq);

// DIR (PA1) high: clockwise.
void stepper_motor_clockwise(void);

// DIR (PA1) low: counter-clockwise.
void stepper_motor_counter_clockwise(void);

// Enables the channel 1 output (STEP), starts the counter and ramps the
// prescaler down from 40000 to the bound plus one, 100 counted passes per
// value; returns when the ramp is over.
void stepper_motor_start(void);

// Stops the counter and forces STEP low. The channel stays in forced-inactive
// mode: stepper_init sets up PWM again.
void stepper_motor_stop(void);

#ifdef __cplusplus
}
#endif

#endif  // STEPPER_MOTOR_H
