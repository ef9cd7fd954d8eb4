#pragma once
// PCF8574 remote 8-bit I/O expander for the I2C bus (NXP/TI datasheets).
//
// - Slave address 0100 A2 A1 A0 (0x20..0x27; the PCF8574A answers at
//   0x38..0x3F: just another address here). The part acknowledges its
//   address for writes and reads.
// - Write: each data byte is acknowledged and then drives P7..P0 (the
//   outputs change right after the acknowledge clock); every further byte
//   of the same transaction overwrites them.
// - Quasi-bidirectional pins: a 0 is driven low (strong), a 1 is a weak
//   pull-up that an external part may pull low. Power-up: all 1 (0xFF).
//   A pin is read as an input by writing 1 to it first.
// - Read (R/W = 1): each byte is the pin levels (output latch AND what
//   external parts pull low), taken at the acknowledge clock before it: the
//   address acknowledge for the first byte, the master's acknowledge of the
//   previous byte for each further one. The part sends bytes for as long as
//   the master acknowledges them; after a NACK it lets go of SDA until the
//   next start or stop. The outputs do not change during a read.
// - Acknowledged and then left (the master sends a stop or repeated start
//   instead of clocking the next byte): the part drives the first bit of
//   that byte; a 0 holds SDA low. Each further falling SCL edge (a bus
//   clear) moves it to the next bit; after the eighth it lets go, as after
//   a NACK. A start condition resets it.
// - Rated SCL: 100 kHz. Above that the part keeps working here, but a
//   warning "i2c-too-fast" (with the frequency) is given, at most once per
//   transaction.
// Board options (Presence):
//   Present          as above;
//   Absent           not on the board: never acknowledges, outputs unused;
//   NotAcknowledging on the board and addressed (acknowledges its address)
//                    but acknowledges no data byte and latches none.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/i2c_bus.hpp"

namespace tw {

class Pcf8574 final : public I2cDevice {
public:
    enum class Presence : std::uint8_t { Present, Absent, NotAcknowledging };
    static constexpr double kMaxSclHz = 100'000.0;

    Pcf8574(std::string name, Diagnostics& diag, std::uint8_t address7 = 0x27);

    void set_presence(Presence p) noexcept { presence_ = p; }
    Presence presence() const noexcept { return presence_; }
    std::uint8_t address7() const noexcept { return address7_; }

    // The output latch (what the part drives: 0 strong low, 1 weak high).
    std::uint8_t outputs() const noexcept { return latch_; }
    // Pin levels: the latch with the pins an external part pulls low.
    std::uint8_t pins() const;
    // Board side: pins that something outside pulls low (bit set = low).
    void set_external_low(std::uint8_t mask) noexcept { pulled_low_ = mask; }
    // A part driving the pins: asked, whenever the levels are taken, which
    // pins it pulls low now (bit set = low).
    void add_driver(std::function<std::uint8_t()> pulls_low);

    // Called with the new output byte right after each written byte's
    // acknowledge (also when the value does not change).
    void on_output(std::function<void(std::uint8_t)> listener);

    std::uint64_t bytes_written() const noexcept { return bytes_written_; }
    std::uint64_t transactions() const noexcept { return transactions_; }
    // Bytes sent to a master in read transactions.
    std::uint64_t bytes_read() const noexcept { return bytes_read_; }

    // I2cDevice
    void start() override;
    bool address(std::uint8_t addr_byte) override;
    bool write(std::uint8_t byte) override;
    std::uint8_t read() override;
    void read_acknowledged(bool ack) override;
    void stop() override;
    void scl_frequency(double hz) override;
    bool holds_sda() const override;
    void scl_falling() override;

private:
    std::string name_;
    Diagnostics& diag_;
    std::uint8_t address7_;
    Presence presence_ = Presence::Present;
    std::uint8_t latch_ = 0xFF;
    std::uint8_t pulled_low_ = 0;
    bool speed_warned_ = false;  // in this transaction
    bool addressed_ = false;
    bool sending_ = false;            // addressed for a read and not yet NACKed
    unsigned bit_ = 0;                // the bit of read_shift_ on SDA, 7 first
    std::uint8_t read_shift_ = 0xFF;  // the levels taken at the last acknowledge
    std::vector<std::function<std::uint8_t()>> drivers_;
    std::uint64_t bytes_written_ = 0, bytes_read_ = 0;
    std::uint64_t transactions_ = 0;
    std::vector<std::function<void(std::uint8_t)>> listeners_;
};

}  // namespace tw
