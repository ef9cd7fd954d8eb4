#pragma once
// The Cortex-M4F core of the board, as the board, the debugger and the
// tests see it: a thin front over the parts that do the work, each owning
// its state.
//   cpu_engine       Unicorn: mapping, hooks, registers, translations
//   exception_unit   priorities, pending, entry/return/stacking, faults,
//                    lockup, resets
//   loop_accelerator waiting, counted and polling loops skipped
//   debug_port       breakpoints, watchpoints, the host's memory access
//   run_loop         the block hook as named steps, Unicorn's exits, runs,
//                    steps and calls
//   core_clock       core cycles and their board time
// The chip around it (memory map, interrupt count) comes from its layout;
// peripherals are attached to the bus by the board.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/bus.hpp"
#include "core/core_clock.hpp"
#include "core/core_layout.hpp"
#include "core/cpu_engine.hpp"
#include "core/debug_port.hpp"
#include "core/diagnostics.hpp"
#include "core/elf_image.hpp"
#include "core/exception_unit.hpp"
#include "core/itm.hpp"
#include "core/loop_accelerator.hpp"
#include "core/nvic.hpp"
#include "core/run_loop.hpp"
#include "core/scheduler.hpp"
#include "core/system_blocks.hpp"
#include "core/thumb_timing.hpp"

namespace tw {

class Machine final : private MmioHandler {
public:
    // A core in the chip `layout` describes (its memory map and interrupt
    // count).
    explicit Machine(const CoreLayout& layout);
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Scheduler& scheduler() noexcept { return sched_; }
    Diagnostics& diag() noexcept { return diag_; }
    Bus& bus() noexcept { return bus_; }
    Nvic& nvic() noexcept { return nvic_; }
    Itm& itm() noexcept { return itm_; }
    const ElfImage& image() const { return *image_; }
    bool has_image() const noexcept { return image_ != nullptr; }
    const CoreLayout& layout() const noexcept { return layout_; }
    // Return address of a call made by the host: a location in system
    // memory (the boot ROM area) where no firmware code runs.
    std::uint32_t call_return() const noexcept { return layout_.system_memory.base + 0x100u; }

    // Programs flash (and any RAM segments) from the image and resets the core.
    void load(const ElfImage& image);
    // Core reset: SP and PC from the vector table, registers cleared.
    void reset_core();

    // A reset asked for by the board (NRST) or by the core itself (AIRCR):
    // it takes effect at the next instruction boundary the run loop sees
    // (a store to AIRCR: at the end of its block). A system reset (Pin,
    // Software) puts every block on the bus back in its reset state, then
    // the core boots from the vector table; a VectorReset resets the core
    // and its system control space only. What hangs outside the chip keeps
    // its state.
    void request_reset(ResetCause cause) { exceptions_.request_reset(cause); }
    // An event from the chip on the core's event input (RXEV): sets the
    // event register, which wakes a WFE (ARMv7-M B1.5.18).
    void signal_event() noexcept { exceptions_.set_event(); }
    // SRAM written by a bus master other than the core (a DMA stream): no
    // proof the loop accelerator holds about a loop's memory stands.
    void memory_written_by_master() noexcept { loops_.memory_changed(); }
    // The core sleeps in WFI or WFE, waiting for a wake-up event.
    bool sleeping() const noexcept { return run_.sleeping(); }
    const std::vector<ResetRecord>& resets() const noexcept { return exceptions_.resets(); }
    // Cause of the last reset, if any since the image was loaded (the
    // power-on reset).
    std::optional<ResetCause> last_reset() const noexcept {
        return resets().empty() ? std::nullopt : std::optional(resets().back().cause);
    }
    // Called after a system reset has put the blocks back, before the core
    // boots (the chip's reset flags, for example).
    std::function<void(ResetCause)> on_system_reset;

    // Runs until `until` (absolute time), a fault/lockup (if stop_on_fault)
    // or a breakpoint.
    EndReason run_until(Picoseconds until) { return run_.run_until(until); }

    // BKPT 0xAB is a semihosting call (the host's services to the program,
    // as a debug probe gives them): with a handler set, the core stops at
    // the BKPT, the handler answers the call (r0 the operation, r1 its
    // parameter, the result into r0) and the core goes on after it; the
    // handler returns an exit status when the program asks to end
    // (SYS_EXIT), and the run then ends as Exited. Without a handler the
    // BKPT faults as it does with no debugger attached.
    void on_semihosting(std::function<std::optional<int>()> handler) {
        run_.semihosting = std::move(handler);
    }
    // The exit status the program ended with (semihosting), if it did.
    std::optional<int> exit_status() const noexcept { return run_.exit_status(); }
    EndReason run_for(Picoseconds duration) { return run_until(sched_.now() + duration); }

