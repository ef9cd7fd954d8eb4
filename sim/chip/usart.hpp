#pragma once
// USART (STM32F4 USART1/2/6, RM0383 section 19) in asynchronous mode.
//
// Registers: SR 0x00, DR 0x04, BRR 0x08, CR1 0x0C, CR2 0x10, CR3 0x14,
// GTPR 0x18. The model is event driven: the transmitter puts every level
// change of a frame on its TX pin (through the GPIO alternate-function
// routing) at the simulated time it happens, and the receiver samples what
// its RX pin carries at the middle of each bit, at its own bit rate.
//
// Transmitter (19.3.2):
//   - UE = 1 and TE = 1 drive the TX line; the line idles high. Setting TE
//     sends one idle frame (a whole frame of 1s) before the first data frame.
//     With UE = 0 or TE = 0 the USART does not drive the pin: it is left to
//     the port (pull resistors, the other end of the wire).
//   - Writing DR clears TXE. If the shift register is empty, the word moves
//     there at once: TXE reads 1 again and the start bit begins. Otherwise
//     the word waits in DR until the frame in the shift register has ended.
//   - TC sets when a frame containing data ends and TXE is 1 (nothing left
//     in DR). The idle frame does not set TC. TC is cleared by an SR read
//     followed by a DR write, or by writing 0 to it.
// Receiver (19.3.3):
//   - A falling edge while UE = 1 and RE = 1 starts a frame. The start bit is
//     validated by the majority of three samples around its middle; each
//     data bit and the first stop bit are taken as the majority of three
//     samples around their middle (16x oversampling: samples 8, 9, 10; 8x
//     oversampling: samples 4, 5, 6). Disagreeing samples set NF; ONEBIT
//     takes the middle sample only and never sets NF.
//   - The word is transferred to DR at the sampling point of the first stop
//     bit: RXNE sets, with FE (stop bit sampled low), NF and PE (parity) as
//     found for that word. A word completing while RXNE is still set sets
//     ORE and is lost; DR keeps the earlier word.
//   - IDLE sets when the line has stayed high for one frame after a
//     received word, once per RXNE.
//   - PE, FE, NF, ORE and IDLE are cleared by an SR read followed by a DR
//     read (PE also by a DR write); only flags that the SR read saw are
//     cleared. RXNE is cleared by a DR read or by writing 0 to it.
// Bit rate (19.3.4): Tx/Rx baud = fCK / (8 x (2 - OVER8) x USARTDIV). With
// OVER8 = 0, USARTDIV = BRR / 16, so one bit lasts BRR clocks; with
// OVER8 = 1, USARTDIV = DIV_Mantissa + DIV_Fraction[2:0] / 8, so one bit
// lasts 8 x DIV_Mantissa + DIV_Fraction[2:0] clocks.
//
// What the model leaves out is declared with the registers below; each
// feature is reported once ("usart-unmodelled") when a write sets it up.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/dma_request.hpp"
#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"
#include "core/scheduler.hpp"
#include "core/uart_rx.hpp"
#include "chip/pins.hpp"
#include "chip/stm32f411.hpp"

