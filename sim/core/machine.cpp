#include "machine.hpp"

#include <cstring>

#include "unicorn_glue.hpp"

namespace tw {

Machine::Machine(const CoreLayout& layout)
    : layout_(layout),
      call_return_(layout.system_memory.base + 0x100u),
      flash_(layout_.flash.size, 0xFF),
      sram_(layout_.sram.size, 0),
      sysmem_(layout_.system_memory.size, 0),
      bus_(diag_, sched_),
      nvic_(diag_, layout.irq_count),
      dwt_(diag_, sched_, nvic_),
      bitband_(diag_, bus_, layout.peripheral_bitband.base),
      entry_cause_(static_cast<std::size_t>(nvic_.exception_count())),
      taken_(static_cast<std::size_t>(nvic_.exception_count()), 0) {
    diag_.time_source = [this] { return sched_.now(); };
    dwt_.cycle_source = [this] { return cycle_during(sched_.now()); };
    diag_.pc_source = [this] { return block_pc_; };
    bus_.pc_source = [this] { return block_pc_; };
    bus_.after_write = [this] { irq_check_ = true; };
    nvic_.on_change = [this] { irq_check_ = true; };
    nvic_.on_reset_request = [this](bool system) {
        if (!system) {
            // The architecture leaves VECTRESET UNPREDICTABLE unless a
            // debugger has halted the core; here it resets the core alone.
            diag_.warn("vectreset",
                       "AIRCR.VECTRESET written by the running core (meant for a halted core, "
                       "UNPREDICTABLE otherwise): the core alone is reset");
        }
        request_reset(system ? ResetCause::Software : ResetCause::VectorReset);
    };
    nvic_.active_vector = [this] { return uc_ ? current_exception() : 0; };

    // "b ." everywhere in the system-memory page: the host's call return.
    for (std::size_t i = 0; i + 1 < sysmem_.size(); i += 2) {
        sysmem_[i] = 0xFE;
        sysmem_[i + 1] = 0xE7;
    }

    map_memory();
}

Machine::~Machine() {
    if (uc_) {
        uc_close(uc_);
    }
}

void Machine::load(const ElfImage& image) {
    image_copy_ = std::make_unique<ElfImage>(image);
    image_ = image_copy_.get();
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    std::fill(sram_.begin(), sram_.end(), 0);
    for (const auto& seg : image_->segments()) {
        if (seg.bytes.empty()) {
            continue;  // .bss-like: nothing to program
        }
        const std::uint32_t a = seg.paddr;
        const std::size_t n = seg.bytes.size();
        if (layout_.flash.contains(a, n)) {
            std::memcpy(flash_.data() + (a - layout_.flash.base), seg.bytes.data(), n);
        } else if (layout_.sram.contains(a, n)) {
            std::memcpy(sram_.data() + (a - layout_.sram.base), seg.bytes.data(), n);
        } else {
            throw ElfError(
                fmt::format("'{}': segment at 0x{:08X} ({} bytes) lies outside the "
                            "{}'s flash and SRAM",
                            image_->path(), a, n, layout_.chip));
        }
    }
    forget_timing();
    // Translations of the old image's code: only where code can run (the
    // flash and its alias, SRAM, system memory), not the whole 4 GiB, whose
    // walk page by page costs more than the rest of the start-up.
    for (const auto& [base, size] :
         {std::pair{layout_.boot_alias.base, layout_.boot_alias.size},
          std::pair{layout_.flash.base, layout_.flash.size},
          std::pair{layout_.sram.base, layout_.sram.size},
          std::pair{layout_.system_memory.base, layout_.system_memory.size}}) {
        uc_ctl_remove_cache(uc_, base, base + size);
    }
    reset_core();
}

void Machine::reset_core() {
    resets_.clear();
    restart_core(true);
}

const char* reset_cause_name(ResetCause c) {
    switch (c) {
        case ResetCause::Pin:
            return "NRST";
        case ResetCause::Software:
            return "SYSRESETREQ";
        case ResetCause::VectorReset:
            return "VECTRESET";
    }
    return "reset";
}

void Machine::request_reset(ResetCause cause) {
    // A system reset asked for together with a local one wins.
    if (!reset_request_ || *reset_request_ == ResetCause::VectorReset) {
        reset_request_ = cause;
    }
}

void Machine::apply_reset() {
    const ResetCause cause = *reset_request_;
    reset_request_.reset();
    resets_.push_back(ResetRecord{now(), cause, pc_});
    sched_.set_now(now());
    // The debug domain (DEMCR, the DWT) is reset by a power-on reset only
    // (ARMv7-M C1.2).
    constexpr std::uint32_t kDemcr = 0xDFCu;  // in the system control space
    const std::uint32_t demcr = nvic_.read(kDemcr, 4);
    if (cause == ResetCause::VectorReset) {
        // The core and its system control space; the chip's blocks run on,
        // their interrupt request lines as they are.
        nvic_.reset_keeping_lines();
    } else {
        bus_.reset_blocks(&dwt_);  // every block, the system control space included
        if (on_system_reset) {
            on_system_reset(cause);
        }
    }
    nvic_.write(kDemcr, 4, demcr);
    restart_core(false);
}

void Machine::restart_core(bool whole_scs) {
    if (whole_scs) {
        nvic_.reset();
    }
    // The run loop's state about the code that ran before.
    partial_until_ = 0;
    resume_pc_ = 0;
    resume_after_ldst_ = false;
    hold_exceptions_ = false;
    t_clear_ = false;
    pending_fault_.reset();
    watch_mask_ = false;
    irq_check_ = true;
    block_timing_ = nullptr;
    idle_loop_.forget();
    std::uint32_t sp = 0, pc = 0;
    std::memcpy(&sp, flash_.data(), 4);
    std::memcpy(&pc, flash_.data() + 4, 4);
    for (int r = 0; r <= 12; ++r) {
        set_reg(r, 0);
    }
    std::uint32_t zero = 0;
    banked_write(UC_ARM_REG_CONTROL, 0);  // privileged thread mode on the main stack
    uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &zero);
    uc_reg_write(uc_, UC_ARM_REG_BASEPRI, &zero);
    uc_reg_write(uc_, UC_ARM_REG_FAULTMASK, &zero);
    std::uint32_t msp = sp & ~3u;
    uc_reg_write(uc_, UC_ARM_REG_MSP, &msp);
    uc_reg_write(uc_, UC_ARM_REG_SP, &msp);
    std::uint32_t lr = 0xFFFFFFFFu;
    uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
    std::uint32_t xpsr = kXpsrT;
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    fpca_ = false;
    prev_exit_ = BlockExit::None;
    tail_chain_ = false;
    halted_ = false;
    pc_ = pc & ~1u;
    block_pc_ = pc_;
    if ((pc & 1u) == 0) {
        // The reset vector must have the Thumb bit: the real core takes a
        // HardFault on its first instruction, which escalates to lockup.
        FaultInfo f{"invalid-state", "reset vector without the Thumb bit", pc_, 0, now()};
        if (!first_fault_ || whole_scs) {
            first_fault_ = f;
        }
        escalate_to_lockup(f.description);
    }
}

