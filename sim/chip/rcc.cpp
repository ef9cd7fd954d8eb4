#include "chip/rcc.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace tw {

using namespace rcc_reg;
using stm32f411::SysclkSource;

namespace {
// The factory calibration the board's HSI reads in HSICAL (each chip has
// its own; this one is fixed so that runs repeat).
constexpr std::uint32_t kHsiCal = 0x68;

// The enable and reset registers of each bus.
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
constexpr const reg::Register* kEnr[4] = {&AHB1ENR, &AHB2ENR, &APB1ENR, &APB2ENR};
constexpr const reg::Register* kRstr[4] = {&AHB1RSTR, &AHB2RSTR, &APB1RSTR, &APB2RSTR};

// Where each oscillator's ON bit and ready flag are (Hsi, Hse, Pll, PllI2s,
// Lsi, Lse order), and its flag in CIR.
struct OscBits {
    const reg::Register* reg;
    Field on, rdy;
    unsigned cir;  // xxxRDYF; xxxRDYIE is 8 bits up, xxxRDYC 16
};
constexpr OscBits kOsc[] = {{&CR, HSION, HSIRDY, 2},      {&CR, HSEON, HSERDY, 3},
                            {&CR, PLLON, PLLRDY, 4},      {&CR, PLLI2SON, PLLI2SRDY, 5},
                            {&CSR, LSION, LSIRDY, 0},     {&BDCR, LSEON, LSERDY, 1}};
constexpr std::uint32_t kReadyFlags = 0x3Fu;  // CIR: LSIRDYF .. PLLI2SRDYF
}  // namespace

const reg::Behaviour<Rcc>& Rcc::behaviour() {
    static constexpr reg::Hook<Rcc> kHooks[] = {
        {.reg = &CR, .write = &Rcc::wrote_cr},
        {.reg = &PLLCFGR, .write = &Rcc::wrote_pllcfgr},
        {.reg = &CFGR, .write = &Rcc::wrote_cfgr},
        {.reg = &CIR, .write = &Rcc::wrote_cir},
        {.reg = &AHB1RSTR, .write = &Rcc::wrote_rstr},
        {.reg = &AHB2RSTR, .write = &Rcc::wrote_rstr},
        {.reg = &APB1RSTR, .write = &Rcc::wrote_rstr},
        {.reg = &APB2RSTR, .write = &Rcc::wrote_rstr},
        {.reg = &BDCR, .write = &Rcc::wrote_bdcr},
        {.reg = &CSR, .write = &Rcc::wrote_csr},
        {.reg = &DCKCFGR, .write = &Rcc::wrote_dckcfgr},
    };
    static constexpr reg::Behaviour<Rcc> kBehaviour{kHooks};
    return kBehaviour;
}

Rcc::Rcc(Diagnostics& diag, Scheduler& sched, Oscillators osc)
    : Peripheral(diag), sched_(sched), osc_(osc), regs_(*this, diag, kMap, behaviour()) {
    regs_.set_reset(CR, CR.reset | HSICAL.put(kHsiCal));
    reset();
}

Rcc::~Rcc() {
    for (auto& e : startup_event_) {
        sched_.cancel(e);
    }
}

// The chip comes out of reset on a running HSI (CR resets with HSION and
// HSIRDY set, HSITRIM = 16).
void Rcc::reset() {
    for (auto& e : startup_event_) {
        sched_.cancel(e);
    }
    regs_.reset();
    lsi_forced_ = false;
    limits_.clear();
    irq_level_ = false;
    update_clocks();
}

void Rcc::system_reset() {
    const std::uint32_t flags = regs_[CSR] & kResetFlags;
    reset();
    regs_[CSR] = (regs_[CSR] & ~kResetFlags) | flags;
}

void Rcc::note_system_reset(ResetSource source) {
    std::uint32_t flags = PINRSTF.mask();
    switch (source) {
        case ResetSource::Pin:
            break;
        case ResetSource::Software:
            flags |= SFTRSTF.mask();
            break;
        case ResetSource::IndependentWatchdog:
            flags |= IWDGRSTF.mask();
            break;
        case ResetSource::WindowWatchdog:
            flags |= WWDGRSTF.mask();
            break;
    }
    regs_[CSR] |= flags;
}

Picoseconds Rcc::force_lsi() {
    lsi_forced_ = true;
    start_or_stop(Lsi);
    return ready(Lsi) ? sched_.now() : ready_at_[Lsi];
}

// ------------------------------------------------------------ gates

bool Rcc::enabled(ClockBus bus, unsigned bit) const noexcept {
    const int i = bus_index(bus);
    return i < 0 || ((regs_[*kEnr[i]] >> bit) & 1u) != 0;
}

bool Rcc::enabled(const stm32f411::Block& block) const noexcept {
    return block.rcc_bit < 0 || enabled(block.bus, static_cast<unsigned>(block.rcc_bit));
}

