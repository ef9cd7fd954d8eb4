#pragma once
// A frame-level model of a four-wire SPI bus: SCK, MOSI and MISO shared by
// the parts on it, each part with a chip-select line of its own (active
// low) or none (a part that always listens, such as a jumper from MOSI to
// MISO). The master (the chip's SPI block) calls transfer() at the moment a
// frame's last bit is sampled; the parts see it as bytes, most significant
// bit first, in the order the bits crossed the wire.
//
// - Frames of 8 or 16 bits, MSB or LSB first: the bus lays the frame's bits
//   on the wire in the master's order and cuts the wire into bytes for the
//   parts, so an LSB-first byte reaches a part bit-reversed and a 16-bit
//   MSB-first frame reaches it as its high byte, then its low byte.
// - Clock modes: mode n is CPOL = n >> 1, CPHA = n & 1. Modes 0 and 3 sample
//   on rising SCK edges, 1 and 2 on falling ones. A part names the modes it
//   works in; in another mode it samples on the edges the other side
//   changes its data on. A receiver that takes its bit at the edge where the
//   sender moves on to the next one gets the bit before: with the master in
//   CPHA = 1 (it changes MOSI on the leading edge) the part receives every
//   bit one place late; with the master in CPHA = 0 the master receives MISO
//   one place late. The bit before the first is the line's level before the
//   frame (the last bit the same direction carried). The part is told the
//   mode of each frame (clock()) and warns as its datasheet would.
// - Selection: a part takes part in a frame when its chip select is low at
//   the frame's end (a select that moves in the middle of a frame counts as
//   it is at the end; a part never sees half a byte). It hears every edge of
//   its select line.
// - MISO: the parts that drive it in a frame; several in one frame resolve
//   as a wired AND (a low wins); with none the master reads the level its
//   MISO input has when nothing drives it (given with the frame).
// - MOSI not driven (the master receiving only): the parts shift in the
//   level MOSI has on its own.
// What is not modelled: three-wire parts (one data line for both
// directions), the timing inside a frame (set-up and hold times), clock
// stretching of any kind (SPI has none).
#include <cstdint>
#include <optional>
#include <vector>

namespace tw {

class Line;

// One part on the bus.
class SpiDevice {
public:
    virtual ~SpiDevice() = default;
    // Chip select asserted (true: the line went low) or released.
    virtual void select(bool /*selected*/) {}
    // The clock of the frame that follows (mode 0..3, SCK frequency), before
    // its bytes.
    virtual void clock(unsigned /*mode*/, double /*sck_hz*/) {}
    // One byte: what the part shifted in from MOSI; returns what it shifted
    // out on MISO (nullopt: MISO left undriven).
    virtual std::optional<std::uint8_t> exchange(std::uint8_t mosi) = 0;
    // The clock modes the part works in, one bit each (bit n: mode n).
    virtual unsigned modes() const { return 0b1001u; }
};

struct SpiFrame {
    std::uint32_t mosi = 0;   // the frame the master shifts out
    bool mosi_driven = true;  // false: the master leaves MOSI alone
    unsigned bits = 8;        // 8 or 16
    bool lsb_first = false;
    unsigned mode = 0;  // CPOL << 1 | CPHA
    double sck_hz = 0;
    bool mosi_idle = true;  // MOSI's level when nothing drives it
    bool miso_idle = true;  // MISO's level when nothing drives it
};

class SpiBus {
public:
    SpiBus() = default;
    ~SpiBus();
    SpiBus(const SpiBus&) = delete;
    SpiBus& operator=(const SpiBus&) = delete;

    // The part is not owned and must outlive the bus; so must its select
    // line. cs == nullptr: always selected.
    void attach(SpiDevice& device, Line* cs = nullptr);

    // A frame, at the moment its last bit is sampled: the frame the master
    // receives on MISO.
    std::uint32_t transfer(const SpiFrame& frame);

    std::uint64_t frames() const noexcept { return frames_; }

private:
    struct Attached {
        SpiDevice* device;
        Line* cs;
        // The last bit the part drove on MISO (the line's level before the
        // next frame while it is selected).
        bool last_miso = false;
    };
    bool selected(const Attached& a) const;

    std::vector<Attached> parts_;
    bool last_mosi_ = false;  // the last bit on MOSI
    std::uint64_t frames_ = 0;
};

}  // namespace tw
