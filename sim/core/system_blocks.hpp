#pragma once
// Two small blocks of the Cortex-M4 and the STM32 bus matrix: the DWT cycle
// counter and the peripheral bit-band alias.
#include <functional>

#include "core/bus.hpp"
#include "core/nvic.hpp"
#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"
#include "core/scheduler.hpp"

namespace tw {

// Data watchpoint and trace unit (ARMv7-M C1.8): only CTRL and CYCCNT. The
// cycle counter runs while DEMCR.TRCENA and CTRL.CYCCNTENA are both set,
// and wraps at 2^32. The comparators, the other profiling counters and PCSR
// are not modelled (their accesses are reported).
namespace dwt_reg {
using reg::Access;
using reg::Field;
// CTRL (C1.8.7): four comparators; every feature present (the NO* bits 0).
// The event and trace enables and the tap settings are kept as written: no
// event counter or trace packet is modelled.
inline constexpr std::uint32_t kComparators = 4;
inline constexpr Field CYCCNTENA{"CYCCNTENA", 0}, POSTPRESET{"POSTPRESET", 1, 4},
    POSTINIT{"POSTINIT", 5, 4}, CYCTAP{"CYCTAP", 9}, SYNCTAP{"SYNCTAP", 10, 2},
    PCSAMPLENA{"PCSAMPLENA", 12}, EXCTRCENA{"EXCTRCENA", 16}, CPIEVTENA{"CPIEVTENA", 17},
    EXCEVTENA{"EXCEVTENA", 18}, SLEEPEVTENA{"SLEEPEVTENA", 19}, LSUEVTENA{"LSUEVTENA", 20},
    FOLDEVTENA{"FOLDEVTENA", 21}, CYCEVTENA{"CYCEVTENA", 22},
    NOPRFCNT{"NOPRFCNT", 24, 1, Access::ro}, NOCYCCNT{"NOCYCCNT", 25, 1, Access::ro},
    NOEXTTRIG{"NOEXTTRIG", 26, 1, Access::ro}, NOTRCPKT{"NOTRCPKT", 27, 1, Access::ro},
    NUMCOMP{"NUMCOMP", 28, 4, Access::ro};
inline constexpr Field kCtrlFields[] = {CYCCNTENA,  POSTPRESET, POSTINIT,  CYCTAP,    SYNCTAP,
                                        PCSAMPLENA, EXCTRCENA,  CPIEVTENA, EXCEVTENA, SLEEPEVTENA,
                                        LSUEVTENA,  FOLDEVTENA, CYCEVTENA, NOPRFCNT,  NOCYCCNT,
                                        NOEXTTRIG,  NOTRCPKT,   NUMCOMP};
inline constexpr Field CYCCNT_VALUE{"CYCCNT", 0, 32};
inline constexpr Field kCyccntFields[] = {CYCCNT_VALUE};
inline constexpr reg::Register CTRL{"CTRL", 0x000, NUMCOMP.put(kComparators), kCtrlFields,
                                    "control register"},
    CYCCNT{"CYCCNT", 0x004, 0, kCyccntFields, "cycle count register"};
inline constexpr reg::Register kRegisters[] = {CTRL, CYCCNT};
inline constexpr reg::BlockMap kMap{"dwt-unmodelled", kRegisters, {}};
}  // namespace dwt_reg

class Dwt final : public Peripheral {
public:
    Dwt(Diagnostics& diag, Scheduler& sched, const Nvic& nvic)
        : Peripheral(diag),
          sched_(sched),
          nvic_(nvic),
          regs_(*this, diag, dwt_reg::kMap, behaviour()) {}
    std::string_view name() const override { return "DWT"; }
    // The core cycle in progress (set by the core; without it the counter
    // counts the scheduler's time units).
    std::function<CoreCycles()> cycle_source;
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    void reset() override {
        regs_.reset();
        base_ = 0;
        since_ = 0;
    }
    const reg::BankCore* registers() const noexcept override { return &regs_; }
    // DEMCR.TRCENA has just changed (it was `was_enabled`): the count so far
    // is kept, and goes on from now as TRCENA now says.
    void trace_switched(bool was_enabled);

private:
    static const reg::Behaviour<Dwt>& behaviour();
    std::uint32_t read_cyccnt(std::uint32_t, unsigned) { return cyccnt(); }
    void wrote_ctrl(const reg::Write& w);
    void wrote_cyccnt(const reg::Write& w);
    std::uint32_t cyccnt() const noexcept {
        return count_with(regs_[dwt_reg::CTRL], nvic_.trace_enabled());
    }
    // The count now, had CTRL been `ctrl` and TRCENA `trace` since the last
    // change.
    std::uint32_t count_with(std::uint32_t ctrl, bool trace) const noexcept;

    Scheduler& sched_;
    const Nvic& nvic_;
    std::uint32_t base_ = 0;  // CYCCNT when it last started or was written
    CoreCycles since_ = 0;    // core cycle of that
    CoreCycles cycle_now() const { return cycle_source ? cycle_source() : sched_.now(); }
    reg::Bank<Dwt> regs_;
};

// Peripheral bit-band alias (ARMv7-M B3.1.6): the word at alias + 32 n + 4 b
// is bit b of the peripheral byte at region + n (`region` the base of the
// bit-band region the alias maps).
// A write is a read-modify-write of the whole target word on the bus, as the
// bus matrix performs it (so it also writes back the other bits it read).
class PeripheralBitBand final : public Peripheral {
public:
    PeripheralBitBand(Diagnostics& diag, Bus& bus, std::uint32_t region)
        : Peripheral(diag), bus_(bus), region_(region) {}
    std::string_view name() const override { return "bit-band alias"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

private:
    Bus& bus_;
    std::uint32_t region_;
};

}  // namespace tw
