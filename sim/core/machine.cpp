#include "machine.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

namespace tw {

namespace {

constexpr std::uint32_t kExcReturnMask = 0xFFFFFFE0u;
constexpr std::uint32_t kSelfLoopCost = 1 + kBranchRefill;  // "b ." per pass
constexpr Cycles kEntryCycles = 12, kExitCycles = 10, kTailChainCycles = 6;
constexpr std::uint32_t kXpsrT = 1u << 24;

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(fmt::format("unicorn: {}: {}", what, uc_strerror(err)));
    }
}

const char* exception_name(int e) {
    switch (e) {
        case exc::NMI:
            return "NMI";
        case exc::HardFault:
            return "HardFault";
        case exc::MemManage:
            return "MemManage";
        case exc::BusFault:
            return "BusFault";
        case exc::UsageFault:
            return "UsageFault";
        case exc::SVCall:
            return "SVCall";
        case exc::DebugMonitor:
            return "DebugMonitor";
        case exc::PendSV:
            return "PendSV";
        case exc::SysTick:
            return "SysTick";
        default:
            return "IRQ";
    }
}

}  // namespace

struct MmioRegion {
    Machine* m;
    std::uint32_t base;
};

// C trampolines for Unicorn's callbacks.
struct MachineHooks {
    static void block(uc_engine*, std::uint64_t addr, std::uint32_t size, void* user) {
        static_cast<Machine*>(user)->on_block(addr, size);
    }
    static void intr(uc_engine*, std::uint32_t intno, void* user) {
        static_cast<Machine*>(user)->on_interrupt(intno);
    }
    static bool invalid(uc_engine*, uc_mem_type type, std::uint64_t addr, int size,
                        std::int64_t value, void* user) {
        return static_cast<Machine*>(user)->on_invalid_memory(static_cast<int>(type), addr, size,
                                                              value);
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

Machine::Machine()
    : flash_(mem::kFlashSize, 0xFF),
      sram_(mem::kSramSize, 0),
      sysmem_(mem::kSysMemSize, 0),
      bus_(diag_, sched_),
      nvic_(diag_),
      dwt_(diag_, sched_, nvic_),
      bitband_(diag_, bus_),
      entry_cause_(Nvic::kExceptionCount),
      taken_(Nvic::kExceptionCount, 0) {
    diag_.time_source = [this] { return sched_.now(); };
    dwt_.cycle_source = [this] { return cycle_during(sched_.now()); };
    diag_.pc_source = [this] { return block_pc_; };
    bus_.pc_source = [this] { return block_pc_; };
    bus_.after_write = [this] { irq_check_ = true; };
    nvic_.on_change = [this] { irq_check_ = true; };
    nvic_.active_vector = [this] { return uc_ ? current_exception() : 0; };

    // "b ." everywhere in the system-memory page: the host's call return.
    for (std::size_t i = 0; i + 1 < sysmem_.size(); i += 2) {
        sysmem_[i] = 0xFE;
        sysmem_[i + 1] = 0xE7;
    }

    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
    // Flash at its own address and aliased at 0 (boot from main flash).
    check(uc_mem_map_ptr(uc_, mem::kFlashBase, mem::kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                         flash_.data()),
          "map flash");
    check(uc_mem_map_ptr(uc_, 0, mem::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map flash alias");
    check(uc_mem_map_ptr(uc_, mem::kSramBase, mem::kSramSize, UC_PROT_ALL, sram_.data()),
          "map sram");
    check(uc_mem_map_ptr(uc_, mem::kSysMemBase, mem::kSysMemSize, UC_PROT_READ | UC_PROT_EXEC,
                         sysmem_.data()),
          "map system memory");
    for (auto [base, size] : {std::pair{mem::kPeriphBase, mem::kPeriphSize},
                              std::pair{mem::kSramAliasBase, mem::kSramAliasSize},
                              std::pair{mem::kPpbBase, mem::kPpbSize}}) {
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
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&MachineHooks::intr), this, 1,
                      0),
          "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&MachineHooks::invalid),
                      this, 1, 0),
          "memory hook");
    bus_.attach(0xE000E000u, 0x1000u, nvic_);
    bus_.attach(0xE0001000u, 0x1000u, dwt_);
    bus_.attach(0x42000000u, 0x02000000u, bitband_);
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
        if (a >= mem::kFlashBase && a + n <= mem::kFlashBase + mem::kFlashSize) {
            std::memcpy(flash_.data() + (a - mem::kFlashBase), seg.bytes.data(), n);
        } else if (a >= mem::kSramBase && a + n <= mem::kSramBase + mem::kSramSize) {
            std::memcpy(sram_.data() + (a - mem::kSramBase), seg.bytes.data(), n);
        } else {
            throw ElfError(
                fmt::format("'{}': segment at 0x{:08X} ({} bytes) lies outside the "
                            "STM32F411's flash and SRAM",
                            image_->path(), a, n));
        }
    }
    timing_cache_.clear();
    block_timing_ = nullptr;
    uc_ctl_remove_cache(uc_, 0, 0xFFFFFFFFu);
    reset_core();
}

