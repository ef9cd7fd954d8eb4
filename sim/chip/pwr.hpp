#pragma once
// Power controller, as far as the clocks need it (RM0383 5.4): PWR_CR with
// VOS (regulator voltage scale, which bounds HCLK) and DBP (write access to
// the backup domain: RCC_BDCR), PWR_CSR with VOSRDY (set while the main PLL
// is locked: the scale applies with the PLL on). The other fields are kept
// as written and not acted on (declared below with what they leave out).
#include <cstdint>
#include <functional>

#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"

namespace tw {

namespace pwr_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
inline constexpr Feature kLowPower{"low-power modes (LPDS, PDDS, FPDS, LPLVDS, MRLVDS)",
                                   "the core never sleeps", false},
    kPvd{"the programmable voltage detector (PVDE, PLS)", "PVDO stays 0", false},
    kWakeupPin{"the wake-up pin (EWUP)", {}, false},
    kBackupRegulator{"the backup regulator (BRE)", {}, false}, kAdcdc1{"ADCDC1", {}, false},
    kFlashSleep{"flash power-down in Stop mode (FMSSR, FISSR)", {}, false};
inline constexpr const Feature* kFeatures[] = {&kLowPower,        &kPvd,    &kWakeupPin,
                                               &kBackupRegulator, &kAdcdc1, &kFlashSleep};
// 5.4.1 PWR_CR
inline constexpr Field LPDS{"LPDS", 0}, PDDS{"PDDS", 1}, CWUF{"CWUF", 2, 1, Access::wo},
    CSBF{"CSBF", 3, 1, Access::wo}, PVDE{"PVDE", 4}, PLS{"PLS", 5, 3}, DBP{"DBP", 8},
    FPDS{"FPDS", 9}, LPLVDS{"LPLVDS", 10}, MRLVDS{"MRLVDS", 11}, ADCDC1{"ADCDC1", 13},
    VOS{"VOS", 14, 2}, FMSSR{"FMSSR", 20}, FISSR{"FISSR", 21};
inline constexpr Field kCr[] = {LPDS, PDDS,   CWUF,   CSBF,   PVDE, PLS,   DBP,
                                FPDS, LPLVDS, MRLVDS, ADCDC1, VOS,  FMSSR, FISSR};
// 5.4.2 PWR_CSR
inline constexpr Field WUF{"WUF", 0, 1, Access::ro}, SBF{"SBF", 1, 1, Access::ro},
    PVDO{"PVDO", 2, 1, Access::ro}, BRR{"BRR", 3, 1, Access::ro}, EWUP{"EWUP", 8}, BRE{"BRE", 9},
    VOSRDY{"VOSRDY", 14, 1, Access::ro};
inline constexpr Field kCsr[] = {WUF, SBF, PVDO, BRR, EWUP, BRE, VOSRDY};
// VOS resets to 10 (scale 2).
inline constexpr reg::Register CR{"CR", 0x00, 0x00008000u, kCr, "power control register"},
    CSR{"CSR", 0x04, 0x00000000u, kCsr, "power control/status register"};
inline constexpr reg::Register kRegisters[] = {CR, CSR};
inline constexpr reg::BlockMap kMap{"pwr-unmodelled", kRegisters, kFeatures};
}  // namespace pwr_reg

class Pwr final : public Peripheral {
public:
    explicit Pwr(Diagnostics& diag);
    std::string_view name() const override { return "PWR"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    void reset() override { regs_.reset(); }
    const reg::BankCore* registers() const noexcept override { return &regs_; }

    unsigned vos() const noexcept { return pwr_reg::VOS.get(regs_[pwr_reg::CR]); }
    bool backup_writable() const noexcept { return pwr_reg::DBP.test(regs_[pwr_reg::CR]); }
    // The main PLL is locked (VOSRDY follows it).
    std::function<bool()> pll_ready;
    // VOS changed.
    std::function<void()> on_change;

private:
    static const reg::Behaviour<Pwr>& behaviour();
    std::uint32_t read_csr(std::uint32_t stored, unsigned);
    void wrote_cr(const reg::Write& w);

    reg::Bank<Pwr> regs_;
};

}  // namespace tw
