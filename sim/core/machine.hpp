#pragma once
// The Cortex-M4F core of the board: Unicorn for instruction execution, our
// own memory map, exception model (entry, return, priorities, preemption,
// tail-chaining, the basic and the FP-extended frame), faults, simulated
// time and the register trace. Peripherals are attached to the bus by the
// board.
//
// One class, its work in one file per job:
//   machine.cpp      construction, loading, reset, registers, host memory access
//   memory_map.cpp   Unicorn's memory map, MMIO and bit-band glue, access timing
//   run_loop.cpp     block timing and hook, stops, partial blocks, breakpoints,
//                    single-step, calls into the image
//   exceptions.cpp   the exception unit: entry, return, faults, lockup
//   idle_loop.cpp    fast-forward of waiting loops (IdleLoopDetector), sleep
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <utility>
#include <vector>

#include "bus.hpp"
#include "core_layout.hpp"
#include "counted_loop.hpp"
#include "diagnostics.hpp"
#include "elf_image.hpp"
#include "idle_loop.hpp"
#include "nvic.hpp"
#include "system_blocks.hpp"
#include "scheduler.hpp"
#include "thumb_timing.hpp"

struct uc_struct;

namespace tw {

enum class EndReason { Time, Fault, Lockup, Returned, Breakpoint, Halted };

// A fault as the core saw it.
struct FaultInfo {
    std::string kind;           // "bus-fault", "undefined-instruction", "no-coprocessor", ...
    std::string description;    // one line
    std::uint32_t pc = 0;       // address of the faulting instruction (as precise as known)
    std::uint32_t address = 0;  // data address for bus faults
    Cycles time = 0;
};

// A core spinning for good in an exception handler.
struct LockupInfo {
    std::string handler;  // symbol of the handler
    int exception = 0;    // exception number it is stuck in
    std::string cause;    // why that exception was entered
    std::uint32_t pc = 0;
    Cycles time = 0;
    std::array<std::uint32_t, 16> regs{};
    std::uint32_t xpsr = 0;
};

// Why the core (and perhaps the chip) was reset.
enum class ResetCause {
    Pin,          // NRST: the board's reset button; core and chip
    Software,     // AIRCR.SYSRESETREQ: core and chip
    VectorReset,  // AIRCR.VECTRESET: the core alone (local reset)
};
const char* reset_cause_name(ResetCause c);

struct ResetRecord {
    Cycles time = 0;
    ResetCause cause = ResetCause::Pin;
    std::uint32_t pc = 0;  // where the core was when the reset took effect
};

struct CallArg {
    std::variant<std::uint32_t, float> v;
    CallArg(std::uint32_t u) : v(u) {}                    // NOLINT: implicit for brevity in tests
    CallArg(int i) : v(static_cast<std::uint32_t>(i)) {}  // NOLINT
    CallArg(float f) : v(f) {}                            // NOLINT
};

struct CallResult {
    bool returned = false;
    std::uint32_t r0 = 0;
    float s0 = 0.0f;
    Cycles start = 0, end = 0;  // simulated time of the call and of the return
};

class Machine {
public:
    // A core in the chip `layout` describes (its memory map and interrupt
    // count).
    explicit Machine(const CoreLayout& layout);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Scheduler& scheduler() noexcept { return sched_; }
    Diagnostics& diag() noexcept { return diag_; }
    Bus& bus() noexcept { return bus_; }
    Nvic& nvic() noexcept { return nvic_; }
    const ElfImage& image() const { return *image_; }
    bool has_image() const noexcept { return image_ != nullptr; }
    const CoreLayout& layout() const noexcept { return layout_; }
    // Return address of a call made by the host: a location in system
    // memory (the boot ROM area) where no firmware code runs.
    std::uint32_t call_return() const noexcept { return call_return_; }

    // Programs flash (and any RAM segments) from the image and resets the core.
    void load(const ElfImage& image);
    // Core reset: SP and PC from the vector table, registers cleared.
    void reset_core();

