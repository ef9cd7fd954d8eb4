#pragma once
// Internal to the core: the C trampolines Unicorn calls back through, and
// the error check every Unicorn call goes through. Not part of the board's
// interface.
#include <unicorn/unicorn.h>

#include <fmt/format.h>
#include <stdexcept>

#include "machine.hpp"

namespace tw {

inline constexpr std::uint32_t kXpsrT = 1u << 24;  // xPSR Thumb bit

inline void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(fmt::format("unicorn: {}: {}", what, uc_strerror(err)));
    }
}

// One memory-mapped I/O window of Unicorn's (peripherals, the SRAM bit-band
// alias, the private peripheral bus): which machine it reports to, and its
// base address.
struct MmioRegion {
    Machine* m;
    std::uint32_t base;
};

// C trampolines for Unicorn's callbacks.
// Before every instruction: stop the run in front of a cut, fire the
// events due at this boundary, or stop in front of the second instruction
// of a stepping run. Inline: it runs for every instruction.
inline void Machine::on_instruction(std::uint32_t addr) {
    if (addr == stop_before_ && stop_before_ != 0) {
        uc_emu_stop(uc_);
    } else if (addr == event_pc_ && event_pc_ != 0) {
        event_boundary(addr);
    } else if (stepping_ && ++step_count_ > 1) {
        uc_emu_stop(uc_);
    }
}

struct MachineHooks {
    static void block(uc_engine*, std::uint64_t addr, std::uint32_t size, void* user) {
        static_cast<Machine*>(user)->on_block(addr, size);
    }
    static void code(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
        static_cast<Machine*>(user)->on_instruction(static_cast<std::uint32_t>(addr));
    }
    static void intr(uc_engine*, std::uint32_t intno, void* user) {
        static_cast<Machine*>(user)->on_interrupt(intno);
    }
    static bool invalid(uc_engine*, uc_mem_type type, std::uint64_t addr, int size,
                        std::int64_t value, void* user) {
        return static_cast<Machine*>(user)->on_invalid_memory(static_cast<int>(type), addr, size,
                                                              value);
    }
    static void sram_access(uc_engine*, uc_mem_type type, std::uint64_t addr, int, std::int64_t,
                            void* user) {
        static_cast<Machine*>(user)->on_watched_access(static_cast<std::uint32_t>(addr),
                                                       type == UC_MEM_WRITE);
    }
    static std::uint64_t mmio_read(uc_engine*, std::uint64_t off, unsigned size, void* user) {
        auto* r = static_cast<MmioRegion*>(user);
        return r->m->mmio_read(r->base, off, size);
    }
    static void mmio_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t value,
                           void* user) {
        auto* r = static_cast<MmioRegion*>(user);
        r->m->mmio_write(r->base, off, size, value);
    }
};

}  // namespace tw
