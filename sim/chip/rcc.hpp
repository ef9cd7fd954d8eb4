#pragma once
// Reset and clock control (RM0383 chapter 6).
//
// Oscillators: HSI 16 MHz, HSE (default: the Nucleo's 8 MHz from the
// on-board debugger on OSC_IN, which needs HSEBYP; or a crystal of a given
// frequency, which needs HSEBYP = 0), the main PLL and PLLI2S, LSI 32 kHz
// and LSE 32.768 kHz. Each ready flag (HSIRDY, HSERDY, PLLRDY, PLLI2SRDY,
// LSIRDY, LSERDY) is the hardware's: it sets a start-up time after its ON
// bit and its source, and clears when the oscillator stops; writes leave
// it. Start-up times chosen (typical values of the STM32F411xC/E
// datasheet's oscillator and PLL characteristics tables): HSI 2.2 us, HSE
// crystal 2 ms, HSE bypass 6 HSE periods (no oscillator to start), PLL and
// PLLI2S lock 100 us, LSI 15 us, LSE crystal 2 s.
//
// The switch: CFGR.SW picks SYSCLK; SWS follows once the chosen source is
// ready (at once when it already is). An oscillator in use (directly or
// through the PLL) cannot be stopped: its ON bit stays set.
//
// The reset registers (AHB1RSTR, AHB2RSTR, APB1RSTR, APB2RSTR) keep what is
// written; a block whose bit is set is held in reset (its registers at
// their reset values, writes ignored) until the bit is cleared.
//
// CIR: the ready interrupt flags set when an oscillator becomes ready with
// its xxxRDYIE set, and assert the RCC interrupt; the xxxRDYC bits clear
// them. CSR: LSION/LSIRDY and the reset flags (power-on state: PORRSTF,
// PINRSTF, BORRSTF), cleared by RMVF; a system reset keeps them and adds
// its own (PINRSTF, SFTRSTF for SYSRESETREQ). BDCR: LSE and the RTC clock selection,
// write-protected unless PWR_CR.DBP is set.
//
// Not modelled: the clock security system (CSSON is kept; the HSE never
// fails, so CSSF never sets and no NMI comes), spread spectrum (SSCGR is
// kept), the low-power enable registers (kept, not acted on: the core never
// sleeps with clocks gated), I2S clocks (PLLI2S locks, nothing uses it), the
// RTC and its prescaler, HSITRIM (the HSI stays at 16 MHz).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../core/peripheral.hpp"
#include "../core/regs.hpp"
#include "../core/scheduler.hpp"
#include "clock_tree.hpp"
#include "stm32f411.hpp"

