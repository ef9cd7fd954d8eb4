#pragma once
// Power controller, as far as the clocks need it (RM0383 5.4): PWR_CR with
// VOS (regulator voltage scale, which bounds HCLK) and DBP (write access to
// the backup domain: RCC_BDCR), PWR_CSR with VOSRDY. The other fields are
// kept as written and not acted on: low-power modes, the PVD, the wake-up
// pin and the backup regulator are not modelled.
#include <cstdint>
#include <functional>

#include "../core/peripheral.hpp"
#include "../core/regs.hpp"

namespace tw {

namespace pwr_reg {
using reg::Access;
using reg::Field;
inline constexpr Field LPDS{"LPDS", 0}, PDDS{"PDDS", 1}, CWUF{"CWUF", 2, 1, Access::wo},
    CSBF{"CSBF", 3, 1, Access::wo}, PVDE{"PVDE", 4}, PLS{"PLS", 5, 3}, DBP{"DBP", 8},
    FPDS{"FPDS", 9}, LPLVDS{"LPLVDS", 10}, MRLVDS{"MRLVDS", 11}, ADCDC1{"ADCDC1", 13},
    VOS{"VOS", 14, 2}, FMSSR{"FMSSR", 20}, FISSR{"FISSR", 21};
inline constexpr Field kCr[] = {LPDS, PDDS,   CWUF,   CSBF,   PVDE, PLS,   DBP,
                                FPDS, LPLVDS, MRLVDS, ADCDC1, VOS,  FMSSR, FISSR};
inline constexpr Field WUF{"WUF", 0, 1, Access::ro}, SBF{"SBF", 1, 1, Access::ro},
    PVDO{"PVDO", 2, 1, Access::ro}, BRR{"BRR", 3, 1, Access::ro}, EWUP{"EWUP", 8}, BRE{"BRE", 9},
    VOSRDY{"VOSRDY", 14, 1, Access::ro};
inline constexpr Field kCsr[] = {WUF, SBF, PVDO, BRR, EWUP, BRE, VOSRDY};
// VOS resets to 10 (scale 2).
inline constexpr reg::Register CR{"PWR_CR", 0x00, 0x00008000u, kCr},
    CSR{"PWR_CSR", 0x04, 0x00000000u, kCsr};
}  // namespace pwr_reg

class Pwr final : public Peripheral {
public:
    explicit Pwr(Diagnostics& diag) : Peripheral(diag) { reset(); }
    std::string_view name() const override { return "PWR"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override {
        cr_ = pwr_reg::CR.reset;
        csr_ = pwr_reg::CSR.reset;
    }

    unsigned vos() const noexcept { return pwr_reg::VOS.get(cr_); }
    bool backup_writable() const noexcept { return pwr_reg::DBP.test(cr_); }
    // The main PLL is locked (VOSRDY follows it: the scale applies with the
    // PLL on).
    std::function<bool()> pll_ready;
    // VOS changed.
    std::function<void()> on_change;

private:
    std::uint32_t cr_ = 0, csr_ = 0;
};

}  // namespace tw
