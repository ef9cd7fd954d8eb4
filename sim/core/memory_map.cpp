// The memory map's glue between Unicorn's MMIO windows and the bus: the
// SRAM bit-band alias, the privilege check of the private peripheral bus,
// and every peripheral access timed at its own instruction.
#include <unicorn/unicorn.h>

#include "core/machine.hpp"
#include "core/unicorn_glue.hpp"

namespace tw {

// SRAM bit-band alias (ARMv7-M B3.1.6): each word at alias + 32 n + 4 b is
// bit b of the SRAM byte at SRAM + n.
std::uint32_t Machine::sram_alias_read(std::uint64_t off) {
    const std::size_t byte = static_cast<std::size_t>(off >> 5);
    const unsigned bit = static_cast<unsigned>((off >> 2) & 7u);
    return (cpu_.sram()[byte] >> bit) & 1u;
}

void Machine::sram_alias_write(std::uint64_t off, std::uint64_t value) {
    auto& sram = cpu_.sram();
    const std::size_t byte = static_cast<std::size_t>(off >> 5);
    const unsigned bit = static_cast<unsigned>((off >> 2) & 7u);
    sram[byte] = static_cast<std::uint8_t>((sram[byte] & ~(1u << bit)) |
                                           (static_cast<unsigned>(value & 1u) << bit));
}

// The private peripheral bus is for privileged code (ARMv7-M B3.2.2): an
// unprivileged access is a BusFault on the core, STIR excepted while
// CCR.USERSETMPEND is set, and the ITM's stimulus ports that ITM_TPR opens. The board lets the access through and says so
// (a precise fault from inside an access is beyond what the emulator
// allows).
bool Machine::unprivileged_thread() const {
    if (!run_.executing()) {
        return false;  // the host's (a debugger's) access
    }
    if ((cpu_.read(UC_ARM_REG_CONTROL) & 1u) == 0) {
        return false;
    }
    return (cpu_.read(UC_ARM_REG_XPSR) & 0x1FFu) == 0;  // thread mode
}

void Machine::check_ppb_privilege(std::uint32_t addr, bool write) {
    if (!unprivileged_thread()) {
        return;
    }
    // The ITM's stimulus ports: ITM_TPR says who may use them (the ITM
    // model applies it).
    constexpr std::uint32_t kItmStimulusEnd = 0xE0000400u;
    if (addr < kItmStimulusEnd) {
        return;
    }
    constexpr std::uint32_t kStir = 0xE000EF00u, kUserSetMPend = 1u << 1;
    if (write && addr == kStir && (nvic_.ccr() & kUserSetMPend) != 0) {
        return;
    }
    diag_.warn("unprivileged-access",
               fmt::format("unprivileged {} of 0x{:08X} ({}): the core takes a BusFault there; "
                           "the board lets it through",
                           write ? "write" : "read", addr, bus_.block_name(addr)));
}

std::uint32_t Machine::mmio_read(std::uint32_t base, std::uint64_t off, unsigned size) {
    if (base == layout_.sram_bitband_alias.base) {
        return sram_alias_read(off);
    }
    const auto addr = static_cast<std::uint32_t>(base + off);
    run_.locate_access(addr);
    if (base == layout_.private_peripheral_bus.base) {
        check_ppb_privilege(addr, false);
    }
    if (!debug_.no_watchpoints()) {
        debug_.check_mmio(addr, false, run_.block_pc());
    }
    // (8 bytes: never issued by the M4 for peripherals)
    const unsigned width = size == 8 ? 4u : size;
    const std::uint32_t v = bus_.read(addr, width);
    if (run_.executing() && bus_.last_read_repeats()) {
        loops_.note_polled_read(run_.block_pc(), addr, width, v);
    }
    return v;
}

void Machine::mmio_write(std::uint32_t base, std::uint64_t off, unsigned size,
                         std::uint64_t value) {
    if (base == layout_.sram_bitband_alias.base) {
        sram_alias_write(off, value);
        return;
    }
    const auto addr = static_cast<std::uint32_t>(base + off);
    run_.locate_access(addr);
    if (base == layout_.private_peripheral_bus.base) {
        check_ppb_privilege(addr, true);
    }
    if (!debug_.no_watchpoints()) {
        debug_.check_mmio(addr, true, run_.block_pc());
    }
    bus_.write(addr, size > 4 ? 4 : size, static_cast<std::uint32_t>(value));
}

}  // namespace tw
