// Millisecond timebase: SysTick wraps every freq / 1000 processor cycles
// (DUI0553 4.4: the exception pends on the count from 1 to 0, the period is
// LOAD + 1 cycles) and its handler counts the wraps in a 64-bit counter.

#include "delay.h"

#include "stm32f411.h"

// Ticks since systick_init_ms: written by SysTick_Handler only.
volatile uint64_t ms;
// Copy of ms made by the latest millis() call, from any caller.
volatile uint64_t rms;

namespace {

constexpr uint32_t kSysTickPriority = 7U;

}  // namespace

extern "C" {

uint64_t millis(void) {
  __disable_irq();
  rms = ms;
  __enable_irq();
  return rms;
}

void systick_init_ms(uint32_t freq) {
  __disable_irq();
  SysTick->LOAD = freq / 1000U - 1U;
  SysTick->VAL = 0U;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  NVIC_SetPriority(SysTick_IRQn, kSysTickPriority);
  __enable_irq();
}

void delay(uint32_t delay) {
  const uint64_t start = millis();
  while ((millis() - start) < static_cast<uint64_t>(delay)) {
  }
}

// The 64-bit increment is a load, add and store of two words. TIM3's
// handler outranks this one and reads ms through millis(); without masking
// it could pre-empt between the two word stores and see the low word wrapped
// but the high word not yet carried (once every 2^32 ms). PRIMASK is clear on
// entry to this handler, so the unconditional unmask restores the entry state.
void SysTick_Handler(void) {
  __disable_irq();
  ms = ms + 1U;
  __enable_irq();
}

}  // extern "C"