void Machine::reset_core() {
    nvic_.reset();
    std::uint32_t sp = 0, pc = 0;
    std::memcpy(&sp, flash_.data(), 4);
    std::memcpy(&pc, flash_.data() + 4, 4);
    for (int r = 0; r <= 12; ++r) {
        set_reg(r, 0);
    }
    std::uint32_t zero = 0;
    uc_reg_write(uc_, UC_ARM_REG_CONTROL, &zero);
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
        first_fault_ = f;
        escalate_to_lockup(f.description);
    }
}

// ---------------------------------------------------------------- timing

const BlockTiming& Machine::timing(std::uint32_t addr, std::uint32_t size) {
    const std::uint64_t key = (static_cast<std::uint64_t>(addr) << 32) | size;
    auto it = timing_cache_.find(key);
    if (it != timing_cache_.end()) {
        return it->second;
    }
    std::vector<std::uint8_t> code(size);
    if (uc_mem_read(uc_, addr, code.data(), size) != UC_ERR_OK) {
        code.clear();
    }
    BlockTiming t = analyse_block(code, addr);
    if (t.instructions == 0) {
        t.instructions = 1;
        t.cycles = 1;
    }
    return timing_cache_.emplace(key, t).first->second;
}

void Machine::on_block(std::uint64_t address, std::uint32_t size) {
    const auto addr = static_cast<std::uint32_t>(address);
    // The refill of a taken branch that ended the previous block.
    if (prev_exit_ == BlockExit::Always ||
        (prev_exit_ == BlockExit::Conditional && addr != prev_end_)) {
        cycles_ += kBranchRefill;
    }
    prev_exit_ = BlockExit::None;

    auto stop = [&](Stop why) {
        stop_ = why;
        pc_ = addr;
        uc_emu_stop(uc_);
    };
    if (stop_ != Stop::None) {  // a stop already requested (by an MMIO access)
        stop(stop_);
        return;
    }
    // A taken backward branch: a loop iteration begins (a loop that only
    // waits may be skipped ahead here, up to the stop below).
    if (fast_forward && addr <= prev_block_ && prev_end_ > addr) {
        try_fast_forward(addr);
    }
    prev_block_ = addr;
    // The run's end, or the earliest event (one scheduled by this very run
    // included).
    if (time_of(cycles_) >= std::min(deadline_, sched_.earliest())) {
        stop(Stop::Deadline);
        return;
    }
    if (call_active_ && addr == mem::kCallReturn) {
        stop(Stop::CallReturn);
        return;
    }
    if (!breakpoints_.empty()) {
        if (std::find(breakpoints_.begin(), breakpoints_.end(), addr) != breakpoints_.end()) {
            stop(Stop::Breakpoint);
            return;
        }
        // A breakpoint inside the block: run the instructions before it
        // first (Unicorn cuts the block at the run's stop address), so that
        // the next block starts on the breakpoint.
        for (const std::uint32_t b : breakpoints_) {
            if (b > addr && b < addr + size && partial_until_ != b) {
                partial_until_ = b;
                partial_block_ = addr;
                partial_size_ = size;
                stop(Stop::Partial);
                return;
            }
        }
    }
    if (stepping_) {
        // One instruction: charge it alone, whatever block Unicorn made.
        std::uint16_t hw = 0;
        uc_mem_read(uc_, addr, &hw, 2);
        size = is_wide(hw) ? 4u : 2u;
    }
    if (irq_check_ || watch_mask_) {
        irq_check_ = false;
        if (nvic_.next_exception(exec_priority()) != 0) {
            stop(Stop::InterruptCheck);
            return;
        }
        // Pending but held back by PRIMASK/BASEPRI: look again at every
        // block until the mask drops.
        watch_mask_ = nvic_.next_exception(nvic_.execution_priority(false, 0, false)) != 0;
    }
    const BlockTiming& t = timing(addr, size);
    if (t.uses_fp && !nvic_.fpu_enabled() && t.first_fp_pc != addr &&
        partial_until_ != t.first_fp_pc) {
        // Run the instructions before the floating-point one first.
        partial_until_ = t.first_fp_pc;
        partial_block_ = addr;
        partial_size_ = size;
        stop(Stop::Partial);
        return;
    }
    if (t.uses_fp && !nvic_.fpu_enabled() && t.first_fp_pc == addr) {
        pending_fault_exc_ = exc::UsageFault;
        pending_fault_bits_ = fault::NOCP;
        pending_fault_ = FaultInfo{"no-coprocessor",
                                   fmt::format("floating-point instruction at 0x{:08X} while CPACR "
                                               "denies CP10/CP11 (FPU off)",
                                               t.first_fp_pc),
                                   t.first_fp_pc, 0, now()};
        block_pc_ = t.first_fp_pc;
        diag_.warn("fpu-off", pending_fault_->description);
        stop(Stop::Fault);
        return;
    }
    if (t.self_loop) {
        stop(Stop::SelfLoop);
        return;
    }
    block_pc_ = addr;
    block_timing_ = &t;
    block_start_ = cycles_;
    next_mem_op_ = 0;
    sched_.set_now(time_of(cycles_));
    cycles_ += t.cycles;
    instructions_ += t.instructions;
    prev_exit_ = t.exit;
    prev_end_ = t.end;
    if (t.uses_fp) {
        fpca_ = true;
        if (!first_fp_) {
            first_fp_ = FpUse{time_of(cycles_ - t.cycles), t.first_fp_pc};
        }
    }
    if (t.wfi) {
        stop_ = Stop::Wfi;  // Unicorn returns after the WFI itself
    } else if (stepping_) {
        stop_ = Stop::Step;  // stop at the next block if the step ends this one
    }
}

