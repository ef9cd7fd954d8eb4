// The run loop's outer loops (see run_loop.hpp): a run up to a time, the
// sleep up to the next event, a debugger's single step, and the host's
// calls into the image.
#include <unicorn/unicorn.h>

#include <cstring>
#include <span>

#include "core/debug_port.hpp"
#include "core/exception_unit.hpp"
#include "core/nvic.hpp"
#include "core/run_loop.hpp"
#include "core/scheduler.hpp"

namespace tw {

namespace {
constexpr std::uint32_t kSelfLoopCost = 1 + kBranchRefill;  // "b ." per pass
}  // namespace

EndReason RunLoop::run_until(Picoseconds until) {
    loops_.start_run();
    for (;;) {
        if (exit_status_) {
            return EndReason::Exited;  // the program is over: nothing runs
        }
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
        if (sleep_ != Sleep::Awake && !wake_up()) {
            sleep_until(until);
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
        case EndReason::Exited:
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

// WFI wakes for an exception that would preempt with PRIMASK clear; WFE
// for the event register or an exception that is taken (ARMv7-M B1.5.18,
// B1.5.19).
bool RunLoop::wake_up() {
    const bool wake = sleep_ == Sleep::Wfi
                          ? exc_.wfi_wake_pending()
                          : exc_.take_event() || nvic_.next_exception(exc_.exec_priority()) != 0;
    if (wake) {
        sleep_ = Sleep::Awake;
    }
    return wake;
}

// Asleep, the core counts cycles and executes no instruction; the events
// up to the next one fire at the top of the run loop, which looks again.
void RunLoop::sleep_until(Picoseconds limit) {
    const CoreCycles target = clock_.cycle_at(std::min(limit, sched_.next_deadline()));
    clock_.cycles = std::max(target, clock_.cycles + 1);
}

void RunLoop::idle_until(Picoseconds limit, CoreCycles step) {
    const CoreCycles target = clock_.cycle_at(std::min(limit, sched_.next_deadline()));
    if (target > clock_.cycles) {
        const std::uint64_t n = (target - clock_.cycles + step - 1) / step;
        clock_.cycles += n * step;
        clock_.instructions += n;
    } else {
        clock_.cycles += step;
        clock_.instructions += 1;
    }
}

CallResult RunLoop::call(std::uint32_t fn, const std::vector<CallArg>& args, Picoseconds budget) {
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
    sleep_ = Sleep::Awake;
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

bool RunLoop::run_to(std::uint32_t addr, Picoseconds budget) {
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
    sleep_ = Sleep::Awake;  // a debug halt is a wake-up event: the step runs on past the sleep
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
        r = run_core(~Picoseconds{0});
        if (debug_.step_due()) {  // an unwatched access in a watched page
            debug_.clear_step_due();
            debug_.protect_watched(false);
            r = run_core(~Picoseconds{0});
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
    exit_status_.reset();  // a reset starts the program again
    // The run loop's state about the code that ran before.
    partial_until_ = 0;
    resume_pc_ = 0;
    resume_after_ldst_ = false;
    hold_exceptions_ = false;
    block_timing_ = nullptr;
    prev_exit_ = BlockExit::None;
    sleep_ = Sleep::Awake;
}

}  // namespace tw
