#include "syscfg.hpp"

#include <fmt/format.h>

namespace tw {

namespace {
using namespace syscfg_reg;
constexpr std::uint32_t kMemrmp = MEMRMP.offset, kPmc = PMC.offset, kExticr1 = EXTICR1.offset,
                        kExticr4 = EXTICR4.offset, kCmpcr = CMPCR.offset;
constexpr unsigned kWarnRemap = 1u << 0, kWarnAdc = 1u << 1, kWarnPort = 1u << 2;
}  // namespace

Syscfg::Syscfg(Diagnostics& diag) : Peripheral(diag) {
    reset();
}

void Syscfg::reset() {
    memrmp_ = MEMRMP.reset;
    pmc_ = PMC.reset;
    cmpcr_ = CMPCR.reset;
    for (int i = 0; i < 4; ++i) {
        const bool changed = exticr_[i] != 0;
        exticr_[i] = 0;
        if (changed) {
            for (int l = 4 * i; l < 4 * i + 4; ++l) {
                for (auto& f : listeners_) {
                    f(l);
                }
            }
        }
    }
    warned_ = 0;
}

char Syscfg::exti_port(int line) const noexcept {
    if (line < 0 || line > 15) {
        return 0;
    }
    switch (EXTI0.at(static_cast<unsigned>(line % 4), 4).get(exticr_[line / 4])) {
        case 0:
            return 'A';
        case 1:
            return 'B';
        case 2:
            return 'C';
        case 3:
            return 'D';
        case 4:
            return 'E';
        case 7:
            return 'H';
        default:
            return 0;
    }
}

std::uint32_t Syscfg::read(std::uint32_t offset, unsigned size) {
    const std::uint32_t reg = offset & ~3u;
    std::uint32_t v = 0;
    if (reg == kMemrmp) {
        v = memrmp_;
    } else if (reg == kPmc) {
        v = pmc_;
    } else if (reg >= kExticr1 && reg <= kExticr4) {
        v = exticr_[(reg - kExticr1) / 4];
    } else if (reg == kCmpcr) {
        v = cmpcr_;
    } else {
        return unmodelled(offset, false);
    }
    return lane(v, offset, size);
}

void Syscfg::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t reg = offset & ~3u;
    if (reg == kMemrmp) {
        memrmp_ = reg::apply_write(MEMRMP.fields, memrmp_, merge(memrmp_, offset, size, value)) &
                  reg::implemented(MEMRMP.fields);
        if (MEM_MODE.get(memrmp_) != 0) {
            warn_once(kWarnRemap, fmt::format("memory remap (MEM_MODE) not modelled; MEM_MODE = "
                                              "{:02b}, flash stays at address 0",
                                              MEM_MODE.get(memrmp_)));
        }
    } else if (reg == kPmc) {
        pmc_ = merge(pmc_, offset, size, value) & reg::implemented(PMC.fields);
        if (pmc_ != 0) {
            warn_once(kWarnAdc, "ADC1DC2 not modelled (no ADC on this board)");
        }
    } else if (reg >= kExticr1 && reg <= kExticr4) {
        const auto i = (reg - kExticr1) / 4;
        const std::uint32_t before = exticr_[i];
        exticr_[i] = merge(before, offset, size, value) & reg::implemented(EXTICR1.fields);
        for (int k = 0; k < 4; ++k) {
            const int line = static_cast<int>(4 * i) + k;
            const Field f = EXTI0.at(static_cast<unsigned>(k), 4);
            if (f.get(exticr_[i]) == f.get(before)) {
                continue;
            }
            if (exti_port(line) == 0) {
                warn_once(kWarnPort, fmt::format("EXTICR code {:04b} for line {} selects no port "
                                                 "of this package; the line stays low",
                                                 f.get(exticr_[i]), line));
            }
            for (auto& l : listeners_) {
                l(line);
            }
        }
    } else if (reg == kCmpcr) {
        const std::uint32_t v = merge(cmpcr_, offset, size, value);
        // READY follows CMP_PD at once (the cell's start-up time is not modelled).
        cmpcr_ = (v & CMP_PD) != 0 ? (CMP_PD | READY) : 0u;
    } else {
        unmodelled(offset, true);
    }
}

void Syscfg::warn_once(unsigned what, const std::string& message) {
    if ((warned_ & what) == 0) {
        warned_ |= what;
        diag_.warn("syscfg-unmodelled", fmt::format("SYSCFG: {}", message));
    }
}

}  // namespace tw
