#include "rcc.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace tw {

using namespace rcc_reg;
using stm32f411::SysclkSource;

namespace {
// The factory calibration the board's HSI reads in HSICAL (each chip has
// its own; this one is fixed so that runs repeat).
constexpr std::uint32_t kHsiCal = 0x68;

constexpr std::uint32_t kCrWritable = reg::bits_of(kCr, reg::Access::rw);
constexpr std::uint32_t kCfgrWritable = reg::bits_of(kCfgr, reg::Access::rw);
constexpr std::uint32_t kBdcrWritable = reg::bits_of(kBdcr, reg::Access::rw);
constexpr std::uint32_t kPllcfgrMask = 0x0F437FFFu;     // PLLM, PLLN, PLLP, PLLSRC, PLLQ
constexpr std::uint32_t kPlli2scfgrMask = 0x70007FC0u;  // PLLI2SN, PLLI2SR
constexpr std::uint32_t kSscgrMask = 0xCFFFFFFFu;

int bus_index(ClockBus bus) {
    switch (bus) {
        case ClockBus::AHB1:
            return 0;
        case ClockBus::AHB2:
            return 1;
        case ClockBus::APB1:
            return 2;
        case ClockBus::APB2:
            return 3;
        case ClockBus::Core:
            break;
    }
    return -1;
}
constexpr ClockBus kBuses[4] = {ClockBus::AHB1, ClockBus::AHB2, ClockBus::APB1, ClockBus::APB2};

// CIR flag of each oscillator (Hsi, Hse, Pll, PllI2s, Lsi, Lse order).
constexpr unsigned kCirBit[] = {2, 3, 4, 5, 0, 1};
}  // namespace

Rcc::Rcc(Diagnostics& diag, Scheduler& sched, Oscillators osc)
    : Peripheral(diag), sched_(sched), osc_(osc) {
    for (const auto& b : stm32f411::blocks()) {
        const int i = bus_index(b.bus);
        if (b.rcc_bit >= 0 && i >= 0) {
            mask_[i] |= 1u << b.rcc_bit;
        }
    }
    reset();
}

Rcc::~Rcc() {
    for (auto& o : osc_state_) {
        sched_.cancel(o.event);
    }
}

void Rcc::reset() {
    for (auto& o : osc_state_) {
        sched_.cancel(o.event);
        o.ready = false;
    }
    cr_ = CR.reset & kCrWritable;  // HSION, HSITRIM = 16
    osc_state_[Hsi].ready = true;  // the chip comes out of reset on a running HSI
    pllcfgr_ = PLLCFGR.reset;
    cfgr_ = CFGR.reset;
    cir_ = 0;
    bdcr_ = BDCR.reset;
    csr_ = CSR.reset;
    sscgr_ = SSCGR.reset;
    plli2scfgr_ = PLLI2SCFGR.reset;
    dckcfgr_ = DCKCFGR.reset;
    for (int i = 0; i < 4; ++i) {
        enr_[i] = rstr_[i] = 0;
    }
    lpenr_[0] = AHB1LPENR.reset & mask_[0];
    lpenr_[1] = AHB2LPENR.reset & mask_[1];
    lpenr_[2] = APB1LPENR.reset & mask_[2];
    lpenr_[3] = APB2LPENR.reset & mask_[3];
    sws_ = SysclkSource::Hsi;
    limits_.clear();
    irq_level_ = false;
    update_clocks();
}

void Rcc::system_reset() {
    const std::uint32_t flags = csr_ & RSTF.mask();
    reset();
    csr_ = (csr_ & ~RSTF.mask()) | flags;
}

void Rcc::note_system_reset(bool software) {
    constexpr std::uint32_t kPinrstf = 1u << 26, kSftrstf = 1u << 28;
    csr_ |= kPinrstf | (software ? kSftrstf : 0u);
}

// ------------------------------------------------------------ gates

bool Rcc::enabled(ClockBus bus, unsigned bit) const noexcept {
    const int i = bus_index(bus);
    return i < 0 || ((enr_[i] >> bit) & 1u) != 0;
}

bool Rcc::enabled(const stm32f411::Block& block) const noexcept {
    return block.rcc_bit < 0 || enabled(block.bus, static_cast<unsigned>(block.rcc_bit));
}

