#include "flash_interface.hpp"

#include <fmt/format.h>

namespace tw {

using namespace flash_reg;

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned size) {
    switch (offset & ~3u) {
        case ACR.offset:
            return lane(acr_, offset, size);
        case 0x04:  // KEYR (write-only)
        case 0x08:  // OPTKEYR (write-only)
        case kSr:
            return lane(0, offset, size);
        case kCr:
            return lane(kCrReset, offset, size);
        case kOptcr:
            return lane(kOptcrReset, offset, size);
        default:
            return unmodelled(offset, false);
    }
}

void FlashInterface::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    switch (offset & ~3u) {
        case ACR.offset: {
            // The cache resets are pulses: they read 0.
            const std::uint32_t next = merge(acr_, offset, size, value) & reg::implemented(kAcr) &
                                       ~(ICRST.mask() | DCRST.mask());
            const bool changed = LATENCY.get(next) != LATENCY.get(acr_);
            if (LATENCY.get(next) > 7) {
                diag_.warn("clock-tree", fmt::format("FLASH_ACR.LATENCY = {}: the STM32F411 has "
                                                     "0..7 wait states",
                                                     LATENCY.get(next)));
            }
            acr_ = next;
            if (changed && on_change) {
                on_change();
            }
            break;
        }
        case 0x04:
        case 0x08:
        case kSr:
        case kCr:
        case kOptcr:
            diag_.warn("unmodelled-register",
                       fmt::format("FLASH offset 0x{:02X} written with 0x{:X}: programming and "
                                   "erasing the flash are not modelled; ignored",
                                   offset & ~3u, value));
            break;
        default:
            unmodelled(offset, true);
            break;
    }
}

}  // namespace tw
