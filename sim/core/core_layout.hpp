#pragma once
// What the core needs to know of the chip it sits in: where its memories
// and buses are, and how many device interrupts its NVIC takes. The chip
// description provides it; the core itself names no chip.
#include <cstdint>
#include <string_view>

namespace tw {

// A range of the address space, [base, base + size).
struct AddressWindow {
    std::uint32_t base = 0, size = 0;
    constexpr bool contains(std::uint32_t addr) const noexcept { return addr - base < size; }
    // The whole of [addr, addr + n) lies inside.
    constexpr bool contains(std::uint32_t addr, std::uint64_t n) const noexcept {
        return addr >= base && std::uint64_t{addr} + n <= std::uint64_t{base} + size;
    }
};

struct CoreLayout {
    std::string_view chip;             // the chip's name, for messages
    AddressWindow flash;               // main flash: code and constants, no stores
    AddressWindow boot_alias;          // flash again where the core boots from (as large)
    AddressWindow sram;                // the core's RAM
    AddressWindow system_memory;       // the boot ROM: no firmware code runs there
    AddressWindow sram_bitband_alias;  // one word per bit of SRAM's first megabyte
    AddressWindow peripherals;         // every access here goes to the bus
    AddressWindow peripheral_bitband;  // the peripheral bytes the alias below reaches
    AddressWindow peripheral_bitband_alias;
    AddressWindow private_peripheral_bus;  // the system control space, DWT, ...
    int irq_count = 0;                     // device interrupts (IRQ 0 .. irq_count - 1)
};

}  // namespace tw