bool Rcc::held_in_reset(ClockBus bus, unsigned bit) const noexcept {
    const int i = bus_index(bus);
    return i >= 0 && ((rstr_[i] >> bit) & 1u) != 0;
}

// ------------------------------------------------------------ oscillators

bool Rcc::on_bit(Osc o) const noexcept {
    switch (o) {
        case Hsi:
            return HSION.test(cr_);
        case Hse:
            return HSEON.test(cr_);
        case Pll:
            return PLLON.test(cr_);
        case PllI2s:
            return PLLI2SON.test(cr_);
        case Lsi:
            return LSION.test(csr_);
        case Lse:
            return LSEON.test(bdcr_);
        case kOscCount:
            break;
    }
    return false;
}

bool Rcc::source_ready(Osc o) const noexcept {
    switch (o) {
        case Hse:
            // A clock on OSC_IN needs the bypass; a crystal needs the
            // oscillator (HSEBYP = 0).
            return HSEBYP.test(cr_) == osc_.hse_external_clock && osc_.hse_hz != 0;
        case Pll:
        case PllI2s:
            return stm32f411::pll_from_hse(pllcfgr_) ? osc_state_[Hse].ready
                                                     : osc_state_[Hsi].ready;
        case Lse:
            return osc_.lse_crystal && !LSEBYP.test(bdcr_);
        default:
            return true;
    }
}

Cycles Rcc::startup(Osc o) const noexcept {
    switch (o) {
        case Hsi:
            return from_us(kHsiStartupUs);
        case Hse:
            return osc_.hse_external_clock ? kHseBypassReadyPeriods * period_of(osc_.hse_hz)
                                           : from_us(kHseCrystalStartupUs);
        case Pll:
        case PllI2s:
            return from_us(kPllLockUs);
        case Lsi:
            return from_us(kLsiStartupUs);
        case Lse:
            return from_us(kLseStartupUs);
        case kOscCount:
            break;
    }
    return 0;
}

// An oscillator in use cannot be stopped (RM0383 6.3.1: HSION, HSEON and
// PLLON are not cleared while their clock drives SYSCLK, directly or through
// the PLL).
bool Rcc::in_use(Osc o) const noexcept {
    const bool pll_sysclk = sws_ == SysclkSource::Pll;
    const bool pll_running = osc_state_[Pll].ready || osc_state_[PllI2s].ready;
    switch (o) {
        case Hsi:
            return sws_ == SysclkSource::Hsi ||
                   (!stm32f411::pll_from_hse(pllcfgr_) && (pll_sysclk || pll_running));
        case Hse:
            return sws_ == SysclkSource::Hse ||
                   (stm32f411::pll_from_hse(pllcfgr_) && (pll_sysclk || pll_running));
        case Pll:
            return pll_sysclk;
        default:
            return false;
    }
}

// Brings one oscillator in line with its ON bit: schedules its ready flag,
// or stops it.
void Rcc::start_or_stop(Osc o) {
    auto& s = osc_state_[o];
    const bool want = on_bit(o) && source_ready(o);
    if (want && !s.ready && !sched_.pending(s.event)) {
        s.event = sched_.after(startup(o), [this, o] {
            osc_state_[o].event = {};
            if (on_bit(o) && source_ready(o)) {
                became_ready(o);
            }
        });
    } else if (!want) {
        sched_.cancel(s.event);
        if (s.ready) {
            s.ready = false;
            // What ran from it stops too.
            if (o == Hsi || o == Hse) {
                start_or_stop(Pll);
                start_or_stop(PllI2s);
            }
            update_clocks();
        }
    }
}

void Rcc::became_ready(Osc o) {
    osc_state_[o].ready = true;
    if (((cir_ >> (8 + kCirBit[o])) & 1u) != 0) {  // xxxRDYIE
        cir_ |= 1u << kCirBit[o];
        update_irq();
    }
    if (o == Hsi || o == Hse) {
        start_or_stop(Pll);
        start_or_stop(PllI2s);
    }
    try_switch();
    update_clocks();
}

// SWS follows SW once the chosen source is ready.
void Rcc::try_switch() {
    const unsigned sw = SW.get(cfgr_);
    if (sw == 3) {
        return;
    }
    const auto want = static_cast<SysclkSource>(sw);
    const Osc o = want == SysclkSource::Hsi ? Hsi : want == SysclkSource::Hse ? Hse : Pll;
    if (want != sws_ && osc_state_[o].ready) {
        sws_ = want;
    }
}

