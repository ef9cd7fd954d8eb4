#pragma once
// Waveforms of the board's signals as a VCD file (GTKWave, PulseView,
// Surfer): the lines of the parts the board has (on the Tarnwick board the
// STEP and DIR lines, the USART2 lines, the encoder channels, the Nucleo's
// LED LD2 and button B1, the display bus (SCL on PB8, SDA on PB9, bit by
// bit) and the expander's eight outputs that drive the LCD), MCO1 and
// MCO2, and the probes' and external parts' lines; with --spi-flash the
// flash's SPI2 lines and chip select, with --spi-loopback SPI1's lines,
// each frame drawn bit by bit.
//
// Timescale 1 ns (board time is in picoseconds; times are rounded down to the
// nanosecond). A pin that nothing drives and no resistor pulls is `z`.
// SCL and SDA are what the wires carry: the I2C controller's conditions and
// bytes drawn at bit level (sim/core/i2c_wave.hpp) from the times the
// controller gives them, the slaves' acknowledges, and whatever else pulls
// a line low (a fault holding SDA, the pins driven as GPIO). The
// controller reports a byte when it is over, so changes are held back
// until no earlier edge can come and then written in time order.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "core/i2c_wave.hpp"

namespace tw {

class SpiController;
struct SpiWireFrame;

class VcdWriter {
public:
    // Writes to `out` (a file or standard output), which must outlive the
    // writer.
    // pins: more pins on the waveform, each named as the pin ("PA7").
    VcdWriter(Board& board, std::ostream& out, std::vector<std::pair<char, int>> pins = {});
    // finish() unless it ran.
    ~VcdWriter();
    // Writes everything held back, ends the waveforms at the present time
    // and flushes; false if the output could not be written.
    bool finish();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Value changes written so far.
    std::uint64_t changes() const noexcept { return changes_; }

    // Nanoseconds of the VCD time axis for a board time.
    static std::uint64_t to_ns(Picoseconds t) noexcept { return t / 1000; }  // board time is in ps

private:
    struct Event {
        int channel;
        char value;  // '0', '1', 'z'
    };
    void record(int channel, char value, Picoseconds t);
    void record_now(int channel, char value);
    void pump();
    void write_through(Picoseconds before);
    void emit(std::size_t signal, char value, Picoseconds t);
    void draw_spi(const SpiWireFrame& f, int first);

    Board& board_;
    std::ostream& out_;
    std::unique_ptr<I2cWave> wave_;
    std::vector<std::string> ids_;
    int signals_ = 0;                    // signals; input channels above are the bus's
    int scl_signal_ = -1, sda_signal_ = -1;
    int scl_pin_ = 0, sda_pin_ = 0, scl_wave_ = 0, sda_wave_ = 0;
    std::vector<char> written_;          // per signal: the value last written
    std::vector<char> state_;            // per input channel: the level now
    std::multimap<Picoseconds, Event> held_;  // equal times: in the order they came
    Picoseconds last_time_ = kNever;
    std::uint64_t changes_ = 0;
    bool finished_ = false;
    // With a part on an SPI bus (--spi-flash, --spi-loopback): that bus's
    // master, and the levels of the pins of the signals after the base ones.
    std::vector<const SpiController*> spis_;
    std::vector<std::function<char()>> extra_value_;
};

}  // namespace tw
