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
// on an unmasked line, sets the line's PR bit. The same on a line whose
// event mask is set (EMR = 1) sends an event pulse to the core, which wakes
// it from WFE or sets its event register (RM0383 10.2.3, 10.3.2, 10.3.5);
// an event sets no pending bit. The interrupt requests are
// levels: a group's IRQ is asserted while PR & IMR has a bit in the group
// (EXTI0..EXTI4 one line each, EXTI9_5, EXTI15_10, PVD, RTC alarm, OTG FS
// wake-up, tamper, RTC wake-up). Writing 1 to a PR bit clears it and the
// line's SWIER bit. An edge acts at the cycle the level changes (the
// synchronisation delay of the input is not modelled). What else the model
// leaves out is declared with the registers below.
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"

namespace tw {

namespace exti_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
inline constexpr Feature kLineSources{"the sources of lines 16..22 (PVD, RTC, USB OTG FS wake-up)",
                                      "only SWIER sets them", false},
    kSyncDelay{"the input synchronisation delay", "an edge acts at the cycle it happens", false};
inline constexpr const Feature* kFeatures[] = {&kLineSources, &kSyncDelay};

// One bit per line: 0..18, 21, 22 (bits 19, 20 and 23..31 reserved).
inline constexpr int kLineCount = 21;
constexpr unsigned line_bit(int i) {
    return i < 19 ? static_cast<unsigned>(i) : static_cast<unsigned>(i) + 2u;
}
constexpr std::array<Field, kLineCount> line_fields(const std::string_view (&names)[kLineCount],
                                                    Access access) {
    std::array<Field, kLineCount> f{};
    for (int i = 0; i < kLineCount; ++i) {
        f[static_cast<std::size_t>(i)] = Field{names[i], line_bit(i), 1, access};
    }
    return f;
}
inline constexpr std::string_view kMr[kLineCount] = {
    "MR0",  "MR1",  "MR2",  "MR3",  "MR4",  "MR5",  "MR6",  "MR7",  "MR8",  "MR9", "MR10",
    "MR11", "MR12", "MR13", "MR14", "MR15", "MR16", "MR17", "MR18", "MR21", "MR22"};
inline constexpr std::string_view kTr[kLineCount] = {
    "TR0",  "TR1",  "TR2",  "TR3",  "TR4",  "TR5",  "TR6",  "TR7",  "TR8",  "TR9", "TR10",
    "TR11", "TR12", "TR13", "TR14", "TR15", "TR16", "TR17", "TR18", "TR21", "TR22"};
inline constexpr std::string_view kSwier[kLineCount] = {
    "SWIER0",  "SWIER1",  "SWIER2",  "SWIER3",  "SWIER4",  "SWIER5",  "SWIER6",
    "SWIER7",  "SWIER8",  "SWIER9",  "SWIER10", "SWIER11", "SWIER12", "SWIER13",
    "SWIER14", "SWIER15", "SWIER16", "SWIER17", "SWIER18", "SWIER21", "SWIER22"};
inline constexpr std::string_view kPr[kLineCount] = {
    "PR0",  "PR1",  "PR2",  "PR3",  "PR4",  "PR5",  "PR6",  "PR7",  "PR8",  "PR9", "PR10",
    "PR11", "PR12", "PR13", "PR14", "PR15", "PR16", "PR17", "PR18", "PR21", "PR22"};
inline constexpr auto kMrFields = line_fields(kMr, Access::rw);
inline constexpr auto kTrFields = line_fields(kTr, Access::rw);
inline constexpr auto kSwierFields = line_fields(kSwier, Access::rw);
inline constexpr auto kPrFields = line_fields(kPr, Access::rc_w1);
inline constexpr reg::Register IMR{"IMR", 0x00, 0, kMrFields, "interrupt mask register"},
    EMR{"EMR", 0x04, 0, kMrFields, "event mask register"},
    RTSR{"RTSR", 0x08, 0, kTrFields, "rising trigger selection register"},
    FTSR{"FTSR", 0x0C, 0, kTrFields, "falling trigger selection register"},
    SWIER{"SWIER", 0x10, 0, kSwierFields, "software interrupt event register"},
    PR{"PR", 0x14, 0, kPrFields, "pending register"};
inline constexpr reg::Register kRegisters[] = {IMR, EMR, RTSR, FTSR, SWIER, PR};
inline constexpr reg::BlockMap kMap{"exti-unmodelled", kRegisters, kFeatures};
}  // namespace exti_reg

class Exti final : public Peripheral {
public:
    static constexpr int kLines = 23;
    // irq_of_line: the NVIC interrupt of each line (-1: none), from the
    // chip's vector table.
    Exti(Diagnostics& diag, IrqSink& irqs, std::array<int, kLines> irq_of_line);

    std::string_view name() const override { return "EXTI"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    void reset() override;
    const reg::BankCore* registers() const noexcept override { return &regs_; }

    // ---- chip side: the level on line 0..22 now (the edge detector sees it)
    void set_line(int line, bool level);
    // The event output to the core (its RXEV input): one call per pulse.
    std::function<void()> on_event;

    // ---- state for tests and reports
    std::uint32_t pending() const noexcept { return regs_[exti_reg::PR]; }
    bool line_level(int line) const { return levels_.at(line); }
    // Edges that set a pending bit, and event pulses, per line, since reset.
    std::uint64_t requests(int line) const { return requests_.at(line); }
    std::uint64_t events(int line) const { return events_.at(line); }

private:
    static const reg::Behaviour<Exti>& behaviour();
    void wrote_swier(const reg::Write& w);
    void wrote_pr(const reg::Write& w);
    void request(std::uint32_t bits);
    void send_events(std::uint32_t bits);
    void wrote(const reg::Register&) { update_irqs(); }
    void update_irqs();

    reg::Bank<Exti> regs_;
    IrqSink& irqs_;
    std::array<int, kLines> irq_of_line_;
    std::array<bool, kLines> levels_{};
    std::array<std::uint64_t, kLines> requests_{}, events_{};
    std::array<bool, 96> irq_level_{};
};

}  // namespace tw
