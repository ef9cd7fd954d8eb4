#pragma once
// I2C controller of the STM32F4 (first-generation I2C, RM0383 section 18),
// modelled as a bus master transmitter on an I2cBus.
//
// Registers: CR1 0x00, CR2 0x04, OAR1 0x08, OAR2 0x0C, DR 0x10, SR1 0x14,
// SR2 0x18, CCR 0x1C, TRISE 0x20, FLTR 0x24. OAR1, OAR2 and FLTR are stored
// only (no slave mode, no filters).
//
// Master transmitter, event by event (RM0383 18.3.3, "Transfer sequence
// diagram for master transmitter"):
//   S   START = 1 while the bus is free (BUSY = 0): a start condition, then
//       SB = 1, MSL = 1, BUSY = 1 and START cleared. While the bus is busy
//       the request waits. SCL is held low until SB is cleared.
//   EV5 SB is cleared by an SR1 read (that saw SB) followed by a DR write;
//       the written byte is the address byte, nine SCL periods on the wire.
//   EV6 ACK: ADDR = 1, TRA = 1 for a write address. ADDR is cleared by an
//       SR1 read (that saw it) followed by an SR2 read. SCL is held low
//       until then. NACK: AF = 1 and ADDR never sets.
//   EV8 After ADDR is cleared, TxE = 1 (DR empty). A DR write moves to the
//       shift register at once when it is empty (TxE reads 1 again) or waits
//       in DR (TxE = 0) until the byte being shifted has been acknowledged.
//   BTF A byte acknowledged while DR is empty: BTF = 1 and SCL is held low
//       (the transfer stalls) until an SR1 read (that saw BTF) followed by a
//       DR access clears BTF; a byte waiting in DR then goes out.
//       BTF and TxE are also cleared when a start or stop condition begins.
//   AF  A data byte not acknowledged: AF = 1, nothing more is sent.
//   After AF the master waits for software to set STOP or START.
//   P   STOP = 1: a stop condition at the end of the byte being shifted, or
//       at once when the master is waiting (SB, ADDR, BTF, AF). When it is on
//       the wire: STOP cleared, MSL = 0, TRA = 0, BUSY = 0. START = 1 while
//       master: a repeated start, at the same points.
// Master receiver (RM0383 18.3.3, "Transfer sequence diagram for master
// receiver"), after an address byte with R/W = 1 was acknowledged:
//   EV6 ADDR = 1, TRA = 0; SCL is held low until ADDR is cleared (SR1 read,
//       SR2 read). Then the first byte is clocked in at once.
//   (N)ACK Each byte received is acknowledged in its ninth clock when the
//       master ACKs it: with POS = 0 by the ACK bit as it is at that clock;
//       with POS = 1 by the ACK bit as it was at the ninth clock before
//       (the address acknowledge for the first byte), so ACK = 0 with POS = 1
//       NACKs the byte after the one being received.
//   EV7 At the end of a byte: DR empty (RxNE = 0): the byte goes to DR,
//       RxNE = 1; DR still full: the byte stays in the shift register,
//       BTF = 1. A DR read clears RxNE, or moves the waiting byte into DR
//       (RxNE stays 1, BTF = 0).
//   After a byte, acknowledged or not, the next one is clocked in at once
//   unless BTF = 1 (SCL held low until the DR read) or STOP or START is
//   set: the NACK tells the slave to let SDA go (the master then reads
//   0xFF), not the master to stop clocking ("closing the communication":
//   STOP must be set after the second-last RxNE, so that it takes effect
//   after the last byte). STOP or START set while a byte is being received
//   takes effect at the end of that byte, after its (N)ACK; while the
//   master waits (ADDR, BTF), at once. So a STOP set after the last byte's
//   RxNE comes one byte late: one more byte is clocked from the bus.
// So the manual's procedures give exactly N bytes: one byte, ACK = 0 before
// ADDR is cleared and STOP after; two bytes, ACK = 0 and POS = 1 before ADDR
// is cleared, STOP at BTF; N > 2, ACK = 0 at the BTF with bytes N-2 (DR)
// and N-1 (shift register), STOP at the next BTF. Software that is late gets
// what the chip gives: an acknowledged byte is followed by another byte
// clocked from the slave (an extra byte read), and a stop or repeated start
// after an acknowledged last byte is reported ("i2c-read-not-nacked"): the
// slave goes on to its next byte, and when that starts with a 0 it holds
// SDA low (the stop never reaches the wire, BUSY stays 1; a repeated start
// is lost, ARLO) until SCL is clocked by hand (see I2cBus). A repeated start after a write (START set at
// BTF or while a byte is sent) turns the bus round for a write-then-read.
// In the receiver BTF, RxNE and DR are kept through a stop or repeated
// start (they are cleared by a start or stop only in the transmitter).
// Timing (RM0383 18.6.8): Thigh/Tlow from CCR in PCLK1 periods (PCLK1 as
// the clock tree gives it, see set_clock): standard mode CCR/CCR, fast mode DUTY = 0
// CCR/2xCCR, DUTY = 1 9xCCR/16xCCR. SCL rise time is taken as zero (TRISE
// is checked, not added), so one SCL period is exactly Thigh +
// Tlow. A byte (8 bits + acknowledge) takes 9 periods; a start, repeated
// start or stop condition takes half a period. The period is taken when a
// byte or condition begins. A CCR below its minimum (4; 1 in fast mode
// with DUTY = 1) is reported and the minimum is used.
// TRISE is checked (when the block is enabled and at each start) against
// the mode's maximum SCL rise time, 1000 ns in standard mode and 300 ns in
// fast mode: TRISE = Tr_max / TPCLK1 + 1 (integer part), 17 and 5 at
// 16 MHz. Any other value is reported once ("i2c-trise").
// Lines: the controller reaches the bus only while both its pins are
// routed (MODER = AF, AFR = af). Otherwise it runs on its own lines, which
// are pulled high inside: it sends its start, address and bytes to nobody
// and reads every acknowledge as a NACK (AF). BUSY = the controller is
// between its own start and stop, or (pins routed) SDA is held low on the
// bus; it follows the lines whatever PE is. Faults on the bus (SDA held
// low): a master byte with a 1 bit sent while SDA is held low loses
// arbitration at that bit (ARLO = 1, MSL = 0, the master lets go of the
// bus, a pending START waits for the bus to become free); a stop condition
// sent while SDA is held low completes for the master (MSL = 0) but BUSY
// stays 1 until the line is released. BERR is never set by the model.
// PE = 0 clears START, STOP, every SR1 flag, MSL and TRA at once (a
// transfer in progress is abandoned: the bus sees both lines released).
// SWRST = 1 holds every register at its reset value (other writes are
// ignored) until SWRST is cleared again.
// Interrupts (levels): event = ITEVTEN and (SB | ADDR | BTF | ITBUFEN and
// (TxE | RxNE)); error = ITERREN and (BERR | ARLO | AF | OVR).
// What the model leaves out is declared with the registers below; the CR1
// and CR2 bits of it are reported once each when set ("i2c-unmodelled").
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"
#include "core/scheduler.hpp"
#include "core/i2c_bus.hpp"
#include "core/i2c_wave.hpp"
#include "chip/pins.hpp"
#include "chip/stm32f411.hpp"