void Machine::on_interrupt(std::uint32_t intno) {
    intno_ = intno;
    switch (intno) {
        case 8:
            stop_ = Stop::ExceptionReturn;
            break;  // EXC_RETURN loaded into PC
        case 2:
            stop_ = Stop::Svc;
            break;
        case 7:
            stop_ = Stop::Bkpt;
            break;
        default:
            stop_ = Stop::OtherIntr;
            break;
    }
    uc_emu_stop(uc_);
}

bool Machine::on_invalid_memory(int type, std::uint64_t addr, int, std::int64_t) {
    bad_access_ = true;
    bad_addr_ = static_cast<std::uint32_t>(addr);
    bad_write_ = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    return false;
}

// SRAM bit-band alias (ARMv7-M B3.1.6): each word at 0x22000000 + 32 n + 4 b
// is bit b of the SRAM byte at 0x20000000 + n.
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

std::uint32_t Machine::mmio_read(std::uint32_t base, std::uint64_t off, unsigned size) {
    if (base == mem::kSramAliasBase) {
        return sram_alias_read(off);
    }
    const auto addr = static_cast<std::uint32_t>(base + off);
    locate_access(addr);
    if (size == 8) {
        return bus_.read(addr, 4);  // never issued by the M4 for peripherals
    }
    return bus_.read(addr, size);
}

void Machine::mmio_write(std::uint32_t base, std::uint64_t off, unsigned size,
                         std::uint64_t value) {
    if (base == mem::kSramAliasBase) {
        sram_alias_write(off, value);
        return;
    }
    const auto addr = static_cast<std::uint32_t>(base + off);
    locate_access(addr);
    bus_.write(addr, size > 4 ? 4 : size, static_cast<std::uint32_t>(value));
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
    std::uint32_t v = 0;
    uc_reg_read(uc_, special_id(r), &v);
    return v;
}

void Machine::set_special(Special r, std::uint32_t v) {
    uc_reg_write(uc_, special_id(r), &v);
    irq_check_ = true;  // a mask may have dropped
}

int Machine::current_exception() {
    return static_cast<int>(xpsr() & 0x1FFu);
}

int Machine::exec_priority() {
    std::uint32_t pm = 0, bp = 0, fm = 0;
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &pm);
    uc_reg_read(uc_, UC_ARM_REG_BASEPRI, &bp);
    uc_reg_read(uc_, UC_ARM_REG_FAULTMASK, &fm);
    return nvic_.execution_priority(pm & 1u, bp, fm & 1u);
}

