#pragma once
// Instrumentation Trace Macrocell of the Cortex-M4 (ARMv7-M C1.7, the
// Cortex-M4 TRM's ITM chapter), at 0xE0000000..0xE0000FFF: the stimulus
// ports firmware writes its trace (an ITM printf) to.
//
//   ITM_STIM0..31  0x000..0x07C  a write of 1, 2 or 4 bytes sends those bytes
//                  on the port when DEMCR.TRCENA, ITM_TCR.ITMENA and the
//                  port's ITM_TER bit are set; a read gives FIFOREADY
//                  (bit 0) = 1 when the ITM is enabled (the trace output is
//                  never busy here), 0 otherwise. Ports 32..255 do not exist
//                  on the M4 (read 0, writes ignored).
//   ITM_TER        0xE00         STIMENA: one enable bit per port (TER1..7
//                  read 0, writes ignored: 32 ports).
//   ITM_TPR        0xE40         PRIVMASK[3:0]: bit n set, ports 8n..8n+7
//                  are for privileged code only (an unprivileged access to
//                  one reads 0 and writes nothing).
//   ITM_TCR        0xE80         ITMENA; BUSY reads 0. TSENA, SYNCENA,
//                  TXENA, SWOENA, TSPrescale, GTSFREQ and TraceBusID are kept
//                  but not modelled (no timestamps, synchronisation or DWT
//                  packets: the ports' bytes are the output).
//   ITM_LAR        0xFB0         write 0xC5ACCE55 to unlock writes to TER,
//                  TPR and TCR from the core (any other value locks again);
//                  locked at reset. A debugger's accesses pass the lock.
//   ITM_LSR        0xFB4         SLI = 1 (a lock exists), SLK = locked.
//   PID4..7, PID0..3, CID0..3    the M4 ITM's identification values.
// Other registers of the ITM's range read 0 (with a warning).
//
// The trace port itself (TPIU, SWO) is not modelled: the bytes arrive on
// the host at the time of the write.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"

