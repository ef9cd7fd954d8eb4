// The core's front (see machine.hpp): the parts wired together, loading,
// resets, and the register and memory access the host makes.
#include "core/machine.hpp"

#include <unicorn/unicorn.h>

#include <cstring>

#include "core/unicorn_glue.hpp"

namespace tw {

Machine::Machine(const CoreLayout& layout)
    : layout_(layout),
      bus_(diag_, sched_),
      nvic_(diag_, layout.irq_count),
      dwt_(diag_, sched_, nvic_),
      itm_(diag_, nvic_),
      bitband_(diag_, bus_, layout.peripheral_bitband.base),
      cpu_(layout_),
      loops_(cpu_, clock_, sched_, bus_, nvic_, layout_),
      exceptions_(cpu_, clock_, nvic_, loops_, layout_, image_),
      debug_(cpu_, layout_),
      run_(cpu_, clock_, sched_, bus_, nvic_, diag_, exceptions_, loops_, debug_, layout_, image_) {
    wire();
    cpu_.map(*this, run_.hooks());
    bus_.attach(0xE000E000u, 0x1000u, nvic_);  // the system control space
    bus_.attach(0xE0000000u, 0x1000u, itm_);
    bus_.attach(0xE0001000u, 0x1000u, dwt_);
    bus_.attach(layout_.peripheral_bitband_alias.base, layout_.peripheral_bitband_alias.size,
                bitband_);
}

Machine::~Machine() = default;

// Who tells whom: the time and PC of warnings and bus accesses, exceptions
// to look at again, resets asked for, and the parts' calls on one another.
void Machine::wire() {
    diag_.time_source = [this] { return sched_.now(); };
    dwt_.cycle_source = [this] { return clock_.cycle_during(sched_.now()); };
    nvic_.on_trace_switch = [this](bool was_enabled) { dwt_.trace_switched(was_enabled); };
    itm_.from_core = [this] { return run_.executing(); };
    itm_.unprivileged = [this] { return unprivileged_thread(); };
    diag_.pc_source = [this] { return run_.block_pc(); };
    bus_.pc_source = [this] { return run_.block_pc(); };
    bus_.after_write = [this] { exceptions_.request_check(); };
    nvic_.on_change = [this] { exceptions_.request_check(); };
    nvic_.on_send_event = [this] { exceptions_.set_event(); };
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
    nvic_.active_vector = [this] { return cpu_.current_exception(); };
    loops_.attach(exceptions_);
    exceptions_.on_flow_break = [this] { run_.flow_break(); };
    run_.apply_reset = [this] { apply_reset(); };
    debug_.user = this;
    debug_.stop_at_next_block = [](void* m) {
        static_cast<Machine*>(m)->run_.stop_at_next_block();
    };
    debug_.flash_changed = [](void* m) {
        auto* self = static_cast<Machine*>(m);
        self->run_.forget_timing();
        self->loops_.forget_code();
        if (self->observer_ != nullptr) {
            self->observer_->code_changed();
        }
    };
    using SramHook = void (*)(uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void*);
    const SramHook sram_hook = [](uc_engine*, uc_mem_type type, std::uint64_t addr, int,
                                  std::int64_t, void* user) {
        auto* m = static_cast<Machine*>(user);
        m->debug_.on_watched_access(static_cast<std::uint32_t>(addr), type == UC_MEM_WRITE,
                                    m->run_.block_pc());
    };
    debug_.sram_hook = reinterpret_cast<void*>(sram_hook);
}

void Machine::load(const ElfImage& image) {
    image_copy_ = std::make_unique<ElfImage>(image);
    image_ = image_copy_.get();
    auto& flash = cpu_.flash();
    auto& sram = cpu_.sram();
    std::fill(flash.begin(), flash.end(), 0xFF);
    std::fill(sram.begin(), sram.end(), 0);
    for (const auto& seg : image_->segments()) {
        if (seg.bytes.empty()) {
            continue;  // .bss-like: nothing to program
        }
        const std::uint32_t a = seg.paddr;
        const std::size_t n = seg.bytes.size();
        if (layout_.flash.contains(a, n)) {
            std::memcpy(flash.data() + (a - layout_.flash.base), seg.bytes.data(), n);
        } else if (layout_.sram.contains(a, n)) {
            std::memcpy(sram.data() + (a - layout_.sram.base), seg.bytes.data(), n);
        } else {
            throw ElfError(
                fmt::format("'{}': segment at 0x{:08X} ({} bytes) lies outside the "
                            "{}'s flash and SRAM",
                            image_->path(), a, n, layout_.chip));
        }
    }
    run_.forget_timing();
    cpu_.forget_all_translations();  // the old image's code
    reset_core();
}

void Machine::reset_core() {
    exceptions_.clear_resets();
    restart_core(true);
}

void Machine::apply_reset() {
    const ResetCause cause = exceptions_.begin_reset(now(), cpu_.pc());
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
    run_.restart();
    loops_.forget_idle();
    exceptions_.restart(whole_scs);
    run_.set_block_pc(cpu_.pc());
    if (observer_ != nullptr) {
        observer_->core_reset();
    }
}

void Machine::observe(CoreObserver* observer, bool instructions) {
    observer_ = observer;
    run_.observer = observer;
    exceptions_.observer = observer;
    const bool hook = observer != nullptr && instructions;
    if (hook == (instruction_hook_ != 0)) {
        return;
    }
    if (hook) {
        using Code = void (*)(uc_engine*, std::uint64_t, std::uint32_t, void*);
        const Code code = [](uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
            static_cast<Machine*>(user)->observer_->instruction(static_cast<std::uint32_t>(addr));
        };
        instruction_hook_ = cpu_.add_code_hook(reinterpret_cast<void*>(code), this);
    } else {
        cpu_.remove_hook(instruction_hook_);
        instruction_hook_ = 0;
    }
    // Translations made before carry the old set of hooks.
    cpu_.forget_all_translations();
}

CallResult Machine::call(const std::string& sym, std::vector<CallArg> args, Picoseconds budget) {
    return call_address(symbol(sym), std::move(args), budget);
}

bool Machine::run_to(const std::string& sym, Picoseconds budget) {
    return run_.run_to(symbol(sym) & ~1u, budget);
}

// ---------------------------------------------------------------- registers

bool Machine::primask() {
    return (cpu_.read(UC_ARM_REG_PRIMASK) & 1u) != 0;
}

float Machine::sreg(int n) {
    const std::uint32_t bits = sreg_bits(n);
    float f = 0;
    std::memcpy(&f, &bits, 4);
    return f;
}

void Machine::set_sreg(int n, float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    set_sreg_bits(n, bits);
}

std::uint32_t Machine::sreg_bits(int n) {
    return cpu_.read(UC_ARM_REG_S0 + n);
}

void Machine::set_sreg_bits(int n, std::uint32_t v) {
    cpu_.write(UC_ARM_REG_S0 + n, v);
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

// The bits of a special register the Cortex-M4F has (PM0214 2.1.3, ARMv7-M
// B1.4): CONTROL nPRIV, SPSEL and FPCA; BASEPRI the implemented priority
// bits (the upper ones, as in the NVIC's priorities); the stack pointers
// word-aligned (bits [1:0] always 0).
std::uint32_t Machine::implemented_bits(Special r) noexcept {
    switch (r) {
        case Special::Control:
            return 0x7u;
        case Special::Basepri:
            return 0xFFu & ~((1u << (8 - Nvic::kPrioBits)) - 1u);
        case Special::Msp:
        case Special::Psp:
            return ~3u;
        default:
            return ~0u;
    }
}

std::uint32_t Machine::special(Special r) {
    if (r == Special::Msp || r == Special::Psp || r == Special::Control) {
        return cpu_.banked_read(special_id(r)) & implemented_bits(r);
    }
    std::uint32_t v = cpu_.read(special_id(r)) & implemented_bits(r);
    if (r == Special::Xpsr && exceptions_.invstate_due()) {
        v &= ~kXpsrT;
    }
    return v;
}

void Machine::set_special(Special r, std::uint32_t v) {
    v &= implemented_bits(r);
    if (r == Special::Msp || r == Special::Psp || r == Special::Control) {
        const std::uint32_t ge = cpu_.read(UC_ARM_REG_XPSR) & kXpsrGe;
        cpu_.banked_write(special_id(r), v);
        cpu_.write(UC_ARM_REG_APSR_G, ge);  // the mode switch there keeps the flags, not GE
        exceptions_.request_check();
        return;
    }
    if (r == Special::Xpsr) {
        // EPSR.T = 0: the core stays in Thumb state as far as Unicorn goes,
        // and the next instruction takes an INVSTATE UsageFault.
        exceptions_.set_invstate_due((v & kXpsrT) == 0);
        v |= kXpsrT;
        cpu_.write(special_id(r), v);
        cpu_.write(UC_ARM_REG_APSR_G, v & kXpsrGe);  // an xPSR write leaves GE[19:16] out
        exceptions_.request_check();
        return;
    }
    cpu_.write(special_id(r), v);
    exceptions_.request_check();  // a mask may have dropped
}

// ---------------------------------------------------------------- memory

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

}  // namespace tw