bool Rcc::held_in_reset(ClockBus bus, unsigned bit) const noexcept {
    const int i = bus_index(bus);
    return i >= 0 && ((regs_[*kRstr[i]] >> bit) & 1u) != 0;
}

// ------------------------------------------------------------ oscillators

bool Rcc::on_bit(Osc o) const noexcept {
    return kOsc[o].on.test(regs_[*kOsc[o].reg]) || (o == Lsi && lsi_forced_);
}

bool Rcc::ready(Osc o) const noexcept {
    return kOsc[o].rdy.test(regs_[*kOsc[o].reg]);
}

void Rcc::set_ready(Osc o, bool ready) noexcept {
    std::uint32_t& r = regs_[*kOsc[o].reg];
    r = kOsc[o].rdy.with(r, ready ? 1u : 0u);
}

bool Rcc::source_ready(Osc o) const noexcept {
    switch (o) {
        case Hse:
            // A clock on OSC_IN needs the bypass; a crystal needs the
            // oscillator (HSEBYP = 0).
            return HSEBYP.test(regs_[CR]) == osc_.hse_external_clock && osc_.hse_hz != 0;
        case Pll:
        case PllI2s:
            return stm32f411::pll_from_hse(regs_[PLLCFGR]) ? ready(Hse) : ready(Hsi);
        case Lse:
            return osc_.lse_crystal && !LSEBYP.test(regs_[BDCR]);
        default:
            return true;
    }
}

Picoseconds Rcc::startup(Osc o) const noexcept {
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
    const SysclkSource sws = sysclk_source();
    const bool pll_sysclk = sws == SysclkSource::Pll;
    const bool pll_running = ready(Pll) || ready(PllI2s);
    const bool from_hse = stm32f411::pll_from_hse(regs_[PLLCFGR]);
    switch (o) {
        case Hsi:
            return sws == SysclkSource::Hsi || (!from_hse && (pll_sysclk || pll_running));
        case Hse:
            return sws == SysclkSource::Hse || (from_hse && (pll_sysclk || pll_running));
        case Pll:
            return pll_sysclk;
        default:
            return false;
    }
}