namespace tw {

// Register map (RM0383 19.6).
namespace usart_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
inline constexpr Feature kBreak{"send break (CR1.SBK)", "no break is sent"},
    kMute{"mute mode (CR1.RWU)", "the receiver takes every frame"},
    kLin{"LIN mode (CR2.LINEN)", "frames as in asynchronous mode"},
    kClock{"synchronous clock (CR2.CLKEN)", "no clock on CK"},
    kIrda{"IrDA (CR3.IREN)", "plain NRZ frames"},
    kHalfDuplex{"half-duplex (CR3.HDSEL)", "TX and RX on their own pins"},
    kSmartcard{"smartcard (CR3.SCEN)", "frames as in asynchronous mode"},
    kRts{"RTS flow control (CR3.RTSE)", "RTS is not driven"},
    kCts{"CTS flow control (CR3.CTSE)", "CTS is not sampled"};
inline constexpr const Feature* kFeatures[] = {&kBreak,      &kMute,      &kLin,   &kClock,
                                               &kIrda,       &kHalfDuplex, &kSmartcard,
                                               &kRts,        &kCts};
// SR
inline constexpr Field PE{"PE", 0, 1, Access::ro}, FE{"FE", 1, 1, Access::ro},
    NF{"NF", 2, 1, Access::ro}, ORE{"ORE", 3, 1, Access::ro}, IDLE{"IDLE", 4, 1, Access::ro},
    RXNE{"RXNE", 5, 1, Access::rc_w0}, TC{"TC", 6, 1, Access::rc_w0}, TXE{"TXE", 7, 1, Access::ro},
    LBD{"LBD", 8, 1, Access::rc_w0}, CTS{"CTS", 9, 1, Access::rc_w0};
// DR, BRR
inline constexpr Field DR_DATA{"DR", 0, 9}, DIV_Mantissa{"DIV_Mantissa", 4, 12},
    DIV_Fraction{"DIV_Fraction", 0, 4}, BRR_DIV{"BRR", 0, 16};
// CR1
inline constexpr Field SBK{"SBK", 0, 1, Access::rw, &kBreak}, RWU{"RWU", 1, 1, Access::rw, &kMute},
    RE{"RE", 2}, TE{"TE", 3}, IDLEIE{"IDLEIE", 4}, RXNEIE{"RXNEIE", 5}, TCIE{"TCIE", 6},
    TXEIE{"TXEIE", 7}, PEIE{"PEIE", 8}, PS{"PS", 9}, PCE{"PCE", 10}, WAKE{"WAKE", 11},
    M{"M", 12}, UE{"UE", 13}, OVER8{"OVER8", 15};
// CR2
inline constexpr Field ADD{"ADD", 0, 4}, LBDL{"LBDL", 5}, LBDIE{"LBDIE", 6}, LBCL{"LBCL", 8},
    CPHA{"CPHA", 9}, CPOL{"CPOL", 10}, CLKEN{"CLKEN", 11, 1, Access::rw, &kClock},
    STOP{"STOP", 12, 2}, LINEN{"LINEN", 14, 1, Access::rw, &kLin};
// CR3
inline constexpr Field EIE{"EIE", 0}, IREN{"IREN", 1, 1, Access::rw, &kIrda}, IRLP{"IRLP", 2},
    HDSEL{"HDSEL", 3, 1, Access::rw, &kHalfDuplex}, NACK{"NACK", 4},
    SCEN{"SCEN", 5, 1, Access::rw, &kSmartcard}, DMAR{"DMAR", 6},
    DMAT{"DMAT", 7}, RTSE{"RTSE", 8, 1, Access::rw, &kRts},
    CTSE{"CTSE", 9, 1, Access::rw, &kCts}, CTSIE{"CTSIE", 10}, ONEBIT{"ONEBIT", 11};
// GTPR
inline constexpr Field PSC{"PSC", 0, 8}, GT{"GT", 8, 8};

inline constexpr Field kSr[] = {PE, FE, NF, ORE, IDLE, RXNE, TC, TXE, LBD, CTS};
inline constexpr Field kDr[] = {DR_DATA};
inline constexpr Field kBrr[] = {DIV_Fraction, DIV_Mantissa};
inline constexpr Field kCr1[] = {SBK,  RWU, RE,  TE,   IDLEIE, RXNEIE, TCIE, TXEIE,
                                 PEIE, PS,  PCE, WAKE, M,      UE,     OVER8};
inline constexpr Field kCr2[] = {ADD, LBDL, LBDIE, LBCL, CPHA, CPOL, CLKEN, STOP, LINEN};
inline constexpr Field kCr3[] = {EIE,  IREN, IRLP, HDSEL, NACK,  SCEN,
                                 DMAR, DMAT, RTSE, CTSE,  CTSIE, ONEBIT};
inline constexpr Field kGtpr[] = {PSC, GT};
inline constexpr reg::Register SR{"SR", 0x00, 0x00C0, kSr, "status register"},
    DR{"DR", 0x04, 0, kDr, "data register"}, BRR{"BRR", 0x08, 0, kBrr, "baud rate register"},
    CR1{"CR1", 0x0C, 0, kCr1, "control register 1"},
    CR2{"CR2", 0x10, 0, kCr2, "control register 2"},
    CR3{"CR3", 0x14, 0, kCr3, "control register 3"},
    GTPR{"GTPR", 0x18, 0, kGtpr, "guard time and prescaler register"};
inline constexpr reg::Register kRegisters[] = {SR, DR, BRR, CR1, CR2, CR3, GTPR};
inline constexpr reg::BlockMap kMap{"usart-unmodelled", kRegisters, kFeatures};
}  // namespace usart_reg

