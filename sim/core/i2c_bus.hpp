#pragma once
// A byte-level model of a two-wire I2C bus: SCL and SDA are open-drain lines
// with pull-ups, every attached part sees the same conditions and bytes.
// The master (the chip's I2C controller) calls start / address / write /
// read / stop at the moments those events complete on the wire; a byte is
// acknowledged when at least one part pulls SDA low in its ninth clock.
//
// Board fault: SDA held low by something on the bus (a part stuck mid-byte,
// a short). What every attached part and the master see:
//   - holding SDA low while SCL is high (the bus idle, or a master that has
//     let go of the lines) is a start condition for the parts;
//   - releasing it while SCL is high is a stop condition; a master that is
//     still driving the transfer (holding SCL low between its bytes) sees no
//     condition, only SDA going high again;
//   - a master that sends a 1 bit while SDA is held low loses arbitration
//     (that is the master's business: it asks sda_held_low());
//   - the ninth clock of a byte sent while SDA is held low reads as an ACK,
//     and a byte read while it is held low reads 0x00 (the master's NACK
//     does not reach the parts: they see an acknowledge).
// A stop condition a master sends while SDA is held low never reaches the
// wire; the parts see the stop when the line is released.
//
// A part can hold SDA low too: one the master acknowledged in a read goes
// on to send its next byte and drives that byte's first bit; when it is a 0
// and the master stops clocking (a stop or repeated start after an
// acknowledged last byte), SDA stays low until SCL clocks move the part on
// to a 1 bit or past the byte. Those clocks come from whatever moves SCL
// while no master transfer runs (scl_edge: a bus clear by hand).
#include <cstdint>
#include <functional>
#include <vector>

namespace tw {

// One part on the bus. Calls come at the end of the event on the wire: the
// start condition, the ninth clock of a byte (the acknowledge), the stop.
class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // A start (or repeated start) condition.
    virtual void start() {}
    // The address byte (7-bit address << 1 | R/W). True: the part ACKs.
    virtual bool address(std::uint8_t addr_byte) = 0;
    // A data byte written by the master to the addressed part. True: ACK.
    virtual bool write(std::uint8_t /*byte*/) { return false; }
    // A data byte the addressed part sends to the master (0xFF: released).
    virtual std::uint8_t read() { return 0xFF; }
    // The master's ninth clock after a byte read from the part: true for an
    // acknowledge (the part goes on with the next byte), false for a NACK
    // (the part lets go of SDA until the next start or stop).
    virtual void read_acknowledged(bool /*ack*/) {}
    // A stop condition.
    virtual void stop() {}
    // SCL frequency of the byte that follows (called before each address,
    // write and read), for parts with a rated maximum clock.
    virtual void scl_frequency(double /*hz*/) {}
    // The part pulls SDA low now, between the master's transfers.
    virtual bool holds_sda() const { return false; }
    // A falling SCL edge that no master transfer made.
    virtual void scl_falling() {}
};

class I2cBus {
public:
    // The part is not owned; it must outlive the bus.
    void attach(I2cDevice& device);

    // ---- board fault
    void hold_sda_low(bool held);
    // SDA is low: held by the fault above or by a part (see above).
    bool sda_held_low() const;
    // SCL moved while no master transfer runs (the lines driven by hand).
    void scl_edge(bool level);
    // Called after every change of the lines that a master has to look at
    // (SDA held or released).
    void on_line_change(std::function<void()> listener);

    // ---- master side, at the moment each event completes on the wire
    void start(double scl_hz);
    // True when some part acknowledged (or SDA is held low).
    bool address(std::uint8_t addr_byte, double scl_hz);
    bool write(std::uint8_t byte, double scl_hz);
    // A byte read from the addressed parts, then the master's acknowledge
    // (master_ack) or NACK in the ninth clock.
    std::uint8_t read(double scl_hz, bool master_ack);
    // The master's stop condition (deferred while SDA is held low).
    void stop();
    // The master lets go of both lines without a proper stop (lost
    // arbitration, disabled, reset): a stop for the parts when SDA rises.
    void release();

    // A start seen on the wire and no stop yet.
    bool in_transaction() const noexcept { return open_; }
    // A master is between its start and its stop (or release).
    bool master_active() const noexcept { return master_active_; }
    double scl_hz() const noexcept { return scl_hz_; }

private:
    bool part_holds_sda() const;
    void notify_start();
    void notify_stop();
    void lines_changed();

    std::vector<I2cDevice*> devices_;   // not owned
    std::vector<I2cDevice*> selected_;  // parts that acknowledged the address
    std::vector<std::function<void()>> listeners_;
    bool sda_held_ = false;
    bool open_ = false;
    bool master_active_ = false;
    bool scl_ = true;
    double scl_hz_ = 0.0;
};

}  // namespace tw
