// The run loop: block timing, the block hook (stops for events,
// breakpoints, partial blocks, floating point with the FPU off, "b ."
// spins), the exits Unicorn reports (exception return, SVC, BKPT, WFI,
// undefined instructions, bad accesses), single-step, and calls into the
// image from the host.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <optional>

#include "machine.hpp"
#include "unicorn_glue.hpp"

namespace tw {

namespace {

constexpr std::uint32_t kExcReturnMask = 0xFFFFFFE0u;
constexpr std::uint32_t kSelfLoopCost = 1 + kBranchRefill;  // "b ." per pass

}  // namespace

const BlockTiming& Machine::timing(std::uint32_t addr, std::uint32_t size, bool after_ldst) {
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
    if (uc_mem_read(uc_, addr, code.data(), size) != UC_ERR_OK) {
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

void Machine::on_block(std::uint64_t address, std::uint32_t size) {
    const auto addr = static_cast<std::uint32_t>(address);
    // A block this run leaves in front of a cut: only its instructions
    // before the cut run now.
    if (stop_before_ - addr - 1u < size - 1u) {
        size = stop_before_ - addr;
    }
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
    // Events due by now fire here, inside the block hook, as the run loop
    // would fire them after a stop at this boundary: the core goes on
    // unless one of them leaves an exception to take or a reset, or the
    // run's end has come. Stepping, and a block cut for a held exception,
    // leave them to the run loop. False when the core stops here.
    auto events_due = [&]() -> bool {
        const Cycles t = time_of(cycles_);
        if (t >= run_end_ || ((stepping_ || hold_exceptions_) && sched_.earliest() <= t)) {
            stop(Stop::Deadline);
            return false;
        }
        if (sched_.earliest() <= t) {
            sched_.run_until(t);
        }
        deadline_ = run_end_;  // every later event is in earliest()
        if (reset_request_ && !hold_exceptions_) {
            stop(Stop::Reset);
            return false;
        }
        if (irq_check_ && !hold_exceptions_ && nvic_.next_exception(exec_priority()) != 0) {
            irq_check_ = false;
            stop(Stop::InterruptCheck);
            return false;
        }
        return true;
    };
    if (time_of(cycles_) >= std::min(deadline_, sched_.earliest()) && !events_due()) {
        return;
    }
    // A reset asked for by a store to AIRCR in the block before, or by an
    // event (not the one that cut this block: the cut part runs first).
    if (reset_request_ && !hold_exceptions_) {
        stop(Stop::Reset);
        return;
    }
    // A taken backward branch: a loop iteration begins (a loop that only
    // waits may be skipped ahead here, up to the stop below). The core
    // resuming at the head of a loop whose iterations were just evaluated
    // on the host is no new arrival.
    const bool arrival = addr <= prev_block_ && prev_end_ > addr;
    if (arrival) {
        counted_replaying_ = false;
        // The peripheral reads of the iteration that ends here.
        arrival_reads_.swap(loop_reads_);
        arrival_reads_ok_ = loop_reads_head_ == addr && !loop_reads_overflow_ &&
                            exception_entries_ == loop_reads_entries_ &&
                            (arrival_reads_.empty() || sched_.fired() == loop_reads_events_);
        arrival_reads_from_ = loop_reads_from_;
        restart_loop_reads(addr);
    }
    bool idle_skipped = false;
    // A loop the counted-loop skipper has learnt is its own: it evaluates
    // the loop's iterations with only the words the loop touches compared,
    // where the waiting-loop proof would start again after every exception
    // and copy all of SRAM.
    const bool counted_ok = arrival && fast_forward && counted_loops && !stepping_ &&
                            !hold_exceptions_ && breakpoints_.empty() && watches_.empty() &&
                            !(resume_after_ldst_ && addr == resume_pc_) &&
                            counted_.candidate(addr);
    if (counted_ok && counted_.trusted(addr)) {
        idle_loop_.forget();
    } else if (fast_forward && arrival) {
        const auto skip =
            idle_loop_.arrive({addr, cycles_, instructions_, bus_.access_count(),
                               exception_entries_,
                               cycle_at(std::min(deadline_, sched_.earliest()))});
        cycles_ += skip.cycles;
        instructions_ += skip.instructions;
        instructions_skipped_ += skip.instructions;
        idle_skipped = skip.cycles > 0 || idle_loop_.replaying();
        if (skip.cycles > 0) {
            restart_loop_reads(addr);
        }
    }
    prev_block_ = addr;
    // The run's end, or the earliest event (one scheduled by this very run
    // included).
    if (time_of(cycles_) >= std::min(deadline_, sched_.earliest()) && !events_due()) {
        return;
    }
    if (call_active_ && addr == call_return_) {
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
    // An exception pended while a loop was skipped waits for its boundary:
    // this block's start is one.
    if (hold_exceptions_ && held_until_ != kNever && time_of(cycles_) >= held_until_) {
        hold_exceptions_ = false;
        held_until_ = kNever;
        irq_check_ = true;
    }
    if ((irq_check_ || watch_mask_) && !hold_exceptions_) {
        irq_check_ = false;
        if (nvic_.next_exception(exec_priority()) != 0) {
            stop(Stop::InterruptCheck);
            return;
        }
        // Pending but held back by PRIMASK/BASEPRI: look again at every
        // block until the mask drops.
        watch_mask_ = nvic_.next_exception(nvic_.execution_priority(false, 0, false)) != 0;
    }
    // A counted loop: its iterations up to its exit or the next event are
    // evaluated on the host while the core is stopped at its head.
    if (counted_ok && !idle_skipped) {
        CountedLoopSkipper::Arrival at{addr,
                                       prev_end_,
                                       cycles_,
                                       instructions_,
                                       bus_.changing_access_count(),
                                       exception_entries_,
                                       cycle_at(std::min(deadline_, sched_.earliest()))};
        at.reads = arrival_reads_;
        at.reads_from = arrival_reads_from_;
        at.reads_current = arrival_reads_.empty() || (arrival_reads_ok_ && poll_loops);
        at.events = sched_.fired();
        // The one iteration the core ran since an unchanged skip changed
        // nothing either: no registers to read, nothing to evaluate.
        std::optional<CountedLoopSkipper::Skip> replayed = counted_.replay(at);
        CountedLoopSkipper::Skip s;
        if (replayed) {
            s = std::move(*replayed);
        } else {
            static const int ids[17] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                        UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
                                        UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,
                                        UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                                        UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,
                                        UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK};
            CountedLoopSkipper::Regs regs;
            std::uint32_t xpsr = 0;
            void* ptrs[17];
            for (int i = 0; i < 15; ++i) {
                ptrs[i] = &regs.r[static_cast<std::size_t>(i)];
            }
            ptrs[15] = &xpsr;
            ptrs[16] = &regs.primask;
            uc_reg_read_batch(uc_, const_cast<int*>(ids), ptrs, 17);
            regs.nzcv = xpsr & 0xF0000000u;
            regs.primask &= 1u;
            s = counted_.arrive(at, regs);
        }
        if (s.unchanged && s.reads.empty()) {
            skip_through_events(s);
        }
        if (s.iterations > 0 && s.unchanged) {
            // Nothing to write back: the core just arrives later, perhaps
            // at the next event.
            replay_polled_reads(s);
            cycles_ += s.cycles;
            instructions_ += s.instructions;
            instructions_skipped_ += s.instructions;
            counted_.skipped({}, s);
            // The core replays the loop up to the event; one that polls a
            // peripheral reads it there, so its events may not fire early.
            counted_replaying_ = s.reads.empty();
            idle_loop_.forget();  // the loop is the skipper's: no SRAM copy for it
            restart_loop_reads(addr);
            if (time_of(cycles_) >= std::min(deadline_, sched_.earliest()) && !events_due()) {
                return;
            }
        } else if (s.iterations > 0) {
            // The loop's registers and stores as the iterations leave them,
            // written before the block runs; the core goes on from the head.
            apply_counted_skip(s);
            if (time_of(cycles_) >= std::min(deadline_, sched_.earliest()) && !events_due()) {
                return;
            }
        }
    }
    // The rest of a block cut at an instruction boundary, when the core gets
    // there (after the handler, if an exception was taken at the cut): it
    // costs what it would have cost uncut, its first load or store
    // pipelined behind the one before the cut. Interrupting thread code
    // changes when it runs, never how long it takes.
    bool after_ldst = false;
    if (resume_after_ldst_ && addr == resume_pc_) {
        after_ldst = true;
        resume_after_ldst_ = false;
    }
    const BlockTiming* timed = &timing(addr, size, after_ldst);
    if (timed->uses_fp && !nvic_.fpu_enabled() && timed->first_fp_pc != addr &&
        partial_until_ != timed->first_fp_pc) {
        // Run the instructions before the floating-point one first.
        partial_until_ = timed->first_fp_pc;
        stop(Stop::Partial);
        return;
    }
    if (timed->uses_fp && !nvic_.fpu_enabled() && timed->first_fp_pc == addr) {
        pending_fault_exc_ = exc::UsageFault;
        pending_fault_bits_ = fault::NOCP;
        pending_fault_ = FaultInfo{"no-coprocessor",
                                   fmt::format("floating-point instruction at 0x{:08X} while CPACR "
                                               "denies CP10/CP11 (FPU off)",
                                               timed->first_fp_pc),
                                   timed->first_fp_pc, 0, now()};
        block_pc_ = timed->first_fp_pc;
        diag_.warn("fpu-off", pending_fault_->description);
        stop(Stop::Fault);
        return;
    }
    if (timed->self_loop) {
        stop(Stop::SelfLoop);
        return;
    }
    bool arm_at = false;  // an event falls due at a boundary inside
    if (const BlockTiming::Boundary* b = event_cut(*timed, arm_at)) {
        // The core runs the instructions before the cut now and the
        // instruction hook stops it in front of b->pc: no stop here.
        partial_until_ = b->pc;
        resume_pc_ = b->pc;
        resume_after_ldst_ = b->after_ldst;
        stop_before_ = b->pc;
        size = b->pc - addr;
        timed = &timing(addr, size, after_ldst);
    }
    const BlockTiming& t = *timed;
    block_pc_ = addr;
    block_timing_ = &t;
    block_start_ = cycles_;
    block_addr_ = addr;
    block_insns_start_ = instructions_;
    block_after_ldst_ = after_ldst;
    next_mem_op_ = 0;
    sched_.set_now(time_of(cycles_));
    event_pc_ = 0;
    if (arm_at) {
        arm_event_boundary(0);
    }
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
const BlockTiming::Boundary* Machine::event_cut(const BlockTiming& t, bool& arm) {
    const Cycles end = cycles_ + t.cycles;  // core cycles; the times below are board time
    if (stepping_ || t.boundaries.empty()) {
        return nullptr;
    }
    if (hold_exceptions_ && held_until_ != kNever && held_until_ < time_of(end)) {
        const BoundaryPriorities prio = boundary_priorities();
        const Cycles off = cycle_at(held_until_) - cycles_;
        const auto b = std::find_if(
            t.boundaries.begin(), t.boundaries.end(),
            [&](const auto& x) { return x.offset >= off && prio.at(x.masks) > 0; });
        if (b != t.boundaries.end()) {
            held_until_ = kNever;  // the run ends at the cut, and with it the hold
            return &*b;
        }
    }
    if (sched_.earliest() >= time_of(end) || time_of(end) > run_end_) {
        return nullptr;
    }
    const bool fire_first = t.mem_ops.empty() || idle_loop_.replaying() || counted_replaying_;
    const BoundaryPriorities prio = boundary_priorities();
    for (;;) {
        const Cycles due = sched_.next_deadline();
        if (due >= time_of(end)) {
            return nullptr;
        }
        // The first cycle boundary at or after it (due > now: else stopped before).
        const Cycles off = cycle_at(due) - cycles_;
        const auto b = std::find_if(
            t.boundaries.begin(), t.boundaries.end(),
            [&](const auto& x) { return x.offset >= off && prio.at(x.masks) > 0; });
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
        sched_.run_until(time_of(cycles_ + b->offset));
        if (nvic_.next_exception(prio.at(b->masks)) != 0 || reset_request_) {
            // Pending already: held back until the cut block has run.
            hold_exceptions_ = true;
            return &*b;
        }
    }
}

// The first boundary of the executing block, after `after_offset` cycles
// into it, at or after the next event: where the instruction hook fires it.
void Machine::arm_event_boundary(std::uint32_t after_offset) {
    event_pc_ = 0;
    const BlockTiming& t = *block_timing_;
    const Cycles due = sched_.earliest();
    if (due >= time_of(block_start_ + t.cycles)) {
        return;  // at the next block or later
    }
    const Cycles c = cycle_at(due);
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
void Machine::event_boundary(std::uint32_t addr) {
    const BlockTiming& t = *block_timing_;
    const auto b = std::find_if(t.boundaries.begin(), t.boundaries.end(),
                                [&](const auto& x) { return x.pc == addr; });
    if (b == t.boundaries.end()) {
        event_pc_ = 0;
        return;
    }
    sched_.run_until(time_of(block_start_ + b->offset));
    arm_event_boundary(b->offset);
    if (!reset_request_ && !(irq_check_ && nvic_.next_exception(exec_priority()) != 0)) {
        return;
    }
    const BlockTiming& pre = timing(block_addr_, addr - block_addr_, block_after_ldst_);
    cycles_ = block_start_ + pre.cycles;
    instructions_ = block_insns_start_ + pre.instructions;
    prev_exit_ = BlockExit::None;
    prev_end_ = addr;
    resume_pc_ = addr;
    resume_after_ldst_ = b->after_ldst;
    event_pc_ = 0;
    uc_emu_stop(uc_);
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

EndReason Machine::run_core(Cycles until) {
    if (t_clear_) {
        t_clear_ = false;
        block_pc_ = pc_;
        raise_fault(exc::UsageFault, fault::INVSTATE,
                    FaultInfo{"invalid-state",
                              fmt::format("instruction at 0x{:08X} executed with xPSR.T clear", pc_),
                              pc_, 0, now()});
        return EndReason::Fault;
    }
    deadline_ = std::min(until, sched_.next_deadline());
    run_end_ = until;
    stop_ = Stop::None;
    bad_access_ = false;
    watch_hit_.reset();
    // A partial run stops in front of partial_until_ (the instruction hook
    // does it: the block's translation stays as it is, and the rest of the
    // block becomes a translation of its own, made once); a stepping run
    // in front of its second instruction.
    if (partial_until_ == pc_) {
        partial_until_ = 0;  // nothing before the cut left to run
    }
    stop_before_ = partial_until_;
    step_count_ = 0;
    executing_ = true;
    const uc_err err = uc_emu_start(uc_, pc_ | 1u, 0xFFFFFFFFu, 0, 0);
    executing_ = false;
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
        if ((err == UC_ERR_READ_PROT || err == UC_ERR_WRITE_PROT) && !watches_.empty() &&
            bad_access_ && layout_.sram.contains(bad_addr_)) {
            // A watched SRAM page: the store has not executed. Unicorn's PC is
            // the block's start; the registers are those just before the
            // store, so the store is found among the block's memory
            // operations by its address.
            pc_ = faulting_store(bad_addr_, uc_pc);
            block_pc_ = pc_;
            const std::uint32_t uc_at = pc_;
            const Watch* w = match_watch(bad_addr_, bad_write_);
            if (w != nullptr) {
                watch_hit_ = WatchHit{bad_addr_, w->kind, bad_write_, uc_at, true};
                return EndReason::Breakpoint;
            }
            watch_step_ = true;
            return EndReason::Halted;
        }
        if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED ||
            err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_READ_PROT || err == UC_ERR_WRITE_PROT ||
            err == UC_ERR_FETCH_PROT || err == UC_ERR_READ_UNALIGNED ||
            err == UC_ERR_WRITE_UNALIGNED || err == UC_ERR_FETCH_UNALIGNED) {
            const bool fetch = err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT;
            pc_ = fetch ? (bad_access_ ? bad_addr_ : uc_pc) : uc_pc;
            block_pc_ = pc_;
            const std::uint32_t a = bad_access_ ? bad_addr_ : uc_pc;
            // A store to flash (or its alias at 0) or to system memory: the
            // memory is there, and answers a store with a bus error.
            const bool read_only_store =
                !fetch && bad_write_ &&
                (layout_.flash.contains(a) || layout_.boot_alias.contains(a) ||
                 layout_.system_memory.contains(a));
            std::string what =
                fetch ? fmt::format("instruction fetch from 0x{:08X} (no memory there)", a)
                : read_only_store
                    ? fmt::format("write to {} at 0x{:08X}",
                                  layout_.system_memory.contains(a) ? "system memory" : "flash", a)
                    : fmt::format("{} at 0x{:08X} (no memory there)", bad_write_ ? "write" : "read",
                                  a);
            raise_fault(exc::BusFault, fetch ? fault::IBUSERR : fault::PRECISERR,
                        FaultInfo{"bus-fault",
                                  fmt::format("bus fault: {}, at {}", what,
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
        case Stop::Reset:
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

void Machine::apply_counted_skip(const CountedLoopSkipper::Skip& s) {
    for (int i = 0; i < 13; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (s.regs.r[k] != s.from.r[k]) {
            uc_reg_write(uc_, UC_ARM_REG_R0 + i, &s.regs.r[k]);
        }
    }
    if (s.regs.nzcv != s.from.nzcv) {
        std::uint32_t xpsr = 0;
        uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
        xpsr = (xpsr & 0x0FFFFFFFu) | s.regs.nzcv;
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    }
    if (s.regs.primask != s.from.primask) {
        uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &s.regs.primask);
    }
    for (const auto& [addr, b] : s.stores) {
        sram_[addr - layout_.sram.base] = b;
    }
    replay_polled_reads(s);
    cycles_ += s.cycles;
    instructions_ += s.instructions;
    instructions_skipped_ += s.instructions;
    counted_.skipped({}, s);
    idle_loop_.forget();  // the loop's proof is the skipper's now
    restart_loop_reads(loop_reads_head_);
}

// A loop replayed unchanged, the core at its head: the events up to the
// run's end fire here one after the other, each then skipping the loop on
// to the next, as long as none leaves an exception (or a reset) to take;
// the loop can see nothing else of them. One that does is held for the
// first boundary at or after its time, which the block hook finds as the
// core runs the iteration it falls in.
void Machine::skip_through_events(CountedLoopSkipper::Skip& s) {
    const auto step = counted_.replay_step();
    if (!step || step->first == 0) {
        return;
    }
    const auto [per, insns] = *step;
    for (;;) {
        const Cycles due = sched_.earliest();
        const Cycles now_head = cycles_ + s.cycles;  // the head, after the skip so far
        if (due >= run_end_ || due >= time_of(now_head + per) || due <= time_of(now_head)) {
            return;  // the run's end, beyond the next iteration, or due now (the hook's)
        }
        sched_.run_until(due);
        if (reset_request_ ||
            nvic_.next_exception(nvic_.execution_priority(false, 0, false)) != 0) {
            hold_exceptions_ = true;
            held_until_ = due;
            return;
        }
        const Cycles target = cycle_at(std::min(run_end_, sched_.earliest()));
        const std::uint64_t n = target > now_head ? (target - now_head) / per : 0;
        s.iterations += n;
        s.cycles += n * per;
        s.instructions += n * insns;
        counted_.extend_replay(n);
    }
}

void Machine::note_polled_read(std::uint32_t addr, unsigned size, std::uint32_t value) {
    constexpr std::size_t kMaxReads = 16;
    if (loop_reads_.size() == kMaxReads) {
        loop_reads_overflow_ = true;
        return;
    }
    if (loop_reads_.empty()) {
        loop_reads_events_ = sched_.fired();
    }
    loop_reads_.push_back({sched_.now(), block_pc_, addr, static_cast<std::uint8_t>(size), value});
}

void Machine::restart_loop_reads(std::uint32_t head) {
    loop_reads_.clear();
    loop_reads_overflow_ = false;
    loop_reads_head_ = head;
    loop_reads_from_ = time_of(cycles_);
    loop_reads_entries_ = exception_entries_;
}

// The reads the skipped iterations of a polling loop would have made, in the
// register trace at the times the core would have made them.
void Machine::replay_polled_reads(const CountedLoopSkipper::Skip& s) {
    if (s.reads.empty() || s.iterations == 0 || !bus_.tracing()) {
        return;
    }
    const Cycles per = s.cycles / s.iterations;
    for (std::uint64_t i = 0; i < s.iterations; ++i) {
        const Cycles t0 = time_of(s.start + i * per);
        for (const auto& r : s.reads) {
            bus_.replay_read(t0 + r.time, r.pc, r.addr, r.size, r.value);
        }
    }
}

EndReason Machine::run_until(Cycles until) {
    idle_loop_.interrupted();  // the host may have changed registers or memory
    counted_.forget();
    restart_loop_reads(0);
    counted_replaying_ = false;
    for (;;) {
        sched_.run_until(time_of(cycles_));
        if (reset_request_ && !hold_exceptions_) {  // a block cut for it runs first
            apply_reset();
        }
        if (time_of(cycles_) >= until) {
            return lockup_ ? EndReason::Lockup : EndReason::Time;
        }
        if (halted_) {
            // Locked up for good: the core executes nothing; the peripherals
            // go on.
            idle_until(until, 1);
            continue;
        }
        if (!hold_exceptions_) {
            maybe_take_exception();
        }
        if (halted_) {
            continue;
        }
        EndReason r = run_core(until);
        if (watch_step_) {
            // One instruction with the watched pages open.
            watch_step_ = false;
            r = step_unwatched();
            if (r == EndReason::Halted || r == EndReason::Time) {
                continue;
            }
        }
        if (watch_hit_ && (r == EndReason::Breakpoint || r == EndReason::Halted)) {
            // (also when the block that made the access returned from an
            // exception: the stop is at the return address)
            sched_.run_until(time_of(cycles_));
            return EndReason::Breakpoint;
        }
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
    set_reg(13, sp);  // the stack in use, main or process
    set_reg(14, call_return_ | 1u);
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
        if (reset_request_ && !hold_exceptions_) {
            apply_reset();
            break;  // the step ends on the reset handler's first instruction
        }
        if (maybe_take_exception() || halted_) {
            r = halted_ ? EndReason::Lockup : EndReason::Halted;
            break;
        }
        r = run_core(~Cycles{0});
        if (watch_step_) {  // an unwatched access in a watched page
            watch_step_ = false;
            protect_watched(false);
            r = run_core(~Cycles{0});
            protect_watched(true);
        }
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
    idle_loop_.forget();
    counted_.forget();
    restart_loop_reads(0);
    sched_.run_until(time_of(cycles_));
    return r;
}
void Machine::clear_breakpoints() {
    breakpoints_.clear();
}

}  // namespace tw