// Unicorn treats a host access to MSP, PSP or CONTROL as the code's own MRS
// or MSR: in unprivileged thread mode reads give 0 and writes are ignored
// (measured). For the access the core is put in handler mode (IPSR made
// non-zero, which also puts SP_main in R13, as the core's own mode change
// does), then back in thread mode with xPSR as it was.
std::uint32_t Machine::banked_read(int uc_reg) {
    std::uint32_t v = 0;
    std::uint32_t control = 0;
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);  // readable in every mode
    if (uc_reg == UC_ARM_REG_CONTROL) {
        return control;
    }
    const std::uint32_t xp = xpsr();
    const bool unprivileged = (xp & 0x1FFu) == 0 && (control & 1u) != 0;
    if (unprivileged) {
        const std::uint32_t handler = (xp & ~0x1FFu) | static_cast<std::uint32_t>(exc::HardFault);
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &handler);
    }
    uc_reg_read(uc_, uc_reg, &v);
    if (unprivileged) {
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &xp);
    }
    return v;
}

void Machine::banked_write(int uc_reg, std::uint32_t v) {
    std::uint32_t control = 0;
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
    const std::uint32_t xp = xpsr();
    const bool unprivileged = (xp & 0x1FFu) == 0 && (control & 1u) != 0;
    if (unprivileged) {
        const std::uint32_t handler = (xp & ~0x1FFu) | static_cast<std::uint32_t>(exc::HardFault);
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &handler);
    }
    uc_reg_write(uc_, uc_reg, &v);
    if (unprivileged || (uc_reg == UC_ARM_REG_CONTROL && (xp & 0x1FFu) == 0)) {
        // Back to thread mode: R13 follows CONTROL.SPSEL as it is now.
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &xp);
    }
}

// ---------------------------------------------------------------- registers

namespace {
constexpr int kCoreRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                               UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                               UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                               UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
}  // namespace

std::uint32_t Machine::reg(int n) {
    if (n == 15) {
        return pc_;
    }
    std::uint32_t v = 0;
    uc_reg_read(uc_, kCoreRegs[n], &v);
    return v;
}

void Machine::set_reg(int n, std::uint32_t v) {
    if (n == 15) {
        pc_ = v & ~1u;
        return;
    }
    uc_reg_write(uc_, kCoreRegs[n], &v);
}

std::uint32_t Machine::xpsr() {
    std::uint32_t v = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &v);
    return v;
}

bool Machine::primask() {
    std::uint32_t v = 0;
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &v);
    return (v & 1u) != 0;
}

float Machine::sreg(int n) {
    float f = 0;
    uc_reg_read(uc_, UC_ARM_REG_S0 + n, &f);
    return f;
}

void Machine::set_sreg(int n, float v) {
    uc_reg_write(uc_, UC_ARM_REG_S0 + n, &v);
}

std::uint32_t Machine::sreg_bits(int n) {
    std::uint32_t v = 0;
    uc_reg_read(uc_, UC_ARM_REG_S0 + n, &v);
    return v;
}

