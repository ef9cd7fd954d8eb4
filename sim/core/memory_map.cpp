// The memory map as Unicorn sees it and the glue to our bus: flash and its
// boot alias, SRAM, system memory, the MMIO windows (peripherals, the SRAM
// bit-band alias, the private peripheral bus), the invalid-access hook, and
// the timing of each peripheral access at its own instruction.
#include <unicorn/unicorn.h>

#include "machine.hpp"
#include "unicorn_glue.hpp"

namespace tw {

void Machine::map_memory() {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
    // Flash at its own address and aliased at 0 (boot from main flash).
    check(uc_mem_map_ptr(uc_, layout_.flash.base, layout_.flash.size, UC_PROT_READ | UC_PROT_EXEC,
                         flash_.data()),
          "map flash");
    check(uc_mem_map_ptr(uc_, layout_.boot_alias.base, layout_.boot_alias.size,
                         UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map flash alias");
    check(uc_mem_map_ptr(uc_, layout_.sram.base, layout_.sram.size, UC_PROT_ALL, sram_.data()),
          "map sram");
    check(uc_mem_map_ptr(uc_, layout_.system_memory.base, layout_.system_memory.size,
                         UC_PROT_READ | UC_PROT_EXEC, sysmem_.data()),
          "map system memory");
    for (auto [base, size] :
         {std::pair{layout_.peripherals.base, layout_.peripherals.size},
          std::pair{layout_.sram_bitband_alias.base, layout_.sram_bitband_alias.size},
          std::pair{layout_.private_peripheral_bus.base, layout_.private_peripheral_bus.size}}) {
        auto r = std::make_unique<MmioRegion>(MmioRegion{this, base});
        check(uc_mmio_map(uc_, base, size, &MachineHooks::mmio_read, r.get(),
                          &MachineHooks::mmio_write, r.get()),
              "map mmio");
        mmio_.push_back(std::move(r));
    }
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&MachineHooks::block), this,
                      1, 0),
          "block hook");
    // An instruction hook over all code, there from the start so that every
    // translated block carries it: a run can then stop in front of any
    // instruction without Unicorn translating the block again (its stop
    // address is compiled into a translation, and dropping and redoing
    // translations for every cut grows Unicorn's code buffer without bound).
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&MachineHooks::code), this,
                      1, 0),
          "instruction hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&MachineHooks::intr), this, 1,
                      0),
          "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&MachineHooks::invalid),
                      this, 1, 0),
          "memory hook");
    bus_.attach(0xE000E000u, 0x1000u, nvic_);
    bus_.attach(0xE0001000u, 0x1000u, dwt_);
    bus_.attach(layout_.peripheral_bitband_alias.base, layout_.peripheral_bitband_alias.size,
                bitband_);
}

bool Machine::on_invalid_memory(int type, std::uint64_t addr, int, std::int64_t) {
    bad_access_ = true;
    bad_addr_ = static_cast<std::uint32_t>(addr);
    bad_write_ = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    return false;
}

// SRAM bit-band alias (ARMv7-M B3.1.6): each word at alias + 32 n + 4 b is
// bit b of the SRAM byte at SRAM + n.
std::uint32_t Machine::sram_alias_read(std::uint64_t off) {
    const std::size_t byte = static_cast<std::size_t>(off >> 5);
    const unsigned bit = static_cast<unsigned>((off >> 2) & 7u);
    return (sram_[byte] >> bit) & 1u;
}

void Machine::sram_alias_write(std::uint64_t off, std::uint64_t value) {
    const std::size_t byte = static_cast<std::size_t>(off >> 5);
    const unsigned bit = static_cast<unsigned>((off >> 2) & 7u);
    sram_[byte] = static_cast<std::uint8_t>((sram_[byte] & ~(1u << bit)) |
                                            (static_cast<unsigned>(value & 1u) << bit));
}

// Which instruction of the executing block makes a peripheral access: the
// first load or store not yet matched whose address, worked out from the
// registers as they are now, is the one accessed. Its time and PC replace
// the block's (a register access then sees the cycle of its own
// instruction). With no match, the block's start stands.
void Machine::locate_access(std::uint32_t addr) {
    if (block_timing_ == nullptr) {
        return;
    }
    const auto& ops = block_timing_->mem_ops;
    for (std::size_t i = next_mem_op_; i < ops.size(); ++i) {
        const MemOp& op = ops[i];
        // The only candidate left is the one: no need to work out its address.
        if (i + 1 != ops.size()) {
            const auto [lo, hi] = mem_op_range(op);
            if (addr - lo >= hi - lo) {
                continue;
            }
        }
        Cycles t = time_of(block_start_ + op.cycle_offset);
        const Cycles due = sched_.earliest();
        if (t >= due) {
            // never past an unfired event: the last core cycle before it
            const Cycles c = cycle_at(due);
            t = time_of(c > block_start_ ? c - 1 : block_start_);
        }
        sched_.set_now(t);
        block_pc_ = op.pc;
        next_mem_op_ = op.mode == MemOp::Mode::Multiple || op.width == 8 ? i : i + 1;
        return;
    }
}

// The private peripheral bus is for privileged code (ARMv7-M B3.2.2): an
// unprivileged access is a BusFault on the core, STIR excepted while
// CCR.USERSETMPEND is set. The board lets the access through and says so
// (a precise fault from inside an access is beyond what the emulator
// allows).
void Machine::check_ppb_privilege(std::uint32_t addr, bool write) {
    if (!executing_) {
        return;  // the host's (a debugger's) access
    }
    std::uint32_t control = 0, xp = 0;
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
    if ((control & 1u) == 0) {
        return;
    }
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xp);
    if ((xp & 0x1FFu) != 0) {
        return;  // handler mode: privileged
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
    locate_access(addr);
    if (base == layout_.private_peripheral_bus.base) {
        check_ppb_privilege(addr, false);
    }
    if (!watches_.empty()) {
        check_mmio_watch(addr, false);
    }
    // (8 bytes: never issued by the M4 for peripherals)
    const unsigned width = size == 8 ? 4u : size;
    const std::uint32_t v = bus_.read(addr, width);
    if (executing_ && bus_.last_read_repeats()) {
        note_polled_read(addr, width, v);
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
    locate_access(addr);
    if (base == layout_.private_peripheral_bus.base) {
        check_ppb_privilege(addr, true);
    }
    if (!watches_.empty()) {
        check_mmio_watch(addr, true);
    }
    bus_.write(addr, size > 4 ? 4 : size, static_cast<std::uint32_t>(value));
}

// The bytes [lo, hi) a load or store of the block touches, from the core
// registers as they are before the instruction executes.
std::pair<std::uint32_t, std::uint32_t> Machine::mem_op_range(const MemOp& op) {
    const std::uint32_t rn = reg(op.rn);
    std::uint32_t lo = rn, hi = rn;
    switch (op.mode) {
        case MemOp::Mode::Offset:
            lo = rn + static_cast<std::uint32_t>(op.offset);
            hi = lo + op.width;
            break;
        case MemOp::Mode::PostIndex:
            hi = rn + op.width;
            break;
        case MemOp::Mode::Register:
            lo = rn + (reg(op.rm) << op.shift);
            hi = lo + op.width;
            break;
        case MemOp::Mode::Multiple:
            if (op.decrement) {
                lo = rn - 4u * op.count;
                hi = rn;
            } else {
                hi = rn + 4u * op.count;
            }
            break;
    }
    return {lo, hi};
}

}  // namespace tw
