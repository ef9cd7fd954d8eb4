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
// its own (PINRSTF; SFTRSTF, IWDGRSTF, WWDGRSTF for SYSRESETREQ and the
// watchdogs). The independent watchdog keeps the LSI on once started. BDCR: LSE and the RTC clock selection,
// write-protected unless PWR_CR.DBP is set.
//
// What the model leaves out is declared with the registers below.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"
#include "core/scheduler.hpp"
#include "chip/clock_tree.hpp"
#include "chip/stm32f411.hpp"

namespace tw {

namespace rcc_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
inline constexpr Feature kCss{"the clock security system (CSSON)", "the HSE never fails", false},
    kSpreadSpectrum{"spread spectrum (SSCGR.SSCGEN)", "the PLL runs unmodulated"},
    kLowPowerEnables{"the low-power clock enables (xxxLPENR)", "the core never sleeps", false},
    kI2sClocks{"the I2S clocks (PLLI2S output, I2SSRC)", "PLLI2S locks, nothing uses it", false},
    kRtc{"the RTC and its prescaler (RTCSEL, RTCEN, RTCPRE)", {}, false},
    kHsiTrim{"HSI trimming (HSITRIM)", "the HSI stays at 16 MHz", false};
inline constexpr const Feature* kFeatures[] = {&kCss,       &kSpreadSpectrum, &kLowPowerEnables,
                                               &kI2sClocks, &kRtc,            &kHsiTrim};
// RM0383 6.3.1 RCC_CR
inline constexpr Field HSION{"HSION", 0}, HSIRDY{"HSIRDY", 1, 1, Access::ro},
    HSITRIM{"HSITRIM", 3, 5}, HSICAL{"HSICAL", 8, 8, Access::ro}, HSEON{"HSEON", 16},
    HSERDY{"HSERDY", 17, 1, Access::ro}, HSEBYP{"HSEBYP", 18}, CSSON{"CSSON", 19},
    PLLON{"PLLON", 24}, PLLRDY{"PLLRDY", 25, 1, Access::ro}, PLLI2SON{"PLLI2SON", 26},
    PLLI2SRDY{"PLLI2SRDY", 27, 1, Access::ro};
inline constexpr Field kCr[] = {HSION,  HSIRDY, HSITRIM, HSICAL, HSEON,    HSERDY,
                                HSEBYP, CSSON,  PLLON,   PLLRDY, PLLI2SON, PLLI2SRDY};
// 6.3.2 RCC_PLLCFGR (bit 29 reserved, reads 1)
inline constexpr Field PLLM{"PLLM", 0, 6}, PLLN{"PLLN", 6, 9}, PLLP{"PLLP", 16, 2},
    PLLSRC{"PLLSRC", 22}, PLLQ{"PLLQ", 24, 4};
inline constexpr Field kPllcfgr[] = {PLLM, PLLN, PLLP, PLLSRC, PLLQ};
// 6.3.3 RCC_CFGR
inline constexpr Field SW{"SW", 0, 2}, SWS{"SWS", 2, 2, Access::ro}, HPRE{"HPRE", 4, 4},
    PPRE1{"PPRE1", 10, 3}, PPRE2{"PPRE2", 13, 3}, RTCPRE{"RTCPRE", 16, 5}, MCO1{"MCO1", 21, 2},
    I2SSRC{"I2SSRC", 23}, MCO1PRE{"MCO1PRE", 24, 3}, MCO2PRE{"MCO2PRE", 27, 3}, MCO2{"MCO2", 30, 2};
inline constexpr Field kCfgr[] = {SW,   SWS,    HPRE,    PPRE1,   PPRE2, RTCPRE,
                                  MCO1, I2SSRC, MCO1PRE, MCO2PRE, MCO2};
// 6.3.4 RCC_CIR: each oscillator's ready flag, its enable 8 bits up, its
// clear 16 bits up (LSI, LSE, HSI, HSE, PLL, PLLI2S from bit 0).
inline constexpr Field LSIRDYF{"LSIRDYF", 0, 1, Access::ro}, LSERDYF{"LSERDYF", 1, 1, Access::ro},
    HSIRDYF{"HSIRDYF", 2, 1, Access::ro}, HSERDYF{"HSERDYF", 3, 1, Access::ro},
    PLLRDYF{"PLLRDYF", 4, 1, Access::ro}, PLLI2SRDYF{"PLLI2SRDYF", 5, 1, Access::ro},
    CSSF{"CSSF", 7, 1, Access::ro}, LSIRDYIE{"LSIRDYIE", 8}, LSERDYIE{"LSERDYIE", 9},
    HSIRDYIE{"HSIRDYIE", 10}, HSERDYIE{"HSERDYIE", 11}, PLLRDYIE{"PLLRDYIE", 12},
    PLLI2SRDYIE{"PLLI2SRDYIE", 13}, LSIRDYC{"LSIRDYC", 16, 1, Access::wo},
    LSERDYC{"LSERDYC", 17, 1, Access::wo}, HSIRDYC{"HSIRDYC", 18, 1, Access::wo},
    HSERDYC{"HSERDYC", 19, 1, Access::wo}, PLLRDYC{"PLLRDYC", 20, 1, Access::wo},
    PLLI2SRDYC{"PLLI2SRDYC", 21, 1, Access::wo}, CSSC{"CSSC", 23, 1, Access::wo};
inline constexpr Field kCir[] = {LSIRDYF,  LSERDYF,  HSIRDYF,     HSERDYF,  PLLRDYF,  PLLI2SRDYF,
                                 CSSF,     LSIRDYIE, LSERDYIE,    HSIRDYIE, HSERDYIE, PLLRDYIE,
                                 PLLI2SRDYIE, LSIRDYC, LSERDYC,   HSIRDYC,  HSERDYC,  PLLRDYC,
                                 PLLI2SRDYC,  CSSC};
// 6.3.5 .. 6.3.16: a bit per block (the chip description's RCC bits).
inline constexpr Field kAhb1rstr[] = {{"GPIOARST", 0}, {"GPIOBRST", 1}, {"GPIOCRST", 2},
                                      {"GPIODRST", 3}, {"GPIOERST", 4}, {"GPIOHRST", 7},
                                      {"CRCRST", 12},  {"DMA1RST", 21}, {"DMA2RST", 22}};
inline constexpr Field kAhb2rstr[] = {{"OTGFSRST", 7}};
inline constexpr Field kApb1rstr[] = {
    {"TIM2RST", 0},    {"TIM3RST", 1},  {"TIM4RST", 2},  {"TIM5RST", 3},
    {"WWDGRST", 11},   {"SPI2RST", 14}, {"SPI3RST", 15}, {"USART2RST", 17},
    {"I2C1RST", 21},   {"I2C2RST", 22}, {"I2C3RST", 23}, {"PWRRST", 28}};
inline constexpr Field kApb2rstr[] = {
    {"TIM1RST", 0},    {"USART1RST", 4}, {"USART6RST", 5}, {"ADCRST", 8},
    {"SDIORST", 11},   {"SPI1RST", 12},  {"SPI4RST", 13},  {"SYSCFGRST", 14},
    {"TIM9RST", 16},   {"TIM10RST", 17}, {"TIM11RST", 18}, {"SPI5RST", 20}};
inline constexpr Field kAhb1enr[] = {{"GPIOAEN", 0}, {"GPIOBEN", 1}, {"GPIOCEN", 2},
                                     {"GPIODEN", 3}, {"GPIOEEN", 4}, {"GPIOHEN", 7},
                                     {"CRCEN", 12},  {"DMA1EN", 21}, {"DMA2EN", 22}};
inline constexpr Field kAhb2enr[] = {{"OTGFSEN", 7}};
inline constexpr Field kApb1enr[] = {
    {"TIM2EN", 0},   {"TIM3EN", 1},  {"TIM4EN", 2},  {"TIM5EN", 3},
    {"WWDGEN", 11},  {"SPI2EN", 14}, {"SPI3EN", 15}, {"USART2EN", 17},
    {"I2C1EN", 21},  {"I2C2EN", 22}, {"I2C3EN", 23}, {"PWREN", 28}};
inline constexpr Field kApb2enr[] = {
    {"TIM1EN", 0},   {"USART1EN", 4}, {"USART6EN", 5}, {"ADC1EN", 8},
    {"SDIOEN", 11},  {"SPI1EN", 12},  {"SPI4EN", 13},  {"SYSCFGEN", 14},
    {"TIM9EN", 16},  {"TIM10EN", 17}, {"TIM11EN", 18}, {"SPI5EN", 20}};
inline constexpr Field kAhb1lpenr[] = {
    {"GPIOALPEN", 0}, {"GPIOBLPEN", 1},  {"GPIOCLPEN", 2},  {"GPIODLPEN", 3},
    {"GPIOELPEN", 4}, {"GPIOHLPEN", 7},  {"CRCLPEN", 12},   {"FLITFLPEN", 15},
    {"SRAM1LPEN", 16}, {"DMA1LPEN", 21}, {"DMA2LPEN", 22}};
inline constexpr Field kAhb2lpenr[] = {{"OTGFSLPEN", 7}};
inline constexpr Field kApb1lpenr[] = {
    {"TIM2LPEN", 0},   {"TIM3LPEN", 1},  {"TIM4LPEN", 2},  {"TIM5LPEN", 3},
    {"WWDGLPEN", 11},  {"SPI2LPEN", 14}, {"SPI3LPEN", 15}, {"USART2LPEN", 17},
    {"I2C1LPEN", 21},  {"I2C2LPEN", 22}, {"I2C3LPEN", 23}, {"PWRLPEN", 28}};
inline constexpr Field kApb2lpenr[] = {
    {"TIM1LPEN", 0},   {"USART1LPEN", 4}, {"USART6LPEN", 5}, {"ADC1LPEN", 8},
    {"SDIOLPEN", 11},  {"SPI1LPEN", 12},  {"SPI4LPEN", 13},  {"SYSCFGLPEN", 14},
    {"TIM9LPEN", 16},  {"TIM10LPEN", 17}, {"TIM11LPEN", 18}, {"SPI5LPEN", 20}};
// 6.3.20 RCC_BDCR
inline constexpr Field LSEON{"LSEON", 0}, LSERDY{"LSERDY", 1, 1, Access::ro}, LSEBYP{"LSEBYP", 2},
    LSEMOD{"LSEMOD", 3}, RTCSEL{"RTCSEL", 8, 2}, RTCEN{"RTCEN", 15}, BDRST{"BDRST", 16};
inline constexpr Field kBdcr[] = {LSEON, LSERDY, LSEBYP, LSEMOD, RTCSEL, RTCEN, BDRST};
// 6.3.21 RCC_CSR
inline constexpr Field LSION{"LSION", 0}, LSIRDY{"LSIRDY", 1, 1, Access::ro},
    RMVF{"RMVF", 24, 1, Access::wo}, BORRSTF{"BORRSTF", 25, 1, Access::ro},
    PINRSTF{"PINRSTF", 26, 1, Access::ro}, PORRSTF{"PORRSTF", 27, 1, Access::ro},
    SFTRSTF{"SFTRSTF", 28, 1, Access::ro}, IWDGRSTF{"IWDGRSTF", 29, 1, Access::ro},
    WWDGRSTF{"WWDGRSTF", 30, 1, Access::ro}, LPWRRSTF{"LPWRRSTF", 31, 1, Access::ro};
inline constexpr std::uint32_t kResetFlags = 0xFE000000u;  // BORRSTF .. LPWRRSTF
inline constexpr Field kCsr[] = {LSION,   LSIRDY,  RMVF,     BORRSTF,  PINRSTF,
                                 PORRSTF, SFTRSTF, IWDGRSTF, WWDGRSTF, LPWRRSTF};
// 6.3.22 RCC_SSCGR, 6.3.23 RCC_PLLI2SCFGR, 6.3.24 RCC_DCKCFGR
inline constexpr Field SSCGEN{"SSCGEN", 31, 1, Access::rw, &kSpreadSpectrum};
inline constexpr Field kSscgr[] = {
    {"MODPER", 0, 13}, {"INCSTEP", 13, 15}, {"SPREADSEL", 30}, SSCGEN};
inline constexpr Field PLLI2SN{"PLLI2SN", 6, 9}, PLLI2SR{"PLLI2SR", 28, 3};
inline constexpr Field kPlli2scfgr[] = {PLLI2SN, PLLI2SR};
inline constexpr Field TIMPRE{"TIMPRE", 24};
inline constexpr Field kDckcfgr[] = {TIMPRE};

inline constexpr reg::Register CR{"CR", 0x00, 0x00000083u, kCr, "clock control register"},
    PLLCFGR{"PLLCFGR", 0x04, 0x24003010u, kPllcfgr, "PLL configuration register"},
    CFGR{"CFGR", 0x08, 0, kCfgr, "clock configuration register"},
    CIR{"CIR", 0x0C, 0, kCir, "clock interrupt register"},
    AHB1RSTR{"AHB1RSTR", 0x10, 0, kAhb1rstr, "AHB1 peripheral reset register"},
    AHB2RSTR{"AHB2RSTR", 0x14, 0, kAhb2rstr, "AHB2 peripheral reset register"},
    APB1RSTR{"APB1RSTR", 0x20, 0, kApb1rstr, "APB1 peripheral reset register"},
    APB2RSTR{"APB2RSTR", 0x24, 0, kApb2rstr, "APB2 peripheral reset register"},
    AHB1ENR{"AHB1ENR", 0x30, 0, kAhb1enr, "AHB1 peripheral clock enable register"},
    AHB2ENR{"AHB2ENR", 0x34, 0, kAhb2enr, "AHB2 peripheral clock enable register"},
    APB1ENR{"APB1ENR", 0x40, 0, kApb1enr, "APB1 peripheral clock enable register"},
    APB2ENR{"APB2ENR", 0x44, 0, kApb2enr, "APB2 peripheral clock enable register"},
    AHB1LPENR{"AHB1LPENR", 0x50, 0x0061900Fu, kAhb1lpenr,
              "AHB1 peripheral clock enable in low power mode register"},
    AHB2LPENR{"AHB2LPENR", 0x54, 0x00000080u, kAhb2lpenr,
              "AHB2 peripheral clock enable in low power mode register"},
    APB1LPENR{"APB1LPENR", 0x60, 0x10E2C80Fu, kApb1lpenr,
              "APB1 peripheral clock enable in low power mode register"},
    APB2LPENR{"APB2LPENR", 0x64, 0x00077930u, kApb2lpenr,
              "APB2 peripheral clock enable in low power mode register"},
    BDCR{"BDCR", 0x70, 0, kBdcr, "backup domain control register"},
    CSR{"CSR", 0x74, 0x0E000000u, kCsr, "clock control & status register"},
    SSCGR{"SSCGR", 0x80, 0, kSscgr, "spread spectrum clock generation register"},
    PLLI2SCFGR{"PLLI2SCFGR", 0x84, 0x24003000u, kPlli2scfgr, "PLLI2S configuration register"},
    DCKCFGR{"DCKCFGR", 0x8C, 0, kDckcfgr, "dedicated clocks configuration register"};
inline constexpr reg::Register kRegisters[] = {
    CR,      PLLCFGR,   CFGR,      CIR,       AHB1RSTR,  AHB2RSTR, APB1RSTR,
    APB2RSTR, AHB1ENR,  AHB2ENR,   APB1ENR,   APB2ENR,   AHB1LPENR, AHB2LPENR,
    APB1LPENR, APB2LPENR, BDCR,    CSR,       SSCGR,     PLLI2SCFGR, DCKCFGR};
inline constexpr reg::BlockMap kMap{"rcc-unmodelled", kRegisters, kFeatures};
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
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    // The ready flags are set by the start-up events; no read has an effect.
    bool read_repeats(std::uint32_t) const override { return true; }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    void reset() override;
    const reg::BankCore* registers() const noexcept override { return &regs_; }
    // A system reset keeps the reset flags of CSR (only a power-on reset
    // or RMVF clears them, RM0383 6.3.21).
    void system_reset() override;
    // The flags the reset that has just happened sets: PINRSTF for any
    // system reset (the chip drives NRST low for its own resets too,
    // RM0383 6.1.2), and SFTRSTF, IWDGRSTF or WWDGRSTF as well for
    // SYSRESETREQ and the watchdogs.
    enum class ResetSource : std::uint8_t { Pin, Software, IndependentWatchdog, WindowWatchdog };
    void note_system_reset(ResetSource source);