void Machine::set_sreg_bits(int n, std::uint32_t v) {
    uc_reg_write(uc_, UC_ARM_REG_S0 + n, &v);
}

namespace {
int special_id(Machine::Special r) {
    switch (r) {
        case Machine::Special::Xpsr:
            return UC_ARM_REG_XPSR;
        case Machine::Special::Fpscr:
            return UC_ARM_REG_FPSCR;
        case Machine::Special::Msp:
            return UC_ARM_REG_MSP;
        case Machine::Special::Psp:
            return UC_ARM_REG_PSP;
        case Machine::Special::Primask:
            return UC_ARM_REG_PRIMASK;
        case Machine::Special::Basepri:
            return UC_ARM_REG_BASEPRI;
        case Machine::Special::Faultmask:
            return UC_ARM_REG_FAULTMASK;
        case Machine::Special::Control:
            return UC_ARM_REG_CONTROL;
    }
    return UC_ARM_REG_XPSR;
}
}  // namespace

std::uint32_t Machine::special(Special r) {
    if (r == Special::Msp || r == Special::Psp || r == Special::Control) {
        return banked_read(special_id(r));
    }
    std::uint32_t v = 0;
    uc_reg_read(uc_, special_id(r), &v);
    if (r == Special::Xpsr && t_clear_) {
        v &= ~kXpsrT;
    }
    return v;
}

void Machine::set_special(Special r, std::uint32_t v) {
    if (r == Special::Msp || r == Special::Psp || r == Special::Control) {
        banked_write(special_id(r), v);
        irq_check_ = true;
        return;
    }
    if (r == Special::Xpsr) {
        // EPSR.T = 0: the core stays in Thumb state as far as Unicorn goes,
        // and the next instruction takes an INVSTATE UsageFault.
        t_clear_ = (v & kXpsrT) == 0;
        v |= kXpsrT;
    }
    uc_reg_write(uc_, special_id(r), &v);
    irq_check_ = true;  // a mask may have dropped
}

// ---------------------------------------------------------------- memory

std::vector<std::uint8_t> Machine::read_memory(std::uint32_t addr, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    if (uc_mem_read(uc_, addr, out.data(), n) != UC_ERR_OK) {
        throw std::out_of_range(fmt::format("read of {} bytes at 0x{:08X} failed", n, addr));
    }
    return out;
}

void Machine::write_memory(std::uint32_t addr, std::span<const std::uint8_t> bytes) {
    if (layout_.flash.contains(addr, bytes.size())) {
        // New code (a debugger programming flash): what was worked out from
        // the old goes, at both addresses the flash has.
        std::memcpy(flash_.data() + (addr - layout_.flash.base), bytes.data(), bytes.size());
        forget_timing();
        counted_.forget_loops();
        const auto n = static_cast<std::uint32_t>(bytes.size());
        uc_ctl_remove_cache(uc_, addr, addr + n);
        const std::uint32_t alias = addr - layout_.flash.base + layout_.boot_alias.base;
        uc_ctl_remove_cache(uc_, alias, alias + n);
        return;
    }
    if (uc_mem_write(uc_, addr, bytes.data(), bytes.size()) != UC_ERR_OK) {
        throw std::out_of_range(
            fmt::format("write of {} bytes at 0x{:08X} failed", bytes.size(), addr));
    }
}

std::uint32_t Machine::read_u32(std::uint32_t addr) {
    auto b = read_memory(addr, 4);
    std::uint32_t v;
    std::memcpy(&v, b.data(), 4);
    return v;
}
std::uint64_t Machine::read_u64(std::uint32_t addr) {
    auto b = read_memory(addr, 8);
    std::uint64_t v;
    std::memcpy(&v, b.data(), 8);
    return v;
}
float Machine::read_f32(std::uint32_t addr) {
    auto b = read_memory(addr, 4);
    float v;
    std::memcpy(&v, b.data(), 4);
    return v;
}
void Machine::write_u32(std::uint32_t addr, std::uint32_t v) {
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    write_memory(addr, b);
}
void Machine::write_u64(std::uint32_t addr, std::uint64_t v) {
    std::uint8_t b[8];
    std::memcpy(b, &v, 8);
    write_memory(addr, b);
}
void Machine::write_f32(std::uint32_t addr, float v) {
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    write_memory(addr, b);
}

// ---------------------------------------------------------------- core clock

Cycles Machine::cycle_at(Cycles t) const noexcept {
    if (t == kNever) {
        return kNever;
    }
    if (t <= anchor_time_) {
        return anchor_cycles_;
    }
    const Cycles p = core_clock_.period;
    return anchor_cycles_ + (t - anchor_time_ + p - 1) / p;
}

void Machine::set_core_clock(ClockRate rate) {
    if (rate == core_clock_ || rate.period == 0) {
        return;
    }
    // The cycle in flight at the present time keeps its old length.
    const Cycles c = cycle_during(sched_.now());
    anchor_time_ = time_of(c);
    anchor_cycles_ = c;
    core_clock_ = rate;
}

}  // namespace tw