std::uint64_t Machine::exceptions_taken(int e) const {
    return taken_.at(e);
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
    if (addr >= mem::kFlashBase && addr + bytes.size() <= mem::kFlashBase + mem::kFlashSize) {
        std::memcpy(flash_.data() + (addr - mem::kFlashBase), bytes.data(), bytes.size());
        timing_cache_.clear();
        block_timing_ = nullptr;
        uc_ctl_remove_cache(uc_, addr, addr + static_cast<std::uint32_t>(bytes.size()));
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

// ---------------------------------------------------------------- exceptions

bool Machine::maybe_take_exception() {
    const int ep = exec_priority();
    const int e = nvic_.next_exception(ep);
    if (e == 0) {
        if (tail_chain_) {
            cycles_ += kExitCycles;
            tail_chain_ = false;
        }
        // Something pending and enabled that only the masks hold back: the
        // block hook watches PRIMASK/BASEPRI until it can be taken.
        watch_mask_ = nvic_.next_exception(nvic_.execution_priority(false, 0, false)) != 0;
        return false;
    }
    enter_exception(e, tail_chain_);
    tail_chain_ = false;
    watch_mask_ = false;
    return true;
}

void Machine::enter_exception(int e, bool tail_chain) {
    std::uint32_t control = 0;
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
    const std::uint32_t xp = xpsr();
    const bool thread = (xp & 0x1FFu) == 0;
    const bool use_psp = thread && (control & 2u);
    std::uint32_t sp = 0;
    uc_reg_read(uc_, use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, &sp);
    const bool extended = fpca_;
    const std::uint32_t frame_size = extended ? 0x68u : 0x20u;
    const bool align = (sp & 4u) && (nvic_.ccr() & (1u << 9));
    const std::uint32_t frame = (sp - frame_size) & ~(align ? 4u : 0u);

    std::uint32_t words[26] = {};
    words[0] = reg(0);
    words[1] = reg(1);
    words[2] = reg(2);
    words[3] = reg(3);
    words[4] = reg(12);
    words[5] = reg(14);
    words[6] = pc_;
    words[7] = (xp & ~(1u << 9)) | (align ? (1u << 9) : 0u);
    if (extended) {
        for (int i = 0; i < 16; ++i) {
            uc_reg_read(uc_, UC_ARM_REG_S0 + i, &words[8 + i]);
        }
        uc_reg_read(uc_, UC_ARM_REG_FPSCR, &words[24]);
    }
    if (uc_mem_write(uc_, frame, words, frame_size) != UC_ERR_OK) {
        // Stacking failed (stack pointer outside RAM): a derived fault that
        // the core cannot recover from here.
        FaultInfo f{"stacking-error",
                    fmt::format("exception entry to {} could not push its frame at 0x{:08X}",
                                exception_name(e), frame),
                    pc_, frame, now()};
        if (!first_fault_) {
            first_fault_ = f;
        }
        nvic_.record_fault(fault::STKERR, fault::HFSR_FORCED);
        escalate_to_lockup(f.description);
        return;
    }
    if (use_psp) {
        uc_reg_write(uc_, UC_ARM_REG_PSP, &frame);
    } else {
        uc_reg_write(uc_, UC_ARM_REG_MSP, &frame);
    }
    const std::uint32_t exc_return =
        0xFFFFFFE1u | (extended ? 0u : 0x10u) | (thread ? 0x08u : 0u) | (use_psp ? 0x04u : 0u);
    set_reg(14, exc_return);
    // Handler mode: IPSR = exception, IT state cleared, flags kept.
    std::uint32_t nx = (xp & 0xF80F0000u) | kXpsrT | static_cast<std::uint32_t>(e);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &nx);
    control &= ~(2u | 4u);
    uc_reg_write(uc_, UC_ARM_REG_CONTROL, &control);
    uc_reg_write(uc_, UC_ARM_REG_SP, &frame);
    fpca_ = false;
    nvic_.activate(e);
    ++taken_[e];
    ++exception_entries_;
    std::uint32_t vector = 0;
    try {
        vector = read_u32(nvic_.vtor() + 4u * static_cast<std::uint32_t>(e));
    } catch (const std::out_of_range&) {
        vector = 0;
    }
    cycles_ += tail_chain ? kTailChainCycles : kEntryCycles;
    prev_exit_ = BlockExit::None;
    if ((vector & 1u) == 0) {
        FaultInfo f{
            "invalid-state",
            fmt::format("vector {} ({}) is 0x{:08X}: no Thumb bit", e, exception_name(e), vector),
            vector & ~1u, 0, now()};
        if (e == exc::HardFault || e == exc::NMI) {
            if (!first_fault_) {
                first_fault_ = f;
            }
            escalate_to_lockup(f.description);
            return;
        }
        pc_ = vector & ~1u;
        raise_fault(exc::UsageFault, fault::INVSTATE, f);
        return;
    }
    pc_ = vector & ~1u;
}

void Machine::return_from_exception(std::uint32_t exc_return) {
    const int e = current_exception();
    const bool to_thread = (exc_return & 8u) != 0;
    const bool use_psp = (exc_return & 4u) != 0;
    const bool extended = (exc_return & 0x10u) == 0;
    const std::uint32_t frame_size = extended ? 0x68u : 0x20u;
    std::uint32_t sp = 0;
    uc_reg_read(uc_, use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, &sp);
    std::uint32_t words[26] = {};
    if (uc_mem_read(uc_, sp, words, frame_size) != UC_ERR_OK) {
        FaultInfo f{"unstacking-error",
                    fmt::format("exception return could not pop its frame at 0x{:08X}", sp), pc_,
                    sp, now()};
        if (!first_fault_) {
            first_fault_ = f;
        }
        escalate_to_lockup(f.description);
        return;
    }
    if (e > 0 && e < Nvic::kExceptionCount) {
        nvic_.deactivate(e);
    }
    const std::uint32_t stacked_xpsr = words[7];
    sp += frame_size + ((stacked_xpsr & (1u << 9)) ? 4u : 0u);
    set_reg(0, words[0]);
    set_reg(1, words[1]);
    set_reg(2, words[2]);
    set_reg(3, words[3]);
    set_reg(12, words[4]);
    set_reg(14, words[5]);
    if (extended) {
        for (int i = 0; i < 16; ++i) {
            uc_reg_write(uc_, UC_ARM_REG_S0 + i, &words[8 + i]);
        }
        uc_reg_write(uc_, UC_ARM_REG_FPSCR, &words[24]);
    }
    std::uint32_t control = 0;
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
    control = (control & ~(2u | 4u)) | (to_thread && use_psp ? 2u : 0u) | (extended ? 4u : 0u);
    std::uint32_t nx = (stacked_xpsr & ~(1u << 9)) | kXpsrT;
    if (to_thread) {
        nx &= ~0x1FFu;
    }
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &nx);
    uc_reg_write(uc_, UC_ARM_REG_CONTROL, &control);
    if (use_psp) {
        uc_reg_write(uc_, UC_ARM_REG_PSP, &sp);
    } else {
        uc_reg_write(uc_, UC_ARM_REG_MSP, &sp);
    }
    uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
    fpca_ = extended;
    pc_ = words[6] & ~1u;
    prev_exit_ = BlockExit::None;
    tail_chain_ = true;  // exit cost charged unless another exception chains on
}

