#pragma once
// External interrupt/event controller (RM0383 chapter 10): 23 lines, each
// with a rising and a falling trigger (RTSR, FTSR), an interrupt mask (IMR),
// an event mask (EMR), a software trigger (SWIER) and a pending bit (PR,
// cleared by writing 1). Lines 0..15 are the GPIO pins chosen by SYSCFG's
// EXTICR (the board feeds them through set_line); 16 PVD, 17 RTC alarm,
// 18 USB OTG FS wake-up, 21 RTC tamper / time stamp, 22 RTC wake-up; 19 and
// 20 do not exist on the F411 (their bits read 0).
//
// A selected edge on an unmasked line (IMR = 1), or a 0 -> 1 write of SWIER
// on an unmasked line, sets the line's PR bit. The interrupt requests are
// levels: a group's IRQ is asserted while PR & IMR has a bit in the group
// (EXTI0..EXTI4 one line each, EXTI9_5, EXTI15_10, PVD, RTC alarm, OTG FS
// wake-up, tamper, RTC wake-up). Writing 1 to a PR bit clears it and the
// line's SWIER bit. An edge acts at the cycle the level changes (the
// synchronisation delay of the input is not modelled).
// Not modelled ("exti-unmodelled", once): event requests to the core
// (EMR: the wake-up from WFE); the sources of lines 16..22 (PVD, RTC, USB
// OTG FS are not on the board: only SWIER sets them).
#include <array>
#include <cstdint>

#include "../core/peripheral.hpp"
#include "../core/regs.hpp"

namespace tw {

namespace exti_reg {
using reg::Access;
using reg::Field;
// Lines 0..18, 21, 22 (bits 19, 20 and 23..31 reserved).
inline constexpr Field kLines[] = {{"MR0_18", 0, 19},
                                   {"", 19, 2, Access::reserved},
                                   {"MR21_22", 21, 2},
                                   {"", 23, 9, Access::reserved}};
inline constexpr Field kPrLines[] = {{"PR0_18", 0, 19, Access::w1c},
                                     {"", 19, 2, Access::reserved},
                                     {"PR21_22", 21, 2, Access::w1c},
                                     {"", 23, 9, Access::reserved}};
inline constexpr reg::Register IMR{"IMR", 0x00, 0, kLines}, EMR{"EMR", 0x04, 0, kLines},
    RTSR{"RTSR", 0x08, 0, kLines}, FTSR{"FTSR", 0x0C, 0, kLines}, SWIER{"SWIER", 0x10, 0, kLines},
    PR{"PR", 0x14, 0, kPrLines};
}  // namespace exti_reg

class Exti final : public Peripheral {
public:
    static constexpr int kLines = 23;
    // irq_of_line: the NVIC interrupt of each line (-1: none), from the
    // chip's vector table.
    Exti(Diagnostics& diag, IrqSink& irqs, std::array<int, kLines> irq_of_line);

    std::string_view name() const override { return "EXTI"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;

    // ---- chip side: the level on line 0..22 now (the edge detector sees it)
    void set_line(int line, bool level);

    // ---- state for tests and reports
    std::uint32_t pending() const noexcept { return pr_; }
    bool line_level(int line) const { return levels_.at(line); }
    // Edges that set a pending bit, per line, since reset.
    std::uint64_t requests(int line) const { return requests_.at(line); }

private:
    void request(std::uint32_t bits);
    void update_irqs();

    IrqSink& irqs_;
    std::array<int, kLines> irq_of_line_;
    std::uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0, pr_ = 0;
    std::array<bool, kLines> levels_{};
    std::array<std::uint64_t, kLines> requests_{};
    std::array<bool, 96> irq_level_{};
    bool warned_events_ = false;
};

}  // namespace tw
