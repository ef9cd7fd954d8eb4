#pragma once
// System configuration controller (RM0383 chapter 7): the EXTI line
// multiplexers EXTICR1..EXTICR4 (line n takes pin n of port A, B, C, D, E or
// H: codes 0000..0100 and 0111), MEMRMP, PMC and the I/O compensation cell
// CMPCR. Its registers sit behind the SYSCFGEN clock gate (RCC_APB2ENR bit
// 14); the multiplexers keep their selection with the clock off.
// MEMRMP reads MEM_MODE = 00 (boot from main flash). The compensation cell
// is ready (READY = 1) as soon as CMP_PD is set. What the model leaves out
// is declared with the registers below; a code of EXTICR that selects no
// port of this package is reported once ("syscfg-unmodelled").
#include <cstdint>
#include <functional>
#include <vector>

#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"

namespace tw {

namespace syscfg_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
inline constexpr Feature kRemap{"memory remap (MEM_MODE)"},
    kAdc1dc2{"ADC1DC2", "no ADC on this board"},
    kCompensationStartup{"the compensation cell's start-up time", "READY follows CMP_PD at once",
                         false};
inline constexpr const Feature* kFeatures[] = {&kRemap, &kAdc1dc2, &kCompensationStartup};
// 7.2.1 .. 7.2.7
inline constexpr Field MEM_MODE{"MEM_MODE", 0, 2}, ADC1DC2{"ADC1DC2", 16, 1, Access::rw, &kAdc1dc2},
    EXTI0{"EXTI0", 0, 4}, CMP_PD{"CMP_PD", 0}, READY{"READY", 8, 1, Access::ro};
inline constexpr Field kMemrmpFields[] = {MEM_MODE};
inline constexpr Field kPmcFields[] = {ADC1DC2};
// EXTICRn holds lines 4(n-1) .. 4(n-1)+3 (EXTIx names line x).
inline constexpr Field kExticrFields[] = {EXTI0, EXTI0.at(1, 4), EXTI0.at(2, 4), EXTI0.at(3, 4)};
inline constexpr Field kCmpcrFields[] = {CMP_PD, READY};
inline constexpr reg::Register MEMRMP{"MEMRMP", 0x00, 0, kMemrmpFields, "memory remap register"},
    PMC{"PMC", 0x04, 0, kPmcFields, "peripheral mode configuration register"},
    EXTICR{.name = "EXTICR",
           .offset = 0x08,
           .fields = kExticrFields,
           .description = "external interrupt configuration registers",
           .count = 4,
           .first = 1},
    CMPCR{"CMPCR", 0x20, 0, kCmpcrFields, "compensation cell control register"};
inline constexpr reg::Register kRegisters[] = {MEMRMP, PMC, EXTICR, CMPCR};
inline constexpr reg::BlockMap kMap{"syscfg-unmodelled", kRegisters, kFeatures};
}  // namespace syscfg_reg

class Syscfg final : public Peripheral {
public:
    explicit Syscfg(Diagnostics& diag);

    std::string_view name() const override { return "SYSCFG"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    void reset() override;
    const reg::BankCore* registers() const noexcept override { return &regs_; }

    // The port letter EXTI line 0..15 takes its pin from ('A'..'E', 'H'), or
    // 0 for a code with no port on this package.
    char exti_port(int line) const noexcept;
    // Called with the line number when a line's selection changes.
    void on_exti_change(std::function<void(int)> listener) {
        listeners_.push_back(std::move(listener));
    }

private:
    static const reg::Behaviour<Syscfg>& behaviour();
    void wrote_memrmp(const reg::Write& w);
    void wrote_exticr(const reg::Write& w);
    void wrote_cmpcr(const reg::Write& w);
    void selection_changed(int line);

    reg::Bank<Syscfg> regs_;
    std::vector<std::function<void(int)>> listeners_;
    bool port_warned_ = false;
};

}  // namespace tw
