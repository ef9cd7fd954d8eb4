/* Static data of a chosen size, linked with the firmware's memory layout:
   the layout must accept it while heap and stack reserves still fit, and
   reject it otherwise. STATIC_BYTES is set on the command line. */
volatile char static_data[STATIC_BYTES];

void Reset_Handler(void) {
    static_data[0] = 1;
    for (;;) {
    }
}