namespace tw {

namespace rcc_reg {
using reg::Access;
using reg::Field;
// RM0383 6.3.1 RCC_CR
inline constexpr Field HSION{"HSION", 0}, HSIRDY{"HSIRDY", 1, 1, Access::ro},
    HSITRIM{"HSITRIM", 3, 5}, HSICAL{"HSICAL", 8, 8, Access::ro}, HSEON{"HSEON", 16},
    HSERDY{"HSERDY", 17, 1, Access::ro}, HSEBYP{"HSEBYP", 18}, CSSON{"CSSON", 19},
    PLLON{"PLLON", 24}, PLLRDY{"PLLRDY", 25, 1, Access::ro}, PLLI2SON{"PLLI2SON", 26},
    PLLI2SRDY{"PLLI2SRDY", 27, 1, Access::ro};
inline constexpr Field kCr[] = {HSION,  HSIRDY, HSITRIM, HSICAL, HSEON,    HSERDY,
                                HSEBYP, CSSON,  PLLON,   PLLRDY, PLLI2SON, PLLI2SRDY};
// 6.3.3 RCC_CFGR
inline constexpr Field SW{"SW", 0, 2}, SWS{"SWS", 2, 2, Access::ro}, HPRE{"HPRE", 4, 4},
    PPRE1{"PPRE1", 10, 3}, PPRE2{"PPRE2", 13, 3}, RTCPRE{"RTCPRE", 16, 5}, MCO1{"MCO1", 21, 2},
    I2SSRC{"I2SSRC", 23}, MCO1PRE{"MCO1PRE", 24, 3}, MCO2PRE{"MCO2PRE", 27, 3}, MCO2{"MCO2", 30, 2};
inline constexpr Field kCfgr[] = {SW,   SWS,    PPRE1,   PPRE2,   HPRE, RTCPRE,
                                  MCO1, I2SSRC, MCO1PRE, MCO2PRE, MCO2};
// 6.3.4 RCC_CIR
inline constexpr Field LSIRDYF{"LSIRDYF", 0, 1, Access::ro}, LSERDYF{"LSERDYF", 1, 1, Access::ro},
    HSIRDYF{"HSIRDYF", 2, 1, Access::ro}, HSERDYF{"HSERDYF", 3, 1, Access::ro},
    PLLRDYF{"PLLRDYF", 4, 1, Access::ro}, PLLI2SRDYF{"PLLI2SRDYF", 5, 1, Access::ro},
    CSSF{"CSSF", 7, 1, Access::ro}, RDYIE{"RDYIE", 8, 6}, RDYC{"RDYC", 16, 6, Access::wo},
    CSSC{"CSSC", 23, 1, Access::wo};
inline constexpr Field kCir[] = {LSIRDYF,    LSERDYF, HSIRDYF, HSERDYF, PLLRDYF,
                                 PLLI2SRDYF, CSSF,    RDYIE,   RDYC,    CSSC};
// 6.3.20 RCC_BDCR
inline constexpr Field LSEON{"LSEON", 0}, LSERDY{"LSERDY", 1, 1, Access::ro}, LSEBYP{"LSEBYP", 2},
    LSEMOD{"LSEMOD", 3}, RTCSEL{"RTCSEL", 8, 2}, RTCEN{"RTCEN", 15}, BDRST{"BDRST", 16};
inline constexpr Field kBdcr[] = {LSEON, LSERDY, LSEBYP, LSEMOD, RTCSEL, RTCEN, BDRST};
// 6.3.21 RCC_CSR
inline constexpr Field LSION{"LSION", 0}, LSIRDY{"LSIRDY", 1, 1, Access::ro},
    RMVF{"RMVF", 24, 1, Access::wo}, RSTF{"RSTF", 25, 7, Access::ro};
inline constexpr Field kCsr[] = {LSION, LSIRDY, RMVF, RSTF};
inline constexpr Field DCK_TIMPRE{"TIMPRE", 24};
inline constexpr Field kWord[] = {{"", 0, 32}};
inline constexpr Field kDckcfgr[] = {DCK_TIMPRE};

inline constexpr reg::Register CR{"CR", 0x00, 0x00000083u, kCr},
    PLLCFGR{"PLLCFGR", 0x04, 0x24003010u, kWord}, CFGR{"CFGR", 0x08, 0, kCfgr},
    CIR{"CIR", 0x0C, 0, kCir}, AHB1RSTR{"AHB1RSTR", 0x10, 0, kWord},
    AHB2RSTR{"AHB2RSTR", 0x14, 0, kWord}, APB1RSTR{"APB1RSTR", 0x20, 0, kWord},
    APB2RSTR{"APB2RSTR", 0x24, 0, kWord}, AHB1ENR{"AHB1ENR", 0x30, 0, kWord},
    AHB2ENR{"AHB2ENR", 0x34, 0, kWord}, APB1ENR{"APB1ENR", 0x40, 0, kWord},
    APB2ENR{"APB2ENR", 0x44, 0, kWord}, AHB1LPENR{"AHB1LPENR", 0x50, 0x0061900Fu, kWord},
    AHB2LPENR{"AHB2LPENR", 0x54, 0x00000080u, kWord},
    APB1LPENR{"APB1LPENR", 0x60, 0x10E2C80Fu, kWord},
    APB2LPENR{"APB2LPENR", 0x64, 0x00077930u, kWord}, BDCR{"BDCR", 0x70, 0, kBdcr},
    CSR{"CSR", 0x74, 0x0E000000u, kCsr}, SSCGR{"SSCGR", 0x80, 0, kWord},
    PLLI2SCFGR{"PLLI2SCFGR", 0x84, 0x24003000u, kWord}, DCKCFGR{"DCKCFGR", 0x8C, 0, kDckcfgr};
}  // namespace rcc_reg

// What the board feeds the chip's oscillator pins.
struct RccOscillators {
    std::uint64_t hse_hz = stm32f411::kNucleoHseHz;
    bool hse_external_clock = true;  // a clock on OSC_IN (bypass); false: a crystal
    bool lse_crystal = true;         // 32.768 kHz crystal on OSC32_IN/OUT
    double vdd = 3.3;
};

class Rcc final : public Peripheral {
public:
    using Oscillators = RccOscillators;
    // Start-up and lock times (see the top of this file).
    static constexpr double kHsiStartupUs = 2.2, kHseCrystalStartupUs = 2000.0, kPllLockUs = 100.0,
                            kLsiStartupUs = 15.0, kLseStartupUs = 2'000'000.0;
    static constexpr unsigned kHseBypassReadyPeriods = 6;

