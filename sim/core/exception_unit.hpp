#pragma once
// The exception unit (ARMv7-M B1.5): execution priority, which exception to
// take and when, entry (stacking, the basic and the FP-extended frame,
// EXC_RETURN), return (unstacking), tail-chaining, faults and their
// escalation to HardFault, lockup, and the resets the core asks for or is
// given.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/core_clock.hpp"
#include "core/core_layout.hpp"
#include "core/core_observer.hpp"
#include "core/thumb_timing.hpp"

namespace tw {

class CpuEngine;
class Diagnostics;
class ElfImage;
class LoopAccelerator;
class Nvic;

// A fault as the core saw it.
struct FaultInfo {
    std::string kind;           // "bus-fault", "undefined-instruction", "no-coprocessor", ...
    std::string description;    // one line
    std::uint32_t pc = 0;       // address of the faulting instruction (as precise as known)
    std::uint32_t address = 0;  // data address for bus faults
    Picoseconds time = 0;
};

// A core stuck for good: either in the architectural lockup state (a fault
// in HardFault or NMI, ARMv7-M B1.5.15: the core executes nothing more), or
// running a handler that branches to itself (an assert, a default handler,
// a stack-overflow hook: the program's own choice, not a lockup).
struct LockupInfo {
    bool architectural = false;  // the lockup state; else a handler's loop
    std::string handler;  // symbol of the handler (the loop's place, function+offset)
    int exception = 0;    // exception number it is stuck in
    std::string cause;    // why that exception was entered
    std::uint32_t pc = 0;
    Picoseconds time = 0;
    std::array<std::uint32_t, 16> regs{};
    std::uint32_t xpsr = 0;
};

// Why the core (and perhaps the chip) was reset.
enum class ResetCause {
    Pin,          // NRST: the board's reset button; core and chip
    Software,     // AIRCR.SYSRESETREQ: core and chip
    VectorReset,  // AIRCR.VECTRESET: the core alone (local reset)
    IndependentWatchdog,  // IWDG counted down: core and chip
    WindowWatchdog,       // WWDG: T6 cleared or a refresh outside the window
};
const char* reset_cause_name(ResetCause c);

struct ResetRecord {
    Picoseconds time = 0;
    ResetCause cause = ResetCause::Pin;
    std::uint32_t pc = 0;  // where the core was when the reset took effect
};

// The first floating-point instruction the core executed: its block's time
// and the instruction's address.
struct FpUse {
    Picoseconds time;
    std::uint32_t pc;
};

class ExceptionUnit {
public:
    ExceptionUnit(CpuEngine& cpu, CoreClock& clock, Nvic& nvic, LoopAccelerator& loops,
                  const CoreLayout& layout, const ElfImage* const& image);

    // The instruction stream breaks (an exception entered or returned
    // from): the next block is no loop's next iteration, and no branch of
    // the block before is charged to it.
    std::function<void()> on_flow_break;
    // Told of entries, returns and exits (none: nothing is told).
    CoreObserver* observer = nullptr;

    const CoreLayout& layout() const noexcept { return layout_; }

    // ---- priorities and taking exceptions
    int exec_priority() const;
    // Execution priority at the instruction boundaries of a block, from the
    // masks as they are at its start and what it does to them before each.
    struct BoundaryPriorities {
        int as_at_start, disabled, enabled, unknown;
        int at(BlockTiming::Masks m) const noexcept {
            switch (m) {
                case BlockTiming::Masks::AsAtStart:
                    return as_at_start;
                case BlockTiming::Masks::Disabled:
                    return disabled;
                case BlockTiming::Masks::Enabled:
                    return enabled;
                case BlockTiming::Masks::Unknown:
                    break;
            }
            return unknown;
        }
    };
    BoundaryPriorities boundary_priorities() const;
    // Takes the exception due now, if any (true then).
    bool maybe_take_exception();
    void return_from_exception(std::uint32_t exc_return);

    // Exceptions pending a re-check (set by bus writes and the NVIC), and
    // whether an exception waits only for PRIMASK/BASEPRI to drop.
    bool check_due() const noexcept { return irq_check_; }
    void request_check() noexcept { irq_check_ = true; }
    void clear_check() noexcept { irq_check_ = false; }
    bool watching_masks() const noexcept { return watch_mask_; }
    void set_watching_masks(bool on) noexcept { watch_mask_ = on; }

    // ---- sleep (ARMv7-M B1.5.18, B1.5.19)
    // An exception that wakes the core from WFI: one that would be taken if
    // PRIMASK were clear (with PRIMASK set it wakes the core, which then
    // runs on without taking it).
    bool wfi_wake_pending() const;
    // The event register: set by SEV, by an event from outside the core
    // (the chip's event line), by an exception that becomes pending while
    // SCR.SEVONPEND is set, and at every exception entry and return; a WFE
    // that finds it set clears it and goes on, else sleeps until it is set
    // or an exception is taken. A reset clears it.
    void set_event() noexcept { event_ = true; }
    bool event_set() const noexcept { return event_; }
    bool take_event() noexcept {
        const bool e = event_;
        event_ = false;
        return e;
    }