// ------------------------------------------------------------ the tree

void Rcc::update_clocks() {
    stm32f411::ClockInputs in;
    in.pllcfgr = pllcfgr_;
    in.cfgr = cfgr_;
    in.timpre = DCK_TIMPRE.test(dckcfgr_);
    in.sysclk = sws_;
    in.hse_hz = osc_.hse_hz;
    in.hse_bypass = osc_.hse_external_clock;
    in.vos = voltage_scale ? voltage_scale() : 2u;
    in.pll_on = osc_state_[Pll].ready;
    in.latency = flash_latency ? flash_latency() : 0u;
    in.vdd = osc_.vdd;
    const stm32f411::Clocks c = stm32f411::compute(in);
    const bool pll_used = sws_ == SysclkSource::Pll || PLLON.test(cr_);
    std::vector<std::string> now = stm32f411::limits_passed(in, c, pll_used);
    for (const auto& l : now) {
        if (std::find(limits_.begin(), limits_.end(), l) == limits_.end()) {
            diag_.warn("clock-tree", l);
        }
    }
    limits_ = std::move(now);
    const bool changed = c.hclk != clocks_.hclk || c.pclk1 != clocks_.pclk1 ||
                         c.pclk2 != clocks_.pclk2 || c.tim_apb1 != clocks_.tim_apb1 ||
                         c.tim_apb2 != clocks_.tim_apb2 || c.sysclk != clocks_.sysclk;
    clocks_ = c;
    if (changed && on_clocks_changed) {
        on_clocks_changed();
    }
    if (on_tree_update) {
        on_tree_update();
    }
}

namespace {
// MCOxPRE: 0xx no division, 100 /2, 101 /3, 110 /4, 111 /5.
unsigned mco_divider(unsigned pre) {
    return (pre & 4u) == 0 ? 1u : 2u + (pre & 3u);
}
}  // namespace

std::uint64_t Rcc::mco1_hz() const noexcept {
    std::uint64_t hz = 0;
    switch (MCO1.get(cfgr_)) {
        case 0:
            hz = osc_state_[Hsi].ready ? stm32f411::kHsiHz : 0;
            break;
        case 1:
            hz = osc_state_[Lse].ready ? stm32f411::kLseHz : 0;
            break;
        case 2:
            hz = osc_state_[Hse].ready ? osc_.hse_hz : 0;
            break;
        default:
            hz = osc_state_[Pll].ready ? clocks_.pll_p : 0;
            break;
    }
    return hz / mco_divider(MCO1PRE.get(cfgr_));
}

std::uint64_t Rcc::mco2_hz() const noexcept {
    std::uint64_t hz = 0;
    switch (MCO2.get(cfgr_)) {
        case 0:
            hz = clocks_.sysclk;
            break;
        case 1: {  // PLLI2S: VCO input (as the main PLL's) x PLLI2SN / PLLI2SR
            const unsigned n = (plli2scfgr_ >> 6) & 0x1FFu, r = (plli2scfgr_ >> 28) & 7u;
            hz = osc_state_[PllI2s].ready && r >= 2 ? clocks_.pll_in * n / r : 0;
            break;
        }
        case 2:
            hz = osc_state_[Hse].ready ? osc_.hse_hz : 0;
            break;
        default:
            hz = osc_state_[Pll].ready ? clocks_.pll_p : 0;
            break;
    }
    return hz / mco_divider(MCO2PRE.get(cfgr_));
}

void Rcc::update_irq() {
    const bool level = (cir_ & 0x3Fu) != 0;
    if (level != irq_level_) {
        irq_level_ = level;
        if (on_irq) {
            on_irq(level);
        }
    }
}

// ------------------------------------------------------------ registers

