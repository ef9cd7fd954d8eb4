#pragma once
// The loop accelerator: loops the core need not run iteration by iteration.
// A loop that only waits (IdleLoopDetector) is skipped ahead to the next
// event; a counted loop (CountedLoopSkipper) is evaluated on the host, its
// registers and stores written back; a polling loop reads what the core
// last read from a register that repeats. The run loop asks it, at the
// head of a loop, how far the loop may be skipped, and it moves the core's
// clock by that much.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/core_clock.hpp"
#include "core/counted_loop.hpp"
#include "core/idle_loop.hpp"

namespace tw {

class Bus;
class CpuEngine;
class ExceptionUnit;
class Nvic;
class Scheduler;

class LoopAccelerator {
public:
    struct Options {
        bool fast_forward = true;   // waiting loops skipped (the rest needs it)
        bool counted_loops = true;  // counted loops evaluated on the host
        bool poll_loops = true;     // polling loops too (needs counted_loops)
    };
    Options options;

    LoopAccelerator(CpuEngine& cpu, CoreClock& clock, Scheduler& sched, Bus& bus, Nvic& nvic,
                    const CoreLayout& layout);
    void attach(const ExceptionUnit& exceptions) { exceptions_ = &exceptions; }

    // The core at the head of a loop, its first block not yet run.
    struct Head {
        std::uint32_t addr = 0;
        std::uint32_t end = 0;      // end of the block that branched back to it
        bool counted = false;       // the counted-loop skipper may evaluate it
        bool idle_skipped = false;  // skipped (or replayed) as a waiting loop
    };
    // Whether an arrival at `head` is worth looking at: false for a loop
    // already judged not to be skipped (neither a counted loop nor, after
    // many arrivals, a waiting one), for a while that doubles each time it
    // is judged so again; the core then goes on at once (pass()).
    bool worth_a_look(std::uint32_t head) noexcept {
        HeadMemo& m = memo_[(head >> 1) & (kMemoSlots - 1)];
        if (m.head == head && m.pass > 0) {
            --m.pass;
            return false;
        }
        return true;
    }
    // An arrival not looked at: whatever was being watched is over.
    void pass(std::uint32_t head) {
        counted_replaying_ = false;
        idle_.interrupted();
        arrival_reads_ok_ = false;
        restart_reads(head);
    }
    // A taken backward branch to `head`: a loop iteration begins.
    // `counted_allowed`: nothing the run loop has in hand (a step, a held
    // exception, a breakpoint, a resumed cut) keeps the counted-loop skipper
    // from it. `target`: the core cycle of the next event or the run's end.
    // A waiting loop is skipped here, up to the target.
    Head arrive(std::uint32_t head, std::uint32_t end, bool counted_allowed, CoreCycles target);

    // What skipping a counted loop did: whether it moved the core, and the
    // board time of an event fired during it that left an exception (or a
    // reset) to take, held for the core's first boundary at or after it.
    struct Counted {
        bool skipped = false;
        std::optional<Picoseconds> hold_from;
    };
    // The loop at `h` evaluated on the host up to its exit or `target` (the
    // core cycle of the next event or the run's end, `run_end` the run's
    // end): how far it went.
    Counted skip_counted(const Head& h, CoreCycles target, Picoseconds run_end);

    // A peripheral read that repeats, made by the instruction at `pc`.
    void note_polled_read(std::uint32_t pc, std::uint32_t addr, unsigned size, std::uint32_t value);
    // Whether the core replays a proven iteration (it then touches nothing
    // an event could change before the event fires).
    bool replaying() const noexcept { return idle_.replaying() || counted_replaying_; }
    // The host may have changed registers or memory: nothing seen holds.
    void start_run();
    // An exception entered: the loop being watched was interrupted.
    void exception_entered() noexcept {
        idle_.interrupted();
        counted_replaying_ = false;
    }
    void idle_interrupted() noexcept { idle_.interrupted(); }
    // Memory changed under the core (another bus master wrote SRAM): a loop
    // replayed as leaving SRAM as it was may not any more.
    void memory_changed() noexcept {
        idle_.interrupted();
        counted_replaying_ = false;
    }
    void forget_idle() { idle_.forget(); }
    // After a debugger's step.
    void forget_all();
    // The code changed (flash programmed by a debugger): every loop is
    // worked out again.
    void forget_code() {
        counted_.forget_loops();
        std::fill(memo_.begin(), memo_.end(), HeadMemo{});
    }

    std::uint64_t cycles_fast_forwarded() const noexcept { return idle_.cycles_skipped(); }
    std::uint64_t cycles_counted_skipped() const noexcept { return counted_.cycles_skipped(); }
    std::uint64_t instructions_skipped() const noexcept { return instructions_skipped_; }

private:
    // The memory of loops judged not to be skipped (a direct-mapped table
    // by head): arrivals looked at in a row with nothing skipped, arrivals
    // to let pass, and how many the next judgement lets pass.
    struct HeadMemo {
        std::uint32_t head = 0;
        std::uint32_t looked = 0;
        std::uint32_t pass = 0;
        std::uint32_t backoff = 0;
    };
    static constexpr std::size_t kMemoSlots = 4096;
    static constexpr std::uint32_t kLooksBeforeJudging = 256;
    static constexpr std::uint32_t kFirstBackoff = 256, kLastBackoff = 1u << 16;
    void judge(std::uint32_t head, bool may_skip);
    std::vector<HeadMemo> memo_ = std::vector<HeadMemo>(kMemoSlots);

    CountedLoopSkipper::Regs read_regs() const;
    void apply_counted_skip(const CountedLoopSkipper::Skip& s);
    void skip_unchanged(const CountedLoopSkipper::Skip& s, std::uint32_t head);
    std::optional<Picoseconds> skip_through_events(CountedLoopSkipper::Skip& s,
                                                   Picoseconds run_end);
    void restart_reads(std::uint32_t head);
    void replay_polled_reads(const CountedLoopSkipper::Skip& s);
    std::uint64_t entries() const;

    CpuEngine& cpu_;
    CoreClock& clock_;
    Scheduler& sched_;
    Bus& bus_;
    Nvic& nvic_;
    const ExceptionUnit* exceptions_ = nullptr;

    IdleLoopDetector idle_;
    CountedLoopSkipper counted_;
    // Reads of peripheral registers that repeat, made since the core last
    // arrived at a loop's head (`reads_head_`, at board time `reads_from_`),
    // and those of the iteration that ended at the present arrival.
    std::vector<CountedLoopSkipper::PolledRead> reads_, arrival_reads_;
    Picoseconds reads_from_ = 0, arrival_reads_from_ = 0;
    std::uint32_t reads_head_ = 0;
    std::uint64_t reads_events_ = 0;   // events fired at the first of them
    std::uint64_t reads_entries_ = 0;  // exceptions entered when they began
    bool reads_overflow_ = false;
    bool arrival_reads_ok_ = false;
    // The core replays an iteration of a loop seen to leave registers and
    // SRAM as they were and to touch no peripheral (until an exception or
    // the next arrival at a loop's head).
    bool counted_replaying_ = false;
    std::uint64_t instructions_skipped_ = 0;
};

}  // namespace tw