namespace tw {

// Register map (RM0383 18.6).
namespace i2c_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
inline constexpr Feature kSlave{"slave mode (OAR1, OAR2 stored only)", {}, false},
    kTenBit{"10-bit addressing", {}, false}, kSmbus{"SMBus mode (CR1.SMBUS)", "stored only"},
    kSmbusType{"SMBus host/device type (CR1.SMBTYPE)", "stored only"},
    kArp{"SMBus address resolution (CR1.ENARP)", "stored only"},
    kPecCalc{"packet error checking (CR1.ENPEC)", "stored only"},
    kPecTransfer{"PEC transfer (CR1.PEC)", "stored only"},
    kGeneralCall{"general call (CR1.ENGC)", "stored only"},
    kNoStretch{"clock stretching disabled (CR1.NOSTRETCH)", "stored only"},
    kAlert{"SMBus alert (CR1.ALERT)", "stored only"},
    kDma{"DMA requests (CR2.DMAEN)", "stored only"},
    kDmaLast{"DMA last transfer (CR2.LAST)", "stored only"},
    kFilters{"the analog and digital noise filters (FLTR stored only)", {}, false},
    kOverrun{"overrun (OVR)", "a master never overruns: it holds SCL low", false},
    kBusError{"bus errors (BERR)", "never set", false},
    kRiseTime{"the SCL rise time (TRISE is checked, not added)", {}, false};
inline constexpr const Feature* kFeatures[] = {
    &kSlave,    &kTenBit,  &kSmbus,   &kSmbusType, &kArp,     &kPecCalc,   &kPecTransfer, &kGeneralCall,
    &kNoStretch, &kAlert,  &kDma,     &kDmaLast,   &kFilters, &kOverrun,   &kBusError,    &kRiseTime};
// CR1
inline constexpr Field PE{"PE", 0}, SMBUS{"SMBUS", 1, 1, Access::rw, &kSmbus},
    SMBTYPE{"SMBTYPE", 3, 1, Access::rw, &kSmbusType}, ENARP{"ENARP", 4, 1, Access::rw, &kArp},
    ENPEC{"ENPEC", 5, 1, Access::rw, &kPecCalc}, ENGC{"ENGC", 6, 1, Access::rw, &kGeneralCall},
    NOSTRETCH{"NOSTRETCH", 7, 1, Access::rw, &kNoStretch}, START{"START", 8}, STOP{"STOP", 9},
    ACK{"ACK", 10}, POS{"POS", 11}, PEC{"PEC", 12, 1, Access::rw, &kPecTransfer},
    ALERT{"ALERT", 13, 1, Access::rw, &kAlert}, SWRST{"SWRST", 15};
// CR2
inline constexpr Field FREQ{"FREQ", 0, 6}, ITERREN{"ITERREN", 8}, ITEVTEN{"ITEVTEN", 9},
    ITBUFEN{"ITBUFEN", 10}, DMAEN{"DMAEN", 11, 1, Access::rw, &kDma},
    LAST{"LAST", 12, 1, Access::rw, &kDmaLast};
// OAR1, OAR2 (bit 14 of OAR1 is kept at 1 by software: stored)
inline constexpr Field OAR1_ADD{"ADD", 0, 10}, OAR1_BIT14{"bit14", 14}, ADDMODE{"ADDMODE", 15};
inline constexpr Field ENDUAL{"ENDUAL", 0}, ADD2{"ADD2", 1, 7};
// SR1: event flags read-only (cleared by sequences), error flags rc_w0
inline constexpr Field SB{"SB", 0, 1, Access::ro}, ADDR{"ADDR", 1, 1, Access::ro},
    BTF{"BTF", 2, 1, Access::ro}, ADD10{"ADD10", 3, 1, Access::ro},
    STOPF{"STOPF", 4, 1, Access::ro}, RXNE{"RxNE", 6, 1, Access::ro}, TXE{"TxE", 7, 1, Access::ro},
    BERR{"BERR", 8, 1, Access::rc_w0}, ARLO{"ARLO", 9, 1, Access::rc_w0},
    AF{"AF", 10, 1, Access::rc_w0}, OVR{"OVR", 11, 1, Access::rc_w0},
    PECERR{"PECERR", 12, 1, Access::rc_w0}, TIMEOUT{"TIMEOUT", 14, 1, Access::rc_w0},
    SMBALERT{"SMBALERT", 15, 1, Access::rc_w0};
// SR2 (read-only)
inline constexpr Field MSL{"MSL", 0, 1, Access::ro}, BUSY{"BUSY", 1, 1, Access::ro},
    TRA{"TRA", 2, 1, Access::ro}, GENCALL{"GENCALL", 4, 1, Access::ro},
    SMBDEFAULT{"SMBDEFAULT", 5, 1, Access::ro}, SMBHOST{"SMBHOST", 6, 1, Access::ro},
    DUALF{"DUALF", 7, 1, Access::ro}, PECVAL{"PEC", 8, 8, Access::ro};
// DR, CCR, TRISE, FLTR
inline constexpr Field DR_DATA{"DR", 0, 8}, CCR_VALUE{"CCR", 0, 12}, DUTY{"DUTY", 14},
    FS{"F/S", 15}, TRISE_VALUE{"TRISE", 0, 6}, DNF{"DNF", 0, 4}, ANOFF{"ANOFF", 4};

inline constexpr Field kCr1Fields[] = {PE,    SMBUS, SMBTYPE, ENARP, ENPEC, ENGC,  NOSTRETCH,
                                       START, STOP,  ACK,     POS,   PEC,   ALERT, SWRST};
inline constexpr Field kCr2Fields[] = {FREQ, ITERREN, ITEVTEN, ITBUFEN, DMAEN, LAST};
inline constexpr Field kOar1Fields[] = {OAR1_ADD, OAR1_BIT14, ADDMODE};
inline constexpr Field kOar2Fields[] = {ENDUAL, ADD2};
inline constexpr Field kDrFields[] = {DR_DATA};
inline constexpr Field kSr1Fields[] = {SB,   ADDR, BTF, ADD10, STOPF,  RXNE,    TXE,
                                       BERR, ARLO, AF,  OVR,   PECERR, TIMEOUT, SMBALERT};
inline constexpr Field kSr2Fields[] = {MSL,        BUSY,    TRA,   GENCALL,
                                       SMBDEFAULT, SMBHOST, DUALF, PECVAL};
inline constexpr Field kCcrFields[] = {CCR_VALUE, DUTY, FS};
inline constexpr Field kTriseFields[] = {TRISE_VALUE};
inline constexpr Field kFltrFields[] = {DNF, ANOFF};
inline constexpr reg::Register CR1{"CR1", 0x00, 0, kCr1Fields, "control register 1"},
    CR2{"CR2", 0x04, 0, kCr2Fields, "control register 2"},
    OAR1{"OAR1", 0x08, 0, kOar1Fields, "own address register 1"},
    OAR2{"OAR2", 0x0C, 0, kOar2Fields, "own address register 2"},
    DR{"DR", 0x10, 0, kDrFields, "data register"},
    SR1{"SR1", 0x14, 0, kSr1Fields, "status register 1"},
    SR2{"SR2", 0x18, 0, kSr2Fields, "status register 2"},
    CCR{"CCR", 0x1C, 0, kCcrFields, "clock control register"},
    TRISE{"TRISE", 0x20, 0x0002, kTriseFields, "TRISE register"},
    FLTR{"FLTR", 0x24, 0, kFltrFields, "FLTR register"};
inline constexpr reg::Register kRegisters[] = {CR1, CR2, OAR1, OAR2, DR,
                                               SR1, SR2, CCR,  TRISE, FLTR};
inline constexpr reg::BlockMap kMap{"i2c-unmodelled", kRegisters, kFeatures};
}  // namespace i2c_reg

