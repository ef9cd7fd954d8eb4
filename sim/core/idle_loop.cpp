// The fast-forward of loops that only wait (see IdleLoopDetector).
#include <unicorn/unicorn.h>

#include <algorithm>

#include "core/idle_loop.hpp"

namespace tw {

void IdleLoopDetector::read_state(State& out) {
    static const int ids[kStateWords] = {
        UC_ARM_REG_R0,     UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,
        UC_ARM_REG_R4,     UC_ARM_REG_R5,      UC_ARM_REG_R6,      UC_ARM_REG_R7,
        UC_ARM_REG_R8,     UC_ARM_REG_R9,      UC_ARM_REG_R10,     UC_ARM_REG_R11,
        UC_ARM_REG_R12,    UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_XPSR,
        UC_ARM_REG_S0,     UC_ARM_REG_S1,      UC_ARM_REG_S2,      UC_ARM_REG_S3,
        UC_ARM_REG_S4,     UC_ARM_REG_S5,      UC_ARM_REG_S6,      UC_ARM_REG_S7,
        UC_ARM_REG_S8,     UC_ARM_REG_S9,      UC_ARM_REG_S10,     UC_ARM_REG_S11,
        UC_ARM_REG_S12,    UC_ARM_REG_S13,     UC_ARM_REG_S14,     UC_ARM_REG_S15,
        UC_ARM_REG_S16,    UC_ARM_REG_S17,     UC_ARM_REG_S18,     UC_ARM_REG_S19,
        UC_ARM_REG_S20,    UC_ARM_REG_S21,     UC_ARM_REG_S22,     UC_ARM_REG_S23,
        UC_ARM_REG_S24,    UC_ARM_REG_S25,     UC_ARM_REG_S26,     UC_ARM_REG_S27,
        UC_ARM_REG_S28,    UC_ARM_REG_S29,     UC_ARM_REG_S30,     UC_ARM_REG_S31,
        UC_ARM_REG_FPSCR,  UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK,
        UC_ARM_REG_CONTROL};
    void* ptrs[kStateWords];
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = 0;
        ptrs[i] = &out[i];
    }
    uc_reg_read_batch(uc_, const_cast<int*>(ids), ptrs, static_cast<int>(out.size()));
}

IdleLoopDetector::Skip IdleLoopDetector::arrive(const Arrival& a) {
    Loop& l = loop_;
    const bool replayed = replaying_;  // the iteration just run replayed a proven one
    replaying_ = false;
    if (a.head != l.head) {
        l = Loop{};
        l.head = a.head;
        l.entries = a.exception_entries;
        // A loop that has failed the proof before is looked at less soon.
        auto it = backoff_.find(a.head);
        l.backoff = it == backoff_.end() ? 64u : it->second;
        l.check_at = l.backoff;
        return {};
    }
    ++l.arrivals;
    if (a.exception_entries != l.entries) {
        // An exception came in between: whatever it changed, start the proof
        // again a few iterations on.
        l.entries = a.exception_entries;
        l.phase = 0;
        l.check_at = l.arrivals + 16;
        return {};
    }
    if (l.phase == 0) {
        if (l.arrivals < l.check_at) {
            return {};
        }
        read_state(l.regs);
        l.accesses = a.accesses;
        l.phase = 1;
        return {};
    }
    auto back_off = [&] {
        // An iteration that changes something: not a waiting loop (or not
        // yet). Look again later, less often each time.
        l.phase = 0;
        l.backoff = std::min<std::uint32_t>(l.backoff * 2, 1u << 16);
        l.check_at = l.arrivals + l.backoff;
        backoff_[l.head] = l.backoff;
    };
    State now{};
    read_state(now);
    if (now != l.regs || a.accesses != l.accesses) {
        back_off();
        return {};
    }
    if (l.phase == 1) {
        // Registers come back the same: now see whether memory does too.
        shadow_ = sram_;
        l.cycles = a.now;
        l.instructions = a.instructions;
        l.phase = 2;
        return {};
    }
    // An iteration that replayed a proven one from the same registers and
    // SRAM, with no exception in between, read no peripheral and so did the
    // same again: SRAM is as it was without looking (no model writes SRAM;
    // the host cannot during a run).
    if (!replayed && sram_ != shadow_) {
        back_off();
        return {};
    }
    // A whole iteration changed nothing: every further one is the same until
    // an event fires. Skip whole iterations up to it.
    const CoreCycles per = a.now - l.cycles;
    const std::uint64_t insns = a.instructions - l.instructions;
    Skip skip;
    if (per > 0 && a.target > a.now + per) {
        const std::uint64_t n = (a.target - a.now) / per;
        skip.cycles = n * per;
        skip.instructions = n * insns;
        skipped_ += skip.cycles;
    }
    l.cycles = a.now + skip.cycles;
    l.instructions = a.instructions + skip.instructions;
    replaying_ = true;
    return skip;
}

}  // namespace tw
