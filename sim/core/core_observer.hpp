#pragma once
// What the core tells an observer of its execution (a profiler, a coverage
// recorder, a stack-depth meter): the blocks it begins, a block cut short,
// loop iterations skipped on the host, exception entry and return, resets.
// Nothing is observed unless an observer is attached (Machine::observe):
// the run itself never depends on one, and without one the core pays a
// null test per block.
//
// Cycles and instructions are the observer's to read from the core's clock
// (CoreClock) at each call: the core charges a block's cycles when the
// block begins, so at block() the clock still holds everything before the
// block, and the cycles of a skipped loop, a sleep or an exception's entry
// are on it by the next call.
#include <cstdint>

#include "core/core_clock.hpp"
#include "core/thumb_timing.hpp"

namespace tw {

class CoreObserver {
public:
    virtual ~CoreObserver() = default;

    // A block begins at `addr` (its timing `t`: the instructions it runs
    // now, up to t.end); its cycles are not yet on the clock.
    virtual void block(std::uint32_t addr, const BlockTiming& t) = 0;
    // The block that began last stopped in front of the instruction at
    // `at` (an exception taken inside it): the clock holds its cycles up to
    // there only, and the rest runs later as a block of its own.
    virtual void block_cut(std::uint32_t at) = 0;
    // Iterations of the loop whose head is at `head` were skipped on the
    // host: `cycles` and `instructions` of them are on the clock, charged
    // at the loop's head (the core is there, its head block not yet run).
    virtual void loop_skipped(std::uint32_t head, CoreCycles cycles, std::uint64_t instructions) = 0;
    // Exception `exception` is entered (its entry cycles not yet on the
    // clock); the next block is its handler's.
    virtual void exception_entered(int exception) = 0;
    // The handler running returned (its unstacking is done); the cycles of
    // the exit that follow when no exception chains on are announced by
    // exception_exit().
    virtual void exception_returned() = 0;
    // The cycles of the exit of the exception that returned last, about to
    // be put on the clock.
    virtual void exception_exit(CoreCycles cycles) = 0;
    // The core was reset: it boots from the vector table.
    virtual void core_reset() = 0;
    // The code changed (flash programmed): what was worked out of it goes.
    virtual void code_changed() = 0;
    // Before every instruction the core executes, when the observer asked
    // for it (Machine::observe with `instructions`).
    virtual void instruction(std::uint32_t addr) = 0;
};

}  // namespace tw