void Machine::raise_fault(int e, std::uint32_t cfsr_bits, FaultInfo info) {
    if (!first_fault_) {
        first_fault_ = info;
    }
    const int ep = exec_priority();
    if (nvic_.fault_enabled(e) && nvic_.group_priority(e) < ep) {
        nvic_.record_fault(cfsr_bits, 0, info.address, e == exc::BusFault && info.address != 0);
        entry_cause_[e] = info.description;
        nvic_.set_pending(e);
        return;
    }
    // Escalation to HardFault (B1.5.15).
    nvic_.record_fault(cfsr_bits, fault::HFSR_FORCED, info.address,
                       e == exc::BusFault && info.address != 0);
    if (ep <= -1) {
        escalate_to_lockup(info.description + " (inside " +
                           std::string(exception_name(current_exception())) + ")");
        return;
    }
    entry_cause_[exc::HardFault] = info.description;
    nvic_.set_pending(exc::HardFault);
}

void Machine::escalate_to_lockup(const std::string& cause) {
    halted_ = true;
    if (!lockup_) {
        LockupInfo l;
        l.exception = uc_ ? current_exception() : 0;
        l.handler = "lockup";
        l.cause = cause;
        l.pc = 0xEFFFFFFEu;  // the architectural lockup address
        l.time = now();
        for (int r = 0; r < 16; ++r) {
            l.regs[r] = reg(r);
        }
        l.xpsr = xpsr();
        lockup_ = l;
    }
}

void Machine::note_lockup(int e, std::uint32_t pc) {
    if (lockup_) {
        return;
    }
    LockupInfo l;
    l.exception = e;
    l.handler = image_ ? image_->describe(pc) : fmt::format("0x{:08X}", pc);
    l.cause = entry_cause_[e].empty()
                  ? (e >= exc::FirstIrq ? fmt::format("IRQ {} taken", e - exc::FirstIrq)
                                        : fmt::format("{} taken", exception_name(e)))
                  : entry_cause_[e];
    l.pc = pc;
    l.time = now();
    for (int r = 0; r < 16; ++r) {
        l.regs[r] = reg(r);
    }
    l.regs[15] = pc;
    l.xpsr = xpsr();
    lockup_ = l;
}

void Machine::inject_hard_fault(std::string why) {
    nvic_.record_fault(0, fault::HFSR_FORCED);
    entry_cause_[exc::HardFault] = why;
    if (!first_fault_) {
        first_fault_ = FaultInfo{"injected", why, pc_, 0, sched_.now()};
    }
    nvic_.set_pending(exc::HardFault);
    irq_check_ = true;
}

void Machine::read_loop_state(std::array<std::uint32_t, 16 + 32 + 5>& out) {
    static const int ids[16 + 32 + 5] = {
        UC_ARM_REG_R0,     UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,
        UC_ARM_REG_R4,     UC_ARM_REG_R5,      UC_ARM_REG_R6,      UC_ARM_REG_R7,
        UC_ARM_REG_R8,     UC_ARM_REG_R9,      UC_ARM_REG_R10,     UC_ARM_REG_R11,
        UC_ARM_REG_R12,    UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_XPSR,
        UC_ARM_REG_S0,     UC_ARM_REG_S1,      UC_ARM_REG_S2,      UC_ARM_REG_S3,
        UC_ARM_REG_S4,     UC_ARM_REG_S5,      UC_ARM_REG_S6,      UC_ARM_REG_S7,
        UC_ARM_REG_S8,     UC_ARM_REG_S9,      UC_ARM_REG_S10,     UC_ARM_REG_S11,
        UC_ARM_REG_S12,    UC_ARM_REG_S13,     UC_ARM_REG_S14,     UC_ARM_REG_S15,
        UC_ARM_REG_S16,    UC_ARM_REG_S17,     UC_ARM_REG_S18,     UC_ARM_REG_S19,
        UC_ARM_REG_S20,    UC_ARM_REG_S21,     UC_ARM_REG_S22,     UC_ARM_REG_S23,
        UC_ARM_REG_S24,    UC_ARM_REG_S25,     UC_ARM_REG_S26,     UC_ARM_REG_S27,
        UC_ARM_REG_S28,    UC_ARM_REG_S29,     UC_ARM_REG_S30,     UC_ARM_REG_S31,
        UC_ARM_REG_FPSCR,  UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK,
        UC_ARM_REG_CONTROL};
    void* ptrs[16 + 32 + 5];
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = 0;
        ptrs[i] = &out[i];
    }
    uc_reg_read_batch(uc_, const_cast<int*>(ids), ptrs, static_cast<int>(out.size()));
}