    // The independent watchdog forces the LSI on (RM0383 6.2.5) until the
    // next reset; returns the time from which the LSI runs.
    Picoseconds force_lsi();

    // The block's clock is on (blocks on the core bus always are).
    bool enabled(ClockBus bus, unsigned bit) const noexcept;
    bool enabled(const stm32f411::Block& block) const noexcept;
    // The block is held in reset by its RSTR bit.
    bool held_in_reset(ClockBus bus, unsigned bit) const noexcept;

    // The main PLL is locked (PLLRDY).
    bool pll_ready() const noexcept { return rcc_reg::PLLRDY.test(regs_[rcc_reg::CR]); }

    // ---- the clock tree as it is now
    const stm32f411::Clocks& clocks() const noexcept { return clocks_; }
    stm32f411::SysclkSource sysclk_source() const noexcept {
        return static_cast<stm32f411::SysclkSource>(rcc_reg::SWS.get(regs_[rcc_reg::CFGR]));
    }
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
    static const reg::Behaviour<Rcc>& behaviour();
    void wrote_cr(const reg::Write& w);
    void wrote_pllcfgr(const reg::Write& w);
    void wrote_cfgr(const reg::Write& w);
    void wrote_cir(const reg::Write& w);
    void wrote_rstr(const reg::Write& w);
    void wrote_bdcr(const reg::Write& w);
    void wrote_csr(const reg::Write& w);
    void wrote_dckcfgr(const reg::Write& w);

    // The ready flag of an oscillator, where its register holds it.
    bool ready(Osc o) const noexcept;
    void set_ready(Osc o, bool ready) noexcept;
    bool on_bit(Osc o) const noexcept;
    bool source_ready(Osc o) const noexcept;  // what the oscillator runs from is there
    Picoseconds startup(Osc o) const noexcept;
    void start_or_stop(Osc o);
    void became_ready(Osc o);
    bool in_use(Osc o) const noexcept;
    void try_switch();
    void update_clocks();
    void update_irq();

    Scheduler& sched_;
    Oscillators osc_;
    reg::Bank<Rcc> regs_;
    std::array<Scheduler::Handle, kOscCount> startup_event_{};
    std::array<Picoseconds, kOscCount> ready_at_{};  // of a start-up under way
    bool lsi_forced_ = false;
    stm32f411::Clocks clocks_{};
    std::vector<std::string> limits_;  // limits passed as last reported
    bool irq_level_ = false;
};

}  // namespace tw
