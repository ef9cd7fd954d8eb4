#pragma once
// The debug port: what a debugger sets on the core and reads of it.
// Breakpoints, data watchpoints (the DWT comparators' job on the chip), and
// the host's access to memory (flash, SRAM; peripherals through the bus).
// The run loop asks it where to stop; single steps are the run loop's.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/core_layout.hpp"
#include "core/thumb_timing.hpp"

namespace tw {

class CpuEngine;

enum class WatchKind { Write, Read, Access };
struct WatchHit {
    std::uint32_t addr = 0;  // the address accessed
    WatchKind kind = WatchKind::Write;
    bool write = false;
    std::uint32_t pc = 0;  // the accessing instruction
    bool before = false;   // stopped before the access (a precise write watchpoint)
};

class DebugPort {
public:
    DebugPort(CpuEngine& cpu, const CoreLayout& layout) : cpu_(cpu), layout_(layout) {}
    // What the port calls when an access hits a watchpoint (the run stops
    // at the next block), and when flash is written (its code's timing and
    // translations are stale).
    // The SRAM watchpoints' memory hook, Unicorn's callback with `user`.
    void (*stop_at_next_block)(void* user) = nullptr;
    void (*flash_changed)(void* user) = nullptr;
    void* sram_hook = nullptr;
    void* user = nullptr;

    // ---- breakpoints
    void add_breakpoint(std::uint32_t addr);
    void remove_breakpoint(std::uint32_t addr);  // one instance of it
    void clear_breakpoints() { breakpoints_.clear(); }
    bool no_breakpoints() const noexcept { return breakpoints_.empty(); }
    bool breakpoint_at(std::uint32_t addr) const;
    // The first breakpoint inside [addr, addr + size) other than `except`, or 0.
    std::uint32_t breakpoint_inside(std::uint32_t addr, std::uint32_t size,
                                    std::uint32_t except) const;
    // A step ignores them: taken out for it, put back after.
    std::vector<std::uint32_t> take_breakpoints() {
        std::vector<std::uint32_t> out;
        out.swap(breakpoints_);
        return out;
    }
    void restore_breakpoints(std::vector<std::uint32_t> b) { breakpoints_.swap(b); }

    // ---- watchpoints
    bool precise_watchpoints = false;
    bool add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
    bool remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
    std::size_t watchpoints() const noexcept { return watches_.size(); }
    bool no_watchpoints() const noexcept { return watches_.empty(); }
    const std::optional<WatchHit>& watch_hit() const noexcept { return watch_hit_; }
    void clear_watch_hit() { watch_hit_.reset(); }
    // An access to a peripheral register by the instruction at `pc`.
    void check_mmio(std::uint32_t addr, bool write, std::uint32_t pc);
    // An access to watched SRAM (Unicorn's memory hook).
    void on_watched_access(std::uint32_t addr, bool write, std::uint32_t pc);
    // A store into a write-protected watched SRAM page, before it executes:
    // the store is found among the block's memory operations (`block`) by
    // its address; a hit (true) or an unwatched access in a watched page,
    // to be run on its own (step_due()).
    bool watched_store(std::uint32_t addr, bool write, const BlockTiming* block, std::uint32_t& pc);
    bool step_due() const noexcept { return watch_step_; }
    void clear_step_due() noexcept { watch_step_ = false; }
    // Watched pages protected (on) or open for an unwatched access (off).
    void protect_watched(bool on);

    // ---- the host's memory access
    std::vector<std::uint8_t> read_memory(std::uint32_t addr, std::size_t n);
    void write_memory(std::uint32_t addr, std::span<const std::uint8_t> bytes);

private:
    struct Watch {
        std::uint32_t lo, hi;
        WatchKind kind;
        std::size_t hook;  // Unicorn's memory hook, 0 for none
        bool paged;        // writes stopped by page protection (precise)
    };
    const Watch* match_watch(std::uint32_t addr, bool write) const;
    std::uint32_t faulting_store(std::uint32_t addr, std::uint32_t fallback,
                                 const BlockTiming* block) const;
    void hit(std::uint32_t addr, const Watch& w, bool write, std::uint32_t pc);

    CpuEngine& cpu_;
    const CoreLayout& layout_;
    std::vector<std::uint32_t> breakpoints_;
    std::vector<Watch> watches_;
    std::optional<WatchHit> watch_hit_;
    bool watch_reads_off_ = false;
    bool watch_step_ = false;  // an access in a watched page no watchpoint matches
};

}  // namespace tw