struct I2cByteRecord {
    std::uint8_t value = 0;
    Picoseconds end = 0;  // end of its ninth clock (the acknowledge)
    bool acked = false;
};

// One transaction as the master sent it: from its start condition to its
// stop (or repeated start, lost arbitration, disable).
struct I2cTransaction {
    enum class End : std::uint8_t { Open, Stop, RepeatedStart, ArbitrationLost, Disabled };
    Picoseconds start = 0;  // the start condition is complete (SB set)
    bool on_bus = false;  // the pins were routed: the bus saw it
    bool address_sent = false;
    std::uint8_t address_byte = 0;
    Picoseconds address_end = 0;
    bool address_acked = false;
    std::vector<I2cByteRecord> data;
    std::optional<Picoseconds> stop;  // the stop condition is complete
    End end = End::Open;
};

struct I2cStats {
    std::uint64_t transactions = 0;  // start conditions sent (repeated ones included)
    std::uint64_t bytes = 0;         // bytes clocked out, address bytes included
    std::uint64_t data_bytes = 0;
    std::uint64_t nacks = 0;  // address and data bytes not acknowledged
    std::uint64_t address_nacks = 0;
    std::uint64_t arbitration_lost = 0;
    // Transactions ended without a stop or repeated start after their last
    // byte: a lost arbitration, the block disabled or reset, its pins
    // taken off the bus.
    std::uint64_t abandoned = 0;
};