    // A reset asked for by the board (NRST) or by the core itself (AIRCR):
    // it takes effect at the next instruction boundary the run loop sees
    // (a store to AIRCR: at the end of its block). A system reset (Pin,
    // Software) puts every block on the bus back in its reset state, then
    // the core boots from the vector table; a VectorReset resets the core
    // and its system control space only. What hangs outside the chip keeps
    // its state.
    void request_reset(ResetCause cause);
    const std::vector<ResetRecord>& resets() const noexcept { return resets_; }
    // Cause of the last reset, if any since the image was loaded (the
    // power-on reset).
    std::optional<ResetCause> last_reset() const noexcept {
        return resets_.empty() ? std::nullopt : std::optional(resets_.back().cause);
    }
    // Called after a system reset has put the blocks back, before the core
    // boots (the chip's reset flags, for example).
    std::function<void(ResetCause)> on_system_reset;

    // Runs until `until` (absolute cycles), a fault/lockup (if stop_on_fault)
    // or a breakpoint.
    EndReason run_until(Cycles until);
    EndReason run_for(Cycles duration) { return run_until(sched_.now() + duration); }

    // Calls a firmware function from thread mode with AAPCS arguments
    // (integers/pointers in r0-r3, floats in s0-s15), running until it
    // returns or `budget` cycles pass.
    CallResult call(const std::string& symbol, std::vector<CallArg> args = {},
                    Cycles budget = from_seconds(10));
    CallResult call_address(std::uint32_t fn, std::vector<CallArg> args, Cycles budget);

    // Runs until the core reaches the symbol (for example "main").
    bool run_to(const std::string& symbol, Cycles budget = from_seconds(10));

    // Breakpoints stop the run before the instruction at the address
    // executes, at the start of a block or inside one.
    void add_breakpoint(std::uint32_t addr);
    void remove_breakpoint(std::uint32_t addr);  // one instance of it
    void clear_breakpoints();

    // Data watchpoints, as a debugger sets the DWT comparators: a write, a
    // read or any access to [addr, addr + len). The access is made, as the
    // core makes it, and the run stops at the end of the instructions
    // Unicorn runs in one go (a few at most), as the core's imprecise
    // watchpoint event would. With precise_watchpoints (set before adding
    // them), a write to SRAM stops the run before the storing instruction
    // executes (pc() is that instruction), at a cost: every other store to
    // the watched 1 KiB page then runs on its own (about a millisecond of
    // host time each). The
    // stop is a Breakpoint with watch_hit() set. Accesses a watchpoint does
    // not match that fall in a watched SRAM page (1 KiB) execute one by one.
    enum class WatchKind { Write, Read, Access };
    bool precise_watchpoints = false;
    struct WatchHit {
        std::uint32_t addr = 0;  // the address accessed
        WatchKind kind = WatchKind::Write;
        bool write = false;
        std::uint32_t pc = 0;  // the accessing instruction
        bool before = false;   // stopped before the access (a precise write watchpoint)
    };
    // False for an empty or wrapping range, or one outside SRAM and the
    // peripherals.
    bool add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
    bool remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
    std::size_t watchpoints() const noexcept { return watches_.size(); }
    // The watchpoint that ended the last run (cleared when a run starts).
    const std::optional<WatchHit>& watch_hit() const noexcept { return watch_hit_; }
    // One instruction (as step_instruction()) that no watchpoint stops: a
    // debugger resuming from a watchpoint stop in SRAM.
    EndReason step_unwatched();

    // Executes one instruction (a debugger's single step), breakpoints
    // ignored. An exception that is due is taken first instead: the step
    // then ends on the first instruction of its handler. An exception return
    // unstacks as in a run. The step is charged the cost of its instruction
    // on its own (an IT instruction runs with its whole IT block). Returns
    // Halted after a step, Fault (a fault raised; with stop_on_fault or not),
    // Lockup, or Time for a "b ." spin.
    EndReason step_instruction();

    // Memory access from the host (flash, SRAM; peripherals through the bus).
    std::vector<std::uint8_t> read_memory(std::uint32_t addr, std::size_t n);
    void write_memory(std::uint32_t addr, std::span<const std::uint8_t> bytes);
    std::uint32_t read_u32(std::uint32_t addr);
    std::uint64_t read_u64(std::uint32_t addr);
    void write_u32(std::uint32_t addr, std::uint32_t v);
    void write_u64(std::uint32_t addr, std::uint64_t v);
    float read_f32(std::uint32_t addr);
    void write_f32(std::uint32_t addr, float v);
    std::uint32_t symbol(const std::string& name) const { return image_->address_of(name); }

