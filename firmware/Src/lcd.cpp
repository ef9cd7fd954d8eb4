// HD44780-type 20 x 4 character LCD in 4-bit mode behind a PCF8574-type port
// expander. Every expander byte sets all eight outputs at once:
//
//   P7..P4 = D7..D4   P3 = backlight   P2 = E   P1 = RW   P0 = RS
//
// A byte goes to the controller as two nibbles, upper first; each nibble is
// presented with E high and taken on the falling edge of E (HD44780 datasheet,
// figure 25, 4-bit transfer). One instruction or character is therefore one
// I2C write of four expander bytes: nibble + E, nibble, nibble + E, nibble.
// The busy flag is never read; the waits of lcd_init and the bus time between
// transactions cover the execution times.
//
// A transaction the expander did not take whole (no acknowledge, the bus held
// or lost) leaves the controller in a state nobody knows: a lost instruction,
// text at the wrong address, or half a byte taken so that every later nibble
// lands in the wrong half. From then on the unit sends nothing until
// lcd_restore has brought the controller back to a known state: the 4-bit
// set-up again, from whichever state it is in, and a cleared display.

#include "lcd.h"

#include <stdint.h>

#include "delay.h"
#include "i2c.h"

constexpr char SLAVE_ADDRESS_LCD = 0x27;  // the expander's 7-bit address
constexpr char LCD_CLEARDISPLAY = 0x01;

namespace {

// Low bits of an expander byte: backlight on, RW = 0 (write), E, RS.
constexpr uint8_t kBacklight = 0x08U;
constexpr uint8_t kEnable = 0x04U;
constexpr uint8_t kRsData = 0x01U;

// A transaction failed since the last set-up: the controller's state is
// unknown, and nothing more is sent until it is set up again.
bool lost;

bool send(uint8_t* data_t, uint8_t length) {
  if (lost) {
    return false;
  }
  if (!lcd_write_i2c(SLAVE_ADDRESS_LCD, data_t, length)) {
    lost = true;
    return false;
  }
  return true;
}

void send_byte(char x, uint8_t rs) {
  const char data_u = static_cast<char>(x & 0xF0);
  const char data_l = static_cast<char>((x << 4) & 0xFF);
  uint8_t data_t[4];
  data_t[0] = static_cast<uint8_t>(data_u | kBacklight | kEnable | rs);
  data_t[1] = static_cast<uint8_t>(data_u | kBacklight | rs);
  data_t[2] = static_cast<uint8_t>(data_l | kBacklight | kEnable | rs);
  data_t[3] = static_cast<uint8_t>(data_l | kBacklight | rs);
  send(data_t, 4U);
}

// One instruction nibble on D7..D4 alone, taken on the falling edge of E:
// in 8-bit mode a whole instruction, in 4-bit mode one half of one.
void send_nibble(char nibble) {
  const char data_u = static_cast<char>((nibble << 4) & 0xF0);
  uint8_t data_t[2];
  data_t[0] = static_cast<uint8_t>(data_u | kBacklight | kEnable);
  data_t[1] = static_cast<uint8_t>(data_u | kBacklight);
  send(data_t, 2U);
}

// Function set, display off, clear, entry mode, display on: the set-up that
// follows the interface's wake-up.
void configure() {
  lcd_send_cmd(0x28);  // function set: 4-bit, two lines, 5 x 8 dots
  delay(1);
  lcd_send_cmd(0x08);  // display, cursor and blinking off
  delay(1);
  lcd_send_cmd(LCD_CLEARDISPLAY);
  // Clear display runs 1.52 ms at 270 kHz and up to about 2.2 ms on slower
  // controllers; delay(n) lasts between n - 1 and n ms, so 2 + 1 ms of waits
  // give it at least 2 ms.
  delay(2);
  delay(1);
  lcd_send_cmd(0x06);  // entry mode: increment, no shift
  delay(1);
  lcd_send_cmd(0x0C);  // display on, cursor and blinking off
}

static_assert((kBacklight | kEnable) == 0x0CU && (kBacklight | kEnable | kRsData) == 0x0DU);

}  // namespace

extern "C" {

// Out of line: every caller is in this file, so once inlined the linker's
// section garbage collection would drop the operation from the image.
__attribute__((noinline)) void lcd_send_cmd(char cmd) { send_byte(cmd, 0U); }

void lcd_send_data(char data) { send_byte(data, kRsData); }

// Initialisation by instruction from the controller's 8-bit power-up state
// (HD44780 datasheet, figure 24). Each 0x03 / 0x02 goes out as two nibbles:
// the upper nibble 0000 is taken as an 8-bit instruction with undriven low
// bits, the lower one as the function set proper (8-bit three times, then
// 4-bit). From the 0x28 on, every instruction arrives as a pair of nibbles.
void lcd_init(void) {
  delay(50);  // > 40 ms after power-up
  lcd_send_cmd(0x03);
  delay(5);  // > 4.1 ms
  lcd_send_cmd(0x03);
  delay(1);  // > 100 us
  lcd_send_cmd(0x03);
  delay(10);
  lcd_send_cmd(0x02);  // 4-bit interface
  delay(10);
  configure();
}

bool lcd_lost(void) { return lost; }

// The wake-up by single nibbles (HD44780 datasheet, figure 24, 4-bit
// interface) works from each state the controller can be in:
//   8-bit mode:             0011, 0011, 0011 function sets, 0010 to 4-bit;
//   4-bit, at a byte start: 0011 0011 is an 8-bit function set, then as above;
//   4-bit, half a byte in:  the first 0011 completes the byte begun (an
//                           instruction xxxx0011, at most a return home of
//                           1.52 ms, or a character), then as above.
// The 5 ms after the first nibble cover that instruction. The set-up that
// follows (configure) clears the display.
void lcd_restore(void) {
  lost = false;
  send_nibble(0x03);
  if (lost) {
    return;  // the bus is not back yet: nothing else is sent
  }
  delay(5);
  send_nibble(0x03);
  delay(1);
  send_nibble(0x03);
  delay(1);
  send_nibble(0x02);  // 4-bit interface, at a byte start
  delay(1);
  configure();
}

void setCursor(int a, int b) {
  switch (b) {
    case 0:
      lcd_send_cmd(static_cast<char>(0x80));
      break;
    case 1:
      lcd_send_cmd(static_cast<char>(0xC0));
      break;
    case 2:
      lcd_send_cmd(static_cast<char>(0x94));
      break;
    case 3:
      lcd_send_cmd(static_cast<char>(0xD4));
      break;
    default:
      break;
  }
  for (int i = 0; i < a; ++i) {
    lcd_send_cmd(0x14);  // cursor one place right
  }
}

void lcd_send_string(const char* str) {
  while (*str != '\0') {
    lcd_send_data(*str);
    ++str;
  }
}

}  // extern "C"
