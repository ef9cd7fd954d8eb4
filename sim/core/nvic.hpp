#pragma once
// The Cortex-M4 system control space at 0xE000E000 (SysTick excepted, which
// is a block of its own at 0xE000E010): NVIC (ISER, ICER, ISPR, ICPR, IABR,
// IPR, STIR), SCB (CPUID, ICSR, VTOR, AIRCR, SCR, CCR, SHPR1-3, SHCSR, CFSR,
// HFSR, MMFAR, BFAR, CPACR) and the FP extension's FPCCR, FPCAR, FPDSCR.
// It also keeps the pending/active state of every exception and chooses
// which one the core takes next (ARMv7-M B1.5).
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>

#include "peripheral.hpp"

namespace tw {

namespace exc {
inline constexpr int Reset = 1, NMI = 2, HardFault = 3, MemManage = 4, BusFault = 5, UsageFault = 6,
                     SVCall = 11, DebugMonitor = 12, PendSV = 14, SysTick = 15;
inline constexpr int FirstIrq = 16;
}  // namespace exc

// Configurable fault status bits (CFSR) and HFSR.
namespace fault {
inline constexpr std::uint32_t IBUSERR = 1u << 8, PRECISERR = 1u << 9, UNSTKERR = 1u << 11,
                               STKERR = 1u << 12, BFARVALID = 1u << 15, UNDEFINSTR = 1u << 16,
                               INVSTATE = 1u << 17, INVPC = 1u << 18, NOCP = 1u << 19,
                               DIVBYZERO = 1u << 25;
inline constexpr std::uint32_t HFSR_VECTTBL = 1u << 1, HFSR_FORCED = 1u << 30;
}  // namespace fault

class Nvic final : public Peripheral, public IrqSink {
public:
    // The Cortex-M4 takes up to 240 device interrupts; a chip wires fewer.
    static constexpr int kMaxIrqs = 240;
    static constexpr int kMaxExceptions = exc::FirstIrq + kMaxIrqs;
    static constexpr unsigned kPrioBits = 4;  // priority in the upper nibble

    // An NVIC with `irq_count` device interrupts (IRQ 0 .. irq_count - 1).
    Nvic(Diagnostics& diag, int irq_count)
        : Peripheral(diag), irq_count_(irq_count < kMaxIrqs ? irq_count : kMaxIrqs) {
        reset();
    }
    int irq_count() const noexcept { return irq_count_; }
    // Exception numbers run from 1 to exception_count() - 1.
    int exception_count() const noexcept { return exc::FirstIrq + irq_count_; }

    std::string_view name() const override { return "SCS"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;
    // The core's local reset (AIRCR.VECTRESET): as reset(), but the device
    // interrupt lines keep their levels (the blocks driving them are not
    // reset), and an asserted line leaves its interrupt pending.
    void reset_keeping_lines();

    // Device interrupt request lines (levels).
    void set_irq_level(int irq, bool level) override;

    void set_pending(int exception);
    void clear_pending(int exception);
    bool is_pending(int exception) const { return pending_[exception]; }
    bool is_active(int exception) const { return active_[exception]; }
    bool irq_enabled(int irq) const { return enabled_[exc::FirstIrq + irq]; }

    // Priority of an exception: -3 reset, -2 NMI, -1 HardFault, else 0..255.
    int priority(int exception) const;
    // Group (preemption) part of a priority, under AIRCR.PRIGROUP.
    int group_priority(int exception) const;

    // Execution priority of the core (ARMv7-M B1.5.4).
    int execution_priority(bool primask, std::uint32_t basepri, bool faultmask) const;
    // The exception the core should take now, or 0.
    int next_exception(int execution_priority) const;
    // Whether any exception is pending that is enabled (taken or not).
    bool any_pending_enabled() const;

    void activate(int exception);    // on entry: pending -> active
    void deactivate(int exception);  // on return
    int active_count() const { return static_cast<int>(active_.count()); }

    // Set by the core when a fault escalates or is configured.
    void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t bfar = 0,
                      bool bfar_valid = false);
    // Whether a configurable fault handler is enabled in SHCSR.
    bool fault_enabled(int exception) const;