class Usart final : public Peripheral {
public:
    // tx, rx: the pins that can carry its TX and RX signals (the AF table's).
    // fck_hz: its kernel clock, PCLK of its bus, until set_clock changes it.
    Usart(std::string name, Diagnostics& diag, Scheduler& sched, IrqSink& irq, int irq_number,
          SignalPins tx, SignalPins rx, std::uint32_t fck_hz = kResetClockHz);
    ~Usart() override;
    Usart(const Usart&) = delete;
    Usart& operator=(const Usart&) = delete;
    // DMA requests: TXE with CR3.DMAT (a DR write by the stream takes it
    // down), RXNE with CR3.DMAR (a DR read).
    DmaRequest& tx_request() noexcept { return tx_dma_; }
    DmaRequest& rx_request() noexcept { return rx_dma_; }

    std::string_view name() const override { return name_; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    // Every register but DR (a read takes the received byte): TXE, TC,
    // RXNE and the error flags change at the frame events and on writes.
    bool read_repeats(std::uint32_t offset) const override {
        return (offset & ~3u) != usart_reg::DR.offset;
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    void reset() override;
    const reg::BankCore* registers() const noexcept override { return &regs_; }
    // The kernel clock (PCLK of its bus) from now on; a frame under way keeps
    // the bit time it started with.
    void set_clock(ClockRate fck) override {
        if (fck.period != 0) {
            clk_ = fck;
        }
    }
    const ClockRate& clock() const noexcept { return clk_; }

    // ---- state for tests and reports
    std::uint32_t sr() const noexcept { return regs_[usart_reg::SR]; }
    std::uint32_t cr1() const noexcept { return regs_[usart_reg::CR1]; }
    std::uint32_t brr() const noexcept { return regs_[usart_reg::BRR]; }
    // Clocks per bit from BRR and OVER8 (0: BRR gives no usable rate).
    std::uint64_t bit_cycles() const noexcept;
    // Bit rate in bits per second (0 when BRR gives none).
    double baud() const noexcept;
    // A frame (data or idle) is being shifted out.
    bool tx_busy() const noexcept { return tx_state_ == Tx::Frame || tx_state_ == Tx::Preamble; }
    // The receiver is inside a frame.
    bool rx_busy() const noexcept { return rx_busy_; }
    // What the transmitter puts on its pin (nullopt: not driven).
    std::optional<bool> tx_output() const noexcept { return tx_out_; }
    bool irq_level() const noexcept { return irq_level_; }

    std::uint64_t frames_sent() const noexcept { return frames_sent_; }
    std::uint64_t idle_frames_sent() const noexcept { return idle_frames_sent_; }
    std::uint64_t frames_received() const noexcept { return frames_received_; }
    std::uint64_t overruns() const noexcept { return overruns_; }
    std::uint64_t framing_errors() const noexcept { return framing_errors_; }
    std::uint64_t noise_errors() const noexcept { return noise_errors_; }
    std::uint64_t parity_errors() const noexcept { return parity_errors_; }
    // Words written to DR that replaced a word still waiting there.
    std::uint64_t tx_overwrites() const noexcept { return tx_overwrites_; }

private:
    enum class Tx : std::uint8_t { Off, Idle, Preamble, Frame };

    // Frame format, latched when a frame starts.
    struct Format {
        Picoseconds bit = 0;       // one bit, in board time
        std::uint64_t clocks = 0;  // kernel clocks per bit
        Picoseconds period = 1;    // one kernel clock, in board time
        unsigned bits = 8;  // data bits on the wire, parity included (8 or 9)
        bool parity = false;
        bool odd = false;
        unsigned stop_halves = 2;  // stop length in half bits: 1, 2, 3, 4
        unsigned oversampling = 16;
        bool onebit = false;
        Picoseconds length() const noexcept { return (1 + bits) * bit + stop_halves * bit / 2; }
    };
    Format format() const noexcept;

    bool tx_enabled() const noexcept;
    void tx_enable_changed();
    void tx_kick();
    void tx_start_frame(std::uint16_t word);
    void tx_step();
    void tx_frame_end();
    void set_tx_out(std::optional<bool> level);

    void rx_line(bool level);
    bool rx_enabled() const noexcept;
    void rx_validate_start();
    void rx_complete();
    void rx_abort();
    void rx_idle_check();

    void update_irq();

    static const reg::Behaviour<Usart>& behaviour();
    std::uint32_t read_sr(std::uint32_t stored, unsigned);
    std::uint32_t read_dr(std::uint32_t stored, unsigned);
    void wrote_sr(const reg::Write& w);
    void wrote_dr(const reg::Write& w);
    void wrote_brr(const reg::Write& w);
    void wrote_cr1(const reg::Write& w);
    void wrote_cr2(const reg::Write& w);
    void wrote_cr3(const reg::Write& w);
    // The transmit data register holds a word (TXE = 0).
    bool tdr_full() const noexcept { return !usart_reg::TXE.test(regs_[usart_reg::SR]); }
    void set_tdr_full(bool full) noexcept {
        regs_[usart_reg::SR] = usart_reg::TXE.with(regs_[usart_reg::SR], full ? 0u : 1u);
    }

    std::string name_;
    Scheduler& sched_;
    IrqSink& irq_;
    int irq_number_;
    SignalPins tx_pins_, rx_pins_;
    ClockRate clk_;

    // registers: DR's word holds the receive data register (what a read
    // gives), the transmit data register is tdr_
    reg::Bank<Usart> regs_;
    std::uint16_t tdr_ = 0;
    std::uint32_t sr_seen_ = 0;  // error/idle flags seen by the last SR read
    bool tc_seen_ = false;       // TC seen set by an SR read since the last DR write
    bool irq_level_ = false;
    DmaRequest tx_dma_, rx_dma_;

    // transmitter
    Tx tx_state_ = Tx::Off;
    std::optional<bool> tx_out_;
    std::vector<std::pair<Picoseconds, bool>> tx_changes_;  // level changes of the current frame
    std::size_t tx_next_ = 0;
    Picoseconds tx_end_ = 0;
    Scheduler::Handle tx_event_;
    bool brr_warned_ = false;

    // receiver
    bool rx_level_ = false;
    bool rx_busy_ = false;
    Format rx_fmt_;
    UartSampler rx_;
    bool idle_armed_ = false;
    Scheduler::Handle rx_event_, idle_event_;

    std::uint64_t frames_sent_ = 0, idle_frames_sent_ = 0, frames_received_ = 0, overruns_ = 0,
                  framing_errors_ = 0, noise_errors_ = 0, parity_errors_ = 0, tx_overwrites_ = 0;
};

}  // namespace tw
