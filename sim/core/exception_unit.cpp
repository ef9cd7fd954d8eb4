// The exception unit (ARMv7-M B1.5): which exception to take and when,
// entry (stacking, the basic and the FP-extended frame, EXC_RETURN),
// return (unstacking), tail-chaining, faults and their escalation to
// HardFault, and lockup.
#include "core/exception_unit.hpp"

#include <unicorn/unicorn.h>

#include <cstring>

#include "core/cpu_engine.hpp"
#include "core/elf_image.hpp"
#include "core/loop_accelerator.hpp"
#include "core/nvic.hpp"
#include "core/unicorn_glue.hpp"

namespace tw {

namespace {

constexpr CoreCycles kEntryCycles = 12, kExitCycles = 10, kTailChainCycles = 6;

}  // namespace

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

std::string handler_name(int e) {
    return e >= exc::FirstIrq ? fmt::format("the IRQ {} handler", e - exc::FirstIrq)
                              : fmt::format("the {} handler", exception_name(e));
}

std::string describe(const LockupInfo& l) {
    if (l.architectural) {
        return fmt::format(
            "the core locked up at {:.6f} s in {} (ARMv7-M B1.5.15: {}); it executes nothing more",
            to_seconds(l.time), handler_name(l.exception), l.cause);
    }
    return fmt::format("the core stays in {} at {} (0x{:08X}) from {:.6f} s, a branch to itself ({})",
                       handler_name(l.exception), l.handler, l.pc, to_seconds(l.time), l.cause);
}

ExceptionUnit::ExceptionUnit(CpuEngine& cpu, CoreClock& clock, Nvic& nvic, LoopAccelerator& loops,
                             const CoreLayout& layout, const ElfImage* const& image)
    : cpu_(cpu),
      clock_(clock),
      nvic_(nvic),
      loops_(loops),
      layout_(layout),
      image_(image),
      entry_cause_(static_cast<std::size_t>(nvic.exception_count())),
      taken_(static_cast<std::size_t>(nvic.exception_count()), 0) {}

// The word of the vector table for exception e (0 where there is no memory).
std::uint32_t ExceptionUnit::vector_of(int e) {
    std::uint32_t vector = 0;
    if (!cpu_.mem_read(nvic_.vtor() + 4u * static_cast<std::uint32_t>(e), &vector, 4)) {
        vector = 0;
    }
    return vector;
}

int ExceptionUnit::exec_priority() const {
    std::uint32_t pm = 0, bp = 0, fm = 0;
    cpu_.read_masks(pm, bp, fm);
    return nvic_.execution_priority(pm & 1u, bp, fm & 1u);
}

ExceptionUnit::BoundaryPriorities ExceptionUnit::boundary_priorities() const {
    std::uint32_t pm = 0, bp = 0, fm = 0;
    cpu_.read_masks(pm, bp, fm);
    BoundaryPriorities p;
    p.as_at_start = nvic_.execution_priority(pm & 1u, bp, fm & 1u);
    p.disabled = nvic_.execution_priority(true, bp, fm & 1u);
    p.enabled = nvic_.execution_priority(false, bp, fm & 1u);
    p.unknown = nvic_.execution_priority(false, 0, false);  // the least the masks can do
    return p;
}

bool ExceptionUnit::wfi_wake_pending() const {
    std::uint32_t pm = 0, bp = 0, fm = 0;
    cpu_.read_masks(pm, bp, fm);
    return nvic_.next_exception(nvic_.execution_priority(false, bp, fm & 1u)) != 0;
}

bool ExceptionUnit::maybe_take_exception() {
    const int ep = exec_priority();
    const int e = nvic_.next_exception(ep);
    if (e == 0) {
        if (tail_chain_) {
            if (observer != nullptr) {
                observer->exception_exit(kExitCycles);
            }
            clock_.cycles += kExitCycles;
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

// Where a frame word goes: SRAM takes it; flash (and its alias at 0) and
// system memory are read-only to the core's stores, and answer with a bus
// error; elsewhere there is no memory for a stack (the peripheral space
// included: a frame there is not modelled and treated the same).
std::string ExceptionUnit::stack_error(std::uint32_t addr) const {
    if (layout_.sram.contains(addr)) {
        return {};
    }
    if (layout_.flash.contains(addr) || layout_.boot_alias.contains(addr)) {
        return "flash, which takes no stores";
    }
    if (layout_.system_memory.contains(addr)) {
        return "system memory, which takes no stores";
    }
    return "no memory there";
}

// Pushes an exception frame at `frame`; the first word that found no
// memory taking stores: why (empty for none), and its address.
std::string ExceptionUnit::push_frame(std::uint32_t frame, const std::uint32_t* words,
                                      std::uint32_t frame_size, std::uint32_t& fault_at) {
    std::string stack_fault;
    const std::uint32_t n_words = frame_size / 4u;
    if (layout_.sram.contains(frame) &&
        frame + frame_size - layout_.sram.base <= layout_.sram.size) {
        std::memcpy(cpu_.sram().data() + (frame - layout_.sram.base), words, frame_size);
    } else {
        for (std::uint32_t i = 0; i < n_words; ++i) {
            const std::uint32_t a = frame + 4u * i;
            std::string why = stack_error(a);
            if (why.empty()) {
                std::memcpy(cpu_.sram().data() + (a - layout_.sram.base), &words[i], 4);
            } else if (stack_fault.empty()) {
                stack_fault = std::move(why);
                fault_at = a;
            }
        }
    }
    return stack_fault;
}

// A stacking error (ARMv7-M B1.5.6, B1.5.13) on entry to e, from code at
// execution priority ep: the exception entered instead (e itself, or the
// derived one), or -1 for a lockup.
int ExceptionUnit::stacking_error(int e, int ep, std::uint32_t frame, std::uint32_t fault_at,
                                  const std::string& stack_fault) {
    // A stacking error (ARMv7-M B1.5.6, B1.5.13): a BusFault with
    // CFSR.STKERR (no BFAR), escalated to HardFault (HFSR.FORCED) when
    // the BusFault is disabled or cannot preempt the interrupted code.
    // The derived exception is entered instead of the original one
    // when it is the more urgent (the original stays pending), else
    // it waits; on entry to HardFault or NMI, or at a priority HardFault
    // cannot preempt, the core locks up.
    // The stack pointer moves as for a good push.
    const bool bus_fault =
        nvic_.fault_enabled(exc::BusFault) && nvic_.group_priority(exc::BusFault) < ep;
    const int derived = bus_fault ? exc::BusFault : exc::HardFault;
    FaultInfo f{"stacking-error",
                fmt::format("exception entry to {} could not push its frame at 0x{:08X}: "
                            "0x{:08X} is {}",
                            e >= exc::FirstIrq ? fmt::format("IRQ {}", e - exc::FirstIrq)
                                               : std::string(exception_name(e)),
                            frame, fault_at, stack_fault),
                cpu_.pc(), fault_at, now()};
    if (!first_fault_) {
        first_fault_ = f;
    }
    nvic_.record_fault(fault::STKERR, bus_fault ? 0 : fault::HFSR_FORCED);
    if (e == exc::HardFault || e == exc::NMI || (!bus_fault && ep <= -1)) {
        escalate_to_lockup(f.description);
        return -1;
    }
    entry_cause_[derived] = f.description;
    // More urgent: a lower group priority, or the same and a lower
    // exception number (as between two pending exceptions).
    const int gd = nvic_.group_priority(derived), ge = nvic_.group_priority(e);
    if (gd < ge || (gd == ge && derived < e)) {
        return derived;  // e stays pending
    }
    nvic_.set_pending(derived);
    return e;
}

// FPCCR's record of the state a lazy frame was allocated in (PM0214
// 4.6.4): USER (unprivileged), THREAD (thread mode), and whether the
// priority then let HardFault, MemManage, BusFault and DebugMonitor be
// pended (HFRDY, MMRDY, BFRDY, MONRDY: each enabled and more urgent than
// the execution priority).
std::uint32_t ExceptionUnit::lazy_frame_ready(bool thread, std::uint32_t control, int ep) const {
    const auto can_pend = [&](int e) {
        const bool enabled = e == exc::HardFault                ? true
                             : e == exc::DebugMonitor ? nvic_.debug_monitor_enabled()
                                                      : nvic_.fault_enabled(e);
        return enabled && nvic_.group_priority(e) < ep;
    };
    std::uint32_t r = 0;
    r |= (thread && (control & 1u)) ? 1u << 1 : 0u;
    r |= thread ? 1u << 3 : 0u;
    r |= can_pend(exc::HardFault) ? 1u << 4 : 0u;
    r |= can_pend(exc::MemManage) ? 1u << 5 : 0u;
    r |= can_pend(exc::BusFault) ? 1u << 6 : 0u;
    r |= can_pend(exc::DebugMonitor) ? 1u << 8 : 0u;
    return r;
}

void ExceptionUnit::save_lazy_fp_state() {
    std::uint32_t words[17] = {};
    for (int i = 0; i < 16; ++i) {
        uc_reg_read(cpu_.uc(), UC_ARM_REG_S0 + i, &words[i]);
    }
    uc_reg_read(cpu_.uc(), UC_ARM_REG_FPSCR, &words[16]);
    std::uint32_t fault_at = 0;
    push_frame(nvic_.fpcar(), words, sizeof words, fault_at);  // outside SRAM: the words are lost
    nvic_.clear_lazy_state();
}

void ExceptionUnit::enter_exception(int e, bool tail_chain) {
    event_ = true;  // exception entry sets the event register
    std::uint32_t control = 0;
    uc_reg_read(cpu_.uc(), UC_ARM_REG_CONTROL, &control);  // readable in every mode
    const std::uint32_t xp = cpu_.xpsr();
    const bool thread = (xp & 0x1FFu) == 0;
    const bool use_psp = thread && (control & 2u);
    // R13 is the stack in use (the process stack in thread mode with
    // CONTROL.SPSEL), readable whatever the privilege.
    std::uint32_t sp = 0;
    uc_reg_read(cpu_.uc(), UC_ARM_REG_SP, &sp);
    const bool extended = fpca_;
    const std::uint32_t frame_size = extended ? 0x68u : 0x20u;
    const bool align = (sp & 4u) && (nvic_.ccr() & (1u << 9));
    const std::uint32_t frame = (sp - frame_size) & ~(align ? 4u : 0u);
    const int ep = exec_priority();  // of the code the exception preempts

    std::uint32_t words[26] = {};
    words[0] = cpu_.reg(0);
    words[1] = cpu_.reg(1);
    words[2] = cpu_.reg(2);
    words[3] = cpu_.reg(3);
    words[4] = cpu_.reg(12);
    words[5] = cpu_.reg(14);
    words[6] = cpu_.pc();
    words[7] = (xp & ~(1u << 9)) | (align ? (1u << 9) : 0u);
    // With lazy preservation the frame's floating-point part is allocated,
    // not written: the first floating-point instruction writes it.
    const bool lazy = extended && nvic_.lazy_stacking();
    if (extended && !lazy) {
        for (int i = 0; i < 16; ++i) {
            uc_reg_read(cpu_.uc(), UC_ARM_REG_S0 + i, &words[8 + i]);
        }
        uc_reg_read(cpu_.uc(), UC_ARM_REG_FPSCR, &words[24]);
    }
    // The push, word by word: SRAM takes its words whatever happens to the
    // others. Nothing here changes the emulator's memory protection.
    std::uint32_t fault_at = 0;
    const std::string stack_fault = push_frame(frame, words, lazy ? 0x20u : frame_size, fault_at);
    if (lazy) {
        nvic_.set_lazy_frame(frame + 0x20u, lazy_frame_ready(thread, control, ep));
    }
    int taken = e;
    if (!stack_fault.empty()) {
        taken = stacking_error(e, ep, frame, fault_at, stack_fault);
        if (taken < 0) {
            return;  // locked up
        }
    }
    const std::uint32_t exc_return =
        0xFFFFFFE1u | (extended ? 0u : 0x10u) | (thread ? 0x08u : 0u) | (use_psp ? 0x04u : 0u);
    cpu_.set_reg(14, exc_return);
    // Handler mode: IPSR = exception, IT state cleared, flags kept. From
    // here on the core is privileged and R13 is the main stack.
    std::uint32_t nx = (xp & 0xF80F0000u) | kXpsrT | static_cast<std::uint32_t>(taken);
    uc_reg_write(cpu_.uc(), UC_ARM_REG_XPSR, &nx);
    if (use_psp) {
        uc_reg_write(cpu_.uc(), UC_ARM_REG_PSP, &frame);
    } else {
        uc_reg_write(cpu_.uc(), UC_ARM_REG_MSP, &frame);
        uc_reg_write(cpu_.uc(), UC_ARM_REG_SP, &frame);
    }
    control &= ~(2u | 4u);  // SPSEL and FPCA cleared, nPRIV kept
    uc_reg_write(cpu_.uc(), UC_ARM_REG_CONTROL, &control);
    e = taken;
    fpca_ = false;
    loops_.exception_entered();
    nvic_.activate(e);
    ++taken_[e];
    ++exception_entries_;
    const std::uint32_t vector = vector_of(e);
    if (observer != nullptr) {
        observer->exception_entered(e);
    }
    clock_.cycles += tail_chain ? kTailChainCycles : kEntryCycles;
    on_flow_break();  // the handler's first block is no loop's next iteration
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
        cpu_.set_pc(vector & ~1u);
        raise_fault(exc::UsageFault, fault::INVSTATE, f);
        return;
    }
    cpu_.set_pc(vector & ~1u);
}

void ExceptionUnit::return_from_exception(std::uint32_t exc_return) {
    event_ = true;  // so does exception return
    const int e = cpu_.current_exception();
    const bool to_thread = (exc_return & 8u) != 0;
    const bool use_psp = (exc_return & 4u) != 0;
    const bool extended = (exc_return & 0x10u) == 0;
    const std::uint32_t frame_size = extended ? 0x68u : 0x20u;
    // In handler mode: privileged, both stack pointers readable.
    std::uint32_t sp = 0;
    uc_reg_read(cpu_.uc(), use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, &sp);
    std::uint32_t words[26] = {};
    if (uc_mem_read(cpu_.uc(), sp, words, frame_size) != UC_ERR_OK) {
        // An unstacking error (ARMv7-M B1.5.8, B1.5.13): the returning
        // exception is no longer active, the frame stays where it is, and a
        // BusFault with CFSR.UNSTKERR (or HardFault, FORCED, when the
        // BusFault is disabled or cannot preempt what is left active) is
        // entered in its place as by tail-chaining: no push, LR the
        // EXC_RETURN of the failed return.
        FaultInfo f{"unstacking-error",
                    fmt::format("exception return could not pop its frame at 0x{:08X} (no memory "
                                "there)",
                                sp),
                    cpu_.pc(), sp, now()};
        if (!first_fault_) {
            first_fault_ = f;
        }
        if (e > 0 && e < nvic_.exception_count()) {
            nvic_.deactivate(e);
        }
        const int ep = exec_priority();
        const bool bus_fault =
            nvic_.fault_enabled(exc::BusFault) && nvic_.group_priority(exc::BusFault) < ep;
        nvic_.record_fault(fault::UNSTKERR, bus_fault ? 0 : fault::HFSR_FORCED);
        if (!bus_fault && ep <= -1) {
            escalate_to_lockup(f.description);
            return;
        }
        const int derived = bus_fault ? exc::BusFault : exc::HardFault;
        entry_cause_[derived] = f.description;
        cpu_.set_reg(14, exc_return);
        const std::uint32_t xp = cpu_.xpsr();
        const std::uint32_t nx = (xp & 0xF80F0000u) | kXpsrT | static_cast<std::uint32_t>(derived);
        uc_reg_write(cpu_.uc(), UC_ARM_REG_XPSR, &nx);
        nvic_.activate(derived);
        ++taken_[derived];
        ++exception_entries_;
        loops_.idle_interrupted();
        const std::uint32_t vector = vector_of(derived);
        if (observer != nullptr) {
            observer->exception_returned();
            observer->exception_entered(derived);
        }
        clock_.cycles += kTailChainCycles;
        on_flow_break();
        if ((vector & 1u) == 0) {
            escalate_to_lockup(f.description + "; its fault's vector has no Thumb bit");
            return;
        }
        cpu_.set_pc(vector & ~1u);
        return;
    }
    if (e > 0 && e < nvic_.exception_count()) {
        nvic_.deactivate(e);
    }
    const std::uint32_t stacked_xpsr = words[7];
    sp += frame_size + ((stacked_xpsr & (1u << 9)) ? 4u : 0u);
    cpu_.set_reg(0, words[0]);
    cpu_.set_reg(1, words[1]);
    cpu_.set_reg(2, words[2]);
    cpu_.set_reg(3, words[3]);
    cpu_.set_reg(12, words[4]);
    cpu_.set_reg(14, words[5]);
    // A frame whose floating-point state was never saved (LSPACT still
    // set: no floating-point instruction since) leaves the registers as
    // they are, and the allocation is given up.
    if (extended && nvic_.lazy_state_pending()) {
        nvic_.clear_lazy_state();
    } else if (extended) {
        for (int i = 0; i < 16; ++i) {
            uc_reg_write(cpu_.uc(), UC_ARM_REG_S0 + i, &words[8 + i]);
        }
        uc_reg_write(cpu_.uc(), UC_ARM_REG_FPSCR, &words[24]);
    }
    // CONTROL and the stack pointer while still in handler mode (privileged:
    // in unprivileged thread mode Unicorn would ignore both), then the mode
    // change, which puts the chosen stack in R13.
    std::uint32_t control = 0;
    uc_reg_read(cpu_.uc(), UC_ARM_REG_CONTROL, &control);
    control = (control & ~(2u | 4u)) | (to_thread && use_psp ? 2u : 0u) | (extended ? 4u : 0u);
    uc_reg_write(cpu_.uc(), UC_ARM_REG_CONTROL, &control);
    if (use_psp) {
        uc_reg_write(cpu_.uc(), UC_ARM_REG_PSP, &sp);
    } else {
        uc_reg_write(cpu_.uc(), UC_ARM_REG_MSP, &sp);
        uc_reg_write(cpu_.uc(), UC_ARM_REG_SP, &sp);
    }
    std::uint32_t nx = (stacked_xpsr & ~(1u << 9)) | kXpsrT;
    if (to_thread) {
        nx &= ~0x1FFu;
    }
    uc_reg_write(cpu_.uc(), UC_ARM_REG_XPSR, &nx);
    fpca_ = extended;
    cpu_.set_pc(words[6] & ~1u);
    if (observer != nullptr) {
        observer->exception_returned();
    }
    on_flow_break();     // nor is the block returned to
    tail_chain_ = true;  // exit cost charged unless another exception chains on
}

void ExceptionUnit::raise_fault(int e, std::uint32_t cfsr_bits, FaultInfo info) {
    if (!first_fault_) {
        first_fault_ = info;
    }
    const int ep = exec_priority();
    // BFAR holds the address of a precise data bus fault (not of a fetch).
    const bool bfar_valid = e == exc::BusFault && (cfsr_bits & fault::PRECISERR) != 0;
    if (nvic_.fault_enabled(e) && nvic_.group_priority(e) < ep) {
        nvic_.record_fault(cfsr_bits, 0, info.address, bfar_valid);
        entry_cause_[e] = info.description;
        nvic_.set_pending(e);
        return;
    }
    // Escalation to HardFault (B1.5.15).
    nvic_.record_fault(cfsr_bits, fault::HFSR_FORCED, info.address, bfar_valid);
    if (ep <= -1) {
        escalate_to_lockup(info.description + " (inside " +
                           std::string(exception_name(cpu_.current_exception())) + ")");
        return;
    }
    entry_cause_[exc::HardFault] = info.description;
    nvic_.set_pending(exc::HardFault);
}

void ExceptionUnit::escalate_to_lockup(const std::string& cause) {
    halted_ = true;
    if (!lockup_) {
        LockupInfo l;
        l.architectural = true;
        l.exception = cpu_.current_exception();
        l.handler = "lockup";
        l.cause = cause;
        l.pc = 0xEFFFFFFEu;  // the architectural lockup address
        l.time = now();
        for (int r = 0; r < 16; ++r) {
            l.regs[r] = cpu_.reg(r);
        }
        l.xpsr = cpu_.xpsr();
        lockup_ = l;
    }
}

void ExceptionUnit::note_lockup(int e, std::uint32_t pc) {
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
        l.regs[r] = cpu_.reg(r);
    }
    l.regs[15] = pc;
    l.xpsr = cpu_.xpsr();
    lockup_ = l;
}

void ExceptionUnit::inject_hard_fault(std::string why, std::uint32_t pc, Picoseconds at) {
    nvic_.record_fault(0, fault::HFSR_FORCED);
    entry_cause_[exc::HardFault] = why;
    if (!first_fault_) {
        first_fault_ = FaultInfo{"injected", why, pc, 0, at};
    }
    nvic_.set_pending(exc::HardFault);
    irq_check_ = true;
}

void ExceptionUnit::defer_fault(int e, std::uint32_t cfsr_bits, FaultInfo info) {
    pending_fault_exc_ = e;
    pending_fault_bits_ = cfsr_bits;
    pending_fault_ = std::move(info);
}

void ExceptionUnit::raise_deferred_fault() {
    auto f = *pending_fault_;
    pending_fault_.reset();
    raise_fault(pending_fault_exc_, pending_fault_bits_, f);
}

// ---------------------------------------------------------------- resets

const char* reset_cause_name(ResetCause c) {
    switch (c) {
        case ResetCause::Pin:
            return "NRST";
        case ResetCause::Software:
            return "SYSRESETREQ";
        case ResetCause::VectorReset:
            return "VECTRESET";
        case ResetCause::IndependentWatchdog:
            return "IWDG";
        case ResetCause::WindowWatchdog:
            return "WWDG";
    }
    return "reset";
}

void ExceptionUnit::request_reset(ResetCause cause) {
    // A system reset asked for together with a local one wins.
    if (!reset_request_ || *reset_request_ == ResetCause::VectorReset) {
        reset_request_ = cause;
    }
}

ResetCause ExceptionUnit::begin_reset(Picoseconds at, std::uint32_t pc) {
    const ResetCause cause = *reset_request_;
    reset_request_.reset();
    resets_.push_back(ResetRecord{at, cause, pc});
    return cause;
}

void ExceptionUnit::restart(bool whole) {
    t_clear_ = false;
    event_ = false;
    pending_fault_.reset();
    watch_mask_ = false;
    irq_check_ = true;
    std::uint32_t sp = 0, pc = 0;
    std::memcpy(&sp, cpu_.flash().data(), 4);
    std::memcpy(&pc, cpu_.flash().data() + 4, 4);
    for (int r = 0; r <= 12; ++r) {
        cpu_.set_reg(r, 0);
    }
    cpu_.banked_write(UC_ARM_REG_CONTROL, 0);  // privileged thread mode on the main stack
    cpu_.write(UC_ARM_REG_PRIMASK, 0);
    cpu_.write(UC_ARM_REG_BASEPRI, 0);
    cpu_.write(UC_ARM_REG_FAULTMASK, 0);
    const std::uint32_t msp = sp & ~3u;
    cpu_.write(UC_ARM_REG_MSP, msp);
    cpu_.write(UC_ARM_REG_SP, msp);
    cpu_.write(UC_ARM_REG_LR, 0xFFFFFFFFu);
    cpu_.write(UC_ARM_REG_XPSR, kXpsrT);
    fpca_ = false;
    tail_chain_ = false;
    halted_ = false;
    cpu_.set_pc(pc & ~1u);
    if ((pc & 1u) == 0) {
        // The reset vector must have the Thumb bit: the real core takes a
        // HardFault on its first instruction, which escalates to lockup.
        FaultInfo f{"invalid-state", "reset vector without the Thumb bit", cpu_.pc(), 0, now()};
        if (!first_fault_ || whole) {
            first_fault_ = f;
        }
        escalate_to_lockup(f.description);
    }
}

}  // namespace tw
