// Tarnwick application: brings up the peripherals in a fixed order, ramps
// the stepper motor up clockwise, then shows the measured shaft speed on the
// LCD about twice a second.

#include <stdio.h>
#include <string.h>

#include "Tarnwick.h"
#include "board.h"
#include "delay.h"
#include "i2c.h"
#include "lcd.h"
#include "stepper_motor.h"
#include "stm32f411.h"
#include "uart.h"

// Text of the speed, formatted anew on every pass of the display loop.
char char_lcd[20];

// Longest speed text written to row 1 so far: a shorter text is followed by
// spaces up to this length, so that no tail of an older text stays visible.
static size_t longest_speed_text __asm__("longest_speed_text");

namespace {

// The processor clock and USART2's bus clock (PCLK1) are both the board's
// one clock, the 16 MHz HSI, which the firmware never changes.
constexpr uint32_t kCoreClockHz = board::kClockHz;
constexpr uint32_t kPclk1Hz = board::kClockHz;
constexpr uint32_t kConsoleBaud = 115'200U;
constexpr uint32_t kRampBoundPrescaler = 1400U;
constexpr uint16_t kEncoderMaxCount = 1440U;
constexpr uint32_t kRefreshMs = 500U;

constexpr uint32_t kCpacrFpuFullAccess = SCB_CPACR_CP10_Msk | SCB_CPACR_CP11_Msk;
static_assert(kCpacrFpuFullAccess == 0xF00000U);

// CP10 and CP11 to full access (Cortex-M4 Generic User Guide 4.6.1). The
// architecture requires a DSB and an ISB before the first floating-point
// instruction may rely on the new access rights.
void fpu_enable() {
  set_bits(SCB->CPACR, kCpacrFpuFullAccess);
  __DSB();
  __ISB();
}

// The display loop holds every floating-point instruction of the main
// thread. Kept out of main so that no floating-point register is saved in
// main's prologue, before the FPU is on.
//
// A pass after a failed LCD transaction first sets the LCD up again and
// clears it (nothing reaches the LCD between the failure and that set-up),
// then writes both rows from column 0: the LCD shows what it would have shown
// without the fault. A set-up the bus does not let through is tried again on
// the next pass.
[[noreturn]] __attribute__((noinline)) void display_loop() {
  for (;;) {
    if (lcd_lost()) {
      lcd_restore();
    }
    setCursor(0, 0);
    lcd_send_string("Current RPM");
    const float speed = get_rpm();
    snprintf(char_lcd, sizeof char_lcd, "%0.5f", static_cast<double>(speed));
    setCursor(0, 1);
    lcd_send_string(char_lcd);
    const size_t length = strlen(char_lcd);
    if (length > longest_speed_text) {
      longest_speed_text = length;
    }
    for (size_t column = length; column < longest_speed_text; ++column) {
      lcd_send_data(' ');
    }
    delay(kRefreshMs);
  }
}

}  // namespace

int main(void) {
  fpu_enable();
  i2c_init();
  stepper_init(kRampBoundPrescaler);
  systick_init_ms(kCoreClockHz);  // interrupts enabled from here on
  uart2_rxtx_init(kConsoleBaud, kPclk1Hz);
  Encoder_init(kEncoderMaxCount);
  lcd_init();
  stepper_motor_clockwise();
  stepper_motor_start();  // returns when the ramp is over
  display_loop();
}
