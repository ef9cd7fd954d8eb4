#pragma once
// Reset and clock control: only the peripheral clock enables matter on this
// board (the clock tree stays at its reset state: HSI 16 MHz, no PLL, all
// prescalers 1). CR, PLLCFGR and CFGR read their reset values and keep what
// is written without acting on it; a write that would change the clock tree
// is reported, since nothing on the board models another clock. The enable
// registers have a bit for each block of the chip that has one.
#include <cstdint>

#include "../core/peripheral.hpp"
#include "../core/regs.hpp"
#include "stm32f411.hpp"

namespace tw {

class Rcc final : public Peripheral {
public:
    explicit Rcc(Diagnostics& diag);
    std::string_view name() const override { return "RCC"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;

    // The block's clock is on (blocks on the core bus always are).
    bool enabled(ClockBus bus, unsigned bit) const noexcept;
    bool enabled(const stm32f411::Block& block) const noexcept;

    std::uint32_t ahb1enr() const noexcept { return ahb1enr_; }
    std::uint32_t ahb2enr() const noexcept { return ahb2enr_; }
    std::uint32_t apb1enr() const noexcept { return apb1enr_; }
    std::uint32_t apb2enr() const noexcept { return apb2enr_; }

private:
    std::uint32_t* enable_register(ClockBus bus) noexcept;

    std::uint32_t cr_ = 0, pllcfgr_ = 0, cfgr_ = 0;
    std::uint32_t ahb1enr_ = 0, ahb2enr_ = 0, apb1enr_ = 0, apb2enr_ = 0;
    // Bits that exist in each enable register.
    std::uint32_t ahb1_mask_ = 0, ahb2_mask_ = 0, apb1_mask_ = 0, apb2_mask_ = 0;
};

}  // namespace tw