    std::uint32_t vtor() const noexcept { return vtor_; }
    std::uint32_t cpacr() const noexcept { return cpacr_; }
    std::uint32_t ccr() const noexcept { return ccr_; }
    std::uint32_t cfsr() const noexcept { return cfsr_; }
    std::uint32_t hfsr() const noexcept { return hfsr_; }
    // CP10 and CP11 allow access from privileged code (the firmware runs
    // privileged throughout).
    bool fpu_enabled() const noexcept { return ((cpacr_ >> 20) & 1u) && ((cpacr_ >> 22) & 1u); }
    std::uint8_t priority_byte(int exception) const { return prio_[exception]; }
    // Lazy floating-point state preservation (PM0214 4.6.4, 4.6.5): with
    // FPCCR.LSPEN an extended frame is allocated at exception entry but its
    // floating-point part is written only by the first floating-point
    // instruction after it. set_lazy_frame records the allocation (FPCAR,
    // the address of the frame's S0 slot; LSPACT and the USER, THREAD,
    // HFRDY, MMRDY, BFRDY, MONRDY bits as `ready` gives them).
    bool lazy_stacking() const noexcept { return (fpccr_ & (1u << 30)) != 0; }
    bool lazy_state_pending() const noexcept { return (fpccr_ & 1u) != 0; }
    std::uint32_t fpcar() const noexcept { return fpcar_; }
    void set_lazy_frame(std::uint32_t fp_area, std::uint32_t ready) noexcept {
        fpcar_ = fp_area & ~7u;
        fpccr_ = (fpccr_ & ~kFpccrFrameBits) | (ready & kFpccrFrameBits) | 1u;
    }
    void clear_lazy_state() noexcept { fpccr_ &= ~1u; }
    static constexpr std::uint32_t kFpccrFrameBits = 0x17Bu;  // MONRDY..LSPACT
    // SCR.SLEEPONEXIT: the core sleeps on an exception return to thread
    // mode. SCR.SEVONPEND: an exception becoming pending is a WFE wake-up
    // event, enabled or not.
    bool sleep_on_exit() const noexcept { return (scr_ & 0x2u) != 0; }
    bool sevonpend() const noexcept { return (scr_ & 0x10u) != 0; }
    // DEMCR.MON_EN: the DebugMonitor exception is enabled.
    bool debug_monitor_enabled() const noexcept { return ((demcr_ >> 16) & 1u) != 0; }
    // DEMCR.TRCENA: the DWT and ITM are enabled.
    bool trace_enabled() const noexcept { return ((demcr_ >> 24) & 1u) != 0; }

    // Called whenever pending/enable/priority state changes, so the core can
    // look again for an exception to take.
    std::function<void()> on_change;
    // Called when an exception becomes pending while SCR.SEVONPEND is set.
    std::function<void()> on_send_event;
    // Called on a write of AIRCR with the key and SYSRESETREQ set
    // (`system` true) or VECTRESET alone (false).
    std::function<void(bool system)> on_reset_request;
    // Current exception number of the core (for ICSR.VECTACTIVE).
    std::function<int()> active_vector;

private:
    void changed() {
        if (on_change) {
            on_change();
        }
    }
    std::uint32_t icsr() const;

    // The choice of exception depends only on the state below; it is worked
    // out again after a change, not at every question (asked at every block
    // while a check is due).
    void refresh() const;
    void dirty() noexcept { dirty_ = true; }
    mutable bool dirty_ = true;
    mutable int best_ = 0;            // most urgent pending enabled exception, or 0
    mutable int active_group_ = 256;  // most urgent group priority of the active ones

    int irq_count_;
    std::bitset<kMaxExceptions> pending_, active_, enabled_, level_;
    std::array<std::uint8_t, kMaxExceptions> prio_{};
    std::uint32_t vtor_ = 0, aircr_prigroup_ = 0, scr_ = 0, ccr_ = 0, shcsr_ = 0, cfsr_ = 0,
                  hfsr_ = 0, mmfar_ = 0, bfar_ = 0, cpacr_ = 0, fpccr_ = 0, fpcar_ = 0, fpdscr_ = 0,
                  actlr_ = 0, demcr_ = 0;
};

}  // namespace tw
