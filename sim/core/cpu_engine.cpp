// The CPU engine (see cpu_engine.hpp).
#include "core/cpu_engine.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "core/unicorn_glue.hpp"

namespace tw {

// One MMIO window of Unicorn's: where its accesses go, and its base address.
struct CpuEngine::Window {
    MmioHandler* handler;
    std::uint32_t base;
    static std::uint64_t read(uc_engine*, std::uint64_t off, unsigned size, void* user) {
        auto* w = static_cast<Window*>(user);
        return w->handler->mmio_read(w->base, off, size);
    }
    static void write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t value,
                      void* user) {
        auto* w = static_cast<Window*>(user);
        w->handler->mmio_write(w->base, off, size, value);
    }
};

CpuEngine::CpuEngine(const CoreLayout& layout)
    : layout_(layout),
      flash_(layout.flash.size, 0xFF),
      sram_(layout.sram.size, 0),
      sysmem_(layout.system_memory.size, 0) {
    // "b ." everywhere in the system-memory page: the host's call return.
    for (std::size_t i = 0; i + 1 < sysmem_.size(); i += 2) {
        sysmem_[i] = 0xFE;
        sysmem_[i + 1] = 0xE7;
    }
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
}

CpuEngine::~CpuEngine() {
    if (uc_) {
        uc_close(uc_);
    }
}

void CpuEngine::map(MmioHandler& mmio, const Hooks& hooks) {
    const CoreLayout& l = layout_;
    // Flash at its own address and aliased where the core boots from.
    check(
        uc_mem_map_ptr(uc_, l.flash.base, l.flash.size, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
        "map flash");
    check(uc_mem_map_ptr(uc_, l.boot_alias.base, l.boot_alias.size, UC_PROT_READ | UC_PROT_EXEC,
                         flash_.data()),
          "map flash alias");
    check(uc_mem_map_ptr(uc_, l.sram.base, l.sram.size, UC_PROT_ALL, sram_.data()), "map sram");
    check(uc_mem_map_ptr(uc_, l.system_memory.base, l.system_memory.size,
                         UC_PROT_READ | UC_PROT_EXEC, sysmem_.data()),
          "map system memory");
    for (const AddressWindow& w : {l.peripherals, l.sram_bitband_alias, l.private_peripheral_bus}) {
        auto r = std::make_unique<Window>(Window{&mmio, w.base});
        check(uc_mmio_map(uc_, w.base, w.size, &Window::read, r.get(), &Window::write, r.get()),
              "map mmio");
        windows_.push_back(std::move(r));
    }
    hooks_ = hooks;
    uc_hook h;
    check(
        uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hooks.block), hooks.user, 1, 0),
        "block hook");
    // No instruction hook yet: it is laid where a block needs it (see
    // hook_instructions). A run stops in front of an instruction through
    // it, never through Unicorn's end address, which is compiled into a
    // translation (a cut would translate the block again every time, and
    // Unicorn's code buffer grows with every translation).
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hooks.intr), hooks.user, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(hooks.invalid),
                      hooks.user, 1, 0),
          "memory hook");
}

// ---------------------------------------------------------------- registers

namespace {
constexpr int kCoreRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                               UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                               UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                               UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
}  // namespace

std::uint32_t CpuEngine::reg(int n) const {
    if (n == 15) {
        return pc_;
    }
    return read(kCoreRegs[n]);
}

void CpuEngine::set_reg(int n, std::uint32_t v) {
    if (n == 15) {
        pc_ = v & ~1u;
        return;
    }
    write(kCoreRegs[n], v);
}

std::uint32_t CpuEngine::read(int uc_reg) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, uc_reg, &v);
    return v;
}

void CpuEngine::write(int uc_reg, std::uint32_t v) {
    uc_reg_write(uc_, uc_reg, &v);
}

std::uint32_t CpuEngine::xpsr() const {
    return read(UC_ARM_REG_XPSR);
}

void CpuEngine::read_masks(std::uint32_t& primask, std::uint32_t& basepri,
                           std::uint32_t& faultmask) const {
    static int ids[3] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
    void* vals[3] = {&primask, &basepri, &faultmask};
    uc_reg_read_batch(uc_, ids, vals, 3);  // one call into the emulator, not three
}

