/*
 * Serves reads and writes for a bus master other than the core, choosing the target by address.
 * Memory ranges are tried first and go straight to the machine; peripheral addresses go through
 * its bus, provided a block is found there. What matches neither comes back as nullopt or false,
 * which the DMA controller turns into a transfer error.
 */
#include "chip/bus_matrix.hpp"

#include <cstring>

#include "core/machine.hpp"
#include "chip/stm32f411.hpp"

namespace tw {

namespace {
bool in(const stm32f411::MemoryRegion& r, std::uint32_t addr, unsigned size) {
    // The whole access must fit, and the subtraction cannot wrap once addr >= base holds.
    return addr >= r.base && addr - r.base + size <= r.size;
}
bool peripheral_space(std::uint32_t addr) {
    // APB1, APB2, AHB1 (0x4000_0000 - 0x4007_FFFF) and AHB2 (0x5000_0000 -
    // 0x5006_0000): the bit-band alias above AHB1 is the core's.
    return (addr >= 0x40000000u && addr < 0x40080000u) || (addr >= 0x50000000u && addr < 0x50060000u);
}
}  // namespace

std::optional<std::uint32_t> BusMatrixPort::read(std::uint32_t addr, unsigned size) {
    if (in(stm32f411::kSram, addr, size) || in(stm32f411::kFlash, addr, size) ||
        in(stm32f411::kSystemMemory, addr, size)) {
        const auto b = machine_.read_memory(addr, size);
        // Starting from 0 keeps the upper bytes clear when size is below 4.
        std::uint32_t v = 0;
        std::memcpy(&v, b.data(), size);
        return v;
    }
    if (peripheral_space(addr) && machine_.bus().find(addr) != nullptr) {
        return machine_.bus().read(addr, size);
    }
    return std::nullopt;
}

bool BusMatrixPort::write(std::uint32_t addr, unsigned size, std::uint32_t value) {
    if (in(stm32f411::kSram, addr, size)) {
        std::uint8_t b[4];
        std::memcpy(b, &value, 4);
        machine_.write_memory(addr, std::span<const std::uint8_t>(b, size));
        machine_.memory_written_by_master();
        return true;
    }
    if (peripheral_space(addr) && machine_.bus().find(addr) != nullptr) {
        machine_.bus().write(addr, size, value);
        return true;
    }
    return false;
}

}  // namespace tw