    Rcc(Diagnostics& diag, Scheduler& sched, Oscillators osc = {});
    ~Rcc() override;
    Rcc(const Rcc&) = delete;
    Rcc& operator=(const Rcc&) = delete;

    std::string_view name() const override { return "RCC"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    // The ready flags are set by the start-up events; no read has an effect.
    bool read_repeats(std::uint32_t) const override { return true; }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;
    // A system reset keeps the reset flags of CSR (only a power-on reset
    // or RMVF clears them, RM0383 6.3.21).
    void system_reset() override;
    // The flags the reset that has just happened sets: PINRSTF for any
    // system reset (the chip drives NRST low for its own resets too,
    // RM0383 6.1.2), SFTRSTF as well for SYSRESETREQ.
    void note_system_reset(bool software);

    // The block's clock is on (blocks on the core bus always are).
    bool enabled(ClockBus bus, unsigned bit) const noexcept;
    bool enabled(const stm32f411::Block& block) const noexcept;
    // The block is held in reset by its RSTR bit.
    bool held_in_reset(ClockBus bus, unsigned bit) const noexcept;

    std::uint32_t ahb1enr() const noexcept { return enr_[0]; }
    std::uint32_t ahb2enr() const noexcept { return enr_[1]; }
    std::uint32_t apb1enr() const noexcept { return enr_[2]; }
    std::uint32_t apb2enr() const noexcept { return enr_[3]; }

    // ---- the clock tree as it is now
    const stm32f411::Clocks& clocks() const noexcept { return clocks_; }
    stm32f411::SysclkSource sysclk_source() const noexcept { return sws_; }
    const Oscillators& oscillators() const noexcept { return osc_; }
    // Called after every change of a clock (the board retimes its models).
    std::function<void()> on_clocks_changed;
    // Called after every change of the tree or its selections (clock
    // outputs follow).
    std::function<void()> on_tree_update;
    // MCO1 and MCO2 as CFGR selects and divides them (0: the source is off).
    std::uint64_t mco1_hz() const noexcept;
    std::uint64_t mco2_hz() const noexcept;
    // A block's RSTR bit rose: reset it (the board's hook).
    std::function<void(ClockBus, unsigned bit)> on_block_reset;
    // The RCC interrupt line (IRQ 5) changed level.
    std::function<void(bool)> on_irq;
    // PWR_CR.DBP (backup-domain write access), FLASH_ACR.LATENCY and
    // PWR_CR.VOS as the board's PWR and flash interface hold them.
    std::function<bool()> backup_writable;
    std::function<unsigned()> flash_latency;
    std::function<unsigned()> voltage_scale;
    // PWR or FLASH changed something the limits depend on.
    void recheck() { update_clocks(); }

private:
    enum Osc : unsigned { Hsi, Hse, Pll, PllI2s, Lsi, Lse, kOscCount };
    struct Oscillator {
        bool ready = false;
        Scheduler::Handle event{};
    };
    void write_cr(std::uint32_t next);
    void write_cfgr(std::uint32_t next);
    void write_bdcr(std::uint32_t next);
    void write_rstr(unsigned index, std::uint32_t next);
    bool on_bit(Osc o) const noexcept;
    bool source_ready(Osc o) const noexcept;  // what the oscillator runs from is there
    Cycles startup(Osc o) const noexcept;
    void start_or_stop(Osc o);
    void became_ready(Osc o);
    bool in_use(Osc o) const noexcept;
    void try_switch();
    void update_clocks();
    void update_irq();
    std::uint32_t cr_value() const noexcept;

    Scheduler& sched_;
    Oscillators osc_;
    std::uint32_t cr_ = 0, pllcfgr_ = 0, cfgr_ = 0, cir_ = 0, bdcr_ = 0, csr_ = 0, sscgr_ = 0,
                  plli2scfgr_ = 0, dckcfgr_ = 0;
    // AHB1, AHB2, APB1, APB2: enable, reset and low-power enable registers,
    // and the bits that exist in each.
    std::uint32_t enr_[4]{}, rstr_[4]{}, lpenr_[4]{}, mask_[4]{};
    Oscillator osc_state_[kOscCount]{};
    stm32f411::SysclkSource sws_ = stm32f411::SysclkSource::Hsi;
    stm32f411::Clocks clocks_{};
    std::vector<std::string> limits_;  // limits passed as last reported
    bool irq_level_ = false;
};

}  // namespace tw
