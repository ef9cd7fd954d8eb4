#pragma once
// Cortex-M4 SysTick (SYST_CSR, SYST_RVR, SYST_CVR, SYST_CALIB at
// 0xE000E010..0xE000E01F; this block takes offsets 0x0..0xF).
//
// A 24-bit down-counter. On each counter clock:
//   VAL == 0  -> VAL = LOAD (the reload step; no flag, no exception)
//   VAL  > 0  -> VAL = VAL - 1; on the 1 -> 0 step COUNTFLAG sets and, with
//                TICKINT, the SysTick exception pends.
// So with a steady LOAD the exception comes every LOAD + 1 clocks, and after
// "VAL = 0; CTRL = ENABLE" the first one comes LOAD + 1 clocks after the
// enable (one clock to reload, LOAD clocks down to 0). LOAD = 0 keeps the
// counter at 0 after the next reload: no more flags, no exceptions.
//
// Counter clock: the core clock with CLKSOURCE = 1; with CLKSOURCE = 0 the
// STM32F4 external reference, HCLK / 8. The divide-by-8 runs freely: its
// edges fall on the multiples of 8 HCLK periods of the board's time. HCLK
// is what the clock tree gives at the moment (set_clock); a change is taken
// at the present time, the count so far at the old rate.
//
// Nothing is ticked: VAL is computed from Scheduler::now() and the time of
// the last change, and exactly one event is scheduled per wrap (the 1 -> 0
// step), at the cycle it happens.
#include <cstdint>
#include <functional>

#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"
#include "core/scheduler.hpp"
#include "core/time.hpp"

namespace tw {

// Register map (ARMv7-M B3.3.2): SYST_CSR (COUNTFLAG cleared by a read),
// SYST_RVR, SYST_CVR (any write clears it), SYST_CALIB.
namespace systick_reg {
using reg::Access;
using reg::Field;
// STM32F4 SYST_CALIB: NOREF = 0 (the HCLK / 8 reference exists),
// SKEW = 0, TENMS = 12500, ST's fixed value: 1 ms of the HCLK / 8 clock
// at the F411's maximum HCLK of 100 MHz (not 10 ms, and not our 16 MHz).
inline constexpr std::uint32_t kCalib = 12500u;
inline constexpr Field ENABLE{"ENABLE", 0}, TICKINT{"TICKINT", 1}, CLKSOURCE{"CLKSOURCE", 2},
    COUNTFLAG{"COUNTFLAG", 16, 1, Access::rc_r}, RELOAD{"RELOAD", 0, 24},
    CURRENT{"CURRENT", 0, 24}, TENMS{"TENMS", 0, 24, Access::ro},
    SKEW{"SKEW", 30, 1, Access::ro}, NOREF{"NOREF", 31, 1, Access::ro};
inline constexpr Field kCsrFields[] = {ENABLE, TICKINT, CLKSOURCE, COUNTFLAG};
inline constexpr Field kRvrFields[] = {RELOAD};
inline constexpr Field kCvrFields[] = {CURRENT};
inline constexpr Field kCalibFields[] = {TENMS, SKEW, NOREF};
inline constexpr reg::Register CSR{"CSR", 0x0, 0, kCsrFields, "control and status register"},
    RVR{"RVR", 0x4, 0, kRvrFields, "reload value register"},
    CVR{"CVR", 0x8, 0, kCvrFields, "current value register"},
    CALIB{"CALIB", 0xC, kCalib, kCalibFields, "calibration value register"};
inline constexpr reg::Register kRegisters[] = {CSR, RVR, CVR, CALIB};
inline constexpr reg::BlockMap kMap{"systick-unmodelled", kRegisters, {}};
}  // namespace systick_reg

class SysTick final : public Peripheral {
public:
    SysTick(Diagnostics& diag, Scheduler& sched, std::function<void()> pend_exception);
    ~SysTick() override;
    SysTick(const SysTick&) = delete;
    SysTick& operator=(const SysTick&) = delete;

    std::string_view name() const override { return "SysTick"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    void reset() override;
    const reg::BankCore* registers() const noexcept override { return &regs_; }
    // HCLK from now on.
    void set_clock(ClockRate hclk) override;
    const ClockRate& clock() const noexcept { return hclk_; }

    // ---- state for tests and reports (no side effects: COUNTFLAG stays)
    bool enabled() const noexcept { return systick_reg::ENABLE.test(regs_[systick_reg::CSR]); }
    std::uint32_t reload() const noexcept { return regs_[systick_reg::RVR]; }
    std::uint32_t current();                                 // VAL at now()
    bool countflag();                                        // COUNTFLAG at now(), not cleared
    std::uint64_t wraps() const noexcept { return wraps_; }  // 1 -> 0 steps since reset

private:
    static const reg::Behaviour<SysTick>& behaviour();
    std::uint32_t read_csr(std::uint32_t stored, unsigned);
    std::uint32_t read_cvr(std::uint32_t stored, unsigned);
    void before_write(const reg::Register& r);
    void wrote_csr(const reg::Write& w);
    void wrote_rvr(const reg::Write& w);
    void wrote_cvr(const reg::Write& w);

    bool tickint() const noexcept { return systick_reg::TICKINT.test(regs_[systick_reg::CSR]); }
    bool clksource() const noexcept {
        return systick_reg::CLKSOURCE.test(regs_[systick_reg::CSR]);
    }
    // One counter clock, in board time.
    Picoseconds divisor() const noexcept { return hclk_.period * (clksource() ? 1u : 8u); }
    // Counter clock edges in (a, b].
    std::uint64_t edges(Picoseconds a, Picoseconds b) const noexcept {
        return b / divisor() - a / divisor();
    }
    void sync();
    void schedule();

    Scheduler& sched_;
    std::function<void()> pend_;
    ClockRate hclk_{};
    reg::Bank<SysTick> regs_;

    // VAL was anchor_val_ at anchor_time_ (counting since then when enabled).
    Picoseconds anchor_time_ = 0;
    std::uint32_t anchor_val_ = 0;
    std::uint64_t wraps_ = 0;
    Scheduler::Handle event_{};
    Picoseconds event_time_ = kNever;
};

}  // namespace tw
