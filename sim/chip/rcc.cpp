#include "rcc.hpp"

#include <fmt/format.h>

namespace tw {

namespace {
constexpr std::uint32_t kCr = 0x00, kPllcfgr = 0x04, kCfgr = 0x08, kAhb1enr = 0x30, kApb1enr = 0x40,
                        kApb2enr = 0x44;
// Reset values (RM0383 6.3): HSION and HSIRDY set, HSITRIM 16.
constexpr std::uint32_t kCrReset = 0x00000083u, kPllcfgrReset = 0x24003010u;
// Bits that exist in the enable registers of the F411.
constexpr std::uint32_t kAhb1Mask = 0x0060109Fu, kApb1Mask = 0x10E2C80Fu, kApb2Mask = 0x00177931u;
}  // namespace

void Rcc::reset() {
    cr_ = kCrReset;
    pllcfgr_ = kPllcfgrReset;
    cfgr_ = 0;
    ahb1enr_ = apb1enr_ = apb2enr_ = 0;
}

bool Rcc::enabled(ClockBus bus, unsigned bit) const noexcept {
    switch (bus) {
        case ClockBus::AHB1:
            return ((ahb1enr_ >> bit) & 1u) != 0;
        case ClockBus::APB1:
            return ((apb1enr_ >> bit) & 1u) != 0;
        case ClockBus::APB2:
            return ((apb2enr_ >> bit) & 1u) != 0;
    }
    return false;
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned size) {
    std::uint32_t v = 0;
    switch (offset & ~3u) {
        case kCr:
            v = cr_;
            break;
        case kPllcfgr:
            v = pllcfgr_;
            break;
        case kCfgr:
            v = cfgr_;
            break;
        case kAhb1enr:
            v = ahb1enr_;
            break;
        case kApb1enr:
            v = apb1enr_;
            break;
        case kApb2enr:
            v = apb2enr_;
            break;
        default:
            return unmodelled(offset, false);
    }
    return lane(v, offset, size);
}

void Rcc::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    switch (offset & ~3u) {
        case kCr:
        case kPllcfgr:
        case kCfgr: {
            std::uint32_t& r = (offset & ~3u) == kCr        ? cr_
                               : (offset & ~3u) == kPllcfgr ? pllcfgr_
                                                            : cfgr_;
            const std::uint32_t next = merge(r, offset, size, value);
            if (next != r) {
                diag_.warn(
                    "clock-tree",
                    fmt::format("RCC offset 0x{:02X} written with 0x{:08X}: the board keeps the "
                                "16 MHz HSI clock tree",
                                offset & ~3u, next));
            }
            r = next;
            break;
        }
        case kAhb1enr:
            ahb1enr_ = merge(ahb1enr_, offset, size, value) & kAhb1Mask;
            break;
        case kApb1enr:
            apb1enr_ = merge(apb1enr_, offset, size, value) & kApb1Mask;
            break;
        case kApb2enr:
            apb2enr_ = merge(apb2enr_, offset, size, value) & kApb2Mask;
            break;
        default:
            unmodelled(offset, true);
            break;
    }
}

}  // namespace tw
