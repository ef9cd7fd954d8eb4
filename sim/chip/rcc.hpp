#pragma once
// Reset and clock control: only the peripheral clock enables matter on this
// board (the clock tree stays at its reset state: HSI 16 MHz, no PLL, all
// prescalers 1). CR, PLLCFGR and CFGR read their reset values and keep what
// is written without acting on it; a write that would change the clock tree
// is reported, since nothing on the board models another clock.
#include <cstdint>

#include "../core/peripheral.hpp"

namespace tw {

enum class ClockBus : std::uint8_t { AHB1, APB1, APB2 };

// Enable bits used by the board (RM0383 6.3.9, 6.3.11, 6.3.12).
namespace rcc_bit {
inline constexpr unsigned GPIOA = 0, GPIOB = 1;                        // AHB1ENR
inline constexpr unsigned TIM2 = 0, TIM3 = 1, USART2 = 17, I2C1 = 21;  // APB1ENR
}  // namespace rcc_bit

class Rcc final : public Peripheral {
public:
    explicit Rcc(Diagnostics& diag) : Peripheral(diag) { reset(); }
    std::string_view name() const override { return "RCC"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;

    bool enabled(ClockBus bus, unsigned bit) const noexcept;

    std::uint32_t ahb1enr() const noexcept { return ahb1enr_; }
    std::uint32_t apb1enr() const noexcept { return apb1enr_; }
    std::uint32_t apb2enr() const noexcept { return apb2enr_; }

private:
    std::uint32_t cr_ = 0, pllcfgr_ = 0, cfgr_ = 0;
    std::uint32_t ahb1enr_ = 0, apb1enr_ = 0, apb2enr_ = 0;
};

}  // namespace tw