    // Registers (r0..r15 as 0..15).
    std::uint32_t reg(int n);
    std::pair<std::uint32_t, std::uint32_t> mem_op_range(const MemOp& op);
    void set_reg(int n, std::uint32_t v);
    std::uint32_t xpsr();
    bool primask();
    float sreg(int n);
    void set_sreg(int n, float v);
    // Raw bits of s0..s31, and the special registers, for a debugger.
    std::uint32_t sreg_bits(int n);
    void set_sreg_bits(int n, std::uint32_t v);
    enum class Special { Xpsr, Fpscr, Msp, Psp, Primask, Basepri, Faultmask, Control };
    std::uint32_t special(Special r);
    void set_special(Special r, std::uint32_t v);

    // Core clock cycles (HCLK) since the board started.
    Cycles cycles() const noexcept { return cycles_; }
    // The present simulated time (picoseconds): the end of the instructions
    // the core has run.
    Cycles now() const noexcept { return time_of(cycles_); }
    // The core's clock (HCLK) from now on: cycles already counted keep the
    // time they had. A change during a block applies from the access that
    // made it (the present time) on.
    void set_core_clock(ClockRate rate);
    const ClockRate& core_clock() const noexcept { return core_clock_; }
    // The time of core cycle `c`.
    Cycles time_of(Cycles c) const noexcept {
        return c >= anchor_cycles_ ? anchor_time_ + (c - anchor_cycles_) * core_clock_.period
                                   : anchor_time_ - (anchor_cycles_ - c) * core_clock_.period;
    }
    // The first core cycle at or after time `t` (kNever stays kNever).
    Cycles cycle_at(Cycles t) const noexcept;
    // The core cycle in progress at time `t` (the last one that began at or
    // before it).
    Cycles cycle_during(Cycles t) const noexcept {
        return t <= anchor_time_ ? anchor_cycles_
                                 : anchor_cycles_ + (t - anchor_time_) / core_clock_.period;
    }
    std::uint64_t instructions() const noexcept { return instructions_; }
    std::uint32_t pc() const noexcept { return pc_; }
    // Exception number the core is in (IPSR), 0 in thread mode.
    int current_exception();

    const std::optional<FaultInfo>& fault() const noexcept { return first_fault_; }
    // The first floating-point instruction the core executed: its block's
    // time and the instruction's address.
    struct FpUse {
        Cycles time;
        std::uint32_t pc;
    };
    const std::optional<FpUse>& first_fp_use() const noexcept { return first_fp_; }
    const std::optional<LockupInfo>& lockup() const noexcept { return lockup_; }
    std::uint64_t exceptions_taken(int exception) const;

    // Stop the run as soon as a fault is taken (tests); by default faults
    // enter HardFault through the table and the run goes on.
    bool stop_on_fault = false;
    // Stop at a lockup (default) or keep running the peripherals to the end
    // of the requested time with the core stuck.
    bool stop_on_lockup = false;

    // Injects a fault: the core takes a HardFault (FORCED) at its next
    // instruction boundary, as a bus fault on `address` would.
    void inject_hard_fault(std::string why);

    // Exceptions pending a re-check (set by bus writes and the NVIC).
    void request_interrupt_check() noexcept { irq_check_ = true; }

private:
    friend struct MachineHooks;

    enum class Stop {
        None,
        Deadline,
        ExceptionReturn,
        Svc,
        Bkpt,
        Breakpoint,
        CallReturn,
        Fault,
        SelfLoop,
        Wfi,
        InterruptCheck,
        OtherIntr,
        Partial,
        Step,
        Reset
    };

    // Memory map and bus glue (memory_map.cpp).
    void map_memory();
    bool on_invalid_memory(int type, std::uint64_t addr, int size, std::int64_t value);
    std::uint32_t mmio_read(std::uint32_t base, std::uint64_t off, unsigned size);
    void mmio_write(std::uint32_t base, std::uint64_t off, unsigned size, std::uint64_t value);
    void locate_access(std::uint32_t addr);
    void check_ppb_privilege(std::uint32_t addr, bool write);
    std::uint32_t sram_alias_read(std::uint64_t off);
    void sram_alias_write(std::uint64_t off, std::uint64_t value);

    // Run loop (run_loop.cpp).
    const BlockTiming& timing(std::uint32_t addr, std::uint32_t size, bool after_ldst = false);
    void on_block(std::uint64_t addr, std::uint32_t size);
    void on_interrupt(std::uint32_t intno);
    // Called before every instruction (defined with the hooks).
    void on_instruction(std::uint32_t addr);
    EndReason run_core(Cycles until);

