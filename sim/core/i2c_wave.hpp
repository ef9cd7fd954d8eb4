#pragma once
// The two wires of an I2C bus at bit level, drawn from what a byte-level
// master reports about each condition and byte it has put on the bus, with
// its times. The result is the level that the master's and the slaves'
// open-drain drivers leave on SCL and SDA (high: every driver lets go),
// edge by edge, for waveform files and protocol decoders. Whatever else
// pulls a line low (a fault, a pin driven as GPIO) is ANDed in by the user.
//
// Layout of each piece (the timing diagram of the I2C-bus standard, UM10204):
//   clock    a period is SCL low for tLOW, then high for tHIGH;
//   byte     nine periods from its first falling SCL edge: eight bits, MSB
//            first, then the acknowledge. The sender changes SDA tLOW/4
//            (at most 0.9 us) after SCL falls (data hold) and keeps it
//            while SCL is high; for the ninth clock it lets go and the
//            receiver pulls SDA low (ACK) or leaves it high (NACK), letting
//            go as long after the ninth falling edge. SCL stays low after the ninth clock until
//            the master goes on: that is the clock held low (stretched)
//            while the software behind the master is late;
//   start    from an idle bus: SDA falls where the condition begins, SCL
//            falls where it ends;
//   repeated start (SCL low): SDA let go a quarter in, SCL rises half
//            way, SDA falls three quarters in, SCL falls at the end;
//   stop     (SCL low): SDA pulled low a quarter in, SCL rises half way,
//            SDA rises at the end;
//   cut byte a byte that ends early (the master lost arbitration): its
//            edges up to that moment, then the master lets go of both lines;
//   release  the master lets go of both lines (disabled, lost, unrouted).
// The times of conditions are the master's own (a condition that is
// shorter than the standard's set-up and hold times is drawn
// compressed within it).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "core/time.hpp"

namespace tw {

struct I2cClock {
    Picoseconds high = 0;  // tHIGH
    Picoseconds low = 0;   // tLOW
    Picoseconds period() const noexcept { return high + low; }
};

// One thing a master put on the bus, reported once it is over.
struct I2cSegment {
    enum class Kind : std::uint8_t { Start, Byte, Stop, Release };
    Kind kind = Kind::Release;
    Picoseconds begin = 0;
    Picoseconds end = 0;        // Release: the moment both lines are let go
    I2cClock clock;             // Byte
    std::uint8_t value = 0xFF;  // Byte: the eight bits on SDA, MSB first
    bool ack = false;           // Byte: SDA low in the ninth clock
    bool from_slave = false;    // Byte: a slave sends the bits, the master acknowledges
};

class I2cWave {
public:
    // Called with the bus drivers' combined levels each time one changes
    // (all edges at one instant applied first), in time order.
    using Sink = std::function<void(Picoseconds time, bool scl, bool sda)>;
    explicit I2cWave(Sink sink) : sink_(std::move(sink)) {}

    // Segments must come in the order they happened on the bus.
    void add(const I2cSegment& s);
    // Earliest edge drawn but not yet passed to the sink (an acknowledge
    // let go after the end of its byte), if any.
    std::optional<Picoseconds> pending_from() const;
    // Passes every drawn edge to the sink.
    void flush();

    bool scl() const noexcept { return master_scl_; }
    bool sda() const noexcept { return master_sda_ && slave_sda_; }

private:
    enum class Driver : std::uint8_t { MasterScl, MasterSda, SlaveSda };
    struct Edge {
        Driver driver;
        bool level;
    };
    void put(Picoseconds t, Driver d, bool level);
    void apply_through(Picoseconds t);
    void add_byte(const I2cSegment& s);

    Sink sink_;
    std::multimap<Picoseconds, Edge> pending_;  // equal times: in the order drawn
    // Driver levels as last applied (true: let go), and as drawn so far.
    bool master_scl_ = true, master_sda_ = true, slave_sda_ = true;
    bool drawn_scl_ = true;
    bool out_scl_ = true, out_sda_ = true;
};

}  // namespace tw
