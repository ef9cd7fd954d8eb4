#pragma once
// The Cortex-M4 system control space at 0xE000E000 (SysTick excepted, which
// is a block of its own at 0xE000E010): NVIC (ICTR, ISER, ICER, ISPR, ICPR,
// IABR, IPR, STIR), SCB (ACTLR, CPUID, ICSR, VTOR, AIRCR, SCR, CCR,
// SHPR1-3, SHCSR, CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR, CPACR), MPU_TYPE,
// DEMCR and the FP extension's FPCCR, FPCAR, FPDSCR. The MPU's other
// registers, the debug registers other than DEMCR and the ID registers are
// not modelled (their accesses are reported).
// It also keeps the pending/active state of every exception and chooses
// which one the core takes next (ARMv7-M B1.5). The registers that show
// that state (the NVIC's bit arrays, ICSR, SHCSR's active and pending bits)
// are computed from it when read.
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>

#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"

namespace tw {

namespace exc {
inline constexpr int Reset = 1, NMI = 2, HardFault = 3, MemManage = 4, BusFault = 5, UsageFault = 6,
                     SVCall = 11, DebugMonitor = 12, PendSV = 14, SysTick = 15;
inline constexpr int FirstIrq = 16;
}  // namespace exc

// Register map, offsets from 0xE000E000 (ARMv7-M B3.2.2, B3.4.3, B3.5.3,
// C1.6; PM0214 4.2, 4.3, 4.6).
namespace scs_reg {
using reg::Access;
using reg::Field;
using reg::Numbered;
// The Cortex-M4 takes up to 240 device interrupts: 8 words of one bit per
// interrupt, 60 words of four priority bytes.
inline constexpr unsigned kIrqWords = 8, kPriorityWords = 60;

// ICTR: INTLINESNUM, the chip's interrupt lines in 32s, minus one.
inline constexpr Field INTLINESNUM{"INTLINESNUM", 0, 4, Access::ro};
inline constexpr Field kIctrFields[] = {INTLINESNUM};
// ACTLR (Cortex-M4 TRM 4.3.1).
inline constexpr Field DISMCYCINT{"DISMCYCINT", 0}, DISDEFWBUF{"DISDEFWBUF", 1},
    DISFOLD{"DISFOLD", 2}, DISFPCA{"DISFPCA", 8}, DISOOFP{"DISOOFP", 9};
inline constexpr Field kActlrFields[] = {DISMCYCINT, DISDEFWBUF, DISFOLD, DISFPCA, DISOOFP};
// ISER, ISPR: write 1 to set; ICER, ICPR: write 1 to clear; IABR: read
// only. Each reads the state of 32 interrupts.
inline constexpr Field SETENA{"SETENA", 0, 32, Access::rs}, CLRENA{"CLRENA", 0, 32, Access::rc_w1},
    SETPEND{"SETPEND", 0, 32, Access::rs}, CLRPEND{"CLRPEND", 0, 32, Access::rc_w1},
    ACTIVE{"ACTIVE", 0, 32, Access::ro};
inline constexpr Field kIserFields[] = {SETENA}, kIcerFields[] = {CLRENA},
                       kIsprFields[] = {SETPEND}, kIcprFields[] = {CLRPEND},
                       kIabrFields[] = {ACTIVE};
// IPR: one byte per interrupt, of which the chip implements the upper
// four bits (16 levels); the lower four read 0.
inline constexpr Numbered<4> kIprNames{"PRI_N"};
inline constexpr auto kIprFields = reg::repeated(kIprNames, 4, Access::rw, 4, 8);
// STIR: the interrupt to pend.
inline constexpr Field INTID{"INTID", 0, 9, Access::wo};
inline constexpr Field kStirFields[] = {INTID};
// CPUID: Cortex-M4 r0p1.
inline constexpr std::uint32_t kCpuidM4r0p1 = 0x410FC241u;
inline constexpr Field Revision{"Revision", 0, 4, Access::ro}, PartNo{"PartNo", 4, 12, Access::ro},
    Constant{"Constant", 16, 4, Access::ro}, Variant{"Variant", 20, 4, Access::ro},
    Implementer{"Implementer", 24, 8, Access::ro};
inline constexpr Field kCpuidFields[] = {Revision, PartNo, Constant, Variant, Implementer};
// ICSR.
inline constexpr Field VECTACTIVE{"VECTACTIVE", 0, 9, Access::ro},
    RETTOBASE{"RETTOBASE", 11, 1, Access::ro}, VECTPENDING{"VECTPENDING", 12, 9, Access::ro},
    ISRPENDING{"ISRPENDING", 22, 1, Access::ro}, PENDSTCLR{"PENDSTCLR", 25, 1, Access::wo},
    PENDSTSET{"PENDSTSET", 26, 1, Access::rs}, PENDSVCLR{"PENDSVCLR", 27, 1, Access::wo},
    PENDSVSET{"PENDSVSET", 28, 1, Access::rs}, NMIPENDSET{"NMIPENDSET", 31, 1, Access::rs};
inline constexpr Field kIcsrFields[] = {VECTACTIVE, RETTOBASE, VECTPENDING, ISRPENDING, PENDSTCLR,
                                        PENDSTSET,  PENDSVCLR, PENDSVSET,   NMIPENDSET};
// VTOR: TBLOFF [29:7]; bits [31:30] and [6:0] reserved (PM0214 4.4.4).
inline constexpr Field TBLOFF{"TBLOFF", 7, 23};
inline constexpr Field kVtorFields[] = {TBLOFF};
// AIRCR: a write takes effect only with VECTKEY 0x05FA in [31:16], which
// reads 0xFA05 (VECTKEYSTAT).
inline constexpr std::uint32_t kVectKey = 0x05FAu, kVectKeyStat = 0xFA05u;
inline constexpr Field VECTRESET{"VECTRESET", 0, 1, Access::wo},
    VECTCLRACTIVE{"VECTCLRACTIVE", 1, 1, Access::wo}, SYSRESETREQ{"SYSRESETREQ", 2, 1, Access::wo},
    PRIGROUP{"PRIGROUP", 8, 3}, ENDIANNESS{"ENDIANNESS", 15, 1, Access::ro},
    VECTKEY{"VECTKEY", 16, 16};
inline constexpr Field kAircrFields[] = {VECTRESET, VECTCLRACTIVE, SYSRESETREQ,
                                         PRIGROUP,  ENDIANNESS,    VECTKEY};
// SCR.
inline constexpr Field SLEEPONEXIT{"SLEEPONEXIT", 1}, SLEEPDEEP{"SLEEPDEEP", 2},
    SEVONPEND{"SEVONPEND", 4};
inline constexpr Field kScrFields[] = {SLEEPONEXIT, SLEEPDEEP, SEVONPEND};
// CCR: STKALIGN set at reset.
inline constexpr Field NONBASETHRDENA{"NONBASETHRDENA", 0}, USERSETMPEND{"USERSETMPEND", 1},
    UNALIGN_TRP{"UNALIGN_TRP", 3}, DIV_0_TRP{"DIV_0_TRP", 4}, BFHFNMIGN{"BFHFNMIGN", 8},
    STKALIGN{"STKALIGN", 9};
inline constexpr Field kCcrFields[] = {NONBASETHRDENA, USERSETMPEND, UNALIGN_TRP,
                                       DIV_0_TRP,      BFHFNMIGN,    STKALIGN};
// SHPR1-3: the priority bytes of exceptions 4..15; those of the reserved
// numbers (7-10, 13) read 0.
inline constexpr Field PRI_4{"PRI_4", 4, 4}, PRI_5{"PRI_5", 12, 4}, PRI_6{"PRI_6", 20, 4},
    PRI_11{"PRI_11", 28, 4}, PRI_12{"PRI_12", 4, 4}, PRI_14{"PRI_14", 20, 4},
    PRI_15{"PRI_15", 28, 4};
inline constexpr Field kShpr1Fields[] = {PRI_4, PRI_5, PRI_6}, kShpr2Fields[] = {PRI_11},
                       kShpr3Fields[] = {PRI_12, PRI_14, PRI_15};
// SHCSR: the enables of the configurable faults are kept; the active and
// pending bits show the exceptions' state (writes leave it).
inline constexpr Field MEMFAULTACT{"MEMFAULTACT", 0, 1, Access::ro},
    BUSFAULTACT{"BUSFAULTACT", 1, 1, Access::ro}, USGFAULTACT{"USGFAULTACT", 3, 1, Access::ro},
    SVCALLACT{"SVCALLACT", 7, 1, Access::ro}, MONITORACT{"MONITORACT", 8, 1, Access::ro},
    PENDSVACT{"PENDSVACT", 10, 1, Access::ro}, SYSTICKACT{"SYSTICKACT", 11, 1, Access::ro},
    USGFAULTPENDED{"USGFAULTPENDED", 12, 1, Access::ro},
    MEMFAULTPENDED{"MEMFAULTPENDED", 13, 1, Access::ro},
    BUSFAULTPENDED{"BUSFAULTPENDED", 14, 1, Access::ro},
    SVCALLPENDED{"SVCALLPENDED", 15, 1, Access::ro}, MEMFAULTENA{"MEMFAULTENA", 16},
    BUSFAULTENA{"BUSFAULTENA", 17}, USGFAULTENA{"USGFAULTENA", 18};
inline constexpr Field kShcsrFields[] = {
    MEMFAULTACT,  BUSFAULTACT, USGFAULTACT,    SVCALLACT,      MONITORACT,
    PENDSVACT,    SYSTICKACT,  USGFAULTPENDED, MEMFAULTPENDED, BUSFAULTPENDED,
    SVCALLPENDED, MEMFAULTENA, BUSFAULTENA,    USGFAULTENA};
// CFSR: MMFSR [7:0], BFSR [15:8], UFSR [31:16]; each flag cleared by
// writing 1.
inline constexpr Field IACCVIOL{"IACCVIOL", 0, 1, Access::rc_w1},
    DACCVIOL{"DACCVIOL", 1, 1, Access::rc_w1}, MUNSTKERR{"MUNSTKERR", 3, 1, Access::rc_w1},
    MSTKERR{"MSTKERR", 4, 1, Access::rc_w1}, MLSPERR{"MLSPERR", 5, 1, Access::rc_w1},
    MMARVALID{"MMARVALID", 7, 1, Access::rc_w1}, IBUSERR{"IBUSERR", 8, 1, Access::rc_w1},
    PRECISERR{"PRECISERR", 9, 1, Access::rc_w1}, IMPRECISERR{"IMPRECISERR", 10, 1, Access::rc_w1},
    UNSTKERR{"UNSTKERR", 11, 1, Access::rc_w1}, STKERR{"STKERR", 12, 1, Access::rc_w1},
    LSPERR{"LSPERR", 13, 1, Access::rc_w1}, BFARVALID{"BFARVALID", 15, 1, Access::rc_w1},
    UNDEFINSTR{"UNDEFINSTR", 16, 1, Access::rc_w1}, INVSTATE{"INVSTATE", 17, 1, Access::rc_w1},
    INVPC{"INVPC", 18, 1, Access::rc_w1}, NOCP{"NOCP", 19, 1, Access::rc_w1},
    UNALIGNED{"UNALIGNED", 24, 1, Access::rc_w1}, DIVBYZERO{"DIVBYZERO", 25, 1, Access::rc_w1};
inline constexpr Field kCfsrFields[] = {IACCVIOL,  DACCVIOL, MUNSTKERR, MSTKERR,     MLSPERR,
                                        MMARVALID, IBUSERR,  PRECISERR, IMPRECISERR, UNSTKERR,
                                        STKERR,    LSPERR,   BFARVALID, UNDEFINSTR,  INVSTATE,
                                        INVPC,     NOCP,     UNALIGNED, DIVBYZERO};
// HFSR.
inline constexpr Field VECTTBL{"VECTTBL", 1, 1, Access::rc_w1},
    FORCED{"FORCED", 30, 1, Access::rc_w1}, DEBUGEVT{"DEBUGEVT", 31, 1, Access::rc_w1};
inline constexpr Field kHfsrFields[] = {VECTTBL, FORCED, DEBUGEVT};
// DFSR: set by debug events, which this board has none of.
inline constexpr Field HALTED{"HALTED", 0, 1, Access::rc_w1}, BKPT{"BKPT", 1, 1, Access::rc_w1},
    DWTTRAP{"DWTTRAP", 2, 1, Access::rc_w1}, VCATCH{"VCATCH", 3, 1, Access::rc_w1},
    EXTERNAL{"EXTERNAL", 4, 1, Access::rc_w1};
inline constexpr Field kDfsrFields[] = {HALTED, BKPT, DWTTRAP, VCATCH, EXTERNAL};
// MMFAR, BFAR: the faulting address.
inline constexpr Field ADDRESS{"ADDRESS", 0, 32};
inline constexpr Field kAddressFields[] = {ADDRESS};
// CPACR: CP10 and CP11, the FPU's access.
inline constexpr Field CP10{"CP10", 20, 2}, CP11{"CP11", 22, 2};
inline constexpr Field kCpacrFields[] = {CP10, CP11};
// MPU_TYPE: eight unified regions.
inline constexpr Field SEPARATE{"SEPARATE", 0, 1, Access::ro}, DREGION{"DREGION", 8, 8, Access::ro},
    IREGION{"IREGION", 16, 8, Access::ro};
inline constexpr Field kMpuTypeFields[] = {SEPARATE, DREGION, IREGION};
// DEMCR (ARMv7-M C1.6.5): the vector catches and the debug monitor's
// request bits are kept as written; MON_EN enables the DebugMonitor
// exception, TRCENA the DWT and ITM.
inline constexpr Field VC_CORERESET{"VC_CORERESET", 0}, VC_MMERR{"VC_MMERR", 4},
    VC_NOCPERR{"VC_NOCPERR", 5}, VC_CHKERR{"VC_CHKERR", 6}, VC_STATERR{"VC_STATERR", 7},
    VC_BUSERR{"VC_BUSERR", 8}, VC_INTERR{"VC_INTERR", 9}, VC_HARDERR{"VC_HARDERR", 10},
    MON_EN{"MON_EN", 16}, MON_PEND{"MON_PEND", 17}, MON_STEP{"MON_STEP", 18},
    MON_REQ{"MON_REQ", 19}, TRCENA{"TRCENA", 24};
inline constexpr Field kDemcrFields[] = {VC_CORERESET, VC_MMERR,  VC_NOCPERR, VC_CHKERR, VC_STATERR,
                                         VC_BUSERR,    VC_INTERR, VC_HARDERR, MON_EN,    MON_PEND,
                                         MON_STEP,     MON_REQ,   TRCENA};
// FPCCR (PM0214 4.6.4): ASPEN and LSPEN set at reset.
inline constexpr Field LSPACT{"LSPACT", 0}, USER{"USER", 1}, THREAD{"THREAD", 3}, HFRDY{"HFRDY", 4},
    MMRDY{"MMRDY", 5}, BFRDY{"BFRDY", 6}, MONRDY{"MONRDY", 8}, LSPEN{"LSPEN", 30},
    ASPEN{"ASPEN", 31};
inline constexpr Field kFpccrFields[] = {LSPACT, USER,   THREAD, HFRDY, MMRDY,
                                         BFRDY,  MONRDY, LSPEN,  ASPEN};
// FPCAR: the address of the floating-point part of the lazy frame.
inline constexpr Field FP_ADDRESS{"ADDRESS", 3, 29};
inline constexpr Field kFpcarFields[] = {FP_ADDRESS};
// FPDSCR: the FPSCR defaults of an exception's floating-point context.
inline constexpr Field RMode{"RMode", 22, 2}, FZ{"FZ", 24}, DN{"DN", 25}, AHP{"AHP", 26};
inline constexpr Field kFpdscrFields[] = {RMode, FZ, DN, AHP};

inline constexpr reg::Register ICTR{"ICTR", 0x004, 0, kIctrFields,
                                    "interrupt controller type register"},
    ACTLR{"ACTLR", 0x008, 0, kActlrFields, "auxiliary control register"},
    ISER{"ISER", 0x100, 0, kIserFields, "interrupt set-enable registers", kIrqWords},
    ICER{"ICER", 0x180, 0, kIcerFields, "interrupt clear-enable registers", kIrqWords},
    ISPR{"ISPR", 0x200, 0, kIsprFields, "interrupt set-pending registers", kIrqWords},
    ICPR{"ICPR", 0x280, 0, kIcprFields, "interrupt clear-pending registers", kIrqWords},
    IABR{"IABR", 0x300, 0, kIabrFields, "interrupt active bit registers", kIrqWords},
    IPR{"IPR", 0x400, 0, kIprFields, "interrupt priority registers", kPriorityWords},
    CPUID{"CPUID", 0xD00, kCpuidM4r0p1, kCpuidFields, "CPUID base register"},
    ICSR{"ICSR", 0xD04, 0, kIcsrFields, "interrupt control and state register"},
    VTOR{"VTOR", 0xD08, 0, kVtorFields, "vector table offset register"},
    AIRCR{"AIRCR", 0xD0C, kVectKeyStat << 16, kAircrFields,
          "application interrupt and reset control register"},
    SCR{"SCR", 0xD10, 0, kScrFields, "system control register"},
    CCR{"CCR", 0xD14, STKALIGN.mask(), kCcrFields, "configuration and control register"},
    SHPR1{"SHPR1", 0xD18, 0, kShpr1Fields, "system handler priority register 1"},
    SHPR2{"SHPR2", 0xD1C, 0, kShpr2Fields, "system handler priority register 2"},
    SHPR3{"SHPR3", 0xD20, 0, kShpr3Fields, "system handler priority register 3"},
    SHCSR{"SHCSR", 0xD24, 0, kShcsrFields, "system handler control and state register"},
    CFSR{"CFSR", 0xD28, 0, kCfsrFields, "configurable fault status register"},
    HFSR{"HFSR", 0xD2C, 0, kHfsrFields, "hard fault status register"},
    DFSR{"DFSR", 0xD30, 0, kDfsrFields, "debug fault status register"},
    MMFAR{"MMFAR", 0xD34, 0, kAddressFields, "memory management fault address register"},
    BFAR{"BFAR", 0xD38, 0, kAddressFields, "bus fault address register"},
    AFSR{"AFSR", 0xD3C, 0, {}, "auxiliary fault status register (implementation defined: 0)"},
    CPACR{"CPACR", 0xD88, 0, kCpacrFields, "coprocessor access control register"},
    MPU_TYPE{"MPU_TYPE", 0xD90, DREGION.put(8), kMpuTypeFields, "MPU type register"},
    DEMCR{"DEMCR", 0xDFC, 0, kDemcrFields, "debug exception and monitor control register"},
    STIR{"STIR", 0xF00, 0, kStirFields, "software trigger interrupt register"},
    FPCCR{"FPCCR", 0xF34, ASPEN.mask() | LSPEN.mask(), kFpccrFields,
          "floating-point context control register"},
    FPCAR{"FPCAR", 0xF38, 0, kFpcarFields, "floating-point context address register"},
    FPDSCR{"FPDSCR", 0xF3C, 0, kFpdscrFields, "floating-point default status control register"};
inline constexpr reg::Register kRegisters[] = {
    ICTR,  ACTLR, ISER,  ICER,     ISPR,  ICPR,  IABR,  IPR,   CPUID, ICSR, VTOR,
    AIRCR, SCR,   CCR,   SHPR1,    SHPR2, SHPR3, SHCSR, CFSR,  HFSR,  DFSR, MMFAR,
    BFAR,  AFSR,  CPACR, MPU_TYPE, DEMCR, STIR,  FPCCR, FPCAR, FPDSCR};
inline constexpr reg::BlockMap kMap{"scs-unmodelled", kRegisters, {}};
}  // namespace scs_reg

// Configurable fault status bits (CFSR) and HFSR, as the core records them.
namespace fault {
inline constexpr std::uint32_t IBUSERR = scs_reg::IBUSERR, PRECISERR = scs_reg::PRECISERR,
                               UNSTKERR = scs_reg::UNSTKERR, STKERR = scs_reg::STKERR,
                               BFARVALID = scs_reg::BFARVALID, UNDEFINSTR = scs_reg::UNDEFINSTR,
                               INVSTATE = scs_reg::INVSTATE, INVPC = scs_reg::INVPC,
                               NOCP = scs_reg::NOCP, DIVBYZERO = scs_reg::DIVBYZERO;
inline constexpr std::uint32_t HFSR_VECTTBL = scs_reg::VECTTBL, HFSR_FORCED = scs_reg::FORCED;
}  // namespace fault

class Nvic final : public Peripheral, public IrqSink {
public:
    // The Cortex-M4 takes up to 240 device interrupts; a chip wires fewer.
    static constexpr int kMaxIrqs = 240;
    static constexpr int kMaxExceptions = exc::FirstIrq + kMaxIrqs;
    static constexpr unsigned kPrioBits = 4;  // priority in the upper nibble