class I2cController final : public Peripheral {
public:
    // scl, sda: the pins (with their AF) where `bus` runs on the board.
    I2cController(std::string name, Diagnostics& diag, Scheduler& sched, IrqSink& irq, int ev_irq,
                  int er_irq, I2cBus& bus, SignalPins scl, SignalPins sda);
    // The scheduler, bus and port must outlive the controller (it registers
    // listeners with the bus and the port and keeps one scheduled event).
    ~I2cController() override;
    I2cController(const I2cController&) = delete;
    I2cController& operator=(const I2cController&) = delete;

    std::string_view name() const override { return name_; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    // Every register but DR: the flags change at the bus events the block
    // schedules and on writes; SR1 then SR2 (or DR) is a clear sequence
    // whose first half repeats.
    bool read_repeats(std::uint32_t offset) const override {
        return (offset & ~3u) != i2c_reg::DR.offset;
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;
    const reg::BankCore* registers() const noexcept override { return &regs_; }
    // PCLK1, the clock the CCR timing counts and CR2.FREQ must name, from
    // now on (a byte under way keeps its bit time). A change while the block
    // is on checks FREQ again.
    void set_clock(ClockRate pclk1) override;
    const ClockRate& clock() const noexcept { return pclk1_; }

    // ---- state for tests and the front end
    const I2cBus& bus() const noexcept { return bus_; }
    std::uint32_t sr1() const noexcept { return regs_[i2c_reg::SR1]; }
    std::uint32_t sr2() const noexcept;
    std::uint32_t cr1() const noexcept { return regs_[i2c_reg::CR1]; }
    bool master() const noexcept { return msl_; }
    bool busy() const noexcept;
    bool pins_routed() const noexcept;
    // SCL timing from CCR (in PCLK1 periods).
    std::uint64_t scl_high_cycles() const noexcept;
    std::uint64_t scl_low_cycles() const noexcept;
    std::uint64_t scl_period_cycles() const noexcept {
        return scl_high_cycles() + scl_low_cycles();
    }
    double scl_hz() const noexcept;

    const I2cStats& stats() const noexcept { return stats_; }
    // The block's transaction log, which the report and the debugger read:
    // every finished transaction in order from the first, up to kLogLimit;
    // those that end after it is full are only counted (log_dropped()).
    // Ten thousand is some four minutes of the shipped image's display
    // traffic, and a few megabytes at most however long the run: a run's
    // I2C history from its start, with the board's memory bounded.
    static constexpr std::size_t kLogLimit = 10000;
    const std::vector<I2cTransaction>& transactions() const noexcept { return log_; }
    std::uint64_t log_dropped() const noexcept { return log_dropped_; }
    // The transaction in progress, if any.
    const I2cTransaction* current() const noexcept { return log_open_ ? &current_ : nullptr; }
    // Starts the log afresh (a test's phases).
    void clear_log() {
        log_.clear();
        log_dropped_ = 0;
    }
    // Called when a transaction ends (stop on the wire, repeated start,
    // lost arbitration, disable or reset).
    void on_transaction_end(std::function<void(const I2cTransaction&)> listener);
    // Called when each condition and byte the master put on the board's
    // bus (pins routed) is over, with its times, for a bit-level view.
    void on_wire(std::function<void(const I2cSegment&)> listener);
    // Where the condition or byte now on the bus began, if one is.
    std::optional<Picoseconds> wire_busy_since() const noexcept;

private:
    enum class Phase : std::uint8_t {
        Idle,       // not master
        StartCond,  // a (repeated) start condition on the wire
        WaitSb,     // SB = 1: waiting for the address in DR
        Address,    // the address byte is being clocked
        WaitAddr,   // ADDR = 1: waiting for SR1 + SR2 reads
        Stalled,    // data phase, nothing to shift: TxE = 1 (BTF maybe);
                    // receiver: BTF = 1, SCL held until DR is read
        Data,       // a data byte is being clocked (out, or in for a read)
        Nacked,     // AF: waiting for STOP or START
        StopCond,   // the stop condition on the wire
    };

    void write_cr1(std::uint32_t value);
    void write_cr2(std::uint32_t value);
    void write_dr(std::uint8_t value);
    void disable(I2cTransaction::End why);
    void enter_reset();

    void try_start();
    void begin_start_condition();
    void start_condition_done();
    void begin_address();
    void begin_data();
    void schedule_byte();
    void byte_event();
    void address_done(bool ack);
    void data_done(bool ack);
    void begin_receive();
    void received(std::uint8_t value, bool ack);
    bool receiving() const noexcept { return msl_ && !tra_ && !shifting_address_; }
    void arbitration_lost();
    void begin_stop_condition();
    void stop_condition_done();
    // At a point where the master may act on START/STOP (end of a byte or
    // while waiting on software): true when one was taken.
    bool act_on_requests();
    void lines_changed();
    void check_pins();
    void check_freq();
    void check_timing_config(const char* why);
    void check_trise(const char* why);
    void warn_if_read_not_nacked(const char* what);
    static const reg::Behaviour<I2cController>& behaviour();
    std::uint32_t read_dr(std::uint32_t stored, unsigned);
    std::uint32_t read_sr1(std::uint32_t stored, unsigned);
    std::uint32_t read_sr2(std::uint32_t stored, unsigned);
    void wrote_cr1(const reg::Write& w);
    void wrote_cr2(const reg::Write& w);
    void wrote_dr(const reg::Write& w);
    void wrote_sr1(const reg::Write& w);
    void wrote_ccr(const reg::Write& w);
    void wrote_trise(const reg::Write& w);
    void finish_transaction(I2cTransaction::End why, std::optional<Picoseconds> stop);
    void update_irqs();
    bool on_bus() const noexcept { return current_on_bus_ && pins_routed(); }
    // One SCL period and half of it, in board time.
    Picoseconds scl_period_time() const noexcept { return scl_period_cycles() * pclk1_.period; }
    Picoseconds half_period() const noexcept { return scl_period_time() / 2; }
    // A byte a slave sent (master receiver) is `from_slave`, `ack` then the
    // master's own acknowledge.
    void wire(I2cSegment::Kind kind, Picoseconds begin, bool ack = false, bool from_slave = false);
    void abandon(const char* why);

    std::string name_;
    Scheduler& sched_;
    IrqSink& irq_;
    int ev_irq_, er_irq_;
    I2cBus& bus_;
    SignalPins scl_, sda_;

    // registers (SR2 is made from the master state below)
    reg::Bank<I2cController> regs_;
    bool msl_ = false, tra_ = false;

    // transfer state
    Phase phase_ = Phase::Idle;
    bool own_lines_ = false;       // between our start condition and our stop
    bool current_on_bus_ = false;  // this transaction reached the bus
    bool dr_full_ = false;
    std::uint8_t shift_ = 0;
    bool shifting_address_ = false;
    Picoseconds byte_start_ = 0;
    Picoseconds byte_period_ = 0;  // SCL period of the byte under way, in board time
    Picoseconds byte_high_ = 0;    // its SCL high time, in board time
    double byte_hz_ = 0;          // and the period as a frequency
    Picoseconds cond_begin_ = 0;  // the start or stop condition in progress began
    std::uint32_t sr1_seen_ = 0;  // SR1 flags an SR1 read has seen (clear sequences)
    // receiver
    bool rx_waiting_ = false;  // a received byte waits in the shift register (BTF)
    std::uint8_t rx_shift_ = 0;
    bool pos_ack_ = false;        // ACK as it was at the previous ninth clock (POS = 1)
    bool last_rx_acked_ = false;  // the last byte received was acknowledged
    Scheduler::Handle event_;

    // diagnostics bookkeeping
    bool push_pull_warned_ = false;
    bool ccr_warned_ = false;
    std::optional<unsigned> freq_warned_;
    std::optional<std::uint32_t> trise_warned_;  // TRISE and F/S last reported
    ClockRate pclk1_{};
    bool ev_level_ = false, er_level_ = false;

    I2cStats stats_;
    std::vector<I2cTransaction> log_;
    std::uint64_t log_dropped_ = 0;
    I2cTransaction current_;
    bool log_open_ = false;
    std::vector<std::function<void(const I2cTransaction&)>> end_listeners_;
    std::vector<std::function<void(const I2cSegment&)>> wire_listeners_;
};

}  // namespace tw
