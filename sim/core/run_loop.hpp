#pragma once
// The run loop: runs the core up to a time, a stop or a fault. Its block
// hook charges each block's cycles and decides, step by step, whether the
// core goes on (events due, resets, loops to skip, debugger stops,
// exceptions to take, floating point with the FPU off, cuts for events
// inside the block); it also turns Unicorn's exits into what the core does
// (exception return, SVC, BKPT, WFI, undefined instructions, bad
// accesses), single-steps, sleeps, and calls into the image for the host.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/core_clock.hpp"
#include "core/core_observer.hpp"
#include "core/core_layout.hpp"
#include "core/cpu_engine.hpp"
#include "core/loop_accelerator.hpp"
#include "core/thumb_timing.hpp"

struct uc_struct;

namespace tw {

class Bus;
class DebugPort;
class Diagnostics;
class ElfImage;
class ExceptionUnit;
class Nvic;
class Scheduler;

// Exited: the program ended through semihosting (SYS_EXIT); the core runs no
// further.
enum class EndReason { Time, Fault, Lockup, Returned, Breakpoint, Halted, Exited };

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
    Picoseconds start = 0, end = 0;  // simulated time of the call and of the return
};

class RunLoop {
public:
    RunLoop(CpuEngine& cpu, CoreClock& clock, Scheduler& sched, Bus& bus, Nvic& nvic,
            Diagnostics& diag, ExceptionUnit& exceptions, LoopAccelerator& loops, DebugPort& debug,
            const CoreLayout& layout, const ElfImage* const& image);

    bool stop_on_fault = false;
    bool stop_on_lockup = false;
    // Told what the core executes (none: nothing is told).
    CoreObserver* observer = nullptr;
    // Puts the chip and the core through the reset asked for (the front's).
    std::function<void()> apply_reset;
    // Answers a BKPT 0xAB (see Machine::on_semihosting): an exit status
    // ends the program.
    std::function<std::optional<int>()> semihosting;
    std::optional<int> exit_status() const noexcept { return exit_status_; }

    // The emulator's callbacks for the CPU engine.
    CpuEngine::Hooks hooks();

    EndReason run_until(Picoseconds until);
    // One instruction, breakpoints ignored (see Machine::step_instruction).
    EndReason step();
    // A step that no watchpoint stops.
    EndReason step_unwatched();
    CallResult call(std::uint32_t fn, const std::vector<CallArg>& args, Picoseconds budget);
    bool run_to(std::uint32_t addr, Picoseconds budget);

    // The core out of reset: nothing known of the code that ran before.
    void restart();
    // The core sleeps in WFI or WFE (or on exit from its last exception),
    // until a wake-up event: across runs, whatever their ends.
    bool sleeping() const noexcept { return sleep_ != Sleep::Awake; }
    // Code changed: its block timings are stale.
    void forget_timing();
    // The instruction the present access or warning belongs to.
    std::uint32_t block_pc() const noexcept { return block_pc_; }
    void set_block_pc(std::uint32_t pc) noexcept { block_pc_ = pc; }
    // Inside Unicorn: an access is the code's, not the host's.
    bool executing() const noexcept { return executing_; }
    // The block executing now finds the instruction making a peripheral access.
    void locate_access(std::uint32_t addr);
    // An access asks the core to stop at the next block (a watchpoint).
    void stop_at_next_block() noexcept { stop_ = Stop::Breakpoint; }
    void flow_break() noexcept {
        prev_exit_ = BlockExit::None;
        prev_block_ = 0;
    }