    // Resets (machine.cpp).
    void apply_reset();
    void restart_core(bool whole_scs);
    // MSP, PSP and CONTROL as the core holds them, whatever the mode: Unicorn
    // answers them as MRS/MSR would, 0 and ignored in unprivileged thread mode.
    std::uint32_t banked_read(int uc_reg);
    void banked_write(int uc_reg, std::uint32_t v);

    // Exception unit (exceptions.cpp).
    bool maybe_take_exception();
    void enter_exception(int exception, bool tail_chain);
    std::string stack_error(std::uint32_t addr) const;
    void return_from_exception(std::uint32_t exc_return);
    void raise_fault(int exception, std::uint32_t cfsr_bits, FaultInfo info);
    void escalate_to_lockup(const std::string& cause);
    void note_lockup(int exception, std::uint32_t pc);
    int exec_priority();
    void read_masks(std::uint32_t& primask, std::uint32_t& basepri, std::uint32_t& faultmask);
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
    BoundaryPriorities boundary_priorities();

    // Sleep up to the next event (idle_loop.cpp).
    void idle_until(Cycles limit, Cycles step);

    // The chip around the core, and the core and its memories.
    const CoreLayout layout_;
    const std::uint32_t call_return_;
    uc_struct* uc_ = nullptr;
    std::vector<std::uint8_t> flash_, sram_, sysmem_;
    const ElfImage* image_ = nullptr;
    std::unique_ptr<ElfImage> image_copy_;

    Diagnostics diag_;
    Scheduler sched_;
    Bus bus_;
    Nvic nvic_;
    Dwt dwt_;
    PeripheralBitBand bitband_;

    // Time and the block executing now.
    Cycles cycles_ = 0;    // core cycles
    Cycles deadline_ = 0;  // time at which the present run stops
    ClockRate core_clock_{};
    Cycles anchor_cycles_ = 0, anchor_time_ = 0;  // a core cycle and its time, at the last
                                                  // clock change
    Cycles run_end_ = 0;  // end of the present run (the `until` of run_core)
    std::uint64_t instructions_ = 0;
    std::uint32_t pc_ = 0;                       // where the core resumes
    std::uint32_t block_pc_ = 0;                 // start of the block executing now (or of the
                                                 // instruction making the present access)
    const BlockTiming* block_timing_ = nullptr;  // the block executing now
    Cycles block_start_ = 0;                     // its start time
    std::uint32_t block_addr_ = 0;               // its address ...
    std::uint64_t block_insns_start_ = 0;        // ... instructions retired before it
    bool block_after_ldst_ = false;              // ... timed behind a load or store
    // The instruction boundary of the executing block at which the next
    // event falls due (the instruction hook fires it there), or 0.
    std::uint32_t event_pc_ = 0;
    void event_boundary(std::uint32_t addr);
    void arm_event_boundary(std::uint32_t after_offset);
    const BlockTiming::Boundary* event_cut(const BlockTiming& t, bool& arm);
    std::size_t next_mem_op_ = 0;                // first of its loads/stores not yet matched
    BlockExit prev_exit_ = BlockExit::None;
    std::uint32_t prev_end_ = 0;
    std::uint32_t prev_block_ = 0;
    std::unordered_map<std::uint64_t, BlockTiming> timing_cache_;
    std::array<std::pair<std::uint64_t, const BlockTiming*>, 4096> timing_recent_{};
    void forget_timing() {
        timing_cache_.clear();
        timing_recent_.fill({0, nullptr});
        block_timing_ = nullptr;
    }
    std::vector<std::unique_ptr<struct MmioRegion>> mmio_;

    // Run-loop state: why Unicorn stopped, partial blocks, breakpoints,
    // stepping, calls, bad accesses.
    Stop stop_ = Stop::None;
    std::uint32_t intno_ = 0;
    std::uint32_t partial_until_ = 0;  // run only up to this instruction (a cut)
    std::uint32_t stop_before_ = 0;   // the instruction hook stops the run here
    unsigned step_count_ = 0;         // instructions begun in a stepping run
    std::uint32_t resume_pc_ = 0;     // where a block cut at a boundary goes on
    bool resume_after_ldst_ = false;  // ... behind a single load or store
    bool hold_exceptions_ = false;    // an exception pended early waits for its boundary ...
    Cycles held_until_ = kNever;      // ... the first one at or after this board time
    std::vector<std::uint32_t> breakpoints_;
    bool call_active_ = false;
    bool stepping_ = false;  // step_instruction(): one instruction per run
    bool executing_ = false;  // inside Unicorn (an access is the code's, not the host's)
    std::uint32_t bad_addr_ = 0;
    bool bad_access_ = false;
    bool bad_write_ = false;