    // An NVIC with `irq_count` device interrupts (IRQ 0 .. irq_count - 1).
    Nvic(Diagnostics& diag, int irq_count);
    Nvic(const Nvic&) = delete;
    Nvic& operator=(const Nvic&) = delete;
    int irq_count() const noexcept { return irq_count_; }
    // Exception numbers run from 1 to exception_count() - 1.
    int exception_count() const noexcept { return exc::FirstIrq + irq_count_; }

    std::string_view name() const override { return "SCS"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    void reset() override;
    const reg::BankCore* registers() const noexcept override { return &regs_; }
    // The core's local reset (AIRCR.VECTRESET): as reset(), but the device
    // interrupt lines keep their levels (the blocks driving them are not
    // reset), and an asserted line leaves its interrupt pending.
    void reset_keeping_lines();

    // Device interrupt request lines (levels).
    void set_irq_level(int irq, bool level) override;

    void set_pending(int exception);
    void clear_pending(int exception);
    bool is_pending(int exception) const { return pending_[exception]; }
    bool is_active(int exception) const { return active_[exception]; }
    bool irq_enabled(int irq) const { return enabled_[exc::FirstIrq + irq]; }

    // Priority of an exception: -3 reset, -2 NMI, -1 HardFault, else 0..255.
    int priority(int exception) const;
    // Group (preemption) part of a priority, under AIRCR.PRIGROUP.
    int group_priority(int exception) const;

    // Execution priority of the core (ARMv7-M B1.5.4).
    int execution_priority(bool primask, std::uint32_t basepri, bool faultmask) const;
    // The exception the core should take now, or 0.
    int next_exception(int execution_priority) const;
    // Whether any exception is pending that is enabled (taken or not).
    bool any_pending_enabled() const;

    void activate(int exception);    // on entry: pending -> active
    void deactivate(int exception);  // on return
    int active_count() const { return static_cast<int>(active_.count()); }

    // Set by the core when a fault escalates or is configured.
    void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t bfar = 0,
                      bool bfar_valid = false);
    // Whether a configurable fault handler is enabled in SHCSR.
    bool fault_enabled(int exception) const;

