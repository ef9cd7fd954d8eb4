#pragma once
// The two watchdogs of the chip.
//
// Independent watchdog (RM0383 chapter 15): a 12-bit down-counter on the
// LSI (32 kHz on this board) through a prescaler of 4 .. 256 (PR = 0 .. 6;
// 7 is 256 too). KR takes keys: 0xCCCC starts the watchdog (the LSI is
// forced on and stays on; the counter starts from 0xFFF), 0xAAAA reloads
// the counter from RLR, 0x5555 opens PR and RLR for writing (any other key
// closes them again; so does 0xAAAA); a write to them while closed is
// ignored (and warned about). A write to PR or RLR sets PVU or RVU in SR
// while the value crosses into the watchdog's domain, five LSI periods; a
// reload after that uses it. Once started, only a reset stops it: when the
// counter goes past 0, (RL + 1) prescaled LSI periods after the last reload
// (the manual's timeout table: 0.125 ms at PR = 0, RL = 0; 512 ms at RL =
// 0xFFF), the chip is reset and RCC_CSR.IWDGRSTF says so. The prescaler
// restarts with each reload and takes PR there. The counter does not count
// before the LSI is ready (its start-up after 0xCCCC when it was off).
//
// Window watchdog (RM0383 chapter 16): a 7-bit down-counter T[6:0] in CR,
// clocked by PCLK1 / 4096 / 2^WDGTB, free-running while the block is
// clocked (the board starts it at the block's first access after a reset:
// the first moment its clock can be on). WDGA (set by software, cleared only by a reset) arms it: then
// the chip is reset when T6 clears (0x40 -> 0x3F), when CR is written with
// T6 = 0, and when CR is written, with WDGA already set, while the counter
// is above the window W of CFR (the write that sets WDGA is not compared). EWIF (SR, rc_w0) sets when the counter reaches 0x40, with the
// interrupt (WWDG, IRQ 0) while EWI is set; EWI is set by software and
// cleared only by a reset. A reset by it sets RCC_CSR.WWDGRSTF.
//
// While the debugger halts the core, simulated time stands still: both
// watchdogs stand still with it, as DBGMCU's DBG_IWDG_STOP and
// DBG_WWDG_STOP make them do on the chip.
#include <cstdint>
#include <functional>

#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"
#include "core/scheduler.hpp"

namespace tw {

namespace iwdg_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
inline constexpr Feature kHardwareWatchdog{"the hardware watchdog option (WDG_SW = 0)",
                                           "the watchdog starts only from KR", false},
    kLsiAccuracy{"the LSI's spread (17 to 47 kHz)", "the LSI runs at 32 kHz", false};
inline constexpr const Feature* kFeatures[] = {&kHardwareWatchdog, &kLsiAccuracy};
inline constexpr Field KEY{"KEY", 0, 16, Access::wo}, PR{"PR", 0, 3}, RL{"RL", 0, 12},
    PVU{"PVU", 0, 1, Access::ro}, RVU{"RVU", 1, 1, Access::ro};
inline constexpr Field kKr[] = {KEY}, kPr[] = {PR}, kRlr[] = {RL}, kSr[] = {PVU, RVU};
inline constexpr reg::Register KR{"KR", 0x00, 0, kKr, "key register"},
    PRR{"PR", 0x04, 0, kPr, "prescaler register"},
    RLR{"RLR", 0x08, 0x0FFFu, kRlr, "reload register"},
    SR{"SR", 0x0C, 0, kSr, "status register"};
inline constexpr reg::Register kRegisters[] = {KR, PRR, RLR, SR};
inline constexpr reg::BlockMap kMap{"iwdg-unmodelled", kRegisters, kFeatures};
inline constexpr std::uint32_t kKeyStart = 0xCCCC, kKeyReload = 0xAAAA, kKeyAccess = 0x5555;
}  // namespace iwdg_reg

namespace wwdg_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
inline constexpr std::span<const Feature* const> kFeatures{};
inline constexpr Field T{"T", 0, 7}, WDGA{"WDGA", 7}, W{"W", 0, 7}, WDGTB{"WDGTB", 7, 2},
    EWI{"EWI", 9}, EWIF{"EWIF", 0, 1, Access::rc_w0};
inline constexpr Field kCr[] = {T, WDGA}, kCfr[] = {W, WDGTB, EWI}, kSr[] = {EWIF};
inline constexpr reg::Register CR{"CR", 0x00, 0x7Fu, kCr, "control register"},
    CFR{"CFR", 0x04, 0x7Fu, kCfr, "configuration register"},
    SR{"SR", 0x08, 0, kSr, "status register"};