    // Exception-unit state.
    bool fpca_ = false;  // FP context active (CONTROL.FPCA)
    bool irq_check_ = false;
    bool watch_mask_ = false;  // an exception waits for PRIMASK/BASEPRI to drop
    bool tail_chain_ = false;
    bool halted_ = false;  // locked up for good (fault in a fault handler)
    std::optional<FaultInfo> pending_fault_;
    int pending_fault_exc_ = 0;
    std::uint32_t pending_fault_bits_ = 0;
    std::optional<FaultInfo> first_fault_;
    std::optional<LockupInfo> lockup_;
    std::optional<FpUse> first_fp_;
    std::vector<std::string> entry_cause_;  // per exception number
    std::vector<std::uint64_t> taken_;
    std::uint64_t exception_entries_ = 0;

    // Resets.
    std::optional<ResetCause> reset_request_;
    std::vector<ResetRecord> resets_;

    IdleLoopDetector idle_loop_{uc_, sram_};
    CountedLoopSkipper counted_{flash_, sram_, layout_};
    // Reads of peripheral registers that repeat, made since the core last
    // arrived at a loop's head (`loop_reads_head_`, at board time
    // `loop_reads_from_`), and those of the iteration that ended at the
    // present arrival.
    std::vector<CountedLoopSkipper::PolledRead> loop_reads_, arrival_reads_;
    Cycles loop_reads_from_ = 0, arrival_reads_from_ = 0;
    std::uint32_t loop_reads_head_ = 0;
    std::uint64_t loop_reads_events_ = 0;  // events fired at the first of them
    std::uint64_t loop_reads_entries_ = 0;  // exceptions entered when they began
    bool loop_reads_overflow_ = false;
    bool arrival_reads_ok_ = false;
    void note_polled_read(std::uint32_t addr, unsigned size, std::uint32_t value);
    void restart_loop_reads(std::uint32_t head);
    void replay_polled_reads(const CountedLoopSkipper::Skip& s);
    void skip_through_events(CountedLoopSkipper::Skip& s);
    // The core replays an iteration of a loop seen to leave registers and
    // SRAM as they were and to touch no peripheral (until an exception or
    // the next arrival at a loop's head).
    bool counted_replaying_ = false;
    void apply_counted_skip(const CountedLoopSkipper::Skip& s);

public:
    bool fast_forward = true;  // on by default; tests can switch it off
    // Counted loops evaluated on the host (on by default; needs fast_forward).
    bool counted_loops = true;
    // Polling loops (a peripheral status register that repeats, beside a
    // counter) evaluated on the host too (on by default; needs counted_loops).
    bool poll_loops = true;
    std::uint64_t cycles_fast_forwarded() const noexcept { return idle_loop_.cycles_skipped(); }
    std::uint64_t cycles_counted_skipped() const noexcept { return counted_.cycles_skipped(); }
    std::uint64_t instructions_skipped() const noexcept { return instructions_skipped_; }

private:
    std::uint64_t instructions_skipped_ = 0;

public:

private:
    struct Watch {
        std::uint32_t lo, hi;
        WatchKind kind;
        std::size_t hook;  // Unicorn's memory hook, 0 for none
        bool paged;        // writes stopped by page protection (precise)
    };
    bool watch_reads_off_ = false;
    void on_watched_access(std::uint32_t addr, bool write);
    std::uint32_t faulting_store(std::uint32_t addr, std::uint32_t fallback);
    std::vector<Watch> watches_;
    std::optional<WatchHit> watch_hit_;
    bool watch_step_ = false;  // an access in a watched page no watchpoint matches
    bool t_clear_ = false;     // the debugger cleared xPSR.T: INVSTATE at the next instruction
    void protect_watched(bool on);
    const Watch* match_watch(std::uint32_t addr, bool write) const;
    bool check_mmio_watch(std::uint32_t addr, bool write);
};

}  // namespace tw