    std::uint32_t vtor() const noexcept { return regs_[scs_reg::VTOR]; }
    std::uint32_t cpacr() const noexcept { return regs_[scs_reg::CPACR]; }
    std::uint32_t ccr() const noexcept { return regs_[scs_reg::CCR]; }
    std::uint32_t cfsr() const noexcept { return regs_[scs_reg::CFSR]; }
    std::uint32_t hfsr() const noexcept { return regs_[scs_reg::HFSR]; }
    // CP10 and CP11 allow access from privileged code (the firmware runs
    // privileged throughout).
    bool fpu_enabled() const noexcept {
        const std::uint32_t c = cpacr();
        return (scs_reg::CP10.get(c) & 1u) && (scs_reg::CP11.get(c) & 1u);
    }
    std::uint8_t priority_byte(int exception) const { return prio_[exception]; }
    // Lazy floating-point state preservation (PM0214 4.6.4, 4.6.5): with
    // FPCCR.LSPEN an extended frame is allocated at exception entry but its
    // floating-point part is written only by the first floating-point
    // instruction after it. set_lazy_frame records the allocation (FPCAR,
    // the address of the frame's S0 slot; LSPACT and the USER, THREAD,
    // HFRDY, MMRDY, BFRDY, MONRDY bits as `ready` gives them).
    bool lazy_stacking() const noexcept { return scs_reg::LSPEN.test(regs_[scs_reg::FPCCR]); }
    bool lazy_state_pending() const noexcept { return scs_reg::LSPACT.test(regs_[scs_reg::FPCCR]); }
    std::uint32_t fpcar() const noexcept { return regs_[scs_reg::FPCAR]; }
    void set_lazy_frame(std::uint32_t fp_area, std::uint32_t ready) noexcept {
        regs_[scs_reg::FPCAR] = fp_area & scs_reg::FP_ADDRESS.mask();
        std::uint32_t& fpccr = regs_[scs_reg::FPCCR];
        fpccr = (fpccr & ~kFpccrFrameBits) | (ready & kFpccrFrameBits) | scs_reg::LSPACT;
    }
    void clear_lazy_state() noexcept { regs_[scs_reg::FPCCR] &= ~scs_reg::LSPACT.mask(); }
    static constexpr std::uint32_t kFpccrFrameBits =
        scs_reg::LSPACT | scs_reg::USER | scs_reg::THREAD | scs_reg::HFRDY | scs_reg::MMRDY |
        scs_reg::BFRDY | scs_reg::MONRDY;
    // SCR.SLEEPONEXIT: the core sleeps on an exception return to thread
    // mode. SCR.SEVONPEND: an exception becoming pending is a WFE wake-up
    // event, enabled or not.
    bool sleep_on_exit() const noexcept { return scs_reg::SLEEPONEXIT.test(regs_[scs_reg::SCR]); }
    bool sevonpend() const noexcept { return scs_reg::SEVONPEND.test(regs_[scs_reg::SCR]); }
    // DEMCR.MON_EN: the DebugMonitor exception is enabled.
    bool debug_monitor_enabled() const noexcept {
        return scs_reg::MON_EN.test(regs_[scs_reg::DEMCR]);
    }
    // DEMCR.TRCENA: the DWT and ITM are enabled.
    bool trace_enabled() const noexcept { return scs_reg::TRCENA.test(regs_[scs_reg::DEMCR]); }