    // Calls a firmware function from thread mode with AAPCS arguments
    // (integers/pointers in r0-r3, floats in s0-s15), running until it
    // returns or `budget` passes.
    CallResult call(const std::string& symbol, std::vector<CallArg> args = {},
                    Picoseconds budget = from_seconds(10));
    CallResult call_address(std::uint32_t fn, std::vector<CallArg> args, Picoseconds budget) {
        return run_.call(fn, args, budget);
    }

    // Runs until the core reaches the symbol (for example "main").
    bool run_to(const std::string& symbol, Picoseconds budget = from_seconds(10));

    // Breakpoints stop the run before the instruction at the address
    // executes, at the start of a block or inside one.
    void add_breakpoint(std::uint32_t addr) { debug_.add_breakpoint(addr); }
    void remove_breakpoint(std::uint32_t addr) { debug_.remove_breakpoint(addr); }  // one of it
    void clear_breakpoints() { debug_.clear_breakpoints(); }

    // Data watchpoints, as a debugger sets the DWT comparators: a write, a
    // read or any access to [addr, addr + len). The access is made, as the
    // core makes it, and the run stops at the end of the instructions
    // Unicorn runs in one go (a few at most), as the core's imprecise
    // watchpoint event would. With precise_watchpoints (set before adding
    // them), a write to SRAM stops the run before the storing instruction
    // executes (pc() is that instruction), at a cost: every other store to
    // the watched 1 KiB page then runs on its own (about a millisecond of
    // host time each). The stop is a Breakpoint with watch_hit() set.
    // Accesses a watchpoint does not match that fall in a watched SRAM page
    // (1 KiB) execute one by one.
    using WatchKind = tw::WatchKind;
    using WatchHit = tw::WatchHit;
    // False for an empty or wrapping range, or one outside SRAM and the
    // peripherals.
    bool add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
        return debug_.add_watchpoint(addr, len, kind);
    }
    bool remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
        return debug_.remove_watchpoint(addr, len, kind);
    }
    std::size_t watchpoints() const noexcept { return debug_.watchpoints(); }
    // The watchpoint that ended the last run (cleared when a run starts).
    const std::optional<WatchHit>& watch_hit() const noexcept { return debug_.watch_hit(); }
    // One instruction (as step_instruction()) that no watchpoint stops: a
    // debugger resuming from a watchpoint stop in SRAM.
    EndReason step_unwatched() { return run_.step_unwatched(); }

    // Executes one instruction (a debugger's single step), breakpoints
    // ignored. An exception that is due is taken first instead: the step
    // then ends on the first instruction of its handler. An exception return
    // unstacks as in a run. The step is charged the cost of its instruction
    // on its own (an IT instruction runs with its whole IT block). Returns
    // Halted after a step, Fault (a fault raised; with stop_on_fault or not),
    // Lockup, or Time for a "b ." spin.
    EndReason step_instruction() { return run_.step(); }

    // Memory access from the host (flash, SRAM; peripherals through the bus).
    std::vector<std::uint8_t> read_memory(std::uint32_t addr, std::size_t n) {
        return debug_.read_memory(addr, n);
    }
    void write_memory(std::uint32_t addr, std::span<const std::uint8_t> bytes) {
        debug_.write_memory(addr, bytes);
    }
    std::uint32_t read_u32(std::uint32_t addr);
    std::uint64_t read_u64(std::uint32_t addr);
    void write_u32(std::uint32_t addr, std::uint32_t v);
    void write_u64(std::uint32_t addr, std::uint64_t v);
    float read_f32(std::uint32_t addr);
    void write_f32(std::uint32_t addr, float v);
    std::uint32_t symbol(const std::string& name) const { return image_->address_of(name); }

    // Registers (r0..r15 as 0..15).
    std::uint32_t reg(int n) { return cpu_.reg(n); }
    std::pair<std::uint32_t, std::uint32_t> mem_op_range(const MemOp& op) {
        return cpu_.address_range(op);
    }
    // SP's bits [1:0] are always 0.
    void set_reg(int n, std::uint32_t v) { cpu_.set_reg(n, n == 13 ? v & ~3u : v); }
    std::uint32_t xpsr() { return cpu_.xpsr(); }
    bool primask();
    float sreg(int n);
    void set_sreg(int n, float v);
    // Raw bits of s0..s31, and the special registers, for a debugger.
    std::uint32_t sreg_bits(int n);
    void set_sreg_bits(int n, std::uint32_t v);
    enum class Special { Xpsr, Fpscr, Msp, Psp, Primask, Basepri, Faultmask, Control };
    // Read and written as the core keeps them: only the bits the
    // Cortex-M4F has (implemented_bits), xPSR's GE[19:16] included.
    std::uint32_t special(Special r);
    void set_special(Special r, std::uint32_t v);
    static std::uint32_t implemented_bits(Special r) noexcept;

    // Core clock cycles (HCLK) since the board started.
    CoreCycles cycles() const noexcept { return clock_.cycles; }
    // The present simulated time (picoseconds): the end of the instructions
    // the core has run.
    Picoseconds now() const noexcept { return clock_.now(); }
    // The core's clock (HCLK) from now on: cycles already counted keep the
    // time they had. A change during a block applies from the access that
    // made it (the present time) on.
    void set_core_clock(ClockRate rate) { clock_.set_rate(rate, sched_.now()); }
    const ClockRate& core_clock() const noexcept { return clock_.rate; }
    // The time of core cycle `c`.
    Picoseconds time_of(CoreCycles c) const noexcept { return clock_.time_of(c); }
    // The first core cycle at or after time `t` (kNever stays kNever).
    CoreCycles cycle_at(Picoseconds t) const noexcept { return clock_.cycle_at(t); }
    // The core cycle in progress at time `t` (the last one that began at or
    // before it).
    CoreCycles cycle_during(Picoseconds t) const noexcept { return clock_.cycle_during(t); }
    std::uint64_t instructions() const noexcept { return clock_.instructions; }
    std::uint32_t pc() const noexcept { return cpu_.pc(); }
    // Exception number the core is in (IPSR), 0 in thread mode.
    int current_exception() { return cpu_.current_exception(); }

    const std::optional<FaultInfo>& fault() const noexcept { return exceptions_.fault(); }
    using FpUse = tw::FpUse;
    const std::optional<FpUse>& first_fp_use() const noexcept { return exceptions_.first_fp_use(); }
    const std::optional<LockupInfo>& lockup() const noexcept { return exceptions_.lockup(); }
    std::uint64_t exceptions_taken(int exception) const { return exceptions_.taken(exception); }

    // Injects a fault: the core takes a HardFault (FORCED) at its next
    // instruction boundary, as a bus fault on `address` would.
    void inject_hard_fault(std::string why) {
        exceptions_.inject_hard_fault(std::move(why), cpu_.pc(), sched_.now());
    }

    // Exceptions pending a re-check (set by bus writes and the NVIC).
    void request_interrupt_check() noexcept { exceptions_.request_check(); }

    std::uint64_t cycles_fast_forwarded() const noexcept { return loops_.cycles_fast_forwarded(); }
    std::uint64_t cycles_counted_skipped() const noexcept {
        return loops_.cycles_counted_skipped();
    }
    std::uint64_t instructions_skipped() const noexcept { return loops_.instructions_skipped(); }

    // An observer of what the core executes (core_observer.hpp; nullptr:
    // none, the default). With `instructions` it is told of every
    // instruction too, at the price of a call before each.
    void observe(CoreObserver* observer, bool instructions);

