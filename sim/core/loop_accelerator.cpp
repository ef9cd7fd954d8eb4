// The loop accelerator (see loop_accelerator.hpp).
#include "core/loop_accelerator.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "core/bus.hpp"
#include "core/cpu_engine.hpp"
#include "core/exception_unit.hpp"
#include "core/nvic.hpp"
#include "core/scheduler.hpp"

namespace tw {

LoopAccelerator::LoopAccelerator(CpuEngine& cpu, CoreClock& clock, Scheduler& sched, Bus& bus,
                                 Nvic& nvic, const CoreLayout& layout)
    : cpu_(cpu),
      clock_(clock),
      sched_(sched),
      bus_(bus),
      nvic_(nvic),
      idle_(cpu.uc(), cpu.sram()),
      counted_(cpu.flash(), cpu.sram(), layout) {}

std::uint64_t LoopAccelerator::entries() const {
    return exceptions_->entries();
}

LoopAccelerator::Head LoopAccelerator::arrive(std::uint32_t head, std::uint32_t end,
                                              bool counted_allowed, CoreCycles target) {
    // The core resuming at the head of a loop whose iterations were just
    // evaluated on the host is no new arrival: the replay ends here.
    counted_replaying_ = false;
    // The peripheral reads of the iteration that ends here.
    arrival_reads_.swap(reads_);
    arrival_reads_ok_ = reads_head_ == head && !reads_overflow_ && entries() == reads_entries_ &&
                        (arrival_reads_.empty() || sched_.fired() == reads_events_);
    arrival_reads_from_ = reads_from_;
    restart_reads(head);
    // A loop the counted-loop skipper has learnt is its own: it evaluates
    // the loop's iterations with only the words the loop touches compared,
    // where the waiting-loop proof would start again after every exception
    // and copy all of SRAM.
    Head h{head, end};
    // (A loop the skipper may take, now or once nothing keeps it from it, is
    // never let pass.)
    const bool candidate =
        options.fast_forward && options.counted_loops && counted_.candidate(head);
    h.counted = counted_allowed && candidate;
    if (h.counted && counted_.trusted(head)) {
        idle_.forget();
        judge(head, true);
        return h;
    }
    if (!options.fast_forward) {
        judge(head, false);
        return h;
    }
    const auto skip = idle_.arrive(
        {head, clock_.cycles, clock_.instructions, bus_.access_count(), entries(), target});
    clock_.cycles += skip.cycles;
    clock_.instructions += skip.instructions;
    instructions_skipped_ += skip.instructions;
    h.idle_skipped = skip.cycles > 0 || idle_.replaying();
    if (skip.cycles > 0) {
        restart_reads(head);
    }
    judge(head, candidate || h.idle_skipped);
    return h;
}

// An arrival looked at: a loop the counted-loop skipper leaves and the
// waiting-loop proof has not skipped after many arrivals is let pass for a
// while, each time longer (performance only: a loop let pass just runs).
void LoopAccelerator::judge(std::uint32_t head, bool may_skip) {
    HeadMemo& m = memo_[(head >> 1) & (kMemoSlots - 1)];
    if (m.head != head || may_skip) {
        m = HeadMemo{head, 0, 0, kFirstBackoff};
        if (may_skip) {
            return;
        }
    }
    if (++m.looked < kLooksBeforeJudging) {
        return;
    }
    m.looked = kLooksBeforeJudging;  // judged again at the next look
    m.pass = m.backoff;
    m.backoff = std::min(m.backoff * 2, kLastBackoff);
}

CountedLoopSkipper::Regs LoopAccelerator::read_regs() const {
    static const int ids[17] = {UC_ARM_REG_R0,     UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                UC_ARM_REG_R4,     UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                UC_ARM_REG_R8,     UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                UC_ARM_REG_R12,    UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR,
                                UC_ARM_REG_PRIMASK};
    CountedLoopSkipper::Regs regs;
    std::uint32_t xpsr = 0;
    void* ptrs[17];
    for (int i = 0; i < 15; ++i) {
        ptrs[i] = &regs.r[static_cast<std::size_t>(i)];
    }
    ptrs[15] = &xpsr;
    ptrs[16] = &regs.primask;
    uc_reg_read_batch(cpu_.uc(), const_cast<int*>(ids), ptrs, 17);
    regs.nzcv = xpsr & 0xF0000000u;
    regs.primask &= 1u;
    return regs;
}

LoopAccelerator::Counted LoopAccelerator::skip_counted(const Head& h, CoreCycles target,
                                                       Picoseconds run_end) {
    CountedLoopSkipper::Arrival at{
        h.addr,    h.end, clock_.cycles, clock_.instructions, bus_.changing_access_count(),
        entries(), target};
    at.reads = arrival_reads_;
    at.reads_from = arrival_reads_from_;
    at.reads_current = arrival_reads_.empty() || (arrival_reads_ok_ && options.poll_loops);
    at.events = sched_.fired();
    // The one iteration the core ran since an unchanged skip changed
    // nothing either: no registers to read, nothing to evaluate.
    std::optional<CountedLoopSkipper::Skip> replayed = counted_.replay(at);
    CountedLoopSkipper::Skip s = replayed ? std::move(*replayed) : counted_.arrive(at, read_regs());
    Counted out;
    if (s.unchanged && s.reads.empty()) {
        out.hold_from = skip_through_events(s, run_end);
    }
    if (s.iterations > 0 && s.unchanged) {
        skip_unchanged(s, h.addr);
        out.skipped = true;
    } else if (s.iterations > 0) {
        // The loop's registers and stores as the iterations leave them,
        // written before the block runs; the core goes on from the head.
        apply_counted_skip(s);
        out.skipped = true;
    }
    return out;
}

// Nothing to write back: the core just arrives later, perhaps at the next
// event.
void LoopAccelerator::skip_unchanged(const CountedLoopSkipper::Skip& s, std::uint32_t head) {
    replay_polled_reads(s);
    clock_.cycles += s.cycles;
    clock_.instructions += s.instructions;
    instructions_skipped_ += s.instructions;
    counted_.skipped({}, s);
    // The core replays the loop up to the event; one that polls a
    // peripheral reads it there, so its events may not fire early.
    counted_replaying_ = s.reads.empty();
    idle_.forget();  // the loop is the skipper's: no SRAM copy for it
    restart_reads(head);
}

void LoopAccelerator::apply_counted_skip(const CountedLoopSkipper::Skip& s) {
    // SP and LR too: a loop through calls may pop a frame per iteration (a
    // recursion unwinding), and a call sets LR.
    static constexpr int ids[15] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2, UC_ARM_REG_R3,
                                    UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6, UC_ARM_REG_R7,
                                    UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10,
                                    UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    for (std::size_t k = 0; k < 15; ++k) {
        if (s.regs.r[k] != s.from.r[k]) {
            cpu_.write(ids[k], s.regs.r[k]);
        }
    }
    if (s.regs.nzcv != s.from.nzcv) {
        cpu_.write(UC_ARM_REG_XPSR, (cpu_.read(UC_ARM_REG_XPSR) & 0x0FFFFFFFu) | s.regs.nzcv);
    }
    if (s.regs.primask != s.from.primask) {
        cpu_.write(UC_ARM_REG_PRIMASK, s.regs.primask);
    }
    auto& sram = cpu_.sram();
    const std::uint32_t sram_base = exceptions_->layout().sram.base;
    for (const auto& [addr, b] : s.stores) {
        sram[addr - sram_base] = b;
    }
    replay_polled_reads(s);
    clock_.cycles += s.cycles;
    clock_.instructions += s.instructions;
    instructions_skipped_ += s.instructions;
    counted_.skipped({}, s);
    idle_.forget();  // the loop's proof is the skipper's now
    restart_reads(reads_head_);
}

// A loop replayed unchanged, the core at its head: the events up to the
// run's end fire here one after the other, each then skipping the loop on
// to the next, as long as none leaves an exception (or a reset) to take;
// the loop can see nothing else of them. One that does is held for the
// first boundary at or after its time (returned), which the block hook
// finds as the core runs the iteration it falls in.
std::optional<Picoseconds> LoopAccelerator::skip_through_events(CountedLoopSkipper::Skip& s,
                                                                Picoseconds run_end) {
    const auto step = counted_.replay_step();
    if (!step || step->first == 0) {
        return std::nullopt;
    }
    const auto [per, insns] = *step;
    for (;;) {
        const Picoseconds due = sched_.earliest();
        const CoreCycles now_head = clock_.cycles + s.cycles;  // the head, after the skip so far
        if (due >= run_end || due >= clock_.time_of(now_head + per) ||
            due <= clock_.time_of(now_head)) {
            return std::nullopt;  // the run's end, beyond the next iteration, or due now
        }
        sched_.run_until(due);
        if (exceptions_->reset_requested() ||
            nvic_.next_exception(nvic_.execution_priority(false, 0, false)) != 0) {
            return due;
        }
        const CoreCycles target = clock_.cycle_at(std::min(run_end, sched_.earliest()));
        const std::uint64_t n = target > now_head ? (target - now_head) / per : 0;
        s.iterations += n;
        s.cycles += n * per;
        s.instructions += n * insns;
        counted_.extend_replay(n);
    }
}

void LoopAccelerator::note_polled_read(std::uint32_t pc, std::uint32_t addr, unsigned size,
                                       std::uint32_t value) {
    constexpr std::size_t kMaxReads = 16;
    if (reads_.size() == kMaxReads) {
        reads_overflow_ = true;
        return;
    }
    if (reads_.empty()) {
        reads_events_ = sched_.fired();
    }
    reads_.push_back({sched_.now(), pc, addr, static_cast<std::uint8_t>(size), value});
}

void LoopAccelerator::restart_reads(std::uint32_t head) {
    reads_.clear();
    reads_overflow_ = false;
    reads_head_ = head;
    reads_from_ = clock_.now();
    reads_entries_ = entries();
}

// The reads the skipped iterations of a polling loop would have made, in the
// register trace at the times the core would have made them.
void LoopAccelerator::replay_polled_reads(const CountedLoopSkipper::Skip& s) {
    if (s.reads.empty() || s.iterations == 0 || !bus_.tracing()) {
        return;
    }
    const CoreCycles per = s.cycles / s.iterations;
    for (std::uint64_t i = 0; i < s.iterations; ++i) {
        const Picoseconds t0 = clock_.time_of(s.start + i * per);
        for (const auto& r : s.reads) {
            bus_.replay_read(t0 + r.time, r.pc, r.addr, r.size, r.value);
        }
    }
}

void LoopAccelerator::start_run() {
    idle_.interrupted();  // the host may have changed registers or memory
    counted_.forget();
    restart_reads(0);
    counted_replaying_ = false;
}

void LoopAccelerator::forget_all() {
    idle_.forget();
    counted_.forget();
    restart_reads(0);
}

}  // namespace tw
