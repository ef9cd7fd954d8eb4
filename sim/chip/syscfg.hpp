#pragma once
// System configuration controller (RM0383 chapter 7): the EXTI line
// multiplexers EXTICR1..EXTICR4 (line n takes pin n of port A, B, C, D, E or
// H: codes 0000..0100 and 0111), MEMRMP, PMC and the I/O compensation cell
// CMPCR. Its registers sit behind the SYSCFGEN clock gate (RCC_APB2ENR bit
// 14); the multiplexers keep their selection with the clock off.
// MEMRMP reads MEM_MODE = 00 (boot from main flash). Not modelled
// ("syscfg-unmodelled", once each): a memory remap (MEM_MODE != 00: the
// alias at 0 stays on flash), ADC1DC2 (kept, no effect). The compensation
// cell is ready (READY = 1) as soon as CMP_PD is set: its start-up time is
// not modelled.
#include <cstdint>
#include <functional>
#include <vector>

#include "../core/peripheral.hpp"
#include "../core/regs.hpp"

namespace tw {

namespace syscfg_reg {
using reg::Access;
using reg::Field;
inline constexpr Field MEM_MODE{"MEM_MODE", 0, 2}, ADC1DC2{"ADC1DC2", 16}, EXTI0{"EXTI0", 0, 4},
    CMP_PD{"CMP_PD", 0}, READY{"READY", 8, 1, Access::ro};
inline constexpr Field kMemrmpFields[] = {MEM_MODE};
inline constexpr Field kPmcFields[] = {ADC1DC2};
inline constexpr Field kExticrFields[] = {EXTI0, EXTI0.at(1, 4), EXTI0.at(2, 4), EXTI0.at(3, 4)};
inline constexpr Field kCmpcrFields[] = {CMP_PD, READY};
inline constexpr reg::Register MEMRMP{"MEMRMP", 0x00, 0, kMemrmpFields},
    PMC{"PMC", 0x04, 0, kPmcFields}, EXTICR1{"EXTICR1", 0x08, 0, kExticrFields},
    EXTICR4{"EXTICR4", 0x14, 0, kExticrFields}, CMPCR{"CMPCR", 0x20, 0, kCmpcrFields};
}  // namespace syscfg_reg

class Syscfg final : public Peripheral {
public:
    explicit Syscfg(Diagnostics& diag);

    std::string_view name() const override { return "SYSCFG"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;

    // The port letter EXTI line 0..15 takes its pin from ('A'..'E', 'H'), or
    // 0 for a code with no port on this package.
    char exti_port(int line) const noexcept;
    // Called with the line number when a line's selection changes.
    void on_exti_change(std::function<void(int)> listener) {
        listeners_.push_back(std::move(listener));
    }

private:
    void warn_once(unsigned what, const std::string& message);

    std::uint32_t memrmp_ = 0, pmc_ = 0, cmpcr_ = 0;
    std::uint32_t exticr_[4] = {};
    std::vector<std::function<void(int)>> listeners_;
    unsigned warned_ = 0;
};

}  // namespace tw
