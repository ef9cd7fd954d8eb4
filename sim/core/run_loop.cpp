// The run loop (see run_loop.hpp): the block hook and its steps, events
// inside blocks, Unicorn's exits, runs, single steps and calls.
#include "run_loop.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "bus.hpp"
#include "debug_port.hpp"
#include "diagnostics.hpp"
#include "elf_image.hpp"
#include "exception_unit.hpp"
#include "invariants.hpp"
#include "nvic.hpp"
#include "scheduler.hpp"
#include "unicorn_glue.hpp"

namespace tw {

namespace {

constexpr std::uint32_t kExcReturnMask = 0xFFFFFFE0u;
constexpr std::uint32_t kSelfLoopCost = 1 + kBranchRefill;  // "b ." per pass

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
    size = clip_to_cut(addr, size);
    charge_branch_refill(addr);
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
    if (stepping_) {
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
    const BlockTiming& t = cut_for_event(addr, *timed, arm);
    begin_block(addr, t, timed->after_ldst, arm);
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
LoopAccelerator::Head RunLoop::arrive(std::uint32_t addr) {
    LoopAccelerator::Head head{addr, prev_end_};
    if (addr <= prev_block_ && prev_end_ > addr) {
        const bool counted_allowed = !stepping_ && !hold_exceptions_ && debug_.no_breakpoints() &&
                                     debug_.no_watchpoints() &&
                                     !(resume_after_ldst_ && addr == resume_pc_);
        const Cycles target = clock_.cycle_at(std::min(deadline_, sched_.earliest()));
        const Cycles before = clock_.cycles;
        const std::uint64_t insns_before = clock_.instructions;
        head = loops_.arrive(addr, prev_end_, counted_allowed, target);
        if (observer != nullptr && clock_.cycles != before) {
            observer->loop_skipped(addr, clock_.cycles - before, clock_.instructions - insns_before);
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

// A counted loop: its iterations up to its exit or the next event are
// evaluated on the host while the core is stopped at its head. False when
// the core stops here.
bool RunLoop::skip_counted(std::uint32_t addr, const LoopAccelerator::Head& head) {
    const Cycles before = clock_.cycles;
    const std::uint64_t insns_before = clock_.instructions;
    const LoopAccelerator::Counted r = loops_.skip_counted(
        head, clock_.cycle_at(std::min(deadline_, sched_.earliest())), run_end_);
    if (observer != nullptr && clock_.cycles != before) {
        observer->loop_skipped(addr, clock_.cycles - before, clock_.instructions - insns_before);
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
    if (fpu_off_stop(addr, t)) {
        return std::nullopt;
    }
    if (t.self_loop) {
        stop(addr, Stop::SelfLoop);
        return std::nullopt;
    }
    return Timed{&t, after_ldst};
}

// A floating-point instruction with CPACR denying CP10/CP11: the ones
// before it run first, then it takes a NOCP UsageFault.
bool RunLoop::fpu_off_stop(std::uint32_t addr, const BlockTiming& t) {
    if (!t.uses_fp || nvic_.fpu_enabled()) {
        return false;
    }
    if (t.first_fp_pc != addr && partial_until_ != t.first_fp_pc) {
        partial_until_ = t.first_fp_pc;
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
const BlockTiming& RunLoop::cut_for_event(std::uint32_t addr, const Timed& timed, bool& arm) {
    const BlockTiming::Boundary* b = event_cut(*timed.timing, arm);
    if (b == nullptr) {
        return *timed.timing;
    }
    partial_until_ = b->pc;
    resume_pc_ = b->pc;
    resume_after_ldst_ = b->after_ldst;
    stop_before_ = b->pc;
    return timing(addr, b->pc - addr, timed.after_ldst);
}

// The block runs: its cycles and instructions charged at its start.
void RunLoop::begin_block(std::uint32_t addr, const BlockTiming& t, bool after_ldst, bool arm) {
    TW_INVARIANT(now() >= last_block_time_, "the core's time went back");
    TW_INVARIANT(sched_.earliest() > now(), "an event left in the past");
    if (observer != nullptr) {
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
    if (t.uses_fp) {
        exc_.note_fp_use(clock_.time_of(clock_.cycles - t.cycles), t.first_fp_pc);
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
const BlockTiming::Boundary* RunLoop::event_cut(const BlockTiming& t, bool& arm) {
    const Cycles end = clock_.cycles + t.cycles;  // core cycles; the times below are board time
    if (stepping_ || t.boundaries.empty()) {
        return nullptr;
    }
    const auto first_boundary = [&](Cycles off, const ExceptionUnit::BoundaryPriorities& prio) {
        return std::find_if(t.boundaries.begin(), t.boundaries.end(),
                            [&](const auto& x) { return x.offset >= off && prio.at(x.masks) > 0; });
    };
    if (hold_exceptions_ && held_until_ != kNever && held_until_ < clock_.time_of(end)) {
        const auto b = first_boundary(clock_.cycle_at(held_until_) - clock_.cycles,
                                      exc_.boundary_priorities());
        if (b != t.boundaries.end()) {
            held_until_ = kNever;  // the run ends at the cut, and with it the hold
            return &*b;
        }
    }
    if (sched_.earliest() >= clock_.time_of(end) || clock_.time_of(end) > run_end_) {
        return nullptr;
    }
    const bool fire_first = t.mem_ops.empty() || loops_.replaying();
    const ExceptionUnit::BoundaryPriorities prio = exc_.boundary_priorities();
    for (;;) {
        const Picoseconds due = sched_.next_deadline();
        if (due >= clock_.time_of(end)) {
            return nullptr;
        }
        // The first cycle boundary at or after it (due > now: else stopped before).
        const auto b = first_boundary(clock_.cycle_at(due) - clock_.cycles, prio);
        if (b == t.boundaries.end()) {
            return nullptr;  // in the last instruction, or masked: a later block takes it
        }
        if (!fire_first) {
            if (!t.uses_fp && !t.wfi) {
                arm = true;
                return nullptr;
            }
            return &*b;
        }
        sched_.run_until(clock_.time_of(clock_.cycles + b->offset));
        if (nvic_.next_exception(prio.at(b->masks)) != 0 || exc_.reset_requested()) {
            // Pending already: held back until the cut block has run.
            hold_exceptions_ = true;
            return &*b;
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
    const Cycles c = clock_.cycle_at(due);
    const Cycles off = c > block_start_ ? c - block_start_ : 0;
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
    if (observer != nullptr) {
        observer->block_cut(addr);
    }
    prev_exit_ = BlockExit::None;
    prev_end_ = addr;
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
            const Cycles c = clock_.cycle_at(due);
            t = clock_.time_of(c > block_start_ ? c - 1 : block_start_);
        }
        sched_.set_now(t);
        block_pc_ = op.pc;
        next_mem_op_ = op.mode == MemOp::Mode::Multiple || op.width == 8 ? i : i + 1;
        return;
    }
}

// ---------------------------------------------------------------- Unicorn's exits

void RunLoop::on_interrupt(std::uint32_t intno) {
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
    cpu_.stop();
}

bool RunLoop::on_invalid_memory(int type, std::uint64_t addr) {
    bad_access_ = true;
    bad_addr_ = static_cast<std::uint32_t>(addr);
    bad_write_ = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    return false;
}

EndReason RunLoop::run_core(Picoseconds until) {
    if (exc_.invstate_due()) {
        exc_.set_invstate_due(false);
        const std::uint32_t pc = cpu_.pc();
        block_pc_ = pc;
        exc_.raise_fault(
            exc::UsageFault, fault::INVSTATE,
            FaultInfo{"invalid-state",
                      fmt::format("instruction at 0x{:08X} executed with xPSR.T clear", pc), pc, 0,
                      now()});
        return EndReason::Fault;
    }
    begin_run(until);
    executing_ = true;
    const int err = cpu_.start(cpu_.pc());
    executing_ = false;
    end_run();
    const Stop why = stop_;
    stop_ = Stop::None;
    const std::uint32_t uc_pc = cpu_.read(UC_ARM_REG_PC);
    if (err != UC_ERR_OK) {
        return engine_error(err, uc_pc, until);
    }
    return stopped(why, uc_pc, until);
}

void RunLoop::begin_run(Picoseconds until) {
    deadline_ = std::min(until, sched_.next_deadline());
    run_end_ = until;
    stop_ = Stop::None;
    bad_access_ = false;
    debug_.clear_watch_hit();
    // A partial run stops in front of partial_until_ (the instruction hook
    // does it: the block's translation stays as it is, and the rest of the
    // block becomes a translation of its own, made once); a stepping run
    // in front of its second instruction.
    if (partial_until_ == cpu_.pc()) {
        partial_until_ = 0;  // nothing before the cut left to run
    }
    stop_before_ = partial_until_;
    step_count_ = 0;
}

void RunLoop::end_run() {
    stop_before_ = 0;
    event_pc_ = 0;
    // An exception held back for a cut block waits no longer: the block
    // ran up to the cut in this run (or the run stopped before its boundary
    // came: the run loop takes it where the core is).
    hold_exceptions_ = false;
    held_until_ = kNever;
    if (partial_until_ && stop_ != Stop::Partial) {
        partial_until_ = 0;
    }
}

// Unicorn stopped with an error: a hint it does not implement, an
// undefined instruction, a store into a watched page, a bad access.
EndReason RunLoop::engine_error(int err, std::uint32_t uc_pc, Picoseconds until) {
    if (err == UC_ERR_INSN_INVALID) {
        return hint_or_undefined(uc_pc, until);
    }
    if ((err == UC_ERR_READ_PROT || err == UC_ERR_WRITE_PROT) && !debug_.no_watchpoints() &&
        bad_access_ && layout_.sram.contains(bad_addr_)) {
        // A watched SRAM page: the store has not executed. Unicorn's PC is
        // the block's start; the registers are those just before the
        // store, so the store is found among the block's memory
        // operations by its address.
        std::uint32_t pc = uc_pc;
        const bool hit = debug_.watched_store(bad_addr_, bad_write_, block_timing_, pc);
        cpu_.set_pc(pc);
        block_pc_ = pc;
        return hit ? EndReason::Breakpoint : EndReason::Halted;
    }
    if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED ||
        err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_READ_PROT || err == UC_ERR_WRITE_PROT ||
        err == UC_ERR_FETCH_PROT || err == UC_ERR_READ_UNALIGNED || err == UC_ERR_WRITE_UNALIGNED ||
        err == UC_ERR_FETCH_UNALIGNED) {
        return bus_fault(err, uc_pc);
    }
    throw std::runtime_error(fmt::format("unicorn stopped: {} at 0x{:08X}",
                                         uc_strerror(static_cast<uc_err>(err)), uc_pc));
}

// Hints Unicorn does not implement: WFE, YIELD, SEV (16 and 32 bit); else
// an undefined instruction.
EndReason RunLoop::hint_or_undefined(std::uint32_t uc_pc, Picoseconds until) {
    std::uint16_t hw[2] = {0, 0};
    cpu_.mem_read(uc_pc, hw, 4);
    if (hw[0] == 0xBF20u || hw[0] == 0xBF10u || hw[0] == 0xBF40u) {
        cpu_.set_pc(uc_pc + 2);
        if (hw[0] == 0xBF20u) {  // WFE: sleep until an event
            idle_until(until, 1);
        }
        return EndReason::Halted;  // "continue"
    }
    if (hw[0] == 0xF3AFu && (hw[1] & 0xFF00u) == 0x8000u) {
        cpu_.set_pc(uc_pc + 4);
        return EndReason::Halted;
    }
    cpu_.set_pc(uc_pc);
    block_pc_ = uc_pc;
    exc_.raise_fault(
        exc::UsageFault, fault::UNDEFINSTR,
        FaultInfo{"undefined-instruction",
                  fmt::format("undefined instruction 0x{:04X} at {}", hw[0],
                              image_ ? image_->describe(uc_pc) : fmt::format("0x{:08X}", uc_pc)),
                  uc_pc, 0, now()});
    return EndReason::Fault;
}

EndReason RunLoop::bus_fault(int err, std::uint32_t uc_pc) {
    const bool fetch = err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT;
    cpu_.set_pc(fetch ? (bad_access_ ? bad_addr_ : uc_pc) : uc_pc);
    block_pc_ = cpu_.pc();
    const std::uint32_t a = bad_access_ ? bad_addr_ : uc_pc;
    // A store to flash (or its alias at 0) or to system memory: the
    // memory is there, and answers a store with a bus error.
    const bool read_only_store = !fetch && bad_write_ &&
                                 (layout_.flash.contains(a) || layout_.boot_alias.contains(a) ||
                                  layout_.system_memory.contains(a));
    std::string what =
        fetch ? fmt::format("instruction fetch from 0x{:08X} (no memory there)", a)
        : read_only_store
            ? fmt::format("write to {} at 0x{:08X}",
                          layout_.system_memory.contains(a) ? "system memory" : "flash", a)
            : fmt::format("{} at 0x{:08X} (no memory there)", bad_write_ ? "write" : "read", a);
    exc_.raise_fault(
        exc::BusFault, fetch ? fault::IBUSERR : fault::PRECISERR,
        FaultInfo{"bus-fault",
                  fmt::format("bus fault: {}, at {}", what,
                              image_ ? image_->describe(uc_pc) : fmt::format("0x{:08X}", uc_pc)),
                  uc_pc, a, now()});
    return EndReason::Fault;
}

// Unicorn stopped as asked: why, in what the core does next.
EndReason RunLoop::stopped(Stop why, std::uint32_t uc_pc, Picoseconds until) {
    switch (why) {
        case Stop::Deadline:
        case Stop::Partial:
        case Stop::InterruptCheck:
        case Stop::Reset:
            return EndReason::Halted;
        case Stop::ExceptionReturn:
            if ((uc_pc & kExcReturnMask) == kExcReturnMask) {
                exc_.return_from_exception(uc_pc | 1u);
                return EndReason::Halted;
            }
            break;
        case Stop::Svc:
            cpu_.set_pc(uc_pc);
            nvic_.set_pending(exc::SVCall);
            exc_.set_entry_cause(exc::SVCall, "SVC instruction");
            return EndReason::Halted;
        case Stop::Bkpt:
            cpu_.set_pc(uc_pc);
            block_pc_ = uc_pc;
            exc_.raise_fault(
                exc::HardFault, 0,
                FaultInfo{"breakpoint",
                          fmt::format("BKPT at 0x{:08X} with no debugger attached", uc_pc), uc_pc,
                          0, now()});
            return EndReason::Fault;
        case Stop::Breakpoint:
            return EndReason::Breakpoint;
        case Stop::CallReturn:
            return EndReason::Returned;
        case Stop::Fault:
            exc_.raise_deferred_fault();
            return EndReason::Fault;
        case Stop::SelfLoop: {
            const int e = cpu_.current_exception();
            if (e != 0) {
                exc_.note_lockup(e, cpu_.pc());
                return EndReason::Lockup;
            }
            return EndReason::Time;  // thread-mode spin: idle
        }
        case Stop::Wfi:
            cpu_.set_pc(uc_pc);
            if (!nvic_.any_pending_enabled()) {
                idle_until(until, 1);
            }
            return EndReason::Halted;
        case Stop::OtherIntr:
            cpu_.set_pc(uc_pc);
            exc_.raise_fault(
                exc::UsageFault, fault::UNDEFINSTR,
                FaultInfo{"exception", fmt::format("CPU exception {} at 0x{:08X}", intno_, uc_pc),
                          uc_pc, 0, now()});
            return EndReason::Fault;
        case Stop::Step:
        case Stop::None:
            cpu_.set_pc(uc_pc);
            return EndReason::Halted;
    }
    cpu_.set_pc(uc_pc);
    return EndReason::Halted;
}

// ---------------------------------------------------------------- runs

EndReason RunLoop::run_until(Picoseconds until) {
    loops_.start_run();
    for (;;) {
        sched_.run_until(now());
        if (exc_.reset_requested() && !hold_exceptions_) {  // a block cut for it runs first
            apply_reset();
        }
        if (now() >= until) {
            return exc_.lockup() ? EndReason::Lockup : EndReason::Time;
        }
        if (exc_.halted()) {
            // Locked up for good: the core executes nothing; the peripherals
            // go on.
            idle_until(until, 1);
            continue;
        }
        if (!hold_exceptions_) {
            exc_.maybe_take_exception();
        }
        if (exc_.halted()) {
            continue;
        }
        bool done = false;
        const EndReason r = after_run(run_core(until), until, done);
        if (done) {
            return r;
        }
    }
}

// What a run of the core that ended with `r` leaves to do: `done` when the
// run is over (a breakpoint, a watchpoint, a call returned, a fault or
// lockup that stops it).
EndReason RunLoop::after_run(EndReason r, Picoseconds until, bool& done) {
    if (debug_.step_due()) {
        // One instruction with the watched pages open.
        debug_.clear_step_due();
        r = step_unwatched();
        if (r == EndReason::Halted || r == EndReason::Time) {
            return r;
        }
    }
    done = true;
    if (debug_.watch_hit() && (r == EndReason::Breakpoint || r == EndReason::Halted)) {
        // (also when the block that made the access returned from an
        // exception: the stop is at the return address)
        sched_.run_until(now());
        return EndReason::Breakpoint;
    }
    switch (r) {
        case EndReason::Returned:
        case EndReason::Breakpoint:
            sched_.run_until(now());
            return r;
        case EndReason::Fault:
            if (stop_on_fault) {
                sched_.run_until(now());
                return r;
            }
            break;
        case EndReason::Lockup:
            if (stop_on_lockup) {
                sched_.run_until(now());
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
    done = false;
    return r;
}

void RunLoop::idle_until(Picoseconds limit, Cycles step) {
    const Cycles target = clock_.cycle_at(std::min(limit, sched_.next_deadline()));
    if (target > clock_.cycles) {
        const Cycles n = (target - clock_.cycles + step - 1) / step;
        clock_.cycles += n * step;
        clock_.instructions += n;
    } else {
        clock_.cycles += step;
        clock_.instructions += 1;
    }
}

CallResult RunLoop::call(std::uint32_t fn, const std::vector<CallArg>& args, Cycles budget) {
    int next_r = 0, next_s = 0;
    std::vector<std::uint32_t> stacked;
    for (const auto& a : args) {
        if (std::holds_alternative<float>(a.v)) {
            const float f = std::get<float>(a.v);
            std::uint32_t bits = 0;
            std::memcpy(&bits, &f, 4);
            cpu_.write(UC_ARM_REG_S0 + next_s++, bits);
        } else if (next_r < 4) {
            cpu_.set_reg(next_r++, std::get<std::uint32_t>(a.v));
        } else {
            stacked.push_back(std::get<std::uint32_t>(a.v));
        }
    }
    std::uint32_t sp = cpu_.reg(13);
    if (!stacked.empty()) {
        sp = (sp - 4u * static_cast<std::uint32_t>(stacked.size())) & ~7u;
        for (std::size_t i = 0; i < stacked.size(); ++i) {
            debug_.write_memory(sp + 4u * static_cast<std::uint32_t>(i),
                                std::span(reinterpret_cast<const std::uint8_t*>(&stacked[i]), 4));
        }
    } else {
        sp &= ~7u;
    }
    cpu_.set_reg(13, sp);  // the stack in use, main or process
    cpu_.set_reg(14, call_return_ | 1u);
    cpu_.set_pc(fn & ~1u);
    prev_exit_ = BlockExit::None;
    CallResult res;
    res.start = now();
    call_active_ = true;
    const EndReason r = run_until(now() + budget);
    call_active_ = false;
    res.end = now();
    res.returned = r == EndReason::Returned;
    res.r0 = cpu_.reg(0);
    const std::uint32_t s0 = cpu_.read(UC_ARM_REG_S0);
    std::memcpy(&res.s0, &s0, 4);
    return res;
}

bool RunLoop::run_to(std::uint32_t addr, Cycles budget) {
    debug_.add_breakpoint(addr);
    const EndReason r = run_until(now() + budget);
    debug_.remove_breakpoint(addr);
    return r == EndReason::Breakpoint;
}

EndReason RunLoop::step() {
    if (exc_.halted()) {
        return EndReason::Lockup;
    }
    // Breakpoints do not stop a step (the debugger steps off one), and no
    // loop is skipped ahead.
    const bool ff = loops_.options.fast_forward;
    loops_.options.fast_forward = false;
    std::vector<std::uint32_t> bps = debug_.take_breakpoints();
    stepping_ = true;
    const std::uint64_t insns = clock_.instructions;
    const std::uint32_t pc0 = cpu_.pc();
    EndReason r = EndReason::Halted;
    // A few rounds at most: a run may end before its first instruction for
    // an event that is due, an exception to take or a partial block.
    for (int round = 0; round < 16; ++round) {
        sched_.run_until(now());
        if (exc_.reset_requested() && !hold_exceptions_) {
            apply_reset();
            break;  // the step ends on the reset handler's first instruction
        }
        if (exc_.maybe_take_exception() || exc_.halted()) {
            r = exc_.halted() ? EndReason::Lockup : EndReason::Halted;
            break;
        }
        r = run_core(~Cycles{0});
        if (debug_.step_due()) {  // an unwatched access in a watched page
            debug_.clear_step_due();
            debug_.protect_watched(false);
            r = run_core(~Cycles{0});
            debug_.protect_watched(true);
        }
        if (r == EndReason::Time) {
            idle_until(clock_.time_of(clock_.cycles + kSelfLoopCost), kSelfLoopCost);  // "b ."
        }
        if (r != EndReason::Halted || clock_.instructions != insns || cpu_.pc() != pc0) {
            break;
        }
    }
    stepping_ = false;
    stop_ = Stop::None;
    debug_.restore_breakpoints(std::move(bps));
    loops_.options.fast_forward = ff;
    loops_.forget_all();
    sched_.run_until(now());
    return r;
}

EndReason RunLoop::step_unwatched() {
    debug_.protect_watched(false);
    const EndReason r = step();
    debug_.clear_step_due();
    debug_.protect_watched(true);
    return r;
}

void RunLoop::restart() {
    // The run loop's state about the code that ran before.
    partial_until_ = 0;
    resume_pc_ = 0;
    resume_after_ldst_ = false;
    hold_exceptions_ = false;
    block_timing_ = nullptr;
    prev_exit_ = BlockExit::None;
}

}  // namespace tw