namespace tw {

class Nvic;

namespace itm_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
inline constexpr Feature kTimestamps{"local and global timestamps (TCR.TSENA, TSPrescale, GTSFREQ)",
                                     "no timestamp packets"},
    kSync{"synchronisation packets (TCR.SYNCENA)", "none are sent"},
    kDwtPackets{"DWT packets on the ITM (TCR.TXENA)", "none are sent"};
inline constexpr const Feature* kFeatures[] = {&kTimestamps, &kSync, &kDwtPackets};
inline constexpr Field FIFOREADY{"FIFOREADY", 0, 1, Access::ro}, STIMENA{"STIMENA", 0, 32},
    PRIVMASK{"PRIVMASK", 0, 4}, ITMENA{"ITMENA", 0}, TSENA{"TSENA", 1, 1, Access::rw, &kTimestamps},
    SYNCENA{"SYNCENA", 2, 1, Access::rw, &kSync}, TXENA{"TXENA", 3, 1, Access::rw, &kDwtPackets},
    SWOENA{"SWOENA", 4}, TSPRESCALE{"TSPrescale", 8, 2, Access::rw, &kTimestamps},
    GTSFREQ{"GTSFREQ", 10, 2, Access::rw, &kTimestamps}, TRACEBUSID{"TraceBusID", 16, 7},
    BUSY{"BUSY", 23, 1, Access::ro}, LOCK_KEY{"Lock_Access", 0, 32, Access::wo},
    SLI{"SLI", 0, 1, Access::ro}, SLK{"SLK", 1, 1, Access::ro}, ID{"ID", 0, 8, Access::ro};
inline constexpr Field kStimFields[] = {FIFOREADY};
inline constexpr Field kTerFields[] = {STIMENA};
inline constexpr Field kTprFields[] = {PRIVMASK};
inline constexpr Field kTcrFields[] = {ITMENA, TSENA,   SYNCENA,    TXENA, SWOENA,
                                       TSPRESCALE, GTSFREQ, TRACEBUSID, BUSY};
inline constexpr Field kLarFields[] = {LOCK_KEY};
inline constexpr Field kLsrFields[] = {SLI, SLK};
inline constexpr Field kIdFields[] = {ID};
inline constexpr std::uint32_t kUnlockKey = 0xC5ACCE55u;
inline constexpr unsigned kPorts = 32;
inline constexpr reg::Register STIM{"STIM", 0x000, 0, kStimFields, "stimulus port", 256, 4, 0},
    TER{"TER", 0xE00, 0, kTerFields, "trace enable register", 8, 4, 0},
    TPR{"TPR", 0xE40, 0, kTprFields, "trace privilege register"},
    TCR{"TCR", 0xE80, 0, kTcrFields, "trace control register"},
    LAR{"LAR", 0xFB0, 0, kLarFields, "lock access register"},
    LSR{"LSR", 0xFB4, 0x3, kLsrFields, "lock status register"},
    PID4{"PID4", 0xFD0, 0x04, kIdFields, "peripheral identification 4"},
    PID5{"PID5", 0xFD4, 0x00, kIdFields, "peripheral identification 5"},
    PID6{"PID6", 0xFD8, 0x00, kIdFields, "peripheral identification 6"},
    PID7{"PID7", 0xFDC, 0x00, kIdFields, "peripheral identification 7"},
    PID0{"PID0", 0xFE0, 0x01, kIdFields, "peripheral identification 0"},
    PID1{"PID1", 0xFE4, 0xB0, kIdFields, "peripheral identification 1"},
    PID2{"PID2", 0xFE8, 0x3B, kIdFields, "peripheral identification 2"},
    PID3{"PID3", 0xFEC, 0x00, kIdFields, "peripheral identification 3"},
    CID0{"CID0", 0xFF0, 0x0D, kIdFields, "component identification 0"},
    CID1{"CID1", 0xFF4, 0xE0, kIdFields, "component identification 1"},
    CID2{"CID2", 0xFF8, 0x05, kIdFields, "component identification 2"},
    CID3{"CID3", 0xFFC, 0xB1, kIdFields, "component identification 3"};
inline constexpr reg::Register kRegisters[] = {STIM, TER,  TPR,  TCR,  LAR,  LSR,  PID4,
                                               PID5, PID6, PID7, PID0, PID1, PID2, PID3,
                                               CID0, CID1, CID2, CID3};
inline constexpr reg::BlockMap kMap{"itm-unmodelled", kRegisters, kFeatures};
}  // namespace itm_reg

class Itm final : public Peripheral {
public:
    Itm(Diagnostics& diag, const Nvic& nvic);
    Itm(const Itm&) = delete;
    Itm& operator=(const Itm&) = delete;

    std::string_view name() const override { return "ITM"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;
    // The ITM is in the debug domain: a system reset leaves it as it is
    // (ARMv7-M C1.2), only a power-on reset (reset()) clears it.
    void system_reset() override {}
    const reg::BankCore* registers() const noexcept override { return &regs_; }

    // True while the access being made is the core's in unprivileged
    // thread mode (set by the core); false: privileged, or the host's.
    std::function<bool()> unprivileged;
    // True while the access being made is the core's (not a debugger's,
    // which passes the lock).
    std::function<bool()> from_core;
    // Each write that sends bytes on a port.
    std::function<void(unsigned port, std::string_view bytes)> on_output;

    bool enabled() const noexcept;
    bool locked() const noexcept { return locked_; }
    // Bytes sent on a port since power-on.
    std::uint64_t bytes_sent(unsigned port) const noexcept { return sent_.at(port); }

private:
    static const reg::Behaviour<Itm>& behaviour();
    std::uint32_t read_stim(std::uint32_t stored, unsigned port);
    std::uint32_t read_lsr(std::uint32_t stored, unsigned);
    void wrote_stim(const reg::Write& w);
    void wrote_ter(const reg::Write& w);
    void wrote_control(const reg::Write& w);
    void wrote_lar(const reg::Write& w);
    bool denied(unsigned port) const;
    // A write from the core while the lock is on: undone.
    bool undo_if_locked(const reg::Register& r, const reg::Write& w);

    const Nvic& nvic_;
    reg::Bank<Itm> regs_;
    bool locked_ = true;
    bool warned_disabled_ = false, warned_locked_ = false;
    std::array<std::uint64_t, itm_reg::kPorts> sent_{};
};

}  // namespace tw
