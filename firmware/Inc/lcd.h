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

// True once a transaction to the LCD has failed: nothing is sent from then
// on until lcd_restore (the controller's state is unknown).
bool lcd_lost(void);

// Brings the controller back to a known state from any state it may be in
// (8-bit, 4-bit, half a byte taken): the 4-bit set-up again, the display
// cleared, display on, cursor off, as lcd_init leaves it. Waits with delay();
// lcd_lost() tells whether it got through.
void lcd_restore(void);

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
