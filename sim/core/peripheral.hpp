#pragma once
// A memory-mapped block of the chip. The bus hands each access to the block
// that claims its address, with the offset from the block's base, the width
// in bytes (1, 2 or 4) and, for writes, the value as the core put it on the
// bus (already shifted to the access's own lanes: a byte store of 0x70 to
// offset 0x23 arrives as offset 0x23, size 1, value 0x70).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/diagnostics.hpp"

namespace tw {

namespace reg {
class BankCore;
}

class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual std::string_view name() const = 0;
    virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
    virtual void write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
    // Back to the reset state (a board reset).
    virtual void reset() {}
    // A system reset (the NRST pin, SYSRESETREQ): the same as reset() but
    // for state that only a power-on reset clears.
    virtual void system_reset() { reset(); }
    // True for a register whose read gives the value the last read gave
    // and leaves the block as that read left it, for as long as no event
    // fires and nothing writes to the chip: a status register whose flags
    // only events and writes change, and whose read side effects (the
    // first half of a clear sequence) are the same the second time. The
    // core may then skip the repeats of a loop that polls it. Not for a
    // data register that a read empties, nor a counter that time moves.
    virtual bool read_repeats(std::uint32_t /*offset*/) const { return false; }
    // The block's registers as declared and as they hold now, for listing
    // and saving them (nullptr: a block without a register bank).
    virtual const reg::BankCore* registers() const noexcept { return nullptr; }
    // The clock the block counts (its kernel clock) from now on, as the
    // chip's clock tree gives it; blocks that count none ignore it.
    virtual void set_clock(ClockRate) {}

protected:
    explicit Peripheral(Diagnostics& diag) : diag_(diag) {}

    // An access to a register that the model does not implement: loudly
    // reported, reads 0, writes ignored.
    std::uint32_t unmodelled(std::uint32_t offset, bool is_write);

    // Merges a narrow write into a 32-bit register image.
    static std::uint32_t merge(std::uint32_t old, std::uint32_t offset, unsigned size,
                               std::uint32_t value) noexcept {
        const unsigned shift = (offset & 3u) * 8u;
        const std::uint32_t mask = (size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8u)) - 1u)) << shift;
        return (old & ~mask) | ((value << shift) & mask);
    }
    // Extracts a narrow read from a 32-bit register image.
    static std::uint32_t lane(std::uint32_t reg, std::uint32_t offset, unsigned size) noexcept {
        const unsigned shift = (offset & 3u) * 8u;
        const std::uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8u)) - 1u);
        return (reg >> shift) & mask;
    }

    Diagnostics& diag_;
};

// Receives the interrupt request lines of the device peripherals (IRQ 0..85).
// STM32 peripheral requests are levels: asserted while the flag and its
// enable are both set.
class IrqSink {
public:
    virtual ~IrqSink() = default;
    virtual void set_irq_level(int irq, bool level) = 0;
};

}  // namespace tw
