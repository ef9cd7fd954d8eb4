// Encoder speed measurement.
//
// TIM3 counts both edges of both encoder channels (encoder mode 3, RM0383
// 13.3.12) and wraps every max_count + 1 counts, up or down; every wrap is an
// update event and raises the TIM3 interrupt. The handler times one wrap in
// two with millis(): odd update events open a measurement, even ones close it
// and store its length in milliseconds in `time`.
//
// This unit must not see <time.h> (directly or through <sys/stat.h> and the
// like): its global `time` would clash with the C library's time().

#include "Tarnwick.h"

#include "board.h"
#include "delay.h"
#include "stm32f411.h"

// millis() at the update event that opened the current measurement.
volatile uint64_t first;
// Measurement phase: 0 = none open (the next update opens one), 1 = open.
volatile uint64_t dir;
// Length of the last closed measurement in ms (a whole number); 0 until then.
volatile float time;
// Revolutions per second from the last get_rpm() call with a non-zero period.
float frequency;
// Low 32 bits of millis() at the latest update event of either kind.
volatile uint32_t last_update_ms;

namespace {

// A turning shaft raises an update event at least once per measured period.
// None for twice that long (and never less than this floor, to stay clear of
// the 1 ms resolution of short periods) means the shaft has stopped.
constexpr float kStallFloorMs = 50.0F;

using board::kEncoderA;
using board::kEncoderB;
// Both pins in one port, and in AFRL.
static_assert(kEncoderA.port == kEncoderB.port && board::afr_index(kEncoderA) == 0U &&
              board::afr_index(kEncoderB) == 0U);

// Both pins in alternate-function mode (10): the upper bit of each field
// set, the lower one cleared.
constexpr uint32_t kModerAfHigh =
    board::moder_bits(kEncoderA, 0b10U) | board::moder_bits(kEncoderB, 0b10U);
constexpr uint32_t kModerAfLow =
    board::moder_bits(kEncoderA, 0b01U) | board::moder_bits(kEncoderB, 0b01U);
constexpr uint32_t kAfTim3 = 2U;
constexpr uint32_t kAfrlTim3 =
    board::afr_bits(kEncoderA, kAfTim3) | board::afr_bits(kEncoderB, kAfTim3);
constexpr uint32_t kCcmr1InputsOnTi = TIM_CCMR1_CC1S_0 | TIM_CCMR1_CC2S_0;
constexpr uint32_t kSmcrEncoderMode3 = TIM_SMCR_SMS_0 | TIM_SMCR_SMS_1;
static_assert(kModerAfHigh == 0xA00U && kModerAfLow == 0x500U);
static_assert(kAfrlTim3 == 0x220000U);
static_assert(kCcmr1InputsOnTi == 0x101U);
static_assert((TIM_CCER_CC1P | TIM_CCER_CC2P) == 0x22U);
static_assert(kSmcrEncoderMode3 == 0x3U);

}  // namespace

extern "C" {

void Encoder_init(uint16_t max_count) {
  set_bits(RCC->APB1ENR, RCC_APB1ENR_TIM3EN);
  set_bits(RCC->AHB1ENR, board::port_clock(kEncoderA));
  // PB4, PB5: alternate function (mode 10), AF2 = TIM3_CH1 / TIM3_CH2.
  set_bits(board::gpio(kEncoderA)->MODER, kModerAfHigh);
  clear_bits(board::gpio(kEncoderA)->MODER, kModerAfLow);
  set_bits(board::gpio(kEncoderA)->AFR[0], kAfrlTim3);
  TIM3->ARR = max_count;
  // IC1 on TI1, IC2 on TI2, both non-inverted; count on every edge of both.
  set_bits(TIM3->CCMR1, kCcmr1InputsOnTi);
  clear_bits(TIM3->CCER, TIM_CCER_CC1P | TIM_CCER_CC2P);
  set_bits(TIM3->SMCR, kSmcrEncoderMode3);
  set_bits(TIM3->DIER, TIM_DIER_UIE);
  NVIC_EnableIRQ(TIM3_IRQn);
  set_bits(TIM3->CR1, TIM_CR1_CEN);
}

void TIM3_IRQHandler(void) {
  if (TIM3->SR == 0U) {
    return;
  }
  const bool closing = (dir == 1U);
  const uint64_t now = millis();
  if (closing) {
    time = static_cast<float>(now - first);
    dir = 0U;
  } else {
    first = now;
    dir = 1U;
  }
  last_update_ms = static_cast<uint32_t>(now);
  clear_bits(TIM3->SR, TIM_SR_UIF);
}

float get_rpm(void) {
  const float period_ms = time;
  if (period_ms != 0.0F) {
    // Read the event time before the clock: an update landing in between
    // then only shortens the apparent silence.
    const uint32_t last = last_update_ms;
    const uint32_t silent_ms = static_cast<uint32_t>(millis()) - last;
    const float twice_period = 2.0F * period_ms;
    const float limit_ms = (twice_period > kStallFloorMs) ? twice_period : kStallFloorMs;
    if (static_cast<float>(silent_ms) > limit_ms) {
      return 0.0F;
    }
  }
  const float period_s = period_ms / 1000.0F;
  if (period_s == 0.0F) {
    return 0.0F;
  }
  frequency = 1.0F / period_s;
  return frequency * 60.0F;
}

}  // extern "C"