// Unicorn treats a host access to MSP, PSP or CONTROL as the code's own MRS
// or MSR: in unprivileged thread mode reads give 0 and writes are ignored
// (measured). For the access the core is put in handler mode (IPSR made
// non-zero, which also puts SP_main in R13, as the core's own mode change
// does), then back in thread mode with xPSR as it was.
std::uint32_t CpuEngine::banked_read(int uc_reg) {
    const std::uint32_t control = read(UC_ARM_REG_CONTROL);  // readable in every mode
    if (uc_reg == UC_ARM_REG_CONTROL) {
        return control;
    }
    const std::uint32_t xp = xpsr();
    const bool unprivileged = (xp & 0x1FFu) == 0 && (control & 1u) != 0;
    if (unprivileged) {
        write(UC_ARM_REG_XPSR, (xp & ~0x1FFu) | 3u);  // as if in HardFault
    }
    const std::uint32_t v = read(uc_reg);
    if (unprivileged) {
        write(UC_ARM_REG_XPSR, xp);
    }
    return v;
}

void CpuEngine::banked_write(int uc_reg, std::uint32_t v) {
    const std::uint32_t control = read(UC_ARM_REG_CONTROL);
    const std::uint32_t xp = xpsr();
    const bool unprivileged = (xp & 0x1FFu) == 0 && (control & 1u) != 0;
    if (unprivileged) {
        write(UC_ARM_REG_XPSR, (xp & ~0x1FFu) | 3u);
    }
    write(uc_reg, v);
    if (unprivileged || (uc_reg == UC_ARM_REG_CONTROL && (xp & 0x1FFu) == 0)) {
        // Back to thread mode: R13 follows CONTROL.SPSEL as it is now.
        write(UC_ARM_REG_XPSR, xp);
    }
}

std::pair<std::uint32_t, std::uint32_t> CpuEngine::address_range(const MemOp& op) const {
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

// ---------------------------------------------------------------- memory

bool CpuEngine::mem_read(std::uint32_t addr, void* out, std::size_t n) const {
    return uc_mem_read(uc_, addr, out, n) == UC_ERR_OK;
}

bool CpuEngine::mem_write(std::uint32_t addr, const void* bytes, std::size_t n) {
    return uc_mem_write(uc_, addr, bytes, n) == UC_ERR_OK;
}

void CpuEngine::forget_translations(std::uint32_t lo, std::uint32_t hi) {
    uc_ctl_remove_cache(uc_, lo, hi);
}

void CpuEngine::forget_all_translations() {
    for (const AddressWindow& w :
         {layout_.boot_alias, layout_.flash, layout_.sram, layout_.system_memory}) {
        forget_translations(w.base, w.base + w.size);
    }
}

std::uint32_t CpuEngine::page_size() const {
    std::uint32_t page = 0;
    if (uc_ctl_get_page_size(uc_, &page) != UC_ERR_OK || page == 0) {
        page = 1024;
    }
    return page;
}

void CpuEngine::protect(std::uint32_t page, std::uint32_t size, std::uint32_t prot) {
    uc_mem_protect(uc_, page, size, prot);
}

std::size_t CpuEngine::add_code_hook(void* callback, void* user) {
    uc_hook h = 0;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, callback, user, 1, 0), "instruction hook");
    return h;
}

void CpuEngine::remove_hook(std::size_t hook) {
    uc_hook_del(uc_, hook);
}

// ---------------------------------------------------------------- the instruction hook

void CpuEngine::hook_instructions(std::uint32_t lo, std::uint32_t hi) {
    if (all_code_ == 0 && lo < hi) {
        hook_all_code();
    }
}

void CpuEngine::hook_all_code() {
    uc_hook h = 0;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hooks_.code), hooks_.user, 1, 0),
          "instruction hook");
    all_code_ = h;
    forget_all_translations();
}

int CpuEngine::start(std::uint32_t pc) {
    return uc_emu_start(uc_, pc | 1u, 0xFFFFFFFFu, 0, 0);
}

void CpuEngine::stop() {
    uc_emu_stop(uc_);
}

}  // namespace tw