    // Called whenever pending/enable/priority state changes, so the core can
    // look again for an exception to take.
    std::function<void()> on_change;
    // Called when an exception becomes pending while SCR.SEVONPEND is set.
    std::function<void()> on_send_event;
    // Called on a write of AIRCR with the key and SYSRESETREQ set
    // (`system` true) or VECTRESET alone (false).
    std::function<void(bool system)> on_reset_request;
    // Called when a write of DEMCR changed TRCENA, with what it was.
    std::function<void(bool was_enabled)> on_trace_switch;
    // Current exception number of the core (for ICSR.VECTACTIVE).
    std::function<int()> active_vector;

private:
    static const reg::Behaviour<Nvic>& behaviour();
    // ---- the registers' behaviour
    std::uint32_t read_iser(std::uint32_t, unsigned i) { return irq_bits(enabled_, i); }
    std::uint32_t read_ispr(std::uint32_t, unsigned i) { return irq_bits(pending_, i); }
    std::uint32_t read_iabr(std::uint32_t, unsigned i) { return irq_bits(active_, i); }
    std::uint32_t read_icsr(std::uint32_t, unsigned);
    std::uint32_t read_shcsr(std::uint32_t stored, unsigned);
    void wrote_iser(const reg::Write& w);
    void wrote_icer(const reg::Write& w);
    void wrote_ispr(const reg::Write& w);
    void wrote_icpr(const reg::Write& w);
    void wrote_ipr(const reg::Write& w);
    void wrote_shpr(const reg::Write& w);
    void wrote_icsr(const reg::Write& w);
    void wrote_aircr(const reg::Write& w);
    void wrote_shcsr(const reg::Write& w);
    void wrote_stir(const reg::Write& w);
    void wrote_demcr(const reg::Write& w);
    void before_write(const reg::Register&) { dirty(); }
    // Register `word` of a bit array: one bit per wired interrupt.
    std::uint32_t irq_bits(const std::bitset<kMaxExceptions>& b, unsigned word) const;
    // `fn` for each wired interrupt whose bit the write set.
    template <class F>
    void for_set_irqs(const reg::Write& w, F&& fn);

    void changed() {
        if (on_change) {
            on_change();
        }
    }
    unsigned prigroup() const noexcept { return scs_reg::PRIGROUP.get(regs_[scs_reg::AIRCR]); }

    // The choice of exception depends only on the state below; it is worked
    // out again after a change, not at every question (asked at every block
    // while a check is due).
    void refresh() const;
    void dirty() noexcept { dirty_ = true; }
    mutable bool dirty_ = true;
    mutable int best_ = 0;            // most urgent pending enabled exception, or 0
    mutable int active_group_ = 256;  // most urgent group priority of the active ones

    int irq_count_;
    std::bitset<kMaxExceptions> pending_, active_, enabled_, level_;
    // The priority byte of every exception, as IPR and SHPR1-3 hold them.
    std::array<std::uint8_t, kMaxExceptions> prio_{};
    reg::Bank<Nvic> regs_;
};

}  // namespace tw