    // Called before every instruction. Inline: it runs for every instruction.
    void on_instruction(std::uint32_t addr);
    void on_block(std::uint64_t addr, std::uint32_t size);
    void on_interrupt(std::uint32_t intno);
    bool on_invalid_memory(int type, std::uint64_t addr);

private:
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
        Reset,
        Rehook  // the block runs again, translated with the instruction hook
    };
    struct Timed {
        const BlockTiming* timing;
        bool after_ldst;
    };

    // The block hook's steps.
    bool plain_block(std::uint32_t addr, std::uint32_t size);
    std::uint32_t clip_to_cut(std::uint32_t addr, std::uint32_t size) const;
    void charge_branch_refill(std::uint32_t addr);
    void stop(std::uint32_t addr, Stop why);
    bool fire_due_events(std::uint32_t addr);
    bool events_due(std::uint32_t addr);
    bool reset_stop(std::uint32_t addr);
    LoopAccelerator::Head arrive(std::uint32_t addr);
    bool debug_stop(std::uint32_t addr, std::uint32_t size);
    std::uint32_t one_instruction(std::uint32_t addr) const;
    void release_held_exception();
    bool interrupt_stop(std::uint32_t addr);
    bool skip_counted(std::uint32_t addr, const LoopAccelerator::Head& head);
    // Where the clock stood before a fast path's skip, for the observer.
    struct Skip {
        CoreCycles cycles;
        std::uint64_t instructions;
    };
    Skip skip_from() const noexcept { return {clock_.cycles, clock_.instructions}; }
    [[gnu::cold, gnu::noinline]] void tell_skip(std::uint32_t addr, Skip from);
    std::optional<Timed> time_block(std::uint32_t addr, std::uint32_t size);
    bool fpu_off_stop(std::uint32_t addr, const BlockTiming& t);
    bool lazy_fp_stop(std::uint32_t addr, const BlockTiming& t);
    const BlockTiming* cut_for_event(std::uint32_t addr, std::uint32_t size, const Timed& timed,
                                     bool& arm);
    // The block at addr (`size` bytes as translated) needs the instruction
    // hook: true if it is there; else it is asked for (laid once the core
    // has stopped).
    bool hooked(std::uint32_t addr, std::uint32_t size);
    void begin_block(std::uint32_t addr, const BlockTiming& t, bool after_ldst, bool arm);

    // Events inside a block: where it is cut, and whether for an exception
    // held for a time (`held`) or pended by an event due at `due`.
    struct Cut {
        const BlockTiming::Boundary* at = nullptr;
        bool held = false;
        Picoseconds due = kNever;
    };
    Cut event_cut(const BlockTiming& t, bool& arm);
    void arm_event_boundary(std::uint32_t after_offset);
    void event_boundary(std::uint32_t addr);

    const BlockTiming& timing(std::uint32_t addr, std::uint32_t size, bool after_ldst = false);
    EndReason run_core(Picoseconds until);
    void begin_run(Picoseconds until);
    void end_run();
    EndReason engine_error(int err, std::uint32_t uc_pc);
    EndReason hint_or_undefined(std::uint32_t uc_pc);
    EndReason bus_fault(int err, std::uint32_t uc_pc);
    std::uint32_t data_fault_pc(std::uint32_t uc_pc) const;
    EndReason stopped(Stop why, std::uint32_t uc_pc);
    EndReason after_run(EndReason r, Picoseconds until, bool& done);
    // Spin up to the next event, in steps of `step` cycles (one instruction
    // each).
    void idle_until(Picoseconds limit, CoreCycles step);
    // Sleep: whether a wake-up event has come; else the core sleeps on up
    // to the next event or the run's end, executing nothing.
    bool wake_up();
    void sleep_until(Picoseconds limit);
    void hint(std::uint32_t which);
    Picoseconds now() const noexcept { return clock_.now(); }

    CpuEngine& cpu_;
    CoreClock& clock_;
    Scheduler& sched_;
    Bus& bus_;
    Nvic& nvic_;
    Diagnostics& diag_;
    ExceptionUnit& exc_;
    LoopAccelerator& loops_;
    DebugPort& debug_;
    const CoreLayout& layout_;
    const ElfImage* const& image_;
    const std::uint32_t call_return_;

    // The run and the block executing now.
    Picoseconds deadline_ = 0;                   // time at which the present run stops
    Picoseconds run_end_ = 0;                    // end of the present run (the `until` of run_core)
    std::uint32_t block_pc_ = 0;                 // start of the block executing now (or of the
                                                 // instruction making the present access)
    const BlockTiming* block_timing_ = nullptr;  // the block executing now
    CoreCycles block_start_ = 0;                 // its start (core cycles)
    std::uint32_t block_addr_ = 0;               // its address ...
    std::uint64_t block_insns_start_ = 0;        // ... instructions retired before it
    bool block_after_ldst_ = false;              // ... timed behind a load or store
    Picoseconds last_block_time_ = 0;            // start of the block before (invariants)
    // The instruction boundary of the executing block at which the next
    // event falls due (the instruction hook fires it there), or 0.
    std::uint32_t event_pc_ = 0;
    std::size_t next_mem_op_ = 0;  // first of its loads/stores not yet matched
    BlockExit prev_exit_ = BlockExit::None;
    std::uint32_t prev_end_ = 0;
    bool prev_call_or_return_ = false;  // the block before ended in a call or a return
    std::uint32_t prev_block_ = 0;
    std::unordered_map<std::uint64_t, BlockTiming> timing_cache_;
    std::array<std::pair<std::uint64_t, const BlockTiming*>, 4096> timing_recent_{};

    enum class Sleep : std::uint8_t { Awake, Wfi, Wfe };
    Sleep sleep_ = Sleep::Awake;

    // Why Unicorn stopped, partial blocks, stepping, calls, bad accesses.
    Stop stop_ = Stop::None;
    std::uint32_t intno_ = 0;
    std::uint32_t partial_until_ = 0;  // run only up to this instruction (a cut)
    std::uint32_t hook_lo_ = 0, hook_hi_ = 0;  // code to lay the instruction hook over
    std::uint32_t stop_before_ = 0;    // the instruction hook stops the run here
    unsigned step_count_ = 0;          // instructions begun in a stepping run
    std::uint32_t resume_pc_ = 0;      // where a block cut at a boundary goes on
    bool resume_after_ldst_ = false;   // ... behind a single load or store
    bool hold_exceptions_ = false;     // an exception pended early waits for its boundary ...
    Picoseconds held_until_ = kNever;  // ... the first one at or after this board time
    bool call_active_ = false;
    bool stepping_ = false;   // step(): one instruction per run
    bool executing_ = false;  // inside Unicorn
    std::optional<int> exit_status_;  // the program ended (semihosting)
    std::uint32_t bad_addr_ = 0;
    bool bad_access_ = false;
    bool bad_write_ = false;
};

}  // namespace tw