std::uint32_t Rcc::cr_value() const noexcept {
    return cr_ | HSICAL.put(kHsiCal) | (osc_state_[Hsi].ready ? HSIRDY.mask() : 0u) |
           (osc_state_[Hse].ready ? HSERDY.mask() : 0u) |
           (osc_state_[Pll].ready ? PLLRDY.mask() : 0u) |
           (osc_state_[PllI2s].ready ? PLLI2SRDY.mask() : 0u);
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned size) {
    const std::uint32_t o = offset & ~3u;
    std::uint32_t v = 0;
    switch (o) {
        case CR.offset:
            v = cr_value();
            break;
        case PLLCFGR.offset:
            v = pllcfgr_;
            break;
        case CFGR.offset:
            v = cfgr_ | SWS.put(static_cast<unsigned>(sws_));
            break;
        case CIR.offset:
            v = cir_;
            break;
        case AHB1RSTR.offset:
        case AHB2RSTR.offset:
            v = rstr_[(o - AHB1RSTR.offset) / 4];
            break;
        case APB1RSTR.offset:
        case APB2RSTR.offset:
            v = rstr_[2 + (o - APB1RSTR.offset) / 4];
            break;
        case AHB1ENR.offset:
        case AHB2ENR.offset:
            v = enr_[(o - AHB1ENR.offset) / 4];
            break;
        case APB1ENR.offset:
        case APB2ENR.offset:
            v = enr_[2 + (o - APB1ENR.offset) / 4];
            break;
        case AHB1LPENR.offset:
        case AHB2LPENR.offset:
            v = lpenr_[(o - AHB1LPENR.offset) / 4];
            break;
        case APB1LPENR.offset:
        case APB2LPENR.offset:
            v = lpenr_[2 + (o - APB1LPENR.offset) / 4];
            break;
        case BDCR.offset:
            v = bdcr_ | (osc_state_[Lse].ready ? LSERDY.mask() : 0u);
            break;
        case CSR.offset:
            v = csr_ | (osc_state_[Lsi].ready ? LSIRDY.mask() : 0u);
            break;
        case SSCGR.offset:
            v = sscgr_;
            break;
        case PLLI2SCFGR.offset:
            v = plli2scfgr_;
            break;
        case DCKCFGR.offset:
            v = dckcfgr_;
            break;
        default:
            return unmodelled(offset, false);
    }
    return lane(v, offset, size);
}

void Rcc::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t o = offset & ~3u;
    switch (o) {
        case CR.offset:
            write_cr(merge(cr_value(), offset, size, value));
            break;
        case PLLCFGR.offset: {
            const std::uint32_t next = merge(pllcfgr_, offset, size, value) & kPllcfgrMask;
            if (next != pllcfgr_ && (PLLON.test(cr_) || osc_state_[Pll].ready)) {
                diag_.warn("clock-tree",
                           fmt::format("RCC_PLLCFGR written with 0x{:08X} while the PLL is on: "
                                       "the manual allows it only with the PLL off; taken anyway",
                                       next));
            }
            pllcfgr_ = next;
            start_or_stop(Pll);
            update_clocks();
            break;
        }
        case CFGR.offset:
            write_cfgr(merge(cfgr_, offset, size, value));
            break;
        case CIR.offset: {
            const std::uint32_t v = merge(cir_, offset, size, value);
            cir_ = (cir_ & ~RDYIE.mask()) | (v & RDYIE.mask());
            cir_ &= ~(RDYC.get(v) & 0x3Fu);  // xxxRDYC clears xxxRDYF
            update_irq();
            break;
        }
        case AHB1RSTR.offset:
        case AHB2RSTR.offset:
            write_rstr((o - AHB1RSTR.offset) / 4,
                       merge(rstr_[(o - AHB1RSTR.offset) / 4], offset, size, value));
            break;
        case APB1RSTR.offset:
        case APB2RSTR.offset:
            write_rstr(2 + (o - APB1RSTR.offset) / 4,
                       merge(rstr_[2 + (o - APB1RSTR.offset) / 4], offset, size, value));
            break;
        case AHB1ENR.offset:
        case AHB2ENR.offset: {
            const unsigned i = (o - AHB1ENR.offset) / 4;
            enr_[i] = merge(enr_[i], offset, size, value) & mask_[i];
            break;
        }
        case APB1ENR.offset:
        case APB2ENR.offset: {
            const unsigned i = 2 + (o - APB1ENR.offset) / 4;
            enr_[i] = merge(enr_[i], offset, size, value) & mask_[i];
            break;
        }
        case AHB1LPENR.offset:
        case AHB2LPENR.offset: {
            const unsigned i = (o - AHB1LPENR.offset) / 4;
            lpenr_[i] = merge(lpenr_[i], offset, size, value) & mask_[i];
            break;
        }
        case APB1LPENR.offset:
        case APB2LPENR.offset: {
            const unsigned i = 2 + (o - APB1LPENR.offset) / 4;
            lpenr_[i] = merge(lpenr_[i], offset, size, value) & mask_[i];
            break;
        }
        case BDCR.offset:
            write_bdcr(merge(bdcr_, offset, size, value));
            break;
        case CSR.offset: {
            const std::uint32_t v = merge(csr_, offset, size, value);
            csr_ = (csr_ & ~LSION.mask()) | (v & LSION.mask());
            if (RMVF.test(v)) {
                csr_ &= ~RSTF.mask();
            }
            start_or_stop(Lsi);
            break;
        }
        case SSCGR.offset:
            sscgr_ = merge(sscgr_, offset, size, value) & kSscgrMask;
            if ((sscgr_ >> 31) != 0) {
                diag_.warn("clock-tree",
                           "RCC_SSCGR.SSCGEN: spread spectrum is not modelled; "
                           "the PLL runs unmodulated");
            }
            break;
        case PLLI2SCFGR.offset:
            plli2scfgr_ = merge(plli2scfgr_, offset, size, value) & kPlli2scfgrMask;
            break;
        case DCKCFGR.offset:
            dckcfgr_ = merge(dckcfgr_, offset, size, value) & DCK_TIMPRE.mask();
            update_clocks();
            break;
        default:
            unmodelled(offset, true);
            break;
    }
}