inline constexpr reg::Register kRegisters[] = {CR, CFR, SR};
inline constexpr reg::BlockMap kMap{"wwdg-unmodelled", kRegisters, kFeatures};
}  // namespace wwdg_reg

class Iwdg final : public Peripheral {
public:
    static constexpr unsigned kUpdateLsiPeriods = 5;

    // lsi_period: one period of the LSI. start_lsi: forces the LSI on and
    // gives the time it is (or will be) ready. on_reset: the watchdog resets
    // the chip.
    Iwdg(Diagnostics& diag, Scheduler& sched, Picoseconds lsi_period,
         std::function<Picoseconds()> start_lsi, std::function<void()> on_reset);
    ~Iwdg() override;
    Iwdg(const Iwdg&) = delete;
    Iwdg& operator=(const Iwdg&) = delete;

    std::string_view name() const override { return "IWDG"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    void reset() override;
    const reg::BankCore* registers() const noexcept override { return &regs_; }

    // ---- state for tests and reports
    bool running() const noexcept { return running_; }
    // When the counter goes past 0 (kNever: not running).
    Picoseconds expiry() const noexcept { return running_ ? expiry_ : kNever; }
    // The counter now (0xFFF .. 0), for a running watchdog.
    std::uint32_t counter() const noexcept;

private:
    static const reg::Behaviour<Iwdg>& behaviour();
    void wrote_kr(const reg::Write& w);
    void wrote_pr(const reg::Write& w);
    void wrote_rlr(const reg::Write& w);
    void read_guard(const reg::Register&);
    std::uint32_t read_sr(std::uint32_t stored, unsigned);
    Picoseconds tick() const noexcept;
    void reload(std::uint32_t value);
    void settle();

    Scheduler& sched_;
    Picoseconds lsi_period_;
    std::function<Picoseconds()> start_lsi_;
    std::function<void()> on_reset_;
    reg::Bank<Iwdg> regs_;
    bool open_ = false;     // PR and RLR writable (after 0x5555)
    bool running_ = false;  // started by 0xCCCC
    // The values the counter uses, and the pending ones while PVU / RVU.
    std::uint32_t pr_ = 0, rl_ = 0xFFF;
    Picoseconds pr_done_ = 0, rl_done_ = 0;
    std::uint32_t pr_next_ = 0, rl_next_ = 0xFFF;
    Picoseconds start_ = 0;  // the last reload (or the LSI ready after the start)
    std::uint32_t from_ = 0xFFF;
    Picoseconds expiry_ = kNever;
    Scheduler::Handle event_{};
};

class Wwdg final : public Peripheral {
public:
    static constexpr std::uint64_t kPclkDivider = 4096;

    Wwdg(Diagnostics& diag, Scheduler& sched, IrqSink& irqs, int irq,
         std::function<void()> on_reset);
    ~Wwdg() override;
    Wwdg(const Wwdg&) = delete;
    Wwdg& operator=(const Wwdg&) = delete;

    std::string_view name() const override { return "WWDG"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    void reset() override;
    const reg::BankCore* registers() const noexcept override { return &regs_; }
    // PCLK1: the counter steps every 4096 * 2^WDGTB of its periods.
    void set_clock(ClockRate clk) override;

    // ---- state for tests and reports
    std::uint32_t counter() { return count_now(); }
    bool irq_level() const noexcept { return irq_level_; }

private:
    static const reg::Behaviour<Wwdg>& behaviour();
    void catch_up();
    void before_write(const reg::Register&);
    void after_write(const reg::Register&);
    std::uint32_t read_cr(std::uint32_t stored, unsigned);
    void wrote_cr(const reg::Write& w);
    void wrote_cfr(const reg::Write& w);
    Picoseconds step() const noexcept;
    Picoseconds steps_to(std::uint32_t v) const noexcept;
    std::uint32_t count_now() const noexcept;
    void anchor(std::uint32_t value);
    void reschedule();
    void on_step_event();
    void update_irq();
    void fire_reset();

    Scheduler& sched_;
    IrqSink& irqs_;
    int irq_;
    std::function<void()> on_reset_;
    ClockRate clk_{};
    reg::Bank<Wwdg> regs_;
    // The counter was `base_` at `base_time_`, a step boundary; it steps
    // down every step() from there (7 bits, 0x00 -> 0x7F).
    Picoseconds base_time_ = 0;
    std::uint32_t base_ = 0x7F;
    std::uint32_t count_before_ = 0x7F;  // the counter before the write under way
    bool started_ = false;
    bool irq_level_ = false;
    bool resetting_ = false;
    Scheduler::Handle event_{};
};

}  // namespace tw
