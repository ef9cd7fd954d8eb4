#include "rcc.hpp"

#include <fmt/format.h>

namespace tw {

namespace {
// RM0383 6.3: offsets and reset values. HSION and HSIRDY set, HSITRIM 16.
constexpr reg::Field kWord[] = {{"", 0, 32}};
constexpr reg::Register CR{"CR", 0x00, 0x00000083u, kWord},
    PLLCFGR{"PLLCFGR", 0x04, 0x24003010u, kWord}, CFGR{"CFGR", 0x08, 0, kWord},
    AHB1ENR{"AHB1ENR", 0x30, 0, kWord}, AHB2ENR{"AHB2ENR", 0x34, 0, kWord},
    APB1ENR{"APB1ENR", 0x40, 0, kWord}, APB2ENR{"APB2ENR", 0x44, 0, kWord};
}  // namespace

Rcc::Rcc(Diagnostics& diag) : Peripheral(diag) {
    for (const auto& b : stm32f411::blocks()) {
        if (b.rcc_bit < 0) {
            continue;
        }
        const std::uint32_t bit = 1u << b.rcc_bit;
        switch (b.bus) {
            case ClockBus::AHB1:
                ahb1_mask_ |= bit;
                break;
            case ClockBus::AHB2:
                ahb2_mask_ |= bit;
                break;
            case ClockBus::APB1:
                apb1_mask_ |= bit;
                break;
            case ClockBus::APB2:
                apb2_mask_ |= bit;
                break;
            case ClockBus::Core:
                break;
        }
    }
    reset();
}

void Rcc::reset() {
    cr_ = CR.reset;
    pllcfgr_ = PLLCFGR.reset;
    cfgr_ = CFGR.reset;
    ahb1enr_ = AHB1ENR.reset;
    ahb2enr_ = AHB2ENR.reset;
    apb1enr_ = APB1ENR.reset;
    apb2enr_ = APB2ENR.reset;
}

std::uint32_t* Rcc::enable_register(ClockBus bus) noexcept {
    switch (bus) {
        case ClockBus::AHB1:
            return &ahb1enr_;
        case ClockBus::AHB2:
            return &ahb2enr_;
        case ClockBus::APB1:
            return &apb1enr_;
        case ClockBus::APB2:
            return &apb2enr_;
        case ClockBus::Core:
            break;
    }
    return nullptr;
}

bool Rcc::enabled(ClockBus bus, unsigned bit) const noexcept {
    const std::uint32_t* r = const_cast<Rcc*>(this)->enable_register(bus);
    return r == nullptr || ((*r >> bit) & 1u) != 0;
}

bool Rcc::enabled(const stm32f411::Block& block) const noexcept {
    return block.rcc_bit < 0 || enabled(block.bus, static_cast<unsigned>(block.rcc_bit));
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned size) {
    std::uint32_t v = 0;
    switch (offset & ~3u) {
        case CR.offset:
            v = cr_;
            break;
        case PLLCFGR.offset:
            v = pllcfgr_;
            break;
        case CFGR.offset:
            v = cfgr_;
            break;
        case AHB1ENR.offset:
            v = ahb1enr_;
            break;
        case AHB2ENR.offset:
            v = ahb2enr_;
            break;
        case APB1ENR.offset:
            v = apb1enr_;
            break;
        case APB2ENR.offset:
            v = apb2enr_;
            break;
        default:
            return unmodelled(offset, false);
    }
    return lane(v, offset, size);
}

void Rcc::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    switch (offset & ~3u) {
        case CR.offset:
        case PLLCFGR.offset:
        case CFGR.offset: {
            std::uint32_t& r = (offset & ~3u) == CR.offset        ? cr_
                               : (offset & ~3u) == PLLCFGR.offset ? pllcfgr_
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
        case AHB1ENR.offset:
            ahb1enr_ = merge(ahb1enr_, offset, size, value) & ahb1_mask_;
            break;
        case AHB2ENR.offset:
            ahb2enr_ = merge(ahb2enr_, offset, size, value) & ahb2_mask_;
            break;
        case APB1ENR.offset:
            apb1enr_ = merge(apb1enr_, offset, size, value) & apb1_mask_;
            break;
        case APB2ENR.offset:
            apb2enr_ = merge(apb2enr_, offset, size, value) & apb2_mask_;
            break;
        default:
            unmodelled(offset, true);
            break;
    }
}

}  // namespace tw
