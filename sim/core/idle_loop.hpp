#pragma once
// Fast-forward of loops that only wait. A loop whose every iteration leaves
// the core's registers and SRAM as they were, touches no peripheral and
// takes no exception can only change when an event fires, so the core may
// skip whole iterations up to the next event: cycle for cycle the same run.
//
// The detector is told each time the core arrives at the head of a loop (a
// taken backward branch). It counts iterations, then takes the registers,
// then SRAM, and once a whole iteration has changed nothing it says how
// many cycles and instructions to skip. A loop that fails the proof is
// looked at again later, less often each time.
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/time.hpp"

struct uc_struct;

namespace tw {

class IdleLoopDetector {
public:
    // What the core has done so far, at the arrival.
    struct Arrival {
        std::uint32_t head;               // address of the loop's first instruction
        CoreCycles now;                   // core time
        std::uint64_t instructions;       // instructions retired
        std::uint64_t accesses;           // bus accesses so far
        std::uint64_t exception_entries;  // exceptions entered so far
        CoreCycles target;                // the next event or the run's end
    };
    // Whole iterations to skip.
    struct Skip {
        CoreCycles cycles = 0;
        std::uint64_t instructions = 0;
    };

    IdleLoopDetector(uc_struct* uc, const std::vector<std::uint8_t>& sram)
        : uc_(uc), sram_(sram) {}

    Skip arrive(const Arrival& a);
    // Forget the loop being watched (after a single step, for example).
    void forget() {
        if (loop_.head != 0 || loop_.arrivals != 0) {
            loop_ = Loop{};
        }
        replaying_ = false;
    }
    // True from an arrival that found the loop proven until the core next
    // takes an exception (interrupted()) or arrives anywhere else: the core
    // is replaying an iteration that has been seen to touch no peripheral
    // and to leave registers and SRAM as they were, so, short of an
    // exception, it goes on doing exactly that.
    bool replaying() const noexcept { return replaying_; }
    void interrupted() noexcept { replaying_ = false; }
    // Cycles skipped so far.
    std::uint64_t cycles_skipped() const noexcept { return skipped_; }

private:
    static constexpr std::size_t kStateWords = 16 + 32 + 5;
    using State = std::array<std::uint32_t, kStateWords>;
    struct Loop {
        std::uint32_t head = 0;      // target of the loop's backward branch
        std::uint32_t arrivals = 0;  // consecutive iterations seen
        std::uint32_t check_at = 4;  // arrival at which to look next
        std::uint32_t backoff = 4;
        int phase = 0;  // 0 counting, 1 registers taken, 2 memory taken
        CoreCycles cycles = 0;
        std::uint64_t instructions = 0, accesses = 0, entries = 0;
        State regs{};
    };
    void read_state(State& out);

    uc_struct* uc_;
    const std::vector<std::uint8_t>& sram_;
    Loop loop_;
    std::unordered_map<std::uint32_t, std::uint32_t> backoff_;
    std::vector<std::uint8_t> shadow_;
    std::uint64_t skipped_ = 0;
    bool replaying_ = false;
};

}  // namespace tw