// Brings one oscillator in line with its ON bit: schedules its ready flag,
// or stops it.
void Rcc::start_or_stop(Osc o) {
    auto& event = startup_event_[o];
    const bool want = on_bit(o) && source_ready(o);
    if (want && !ready(o) && !sched_.pending(event)) {
        ready_at_[o] = sched_.now() + startup(o);
        event = sched_.at(ready_at_[o], [this, o] {
            startup_event_[o] = {};
            if (on_bit(o) && source_ready(o)) {
                became_ready(o);
            }
        });
    } else if (!want) {
        sched_.cancel(event);
        if (ready(o)) {
            set_ready(o, false);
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
    set_ready(o, true);
    const std::uint32_t flag = 1u << kOsc[o].cir;
    if ((regs_[CIR] & (flag << 8)) != 0) {  // xxxRDYIE
        regs_[CIR] |= flag;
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
    const unsigned sw = SW.get(regs_[CFGR]);
    if (sw == 3) {
        return;
    }
    const auto want = static_cast<SysclkSource>(sw);
    const Osc o = want == SysclkSource::Hsi ? Hsi : want == SysclkSource::Hse ? Hse : Pll;
    if (want != sysclk_source() && ready(o)) {
        regs_[CFGR] = SWS.with(regs_[CFGR], sw);
    }
}

// ------------------------------------------------------------ the tree

void Rcc::update_clocks() {
    stm32f411::ClockInputs in;
    in.pllcfgr = regs_[PLLCFGR];
    in.cfgr = regs_[CFGR] & ~SWS.mask();
    in.timpre = TIMPRE.test(regs_[DCKCFGR]);
    in.sysclk = sysclk_source();
    in.hse_hz = osc_.hse_hz;
    in.hse_bypass = osc_.hse_external_clock;
    in.vos = voltage_scale ? voltage_scale() : 2u;
    in.pll_on = ready(Pll);
    in.latency = flash_latency ? flash_latency() : 0u;
    in.vdd = osc_.vdd;
    const stm32f411::Clocks c = stm32f411::compute(in);
    const bool pll_used = in.sysclk == SysclkSource::Pll || PLLON.test(regs_[CR]);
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
    const std::uint32_t cfgr = regs_[CFGR];
    switch (MCO1.get(cfgr)) {
        case 0:
            hz = ready(Hsi) ? stm32f411::kHsiHz : 0;
            break;
        case 1:
            hz = ready(Lse) ? stm32f411::kLseHz : 0;
            break;
        case 2:
            hz = ready(Hse) ? osc_.hse_hz : 0;
            break;
        default:
            hz = ready(Pll) ? clocks_.pll_p : 0;
            break;
    }
    return hz / mco_divider(MCO1PRE.get(cfgr));
}

std::uint64_t Rcc::mco2_hz() const noexcept {
    std::uint64_t hz = 0;
    const std::uint32_t cfgr = regs_[CFGR];
    switch (MCO2.get(cfgr)) {
        case 0:
            hz = clocks_.sysclk;
            break;
        case 1: {  // PLLI2S: VCO input (as the main PLL's) x PLLI2SN / PLLI2SR
            const unsigned n = PLLI2SN.get(regs_[PLLI2SCFGR]), r = PLLI2SR.get(regs_[PLLI2SCFGR]);
            hz = ready(PllI2s) && r >= 2 ? clocks_.pll_in * n / r : 0;
            break;
        }
        case 2:
            hz = ready(Hse) ? osc_.hse_hz : 0;
            break;
        default:
            hz = ready(Pll) ? clocks_.pll_p : 0;
            break;
    }
    return hz / mco_divider(MCO2PRE.get(cfgr));
}

void Rcc::update_irq() {
    const bool level = (regs_[CIR] & kReadyFlags) != 0;
    if (level != irq_level_) {
        irq_level_ = level;
        if (on_irq) {
            on_irq(level);
        }
    }
}

// ------------------------------------------------------------ registers

void Rcc::wrote_cr(const reg::Write& w) {
    std::uint32_t next = w.value;
    // HSEBYP can be written only with the HSE off.
    if (HSEON.test(w.old) || ready(Hse)) {
        next = HSEBYP.with(next, HSEBYP.get(w.old));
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
    if (HSEON.test(next) && !HSEON.test(w.old) && HSEBYP.test(next) != osc_.hse_external_clock) {
        diag_.warn("clock-tree",
                   osc_.hse_external_clock
                       ? fmt::format("HSEON without HSEBYP: the board feeds a {:g} MHz clock to "
                                     "OSC_IN, not a crystal; HSERDY stays 0",
                                     static_cast<double>(osc_.hse_hz) / 1e6)
                       : fmt::format("HSEON with HSEBYP: the board has a {:g} MHz crystal, no "
                                     "clock on OSC_IN; HSERDY stays 0",
                                     static_cast<double>(osc_.hse_hz) / 1e6));
    }
    regs_[CR] = next;
    start_or_stop(Hsi);
    start_or_stop(Hse);
    start_or_stop(Pll);
    start_or_stop(PllI2s);
    update_clocks();
}

void Rcc::wrote_pllcfgr(const reg::Write& w) {
    if (w.value != w.old && (PLLON.test(regs_[CR]) || ready(Pll))) {
        diag_.warn("clock-tree", fmt::format("RCC_PLLCFGR written with 0x{:08X} while the PLL is "
                                             "on: the manual allows it only with the PLL off; "
                                             "taken anyway",
                                             w.value));
    }
    start_or_stop(Pll);
    update_clocks();
}

void Rcc::wrote_cfgr(const reg::Write& w) {
    if (SW.get(w.value) == 3) {
        diag_.warn("clock-tree", "RCC_CFGR.SW = 11 is not allowed: SYSCLK stays where it is");
    }
    try_switch();
    update_clocks();
}

// xxxRDYC clears xxxRDYF.
void Rcc::wrote_cir(const reg::Write& w) {
    regs_[CIR] &= ~((w.written >> 16) & kReadyFlags);
    update_irq();
}

// A block whose reset bit rose goes back to its reset state; it is held
// there while the bit stays set (held_in_reset).
void Rcc::wrote_rstr(const reg::Write& w) {
    const std::uint32_t rose = w.value & ~w.old;
    const auto index = static_cast<unsigned>(
        std::find_if(std::begin(kRstr), std::end(kRstr),
                     [&](const reg::Register* r) { return r->offset == w.offset; }) -
        std::begin(kRstr));
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (((rose >> bit) & 1u) != 0 && on_block_reset) {
            on_block_reset(kBuses[index], bit);
        }
    }
}

void Rcc::wrote_bdcr(const reg::Write& w) {
    if (backup_writable && !backup_writable()) {
        regs_[BDCR] = w.old;
        diag_.warn("backup-domain",
                   fmt::format("RCC_BDCR written with 0x{:08X} while PWR_CR.DBP is 0: the backup "
                               "domain is write-protected; ignored",
                               (w.old & ~w.lanes & ~LSERDY.mask()) | w.written));
        return;
    }
    if (BDRST.test(w.value)) {
        regs_[BDCR] = BDRST.mask() | (w.value & LSERDY.mask());  // the backup domain in reset
    }
    start_or_stop(Lse);
}

void Rcc::wrote_csr(const reg::Write& w) {
    if (w.sets(RMVF)) {
        regs_[CSR] &= ~kResetFlags;
    }
    start_or_stop(Lsi);
}

void Rcc::wrote_dckcfgr(const reg::Write&) {
    update_clocks();
}

}  // namespace tw
