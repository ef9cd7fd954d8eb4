#include "pwr.hpp"

#include <fmt/format.h>

namespace tw {

using namespace pwr_reg;

std::uint32_t Pwr::read(std::uint32_t offset, unsigned size) {
    switch (offset & ~3u) {
        case CR.offset:
            return lane(reg::read_value(kCr, cr_), offset, size);
        case CSR.offset: {
            const bool ready = pll_ready && pll_ready();
            return lane(csr_ | (ready ? VOSRDY.mask() : 0u), offset, size);
        }
        default:
            return unmodelled(offset, false);
    }
}

void Pwr::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    switch (offset & ~3u) {
        case CR.offset: {
            const std::uint32_t next = reg::apply_write(kCr, cr_, merge(cr_, offset, size, value)) &
                                       ~(CWUF.mask() | CSBF.mask());
            const bool vos_changed = VOS.get(next) != VOS.get(cr_);
            if (vos_changed && VOS.get(next) == 0) {
                diag_.warn("clock-tree", "PWR_CR.VOS = 00 is reserved: taken as scale 3");
            }
            if (vos_changed && pll_ready && pll_ready()) {
                diag_.warn("clock-tree", fmt::format("PWR_CR.VOS changed to {} with the PLL on: "
                                                     "the manual allows it only with the PLL off",
                                                     VOS.get(next)));
            }
            cr_ = next;
            if (vos_changed && on_change) {
                on_change();
            }
            break;
        }
        case CSR.offset:
            csr_ = reg::apply_write(kCsr, csr_, merge(csr_, offset, size, value));
            break;
        default:
            unmodelled(offset, true);
            break;
    }
}

}  // namespace tw
