#pragma once
// The peripheral and system-control address space: decodes each access to
// the block that claims it, applies the RCC clock gate, and records the
// access in the register trace.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/peripheral.hpp"
#include "core/scheduler.hpp"

namespace tw {

struct Access {
    Picoseconds time = 0;
    std::uint32_t pc = 0;
    std::uint32_t addr = 0;
    std::uint8_t size = 4;
    bool write = false;
    std::uint32_t value = 0;
    bool gated = false;  // the block's clock was off: write ignored / read 0
};

class Bus {
public:
    Bus(Diagnostics& diag, Scheduler& sched) : diag_(diag), sched_(sched) {}

    // Claims [base, base+size) for `p`. `clock_on`, if given, says whether
    // the block's clock is enabled; while it is off, writes are ignored,
    // reads give 0 and each access is a warning.
    void attach(std::uint32_t base, std::uint32_t size, Peripheral& p,
                std::function<bool()> clock_on = {});

    std::uint32_t read(std::uint32_t addr, unsigned size);
    void write(std::uint32_t addr, unsigned size, std::uint32_t value);

    // Register trace (off by default; tests and --trace turn it on). With
    // keep = false the accesses only go to on_access (streamed to a file)
    // and are not held in memory.
    void set_tracing(bool on, bool keep = true) noexcept {
        tracing_ = on;
        keep_ = keep;
    }
    bool tracing() const noexcept { return tracing_; }
    const std::vector<Access>& trace() const noexcept { return trace_; }
    void clear_trace() noexcept { trace_.clear(); }
    // Called for every access while tracing (streaming to a file).
    std::function<void(const Access&)> on_access;
    // Source of the PC for the trace (the machine sets it).
    std::function<std::uint32_t()> pc_source;

    // The block at an address, or nullptr.
    Peripheral* find(std::uint32_t addr) noexcept;
    // Name of the block (or "unmapped") for messages.
    std::string block_name(std::uint32_t addr);
    // The register at an address as its block declares it ("PSC", "CCR2"),
    // empty where the block declares none (or there is no block).
    std::string register_name(std::uint32_t addr);

    // A system reset of every block on the bus (Peripheral::system_reset),
    // each once, `keep` excepted.
    void reset_blocks(const Peripheral* keep = nullptr);

    // Number of accesses so far (reads and writes, any block) ...
    std::uint64_t access_count() const noexcept { return accesses_ + repeat_reads_; }
    // ... of which those other than reads of a register that repeats
    // (Peripheral::read_repeats).
    std::uint64_t changing_access_count() const noexcept { return accesses_; }
    // Whether the last read was of a register that repeats.
    bool last_read_repeats() const noexcept { return last_read_repeats_; }
    // A read the core did not make again because its value and effect were
    // known (a skipped iteration of a polling loop): in the trace as if made.
    void replay_read(Picoseconds time, std::uint32_t pc, std::uint32_t addr, unsigned size,
                     std::uint32_t value);

    // Called after every write, so the core can re-check pending interrupts.
    std::function<void()> after_write;

private:
    struct Region {
        std::uint32_t base, size;
        Peripheral* p;  // not owning: the board owns its blocks
        std::function<bool()> clock_on;
        bool has_inner = false;  // another block sits inside this one
    };
    Region* region(std::uint32_t addr) noexcept;
    void record(std::uint32_t addr, unsigned size, bool write, std::uint32_t value, bool gated);

    Diagnostics& diag_;
    Scheduler& sched_;
    std::vector<Region> regions_;
    Region* last_ = nullptr;
    bool tracing_ = false;
    bool keep_ = true;
    std::uint64_t accesses_ = 0;
    std::uint64_t repeat_reads_ = 0;
    bool last_read_repeats_ = false;
    std::vector<Access> trace_;
};

}  // namespace tw
