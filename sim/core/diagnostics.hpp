#pragma once
// What the board reports about the firmware, like an oscilloscope would:
// every warning carries the simulated time and the PC of the instruction
// (or basic block) that was executing.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/time.hpp"

namespace tw {

struct Warning {
    Picoseconds time = 0;
    std::uint32_t pc = 0;
    std::string kind;     // short machine-readable tag, e.g. "unclocked", "lcd-busy"
    std::string message;  // one line for people
};

class Diagnostics {
public:
    // Where time and PC come from; the machine sets these.
    std::function<Picoseconds()> time_source;
    std::function<std::uint32_t()> pc_source;
    // Called for each new warning (the live front end prints them).
    std::function<void(const Warning&)> on_warning;
    // Further listeners (checks on the run), called after on_warning.
    void listen(std::function<void(const Warning&)> listener) {
        listeners_.push_back(std::move(listener));
    }

    void warn(std::string kind, std::string message);
    // A note: something the board saw that is no fault of the program
    // (the way the board's parts came up, say). Neither a warning nor
    // counted: --strict does not see it.
    void note(std::string kind, std::string message);
    const std::vector<Warning>& notes() const noexcept { return notes_; }
    // Called for each note (the front end prints it).
    std::function<void(const Warning&)> on_note;

    const std::vector<Warning>& warnings() const noexcept { return kept_; }
    // Total per kind, including those not kept once a kind exceeds its quota.
    const std::map<std::string, std::uint64_t>& counts() const noexcept { return counts_; }
    std::uint64_t total() const noexcept { return total_; }
    std::uint64_t count(const std::string& kind) const;
    void clear();

    // While set, warnings are dropped: accesses a debugger makes are not the
    // firmware's.
    bool muted = false;

    // At most this many warnings of one kind are kept (all are counted).
    std::size_t keep_per_kind = 200;

private:
    std::vector<std::function<void(const Warning&)>> listeners_;
    std::vector<Warning> kept_;
    std::vector<Warning> notes_;
    std::map<std::string, std::uint64_t> counts_;
    std::uint64_t total_ = 0;
};

}  // namespace tw