void Rcc::write_cr(std::uint32_t v) {
    std::uint32_t next = (cr_ & ~kCrWritable) | (v & kCrWritable);
    // HSEBYP can be written only with the HSE off.
    if (HSEON.test(cr_) || osc_state_[Hse].ready) {
        next = (next & ~HSEBYP.mask()) | (cr_ & HSEBYP.mask());
    }
    // An oscillator in use keeps running.
    if (in_use(Hsi)) {
        next |= HSION.mask();
    }
    if (in_use(Hse)) {
        next |= HSEON.mask();
    }
    if (in_use(Pll)) {
        next |= PLLON.mask();
    }
    if (HSEON.test(next) && !HSEON.test(cr_) && HSEBYP.test(next) != osc_.hse_external_clock) {
        diag_.warn("clock-tree",
                   osc_.hse_external_clock
                       ? fmt::format("HSEON without HSEBYP: the board feeds a {:g} MHz clock to "
                                     "OSC_IN, not a crystal; HSERDY stays 0",
                                     static_cast<double>(osc_.hse_hz) / 1e6)
                       : fmt::format("HSEON with HSEBYP: the board has a {:g} MHz crystal, no "
                                     "clock on OSC_IN; HSERDY stays 0",
                                     static_cast<double>(osc_.hse_hz) / 1e6));
    }
    cr_ = next;
    start_or_stop(Hsi);
    start_or_stop(Hse);
    start_or_stop(Pll);
    start_or_stop(PllI2s);
    update_clocks();
}

void Rcc::write_cfgr(std::uint32_t v) {
    cfgr_ = (cfgr_ & ~kCfgrWritable) | (v & kCfgrWritable);
    if (SW.get(cfgr_) == 3) {
        diag_.warn("clock-tree", "RCC_CFGR.SW = 11 is not allowed: SYSCLK stays where it is");
    }
    try_switch();
    update_clocks();
}

void Rcc::write_bdcr(std::uint32_t v) {
    if (backup_writable && !backup_writable()) {
        diag_.warn("backup-domain", fmt::format("RCC_BDCR written with 0x{:08X} while PWR_CR.DBP "
                                                "is 0: the backup domain is write-protected; "
                                                "ignored",
                                                v));
        return;
    }
    std::uint32_t next = (bdcr_ & ~kBdcrWritable) | (v & kBdcrWritable);
    if (BDRST.test(next)) {
        next = BDRST.mask();  // the backup domain in reset
    }
    bdcr_ = next;
    start_or_stop(Lse);
}

void Rcc::write_rstr(unsigned index, std::uint32_t v) {
    const std::uint32_t next = v & mask_[index];
    const std::uint32_t rose = next & ~rstr_[index];
    rstr_[index] = next;
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (((rose >> bit) & 1u) != 0 && on_block_reset) {
            on_block_reset(kBuses[index], bit);
        }
    }
}

}  // namespace tw
