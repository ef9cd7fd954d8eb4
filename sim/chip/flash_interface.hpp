#pragma once
// Flash interface registers (RM0383 3.8): FLASH_ACR with LATENCY (wait
// states, checked by RCC against HCLK and the supply range), PRFTEN, ICEN,
// DCEN and the cache resets (pulses: they read 0). The access time is not
// modelled: the core's instruction timing is that of zero-wait-state memory
// whatever LATENCY, as if the prefetch buffer and the caches always hit.
// Programming and erasing are not modelled: KEYR, OPTKEYR, SR, CR and OPTCR
// read their reset values (CR and OPTCR locked) and every write to them is
// reported and ignored.
#include <cstdint>
#include <functional>

#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"

namespace tw {

namespace flash_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
inline constexpr Feature kAccessTime{"the access time (wait states, prefetch buffer, caches)",
                                     "instruction timing is that of zero-wait-state memory",
                                     false},
    kProgramming{"programming and erasing the flash (KEYR, OPTKEYR, SR, CR, OPTCR)",
                 "writes are ignored"};
inline constexpr const Feature* kFeatures[] = {&kAccessTime, &kProgramming};
// 3.8.1 FLASH_ACR
inline constexpr Field LATENCY{"LATENCY", 0, 4}, PRFTEN{"PRFTEN", 8}, ICEN{"ICEN", 9},
    DCEN{"DCEN", 10}, ICRST{"ICRST", 11, 1, Access::wo}, DCRST{"DCRST", 12, 1, Access::wo};
inline constexpr Field kAcr[] = {LATENCY, PRFTEN, ICEN, DCEN, ICRST, DCRST};
// 3.8.2 .. 3.8.6
inline constexpr Field kKeyr[] = {{"KEY", 0, 32, Access::wo}};
inline constexpr Field kOptkeyr[] = {{"OPTKEY", 0, 32, Access::wo}};
inline constexpr Field kSr[] = {{"EOP", 0, 1, Access::rc_w1},    {"OPERR", 1, 1, Access::rc_w1},
                                {"WRPERR", 4, 1, Access::rc_w1}, {"PGAERR", 5, 1, Access::rc_w1},
                                {"PGPERR", 6, 1, Access::rc_w1}, {"PGSERR", 7, 1, Access::rc_w1},
                                {"RDERR", 8, 1, Access::rc_w1},  {"BSY", 16, 1, Access::ro}};
inline constexpr Field kCr[] = {{"PG", 0},     {"SER", 1},    {"MER", 2},
                                {"SNB", 3, 4}, {"PSIZE", 8, 2}, {"STRT", 16},
                                {"EOPIE", 24}, {"ERRIE", 25}, {"LOCK", 31}};
inline constexpr Field kOptcr[] = {{"OPTLOCK", 0},    {"OPTSTRT", 1},    {"BOR_LEV", 2, 2},
                                   {"WDG_SW", 5},     {"nRST_STOP", 6},  {"nRST_STDBY", 7},
                                   {"RDP", 8, 8},     {"nWRP", 16, 8},   {"SPRMOD", 31}};
inline constexpr reg::Register ACR{"ACR", 0x00, 0, kAcr, "access control register"},
    KEYR{"KEYR", 0x04, 0, kKeyr, "key register"},
    OPTKEYR{"OPTKEYR", 0x08, 0, kOptkeyr, "option key register"},
    SR{"SR", 0x0C, 0, kSr, "status register"},
    CR{"CR", 0x10, 0x80000000u, kCr, "control register"},
    OPTCR{"OPTCR", 0x14, 0x0FFFAAEDu, kOptcr, "option control register"};
inline constexpr reg::Register kRegisters[] = {ACR, KEYR, OPTKEYR, SR, CR, OPTCR};
inline constexpr reg::BlockMap kMap{"flash-unmodelled", kRegisters, kFeatures};
}  // namespace flash_reg

class FlashInterface final : public Peripheral {
public:
    explicit FlashInterface(Diagnostics& diag);
    std::string_view name() const override { return "FLASH"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    void reset() override { regs_.reset(); }
    const reg::BankCore* registers() const noexcept override { return &regs_; }

    unsigned latency() const noexcept { return flash_reg::LATENCY.get(regs_[flash_reg::ACR]); }
    // LATENCY changed.
    std::function<void()> on_change;

private:
    static const reg::Behaviour<FlashInterface>& behaviour();
    void wrote_acr(const reg::Write& w);
    void wrote_programming(const reg::Write& w);

    reg::Bank<FlashInterface> regs_;
};

}  // namespace tw