void Machine::try_fast_forward(std::uint32_t addr) {
    IdleLoop& l = loop_;
    if (addr != l.head) {
        l = IdleLoop{};
        l.head = addr;
        l.entries = exception_entries_;
        // A loop that has failed the proof before is looked at less soon.
        auto it = loop_backoff_.find(addr);
        l.backoff = it == loop_backoff_.end() ? 64u : it->second;
        l.check_at = l.backoff;
        return;
    }
    ++l.arrivals;
    if (exception_entries_ != l.entries) {
        // An exception came in between: whatever it changed, start the proof
        // again a few iterations on.
        l.entries = exception_entries_;
        l.phase = 0;
        l.check_at = l.arrivals + 16;
        return;
    }
    if (l.phase == 0) {
        if (l.arrivals < l.check_at) {
            return;
        }
        read_loop_state(l.regs);
        l.accesses = bus_.access_count();
        l.phase = 1;
        return;
    }
    auto back_off = [&] {
        // An iteration that changes something: not a waiting loop (or not
        // yet). Look again later, less often each time.
        l.phase = 0;
        l.backoff = std::min<std::uint32_t>(l.backoff * 2, 1u << 16);
        l.check_at = l.arrivals + l.backoff;
        loop_backoff_[l.head] = l.backoff;
    };
    std::array<std::uint32_t, 16 + 32 + 5> now{};
    read_loop_state(now);
    if (now != l.regs || bus_.access_count() != l.accesses) {
        back_off();
        return;
    }
    if (l.phase == 1) {
        // Registers come back the same: now see whether memory does too.
        sram_shadow_ = sram_;
        l.cycles = cycles_;
        l.instructions = instructions_;
        l.phase = 2;
        return;
    }
    if (sram_ != sram_shadow_) {
        back_off();
        return;
    }
    // A whole iteration changed nothing: every further one is the same until
    // an event fires. Skip whole iterations up to it.
    const Cycles per = cycles_ - l.cycles;
    const std::uint64_t insns = instructions_ - l.instructions;
    const Cycles target = cycle_at(std::min(deadline_, sched_.earliest()));
    if (per > 0 && target > cycles_ + per) {
        const Cycles n = (target - cycles_) / per;
        cycles_ += n * per;
        instructions_ += n * insns;
        fast_forwarded_ += n * per;
    }
    l.cycles = cycles_;
    l.instructions = instructions_;
}