private:
    // The memory map's MMIO glue (memory_map.cpp): the SRAM bit-band alias,
    // and every other access timed at its instruction and sent to the bus.
    std::uint32_t mmio_read(std::uint32_t base, std::uint64_t off, unsigned size) override;
    void mmio_write(std::uint32_t base, std::uint64_t off, unsigned size,
                    std::uint64_t value) override;
    void check_ppb_privilege(std::uint32_t addr, bool write);
    // The access being made is the core's, in unprivileged thread mode.
    bool unprivileged_thread() const;
    std::uint32_t sram_alias_read(std::uint64_t off);
    void sram_alias_write(std::uint64_t off, std::uint64_t value);
    void wire();
    // Resets (machine.cpp).
    void apply_reset();
    void restart_core(bool whole_scs);

    const CoreLayout layout_;
    Diagnostics diag_;
    Scheduler sched_;
    Bus bus_;
    Nvic nvic_;
    Dwt dwt_;
    Itm itm_;
    PeripheralBitBand bitband_;
    const ElfImage* image_ = nullptr;
    std::unique_ptr<ElfImage> image_copy_;
    CoreObserver* observer_ = nullptr;
    std::size_t instruction_hook_ = 0;

    // The parts.
    CoreClock clock_;
    CpuEngine cpu_;
    LoopAccelerator loops_;
    ExceptionUnit exceptions_;
    DebugPort debug_;
    RunLoop run_;

public:
    // Options, as the parts hold them.
    bool& fast_forward = loops_.options.fast_forward;  // on by default; tests can switch it off
    bool& counted_loops =
        loops_.options.counted_loops;              // counted loops on the host (needs fast_forward)
    bool& poll_loops = loops_.options.poll_loops;  // polling loops too (needs counted_loops)
    bool& precise_watchpoints = debug_.precise_watchpoints;
    // Stop the run as soon as a fault is taken (tests); by default faults
    // enter HardFault through the table and the run goes on.
    bool& stop_on_fault = run_.stop_on_fault;
    // Stop at a lockup, or (default) keep running the peripherals to the end
    // of the requested time with the core stuck.
    bool& stop_on_lockup = run_.stop_on_lockup;
};

}  // namespace tw