    // ---- faults and lockup
    void raise_fault(int exception, std::uint32_t cfsr_bits, FaultInfo info);
    // A fault found in the block hook, raised once the core has stopped.
    void defer_fault(int exception, std::uint32_t cfsr_bits, FaultInfo info);
    void raise_deferred_fault();
    void inject_hard_fault(std::string why, std::uint32_t pc, Picoseconds now);
    void note_lockup(int exception, std::uint32_t pc);
    bool halted() const noexcept { return halted_; }
    const std::optional<FaultInfo>& fault() const noexcept { return first_fault_; }
    const std::optional<LockupInfo>& lockup() const noexcept { return lockup_; }
    // The debugger cleared xPSR.T: the next instruction takes INVSTATE.
    bool invstate_due() const noexcept { return t_clear_; }
    void set_invstate_due(bool on) noexcept { t_clear_ = on; }

    // ---- floating point
    void note_fp_use(Picoseconds block_time, std::uint32_t pc) {
        fpca_ = true;
        if (!first_fp_) {
            first_fp_ = FpUse{block_time, pc};
        }
    }
    const std::optional<FpUse>& first_fp_use() const noexcept { return first_fp_; }
    // The first floating-point instruction while a lazy frame waits
    // (FPCCR.LSPACT): S0-S15 and FPSCR go to the frame at FPCAR, LSPACT
    // clears (PM0214 4.6.4).
    void save_lazy_fp_state();

    // ---- counts
    std::uint64_t taken(int exception) const {
        return taken_.at(static_cast<std::size_t>(exception));
    }
    std::uint64_t entries() const noexcept { return exception_entries_; }
    void set_entry_cause(int exception, std::string cause) {
        entry_cause_[static_cast<std::size_t>(exception)] = std::move(cause);
    }

    // ---- resets
    void request_reset(ResetCause cause);
    bool reset_requested() const noexcept { return reset_request_.has_value(); }
    // The reset asked for, now taking effect: recorded.
    ResetCause begin_reset(Picoseconds now, std::uint32_t pc);
    void clear_resets() { resets_.clear(); }
    const std::vector<ResetRecord>& resets() const noexcept { return resets_; }
    // The core out of reset: registers cleared, SP and PC from the vector
    // table (`whole`: as at power-on, a bad vector the first fault).
    void restart(bool whole);

private:
    void enter_exception(int exception, bool tail_chain);
    std::string stack_error(std::uint32_t addr) const;
    std::string push_frame(std::uint32_t frame, const std::uint32_t* words,
                           std::uint32_t frame_size, std::uint32_t& fault_at);
    std::uint32_t lazy_frame_ready(bool thread, std::uint32_t control, int ep) const;
    int stacking_error(int e, int ep, std::uint32_t frame, std::uint32_t fault_at,
                       const std::string& stack_fault);
    std::uint32_t vector_of(int exception);
    void escalate_to_lockup(const std::string& cause);
    Picoseconds now() const noexcept { return clock_.now(); }

    CpuEngine& cpu_;
    CoreClock& clock_;
    Nvic& nvic_;
    LoopAccelerator& loops_;
    const CoreLayout& layout_;
    const ElfImage* const& image_;

    bool fpca_ = false;  // FP context active (CONTROL.FPCA)
    bool event_ = false;  // the event register
    bool irq_check_ = false;
    bool watch_mask_ = false;  // an exception waits for PRIMASK/BASEPRI to drop
    bool tail_chain_ = false;
    bool halted_ = false;   // locked up for good (fault in a fault handler)
    bool t_clear_ = false;  // the debugger cleared xPSR.T
    std::optional<FaultInfo> pending_fault_;
    int pending_fault_exc_ = 0;
    std::uint32_t pending_fault_bits_ = 0;
    std::optional<FaultInfo> first_fault_;
    std::optional<LockupInfo> lockup_;
    std::optional<FpUse> first_fp_;
    std::vector<std::string> entry_cause_;  // per exception number
    std::vector<std::uint64_t> taken_;
    std::uint64_t exception_entries_ = 0;
    std::optional<ResetCause> reset_request_;
    std::vector<ResetRecord> resets_;
};

const char* exception_name(int e);
// "the PendSV handler", "the IRQ 29 handler", ...
std::string handler_name(int e);
// One line for people: "the core stays in the PendSV handler at
// vApplicationStackOverflowHook+0x4 (0x08001234) from 1.250000 s, a branch
// to itself (PendSV taken)", or "the core locked up at ... (...)".
std::string describe(const LockupInfo& l);

}  // namespace tw
