// The run loop (see run_loop.hpp): the block hook and its steps, block
// timing, and events that fall inside a block. Its runs of the core are in
// run_exits.cpp, its outer loops in runs.cpp.
#include "core/run_loop.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "core/bus.hpp"
#include "core/debug_port.hpp"
#include "core/diagnostics.hpp"
#include "core/elf_image.hpp"
#include "core/exception_unit.hpp"
#include "core/invariants.hpp"
#include "core/nvic.hpp"
#include "core/scheduler.hpp"
#include "core/unicorn_glue.hpp"

namespace tw {

namespace {

struct Trampolines {
    static void block(uc_engine*, std::uint64_t addr, std::uint32_t size, void* user) {
        static_cast<RunLoop*>(user)->on_block(addr, size);
    }
    static void code(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
        static_cast<RunLoop*>(user)->on_instruction(static_cast<std::uint32_t>(addr));
    }
    static void intr(uc_engine*, std::uint32_t intno, void* user) {
        static_cast<RunLoop*>(user)->on_interrupt(intno);
    }
    static bool invalid(uc_engine*, int type, std::uint64_t addr, int, std::int64_t, void* user) {
        return static_cast<RunLoop*>(user)->on_invalid_memory(type, addr);
    }
};

}  // namespace

RunLoop::RunLoop(CpuEngine& cpu, CoreClock& clock, Scheduler& sched, Bus& bus, Nvic& nvic,
                 Diagnostics& diag, ExceptionUnit& exceptions, LoopAccelerator& loops,
                 DebugPort& debug, const CoreLayout& layout, const ElfImage* const& image)
    : cpu_(cpu),
      clock_(clock),
      sched_(sched),
      bus_(bus),
      nvic_(nvic),
      diag_(diag),
      exc_(exceptions),
      loops_(loops),
      debug_(debug),
      layout_(layout),
      image_(image),
      call_return_(layout.system_memory.base + 0x100u) {}

CpuEngine::Hooks RunLoop::hooks() {
    return {this, &Trampolines::block, &Trampolines::code, &Trampolines::intr,
            &Trampolines::invalid};
}

// Before every instruction: stop the run in front of a cut, fire the
// events due at this boundary, or stop in front of the second instruction
// of a stepping run.
void RunLoop::on_instruction(std::uint32_t addr) {
    if (addr == stop_before_ && stop_before_ != 0) {
        cpu_.stop();
    } else if (addr == event_pc_ && event_pc_ != 0) {
        event_boundary(addr);
    } else if (stepping_ && ++step_count_ > 1) {
        cpu_.stop();
    }
}

const BlockTiming& RunLoop::timing(std::uint32_t addr, std::uint32_t size, bool after_ldst) {
    const std::uint64_t key =
        (static_cast<std::uint64_t>(addr) << 32) | size | (after_ldst ? 1ull << 31 : 0);
    // A small direct-mapped table in front of the map: most blocks are
    // looked up again and again.
    auto& slot = timing_recent_[(key ^ (key >> 29)) % timing_recent_.size()];
    if (slot.first == key && slot.second != nullptr) {
        return *slot.second;
    }
    auto it = timing_cache_.find(key);
    if (it != timing_cache_.end()) {
        slot = {key, &it->second};
        return it->second;
    }
    std::vector<std::uint8_t> code(size);
    if (!cpu_.mem_read(addr, code.data(), size)) {
        code.clear();
    }
    BlockTiming t = analyse_block(code, addr, after_ldst);
    if (t.instructions == 0) {
        t.instructions = 1;
        t.cycles = 1;
    }
    const BlockTiming& added = timing_cache_.emplace(key, std::move(t)).first->second;
    slot = {key, &added};
    return added;
}

void RunLoop::forget_timing() {
    timing_cache_.clear();
    timing_recent_.fill({0, nullptr});
    block_timing_ = nullptr;
}

// ---------------------------------------------------------------- block hook

void RunLoop::on_block(std::uint64_t address, std::uint32_t size) {
    const auto addr = static_cast<std::uint32_t>(address);
    charge_branch_refill(addr);
    if (plain_block(addr, size)) {
        return;
    }
    size = clip_to_cut(addr, size);
    if (stop_ != Stop::None) {  // a stop already requested (by an MMIO access)
        return stop(addr, stop_);
    }
    if (!fire_due_events(addr) || reset_stop(addr)) {
        return;
    }
    const LoopAccelerator::Head head = arrive(addr);
    if (!fire_due_events(addr) || debug_stop(addr, size)) {
        return;
    }
    const std::uint32_t translated = size;  // the block as Unicorn translated it
    if (stepping_) {
        if (!hooked(addr, size)) {  // the hook stops the step at the next instruction
            prev_block_ = 0;
            stop(addr, Stop::Rehook);
            return;
        }
        size = one_instruction(addr);
    }
    release_held_exception();
    if (interrupt_stop(addr)) {
        return;
    }
    if (head.counted && !head.idle_skipped && !skip_counted(addr, head)) {
        return;
    }
    const std::optional<Timed> timed = time_block(addr, size);
    if (!timed) {
        return;
    }
    bool arm = false;  // an event falls due at a boundary inside
    const BlockTiming* t = cut_for_event(addr, translated, *timed, arm);
    if (t != nullptr) {
        begin_block(addr, *t, timed->after_ldst, arm);
    }
}

bool RunLoop::hooked(std::uint32_t addr, std::uint32_t size) {
    if (cpu_.instruction_hooked(addr, addr + size)) {
        return true;
    }
    hook_lo_ = addr;
    hook_hi_ = addr + size;
    return false;
}

// The common case, in a few loads and compares: nothing asked of the
// block (no stop, cut, step, breakpoint, host call, held or due exception,
// reset), no event due by its end, no loop head to look at (or one let
// pass), floating point allowed. Then it just runs: true. Anything else
// takes the steps below, which find the same for such a block.
bool RunLoop::plain_block(std::uint32_t addr, std::uint32_t size) {
    if (stop_ != Stop::None || stop_before_ != 0 || stepping_ || hold_exceptions_ ||
        call_active_ || resume_after_ldst_ || exc_.check_due() || exc_.watching_masks() ||
        exc_.reset_requested() || !debug_.no_breakpoints()) {
        return false;
    }
    const bool backward = addr <= prev_block_ && prev_end_ > addr && !prev_call_or_return_;
    if (backward && !loops_.worth_a_look(addr)) {
        loops_.pass(addr);
    } else if (backward) {
        return false;
    }
    const BlockTiming& t = timing(addr, size);
    const Picoseconds start = now();
    if (start >= deadline_ || sched_.earliest() < clock_.time_of(clock_.cycles + t.cycles) ||
        t.self_loop || t.wfi ||
        (t.uses_fp && (!nvic_.fpu_enabled() || nvic_.lazy_state_pending()))) {
        return false;
    }
    prev_block_ = addr;
    begin_block(addr, t, false, false);
    return true;
}

// A block this run leaves in front of a cut: only its instructions before
// the cut run now.
std::uint32_t RunLoop::clip_to_cut(std::uint32_t addr, std::uint32_t size) const {
    return stop_before_ - addr - 1u < size - 1u ? stop_before_ - addr : size;
}

// The refill of a taken branch that ended the previous block.
void RunLoop::charge_branch_refill(std::uint32_t addr) {
    if (prev_exit_ == BlockExit::Always ||
        (prev_exit_ == BlockExit::Conditional && addr != prev_end_)) {
        clock_.cycles += kBranchRefill;
    }
    prev_exit_ = BlockExit::None;
}

void RunLoop::stop(std::uint32_t addr, Stop why) {
    stop_ = why;
    cpu_.set_pc(addr);
    cpu_.stop();
}

// The run's end, or the earliest event (one scheduled by this very run
// included): false when the core stops here.
bool RunLoop::fire_due_events(std::uint32_t addr) {
    return now() < std::min(deadline_, sched_.earliest()) || events_due(addr);
}

// Events due by now fire here, inside the block hook, as the run loop
// would fire them after a stop at this boundary: the core goes on unless
// one of them leaves an exception to take or a reset, or the run's end
// has come. Stepping, and a block cut for a held exception, leave them to
// the run loop. False when the core stops here.
bool RunLoop::events_due(std::uint32_t addr) {
    const Picoseconds t = now();
    if (t >= run_end_ || ((stepping_ || hold_exceptions_) && sched_.earliest() <= t)) {
        stop(addr, Stop::Deadline);
        return false;
    }
    if (sched_.earliest() <= t) {
        sched_.run_until(t);
    }
    deadline_ = run_end_;  // every later event is in earliest()
    if (exc_.reset_requested() && !hold_exceptions_) {
        stop(addr, Stop::Reset);
        return false;
    }
    if (exc_.check_due() && !hold_exceptions_ && nvic_.next_exception(exc_.exec_priority()) != 0) {
        exc_.clear_check();
        stop(addr, Stop::InterruptCheck);
        return false;
    }
    return true;
}

// A reset asked for by a store to AIRCR in the block before, or by an
// event (not the one that cut this block: the cut part runs first).
bool RunLoop::reset_stop(std::uint32_t addr) {
    if (exc_.reset_requested() && !hold_exceptions_) {
        stop(addr, Stop::Reset);
        return true;
    }
    return false;
}

// A taken backward branch: a loop iteration begins (a loop that only waits
// may be skipped ahead here, up to the next event).
// A call or a return is not the branch of a loop, wherever it goes: the
// loop around a call is found at its own branch back.
LoopAccelerator::Head RunLoop::arrive(std::uint32_t addr) {
    LoopAccelerator::Head head{addr, prev_end_};
    const bool backward = addr <= prev_block_ && prev_end_ > addr && !prev_call_or_return_;
    if (backward && !loops_.worth_a_look(addr)) {
        loops_.pass(addr);
    } else if (backward) {
        const bool counted_allowed = !stepping_ && !hold_exceptions_ && debug_.no_breakpoints() &&
                                     debug_.no_watchpoints() &&
                                     !(resume_after_ldst_ && addr == resume_pc_);
        const CoreCycles target = clock_.cycle_at(std::min(deadline_, sched_.earliest()));
        [[maybe_unused]] const CoreCycles before = clock_.cycles;
        if (observer == nullptr) [[likely]] {
            head = loops_.arrive(addr, prev_end_, counted_allowed, target);
        } else {
            const Skip from = skip_from();
            head = loops_.arrive(addr, prev_end_, counted_allowed, target);
            tell_skip(addr, from);
        }
        TW_INVARIANT(clock_.cycles == before || clock_.cycles <= target,
                     "a waiting loop's skip crosses the next event");
    }
    prev_block_ = addr;
    return head;
}

// A host call returning, or a breakpoint at or inside the block.
bool RunLoop::debug_stop(std::uint32_t addr, std::uint32_t size) {
    if (call_active_ && addr == call_return_) {
        stop(addr, Stop::CallReturn);
        return true;
    }
    if (debug_.no_breakpoints()) {
        return false;
    }
    if (debug_.breakpoint_at(addr)) {
        stop(addr, Stop::Breakpoint);
        return true;
    }
    // A breakpoint inside the block: run the instructions before it first
    // (Unicorn cuts the block at the run's stop address), so that the next
    // block starts on the breakpoint.
    if (const std::uint32_t b = debug_.breakpoint_inside(addr, size, partial_until_)) {
        partial_until_ = b;
        hooked(addr, size);  // the partial run stops in front of it through the hook
        stop(addr, Stop::Partial);
        return true;
    }
    return false;
}

// A stepping run charges one instruction alone, whatever block Unicorn made.
std::uint32_t RunLoop::one_instruction(std::uint32_t addr) const {
    std::uint16_t hw = 0;
    cpu_.mem_read(addr, &hw, 2);
    return is_wide(hw) ? 4u : 2u;
}

// An exception pended while a loop was skipped waits for its boundary:
// this block's start is one.
void RunLoop::release_held_exception() {
    if (hold_exceptions_ && held_until_ != kNever && now() >= held_until_) {
        hold_exceptions_ = false;
        held_until_ = kNever;
        exc_.request_check();
    }
}

bool RunLoop::interrupt_stop(std::uint32_t addr) {
    if ((!exc_.check_due() && !exc_.watching_masks()) || hold_exceptions_) {
        return false;
    }
    exc_.clear_check();
    if (nvic_.next_exception(exc_.exec_priority()) != 0) {
        stop(addr, Stop::InterruptCheck);
        return true;
    }
    // Pending but held back by PRIMASK/BASEPRI: look again at every block
    // until the mask drops.
    exc_.set_watching_masks(nvic_.next_exception(nvic_.execution_priority(false, 0, false)) != 0);
    return false;
}

// The observer is told of the cycles and instructions a fast path skipped
// (out of line: a run without an observer never comes here).
void RunLoop::tell_skip(std::uint32_t addr, Skip from) {
    if (clock_.cycles != from.cycles) {
        observer->loop_skipped(addr, clock_.cycles - from.cycles,
                               clock_.instructions - from.instructions);
    }
}

// A counted loop: its iterations up to its exit or the next event are
// evaluated on the host while the core is stopped at its head. False when
// the core stops here.
bool RunLoop::skip_counted(std::uint32_t addr, const LoopAccelerator::Head& head) {
    const Skip from = skip_from();
    const LoopAccelerator::Counted r = loops_.skip_counted(
        head, clock_.cycle_at(std::min(deadline_, sched_.earliest())), run_end_);
    if (observer != nullptr) [[unlikely]] {
        tell_skip(addr, from);
    }
    if (r.hold_from) {
        hold_exceptions_ = true;
        held_until_ = *r.hold_from;
    }
    if (!r.skipped) {
        return true;
    }
    TW_INVARIANT(clock_.cycles <= clock_.cycle_at(std::min(run_end_, sched_.earliest())),
                 "a counted loop's skip crosses an event it can see");
    return fire_due_events(addr);
}

// The block's timing. The rest of a block cut at an instruction boundary,
// when the core gets there (after the handler, if an exception was taken
// at the cut), costs what it would have cost uncut, its first load or
// store pipelined behind the one before the cut: interrupting thread code
// changes when it runs, never how long it takes. Nothing when the core
// stops here (floating point with the FPU off, a "b ." spin).
std::optional<RunLoop::Timed> RunLoop::time_block(std::uint32_t addr, std::uint32_t size) {
    bool after_ldst = false;
    if (resume_after_ldst_ && addr == resume_pc_) {
        after_ldst = true;
        resume_after_ldst_ = false;
    }
    const BlockTiming& t = timing(addr, size, after_ldst);
    if (fpu_off_stop(addr, t) || lazy_fp_stop(addr, t)) {
        return std::nullopt;
    }
    if (t.self_loop) {
        stop(addr, Stop::SelfLoop);
        return std::nullopt;
    }
    return Timed{&t, after_ldst};
}

// A floating-point instruction while a lazy frame waits for its state
// (FPCCR.LSPACT): the instructions before it run first, then, the core in
// front of it, the state is saved to the frame and it executes. One inside
// an IT block has the state saved in front of the IT instruction (nothing
// between the two touches the floating-point registers); the rest of a cut
// block costs what it would have cost uncut.
bool RunLoop::lazy_fp_stop(std::uint32_t addr, const BlockTiming& t) {
    if (!t.uses_fp || !nvic_.lazy_state_pending()) {
        return false;
    }
    const BlockTiming::Boundary* at = nullptr;  // the block's start
    for (const auto& b : t.boundaries) {
        if (b.pc > t.first_fp_pc) {
            break;
        }
        at = &b;
    }
    if (at != nullptr && partial_until_ != at->pc) {
        partial_until_ = at->pc;
        resume_pc_ = at->pc;
        resume_after_ldst_ = at->after_ldst;
        hooked(addr, t.end - addr);  // the partial run stops in front of it through the hook
        stop(addr, Stop::Partial);
        return true;
    }
    if (at == nullptr) {
        exc_.save_lazy_fp_state();
    }
    return false;
}

// A floating-point instruction with CPACR denying CP10/CP11: the ones
// before it run first, then it takes a NOCP UsageFault.
bool RunLoop::fpu_off_stop(std::uint32_t addr, const BlockTiming& t) {
    if (!t.uses_fp || nvic_.fpu_enabled()) {
        return false;
    }
    if (t.first_fp_pc != addr && partial_until_ != t.first_fp_pc) {
        partial_until_ = t.first_fp_pc;
        hooked(addr, t.end - addr);
        stop(addr, Stop::Partial);
        return true;
    }
    if (t.first_fp_pc != addr) {
        return false;
    }
    FaultInfo f{"no-coprocessor",
                fmt::format("floating-point instruction at 0x{:08X} while CPACR "
                            "denies CP10/CP11 (FPU off)",
                            t.first_fp_pc),
                t.first_fp_pc, 0, now()};
    const std::string what = f.description;
    exc_.defer_fault(exc::UsageFault, fault::NOCP, std::move(f));
    block_pc_ = t.first_fp_pc;
    diag_.warn("fpu-off", what);
    stop(addr, Stop::Fault);
    return true;
}

// An event due at a boundary inside the block: the core runs the
// instructions before the cut now and the instruction hook stops it in
// front of the cut (no stop here), or the hook fires the event there
// (`arm`).
// A block whose translation lacks the hook runs again once it has it: as
// it stands now (an exception pended for the cut held for its boundary, a
// first load or store pipelined as it was), and with no second arrival at
// a loop's head. Nothing else here changed the core.
const BlockTiming* RunLoop::cut_for_event(std::uint32_t addr, std::uint32_t size,
                                          const Timed& timed, bool& arm) {
    const Cut c = event_cut(*timed.timing, arm);
    if ((c.at != nullptr || arm) && !hooked(addr, size)) {
        if (c.at != nullptr && !c.held && hold_exceptions_) {
            held_until_ = c.due;
        }
        if (timed.after_ldst) {
            resume_after_ldst_ = true;
            resume_pc_ = addr;
        }
        prev_block_ = 0;
        stop(addr, Stop::Rehook);
        return nullptr;
    }
    if (c.at == nullptr) {
        return timed.timing;
    }
    const BlockTiming::Boundary* b = c.at;
    if (c.held) {
        held_until_ = kNever;  // the run ends at the cut, and with it the hold
    }
    partial_until_ = b->pc;
    resume_pc_ = b->pc;
    resume_after_ldst_ = b->after_ldst;
    stop_before_ = b->pc;
    return &timing(addr, b->pc - addr, timed.after_ldst);
}

// The block runs: its cycles and instructions charged at its start.
void RunLoop::begin_block(std::uint32_t addr, const BlockTiming& t, bool after_ldst, bool arm) {
    TW_INVARIANT(now() >= last_block_time_, "the core's time went back");
    TW_INVARIANT(sched_.earliest() > now(), "an event left in the past");
    if (observer != nullptr) [[unlikely]] {
        observer->block(addr, t);
    }
    last_block_time_ = now();
    block_pc_ = addr;
    block_timing_ = &t;
    block_start_ = clock_.cycles;
    block_addr_ = addr;
    block_insns_start_ = clock_.instructions;
    block_after_ldst_ = after_ldst;
    next_mem_op_ = 0;
    sched_.set_now(now());
    event_pc_ = 0;
    if (arm) {
        arm_event_boundary(0);
    }
    clock_.cycles += t.cycles;
    clock_.instructions += t.instructions;
    prev_exit_ = t.exit;
    prev_end_ = t.end;
    prev_call_or_return_ = t.call || t.ret;
    if (t.uses_fp) {
        exc_.note_fp_use(clock_.time_of(clock_.cycles - t.cycles), t.first_fp_pc);
    }
    if (t.sev) {
        exc_.set_event();  // SEV, which Unicorn runs as a NOP (before any WFE: that ends a block)
    }
    if (t.wfi) {
        stop_ = Stop::Wfi;  // Unicorn returns after the WFI itself
    } else if (stepping_) {
        stop_ = Stop::Step;  // stop at the next block if the step ends this one
    }
}

// ---------------------------------------------------------------- events inside blocks

// Where a block must be cut for an event, or nullptr: an event falls
// inside it, and an exception it pends is taken at the first instruction
// boundary at or after the event where the masks allow one (the
// instruction in flight completes, the next one waits), not at the end of
// the block. A block with a load or store that may reach a peripheral runs
// whole and the instruction hook fires the event at its boundary (`arm`),
// stopping the core there if it must (floating point and WFI excepted,
// which are cut). A block that can touch no peripheral (or the replay of a
// proven waiting loop) has its events fired first, each up to its
// boundary, and only one that leaves an exception to take there cuts it.
// An exception already held for a time inside the block (pended while a
// loop was skipped) cuts it at its boundary too. Either way the run is the
// same; the rest of a cut block is translated once, the first time it is
// cut there.
RunLoop::Cut RunLoop::event_cut(const BlockTiming& t, bool& arm) {
    const CoreCycles end = clock_.cycles + t.cycles;  // core cycles; the times below are board time
    if (stepping_ || t.boundaries.empty()) {
        return {};
    }
    const auto first_boundary = [&](CoreCycles off, const ExceptionUnit::BoundaryPriorities& prio) {
        return std::find_if(t.boundaries.begin(), t.boundaries.end(),
                            [&](const auto& x) { return x.offset >= off && prio.at(x.masks) > 0; });
    };
    if (hold_exceptions_ && held_until_ != kNever && held_until_ < clock_.time_of(end)) {
        const auto b = first_boundary(clock_.cycle_at(held_until_) - clock_.cycles,
                                      exc_.boundary_priorities());
        if (b != t.boundaries.end()) {
            return {&*b, true, held_until_};
        }
    }
    if (sched_.earliest() >= clock_.time_of(end)) {
        return {};
    }
    const bool fire_first = t.mem_ops.empty() || loops_.replaying();
    const ExceptionUnit::BoundaryPriorities prio = exc_.boundary_priorities();
    for (;;) {
        const Picoseconds due = sched_.next_deadline();
        if (due >= clock_.time_of(end)) {
            return {};
        }
        // The first cycle boundary at or after it (due > now: else stopped before).
        const auto b = first_boundary(clock_.cycle_at(due) - clock_.cycles, prio);
        if (b == t.boundaries.end()) {
            return {};  // in the last instruction, or masked: a later block takes it
        }
        if (!fire_first) {
            if (!t.uses_fp && !t.wfi) {
                arm = true;
                return {};
            }
            return {&*b, false, kNever};
        }
        sched_.run_until(clock_.time_of(clock_.cycles + b->offset));
        if (nvic_.next_exception(prio.at(b->masks)) != 0 || exc_.reset_requested()) {
            // Pending already: held back until the cut block has run.
            hold_exceptions_ = true;
            return {&*b, false, due};
        }
    }
}

// The first boundary of the executing block, after `after_offset` cycles
// into it, at or after the next event: where the instruction hook fires it.
void RunLoop::arm_event_boundary(std::uint32_t after_offset) {
    event_pc_ = 0;
    const BlockTiming& t = *block_timing_;
    const Picoseconds due = sched_.earliest();
    if (due >= clock_.time_of(block_start_ + t.cycles)) {
        return;  // at the next block or later
    }
    const CoreCycles c = clock_.cycle_at(due);
    const CoreCycles off = c > block_start_ ? c - block_start_ : 0;
    for (const auto& b : t.boundaries) {
        if (b.offset >= off && b.offset > after_offset) {
            event_pc_ = b.pc;
            return;
        }
    }
}

// The core is at a boundary of the executing block at which an event falls
// due: it fires here, as between two instructions of the chip. An exception
// it leaves to take (or a reset) stops the core in front of this
// instruction, the block charged only up to here; the rest runs afterwards
// as a block of its own.
void RunLoop::event_boundary(std::uint32_t addr) {
    const BlockTiming& t = *block_timing_;
    const auto b = std::find_if(t.boundaries.begin(), t.boundaries.end(),
                                [&](const auto& x) { return x.pc == addr; });
    if (b == t.boundaries.end()) {
        event_pc_ = 0;
        return;
    }
    sched_.run_until(clock_.time_of(block_start_ + b->offset));
    arm_event_boundary(b->offset);
    if (!exc_.reset_requested() &&
        !(exc_.check_due() && nvic_.next_exception(exc_.exec_priority()) != 0)) {
        return;
    }
    const BlockTiming& pre = timing(block_addr_, addr - block_addr_, block_after_ldst_);
    clock_.cycles = block_start_ + pre.cycles;
    clock_.instructions = block_insns_start_ + pre.instructions;
    if (observer != nullptr) [[unlikely]] {
        observer->block_cut(addr);
    }
    prev_exit_ = BlockExit::None;
    prev_end_ = addr;
    prev_call_or_return_ = false;
    resume_pc_ = addr;
    resume_after_ldst_ = b->after_ldst;
    event_pc_ = 0;
    cpu_.stop();
}

// Which instruction of the executing block makes a peripheral access: the
// first load or store not yet matched whose address, worked out from the
// registers as they are now, is the one accessed. Its time and PC replace
// the block's (a register access then sees the cycle of its own
// instruction). With no match, the block's start stands.
void RunLoop::locate_access(std::uint32_t addr) {
    if (block_timing_ == nullptr) {
        return;
    }
    const auto& ops = block_timing_->mem_ops;
    for (std::size_t i = next_mem_op_; i < ops.size(); ++i) {
        const MemOp& op = ops[i];
        // The only candidate left is the one: no need to work out its address.
        if (i + 1 != ops.size()) {
            const auto [lo, hi] = cpu_.address_range(op);
            if (addr - lo >= hi - lo) {
                continue;
            }
        }
        Picoseconds t = clock_.time_of(block_start_ + op.cycle_offset);
        const Picoseconds due = sched_.earliest();
        if (t >= due) {
            // never past an unfired event: the last core cycle before it
            const CoreCycles c = clock_.cycle_at(due);
            t = clock_.time_of(c > block_start_ ? c - 1 : block_start_);
        }
        sched_.set_now(t);
        block_pc_ = op.pc;
        next_mem_op_ = op.mode == MemOp::Mode::Multiple || op.width == 8 ? i : i + 1;
        return;
    }
}

}  // namespace tw
