#pragma once
// Flash interface registers (RM0383 3.8): FLASH_ACR with LATENCY (wait
// states, checked by RCC against HCLK and the supply range), PRFTEN, ICEN,
// DCEN and the cache resets. The access time is not modelled: the core's
// instruction timing is that of zero-wait-state memory whatever LATENCY,
// as if the prefetch buffer and the caches always hit. Programming and
// erasing are not modelled: KEYR, OPTKEYR, SR, CR and OPTCR read their
// reset values (CR and OPTCR locked) and writes to them are reported.
#include <cstdint>
#include <functional>

#include "../core/peripheral.hpp"
#include "../core/regs.hpp"

namespace tw {

namespace flash_reg {
using reg::Access;
using reg::Field;
inline constexpr Field LATENCY{"LATENCY", 0, 4}, PRFTEN{"PRFTEN", 8}, ICEN{"ICEN", 9},
    DCEN{"DCEN", 10}, ICRST{"ICRST", 11}, DCRST{"DCRST", 12};
inline constexpr Field kAcr[] = {LATENCY, PRFTEN, ICEN, DCEN, ICRST, DCRST};
inline constexpr reg::Register ACR{"FLASH_ACR", 0x00, 0, kAcr};
inline constexpr std::uint32_t kSr = 0x0C, kCr = 0x10, kCrReset = 0x80000000u, kOptcr = 0x14,
                               kOptcrReset = 0x0FFFAAEDu;
}  // namespace flash_reg

class FlashInterface final : public Peripheral {
public:
    explicit FlashInterface(Diagnostics& diag) : Peripheral(diag) {}
    std::string_view name() const override { return "FLASH"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override { acr_ = flash_reg::ACR.reset; }

    unsigned latency() const noexcept { return flash_reg::LATENCY.get(acr_); }
    // LATENCY changed.
    std::function<void()> on_change;

private:
    std::uint32_t acr_ = 0;
};

}  // namespace tw