void Machine::idle_until(Cycles limit, Cycles step) {
    const Cycles target = cycle_at(std::min(limit, sched_.next_deadline()));
    if (target > cycles_) {
        const Cycles n = (target - cycles_ + step - 1) / step;
        cycles_ += n * step;
        instructions_ += n;
    } else {
        cycles_ += step;
        instructions_ += 1;
    }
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

// ---------------------------------------------------------------- running

EndReason Machine::run_core(Cycles until) {
    deadline_ = std::min(until, sched_.next_deadline());
    stop_ = Stop::None;
    bad_access_ = false;
    const std::uint32_t until_pc = partial_until_ ? partial_until_ : 0xFFFFFFFFu;
    // Unicorn checks the stop address when it translates a block: drop the
    // cached translation so that the partial run really stops there, and
    // again afterwards so later runs do not.
    if (partial_until_) {
        uc_ctl_remove_cache(uc_, partial_block_, partial_block_ + partial_size_);
    }
    if (stepping_) {
        // Unicorn counts instructions with a code hook compiled into the
        // blocks it translates: translate the one at the PC afresh.
        uc_ctl_remove_cache(uc_, pc_, pc_ + 4u);
    }
    const uc_err err = uc_emu_start(uc_, pc_ | 1u, until_pc, 0, stepping_ ? 1u : 0u);
    if (partial_until_ && stop_ != Stop::Partial) {
        uc_ctl_remove_cache(uc_, partial_block_, partial_block_ + partial_size_);
        partial_until_ = 0;
    }
    const Stop why = stop_;
    stop_ = Stop::None;
    std::uint32_t uc_pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &uc_pc);

    if (err != UC_ERR_OK) {
        if (err == UC_ERR_INSN_INVALID) {
            // Hints Unicorn does not implement: WFE, YIELD, SEV (16 and 32 bit).
            std::uint16_t hw[2] = {0, 0};
            uc_mem_read(uc_, uc_pc, hw, 4);
            if (hw[0] == 0xBF20u || hw[0] == 0xBF10u || hw[0] == 0xBF40u) {
                pc_ = uc_pc + 2;
                if (hw[0] == 0xBF20u) {  // WFE: sleep until an event
                    idle_until(until, 1);
                }
                return EndReason::Halted;  // "continue"
            }
            if (hw[0] == 0xF3AFu && (hw[1] & 0xFF00u) == 0x8000u) {
                pc_ = uc_pc + 4;
                return EndReason::Halted;
            }
            pc_ = uc_pc;
            block_pc_ = uc_pc;
            raise_fault(exc::UsageFault, fault::UNDEFINSTR,
                        FaultInfo{"undefined-instruction",
                                  fmt::format("undefined instruction 0x{:04X} at {}", hw[0],
                                              image_ ? image_->describe(uc_pc)
                                                     : fmt::format("0x{:08X}", uc_pc)),
                                  uc_pc, 0, now()});
            return EndReason::Fault;
        }
        if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED ||
            err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_READ_PROT || err == UC_ERR_WRITE_PROT ||
            err == UC_ERR_FETCH_PROT || err == UC_ERR_READ_UNALIGNED ||
            err == UC_ERR_WRITE_UNALIGNED || err == UC_ERR_FETCH_UNALIGNED) {
            const bool fetch = err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT;
            pc_ = fetch ? (bad_access_ ? bad_addr_ : uc_pc) : uc_pc;
            block_pc_ = pc_;
            const std::uint32_t a = bad_access_ ? bad_addr_ : uc_pc;
            std::string what =
                fetch ? fmt::format("instruction fetch from 0x{:08X}", a)
                      : fmt::format("{} at 0x{:08X}", bad_write_ ? "write" : "read", a);
            raise_fault(exc::BusFault, fetch ? fault::IBUSERR : fault::PRECISERR,
                        FaultInfo{"bus-fault",
                                  fmt::format("bus fault: {} (no memory there), at {}", what,
                                              image_ ? image_->describe(uc_pc)
                                                     : fmt::format("0x{:08X}", uc_pc)),
                                  uc_pc, a, now()});
            return EndReason::Fault;
        }
        throw std::runtime_error(
            fmt::format("unicorn stopped: {} at 0x{:08X}", uc_strerror(err), uc_pc));
    }

    switch (why) {
        case Stop::Deadline:
        case Stop::Partial:
        case Stop::InterruptCheck:
            return EndReason::Halted;
        case Stop::ExceptionReturn:
            if ((uc_pc & kExcReturnMask) == kExcReturnMask) {
                return_from_exception(uc_pc | 1u);
                return EndReason::Halted;
            }
            break;
        case Stop::Svc:
            pc_ = uc_pc;
            nvic_.set_pending(exc::SVCall);
            entry_cause_[exc::SVCall] = "SVC instruction";
            return EndReason::Halted;
        case Stop::Bkpt:
            pc_ = uc_pc;
            block_pc_ = uc_pc;
            raise_fault(exc::HardFault, 0,
                        FaultInfo{"breakpoint",
                                  fmt::format("BKPT at 0x{:08X} with no debugger attached", uc_pc),
                                  uc_pc, 0, now()});
            return EndReason::Fault;
        case Stop::Breakpoint:
            return EndReason::Breakpoint;
        case Stop::CallReturn:
            return EndReason::Returned;
        case Stop::Fault: {
            auto f = *pending_fault_;
            pending_fault_.reset();
            raise_fault(pending_fault_exc_, pending_fault_bits_, f);
            return EndReason::Fault;
        }
        case Stop::SelfLoop: {
            const int e = current_exception();
            if (e != 0) {
                note_lockup(e, pc_);
                return EndReason::Lockup;
            }
            return EndReason::Time;  // thread-mode spin: idle
        }
        case Stop::Wfi:
            pc_ = uc_pc;
            if (!nvic_.any_pending_enabled()) {
                idle_until(until, 1);
            }
            return EndReason::Halted;
        case Stop::OtherIntr:
            pc_ = uc_pc;
            raise_fault(
                exc::UsageFault, fault::UNDEFINSTR,
                FaultInfo{"exception", fmt::format("CPU exception {} at 0x{:08X}", intno_, uc_pc),
                          uc_pc, 0, now()});
            return EndReason::Fault;
        case Stop::Step:
        case Stop::None:
            pc_ = uc_pc;
            return EndReason::Halted;
    }
    pc_ = uc_pc;
    return EndReason::Halted;
}

