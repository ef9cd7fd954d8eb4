#pragma once
// Two small blocks of the Cortex-M4 and the STM32 bus matrix: the DWT cycle
// counter and the peripheral bit-band alias.
#include <functional>

#include "bus.hpp"
#include "nvic.hpp"
#include "peripheral.hpp"
#include "scheduler.hpp"

namespace tw {

// Data watchpoint and trace unit (ARMv7-M C1.8): only CTRL and CYCCNT. The
// cycle counter runs while DEMCR.TRCENA and CTRL.CYCCNTENA are both set,
// and wraps at 2^32.
class Dwt final : public Peripheral {
public:
    Dwt(Diagnostics& diag, Scheduler& sched, const Nvic& nvic)
        : Peripheral(diag), sched_(sched), nvic_(nvic) {}
    std::string_view name() const override { return "DWT"; }
    // The core cycle in progress (set by the core; without it the counter
    // counts the scheduler's time units).
    std::function<CoreCycles()> cycle_source;
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override {
        ctrl_ = 0;
        base_ = 0;
        since_ = 0;
    }

private:
    bool running() const noexcept { return (ctrl_ & 1u) && nvic_.trace_enabled(); }
    std::uint32_t cyccnt() const noexcept;

    Scheduler& sched_;
    const Nvic& nvic_;
    std::uint32_t ctrl_ = 0;
    std::uint32_t base_ = 0;  // CYCCNT when it last started or was written
    CoreCycles since_ = 0;    // core cycle of that
    CoreCycles cycle_now() const { return cycle_source ? cycle_source() : sched_.now(); }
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
