// 20 x 4 character LCD (HD44780 type, 4-bit mode) behind a PCF8574-type
// I2C port expander.
#ifndef LCD_H
#define LCD_H

#ifdef __cplusplus
extern "C" {
#endif

// Initialisation by instruction: 4-bit interface, two lines, display on,
// cleared, cursor off, increment without shift. Waits with delay().
void lcd_init(void);

// One instruction byte, as two nibbles (one I2C transaction of four bytes).
void lcd_send_cmd(char cmd);

// One character byte at the cursor.
void lcd_send_data(char data);

// Cursor to row b (0 .. 3; any other row leaves the address as it is), then
// `a` shifts of the cursor one place to the right, one instruction each.
void setCursor(int a, int b);

// Every byte before the terminating zero, in order, as characters.
void lcd_send_string(const char* str);

#ifdef __cplusplus
}
#endif

#endif  // LCD_H
