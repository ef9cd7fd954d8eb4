// Stepper motor drive. TIM2 channel 1 in PWM mode 1 makes the STEP pulses on
// PA0: ARR = 10 gives a period of 11 prescaled clocks, CCR1 = 5 keeps STEP
// high for the first 5. PA1 carries DIR. The ramp lowers the prescaler one
// step per counted wait. PSC is preloaded (RM0383 13.3.1): a written value
// takes effect at the next update event, when the current STEP period ends.
// stepper_init therefore generates an update (EGR.UG) once the time base is
// written, so the first STEP period already runs on the ramp's start value.

#include "stepper_motor.h"

#include "board.h"
#include "stm32f411.h"

// The alternate function that connects the STEP pin to TIM2 channel 1.
constexpr uint32_t TIM2_AF = 0x01U;

// Ramp bound: the ramp ends with the prescaler at frequency_step + 1.
uint32_t frequency_step;

namespace {

constexpr uint32_t kRampStartPrescaler = 40000U;
constexpr uint32_t kAutoReload = 10U;
constexpr uint32_t kCompare = 5U;
constexpr uint32_t kWaitPasses = 100U;
constexpr uint32_t kOc1mPwm1 = TIM_CCMR1_OC1M_2 | TIM_CCMR1_OC1M_1;  // 110
constexpr uint32_t kOc1mForceInactive = TIM_CCMR1_OC1M_2;            // 100
static_assert(kOc1mPwm1 == 0x60U);

using board::kDir;
using board::kStep;
static_assert(kStep.port == kDir.port);  // one port clock enable for both
// STEP in alternate-function mode (10), DIR an output (01).
constexpr uint32_t kModerStepAfHigh = board::moder_bits(kStep, 0b10U);
constexpr uint32_t kModerStepAfLow = board::moder_bits(kStep, 0b01U);
constexpr uint32_t kModerDirOutput = board::moder_bits(kDir, 0b01U);
static_assert(kModerStepAfHigh == GPIO_MODER_MODER0_1 && kModerStepAfLow == GPIO_MODER_MODER0_0 &&
              kModerDirOutput == GPIO_MODER_MODER1_0);
static_assert(board::afr_index(kStep) == 0U &&
              board::afr_bits(kStep, TIM2_AF) == (TIM2_AF << GPIO_AFRL_AFSEL0_Pos));
static_assert(board::pin_bit(kDir) == GPIO_ODR_OD1);

}  // namespace

extern "C" {

void stepper_init(uint32_t freq) {
  frequency_step = freq;
  set_bits(RCC->AHB1ENR, board::port_clock(kStep));
  // PA0: alternate function (mode 10); PA1: output (mode 01).
  set_bits(board::gpio(kStep)->MODER, kModerStepAfHigh);
  clear_bits(board::gpio(kStep)->MODER, kModerStepAfLow);
  set_bits(board::gpio(kDir)->MODER, kModerDirOutput);
  set_bits(board::gpio(kStep)->AFR[0], board::afr_bits(kStep, TIM2_AF));
  set_bits(RCC->APB1ENR, RCC_APB1ENR_TIM2EN);
  clear_bits(TIM2->CR1, TIM_CR1_CEN);
  set_bits(TIM2->CCMR1, kOc1mPwm1);
  // CC1E waits for stepper_motor_start: with the counter stopped at 0 and
  // CCR1 = 5, OC1REF is already high (CNT < CCR1), and an enabled output
  // would raise STEP now, before DIR is set.
  TIM2->PSC = kRampStartPrescaler;
  TIM2->ARR = kAutoReload;
  TIM2->CCR1 = kCompare;
  // UG loads the preloaded PSC into the prescaler in force and clears the
  // counter and the prescaler counter (RM0383 13.4.6). It sets UIF, which
  // raises nothing: DIER stays 0. Without it the first period after CEN
  // would run at the reset prescaler 0, a STEP pulse of well under 1 us.
  TIM2->EGR = TIM_EGR_UG;
}

void stepper_motor_clockwise(void) { set_bits(board::gpio(kDir)->ODR, board::pin_bit(kDir)); }

void stepper_motor_counter_clockwise(void) {
  clear_bits(board::gpio(kDir)->ODR, board::pin_bit(kDir));
}

void stepper_motor_start(void) {
  // STEP goes high here, with DIR already set, and the first period begins.
  set_bits(TIM2->CCER, TIM_CCER_CC1E);
  set_bits(TIM2->CR1, TIM_CR1_CEN);
  for (uint32_t i = kRampStartPrescaler; i > frequency_step; --i) {
    TIM2->PSC = i;
    // Paced by instruction execution alone: the volatile counter makes every
    // pass a load, compare and store, so the loop cannot be folded away.
    volatile uint32_t pass = 0U;
    while (pass < kWaitPasses) {
      pass = pass + 1U;
    }
  }
}

void stepper_motor_stop(void) {
  clear_bits(TIM2->CR1, TIM_CR1_CEN);
  // OC1M = 100, forced inactive: OC1REF goes low at once, whatever the
  // counter holds (RM0383 13.4.7), and STEP stays low.
  clear_bits(TIM2->CCMR1, TIM_CCMR1_OC1M);
  set_bits(TIM2->CCMR1, kOc1mForceInactive);
}

}  // extern "C"
