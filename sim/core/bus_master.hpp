#pragma once
// What a bus master other than the core (a DMA controller) reaches through
// the chip's bus matrix: SRAM, flash and system memory (read only), and the
// peripherals behind the bus, with their clock gates. The core's own
// buses (the SRAM bit-band alias, the private peripheral bus) are not on
// the matrix: an access there, to nothing, or a write to flash is a bus
// error, which the master sees as a failed access.
//
// A write into SRAM is a change of memory the core did not make: the loop
// accelerator forgets every loop proof that memory could break, as a core
// store or an interrupt would.
#include <cstdint>
#include <optional>

namespace tw {

class BusMaster {
public:
    virtual ~BusMaster() = default;
    // 1, 2 or 4 bytes at an address aligned to its size; nullopt: a bus error.
    virtual std::optional<std::uint32_t> read(std::uint32_t addr, unsigned size) = 0;
    // false: a bus error (nothing is written).
    virtual bool write(std::uint32_t addr, unsigned size, std::uint32_t value) = 0;
};

}  // namespace tw