EndReason Machine::run_until(Cycles until) {
    for (;;) {
        sched_.run_until(time_of(cycles_));
        if (time_of(cycles_) >= until) {
            return lockup_ ? EndReason::Lockup : EndReason::Time;
        }
        if (halted_) {
            // Locked up for good: the core executes nothing; the peripherals
            // go on.
            idle_until(until, 1);
            continue;
        }
        maybe_take_exception();
        if (halted_) {
            continue;
        }
        const EndReason r = run_core(until);
        switch (r) {
            case EndReason::Returned:
            case EndReason::Breakpoint:
                sched_.run_until(time_of(cycles_));
                return r;
            case EndReason::Fault:
                if (stop_on_fault) {
                    sched_.run_until(time_of(cycles_));
                    return r;
                }
                break;
            case EndReason::Lockup:
                if (stop_on_lockup) {
                    sched_.run_until(time_of(cycles_));
                    return r;
                }
                idle_until(until, kSelfLoopCost);
                break;
            case EndReason::Time:
                idle_until(until, kSelfLoopCost);
                break;  // thread-mode spin
            default:
                break;
        }
    }
}

CallResult Machine::call(const std::string& sym, std::vector<CallArg> args, Cycles budget) {
    return call_address(symbol(sym), std::move(args), budget);
}

CallResult Machine::call_address(std::uint32_t fn, std::vector<CallArg> args, Cycles budget) {
    int next_r = 0, next_s = 0;
    std::vector<std::uint32_t> stacked;
    for (const auto& a : args) {
        if (std::holds_alternative<float>(a.v)) {
            set_sreg(next_s++, std::get<float>(a.v));
        } else if (next_r < 4) {
            set_reg(next_r++, std::get<std::uint32_t>(a.v));
        } else {
            stacked.push_back(std::get<std::uint32_t>(a.v));
        }
    }
    std::uint32_t sp = reg(13);
    if (!stacked.empty()) {
        sp = (sp - 4u * static_cast<std::uint32_t>(stacked.size())) & ~7u;
        for (std::size_t i = 0; i < stacked.size(); ++i) {
            write_u32(sp + 4u * static_cast<std::uint32_t>(i), stacked[i]);
        }
    } else {
        sp &= ~7u;
    }
    set_reg(13, sp);
    uc_reg_write(uc_, UC_ARM_REG_MSP, &sp);
    set_reg(14, mem::kCallReturn | 1u);
    pc_ = fn & ~1u;
    prev_exit_ = BlockExit::None;
    CallResult res;
    res.start = now();
    call_active_ = true;
    const EndReason r = run_until(now() + budget);
    call_active_ = false;
    res.end = now();
    res.returned = r == EndReason::Returned;
    res.r0 = reg(0);
    res.s0 = sreg(0);
    return res;
}

bool Machine::run_to(const std::string& sym, Cycles budget) {
    const std::uint32_t a = symbol(sym) & ~1u;
    breakpoints_.push_back(a);
    const EndReason r = run_until(now() + budget);
    breakpoints_.erase(std::find(breakpoints_.begin(), breakpoints_.end(), a));
    return r == EndReason::Breakpoint;
}

void Machine::add_breakpoint(std::uint32_t addr) {
    breakpoints_.push_back(addr & ~1u);
}
void Machine::remove_breakpoint(std::uint32_t addr) {
    const auto it = std::find(breakpoints_.begin(), breakpoints_.end(), addr & ~1u);
    if (it != breakpoints_.end()) {
        breakpoints_.erase(it);
    }
}

EndReason Machine::step_instruction() {
    if (halted_) {
        return EndReason::Lockup;
    }
    // Breakpoints do not stop a step (the debugger steps off one), and no
    // loop is skipped ahead.
    const bool ff = fast_forward;
    fast_forward = false;
    std::vector<std::uint32_t> bps;
    bps.swap(breakpoints_);
    stepping_ = true;
    const std::uint64_t insns = instructions_;
    const std::uint32_t pc0 = pc_;
    EndReason r = EndReason::Halted;
    // A few rounds at most: a run may end before its first instruction for
    // an event that is due, an exception to take or a partial block.
    for (int round = 0; round < 16; ++round) {
        sched_.run_until(time_of(cycles_));
        if (maybe_take_exception() || halted_) {
            r = halted_ ? EndReason::Lockup : EndReason::Halted;
            break;
        }
        r = run_core(~Cycles{0});
        if (r == EndReason::Time) {
            idle_until(time_of(cycles_ + kSelfLoopCost), kSelfLoopCost);  // one pass of "b ."
        }
        if (r != EndReason::Halted || instructions_ != insns || pc_ != pc0) {
            break;
        }
    }
    stepping_ = false;
    stop_ = Stop::None;
    breakpoints_.swap(bps);
    fast_forward = ff;
    loop_ = IdleLoop{};
    sched_.run_until(time_of(cycles_));
    return r;
}
void Machine::clear_breakpoints() {
    breakpoints_.clear();
}

}  // namespace tw
