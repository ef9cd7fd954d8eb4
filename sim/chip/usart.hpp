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
// Not modelled (reported when enabled): send break (SBK), mute mode (RWU),
// LIN, synchronous clock, smartcard, IrDA, half-duplex, hardware flow
// control and DMA requests.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../core/peripheral.hpp"
#include "../core/scheduler.hpp"
#include "gpio.hpp"

namespace tw {

namespace usart_reg {
inline constexpr std::uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14,
                               GTPR = 0x18;
}

namespace usart_bit {
// SR
inline constexpr std::uint32_t PE = 1u << 0, FE = 1u << 1, NF = 1u << 2, ORE = 1u << 3,
                               IDLE = 1u << 4, RXNE = 1u << 5, TC = 1u << 6, TXE = 1u << 7,
                               LBD = 1u << 8, CTS = 1u << 9;
// CR1
inline constexpr std::uint32_t SBK = 1u << 0, RWU = 1u << 1, RE = 1u << 2, TE = 1u << 3,
                               IDLEIE = 1u << 4, RXNEIE = 1u << 5, TCIE = 1u << 6, TXEIE = 1u << 7,
                               PEIE = 1u << 8, PS = 1u << 9, PCE = 1u << 10, WAKE = 1u << 11,
                               M = 1u << 12, UE = 1u << 13, OVER8 = 1u << 15;
// CR2
inline constexpr std::uint32_t STOP_SHIFT = 12, STOP_MASK = 3u << 12, CLKEN = 1u << 11,
                               LINEN = 1u << 14;
// CR3
inline constexpr std::uint32_t EIE = 1u << 0, IREN = 1u << 1, HDSEL = 1u << 3, SCEN = 1u << 5,
                               DMAR = 1u << 6, DMAT = 1u << 7, RTSE = 1u << 8, CTSE = 1u << 9,
                               ONEBIT = 1u << 11;
}  // namespace usart_bit

class Usart final : public Peripheral {
public:
    static constexpr std::uint32_t kClockHz = 16'000'000;  // fCK = PCLK (APB prescaler 1)

    Usart(std::string name, Diagnostics& diag, Scheduler& sched, IrqSink& irq, int irq_number,
          GpioPort& port, int tx_pin, int rx_pin, unsigned af);
    ~Usart() override;
    Usart(const Usart&) = delete;
    Usart& operator=(const Usart&) = delete;

    std::string_view name() const override { return name_; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;

    // ---- state for tests and reports
    std::uint32_t sr() const noexcept { return sr_; }
    std::uint32_t cr1() const noexcept { return cr1_; }
    std::uint32_t brr() const noexcept { return brr_; }
    // Clocks per bit from BRR and OVER8 (0: BRR gives no usable rate).
    Cycles bit_cycles() const noexcept;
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
        Cycles bit = 0;     // clocks per bit
        unsigned bits = 8;  // data bits on the wire, parity included (8 or 9)
        bool parity = false;
        bool odd = false;
        unsigned stop_halves = 2;  // stop length in half bits: 1, 2, 3, 4
        unsigned oversampling = 16;
        bool onebit = false;
        Cycles length() const noexcept { return (1 + bits) * bit + stop_halves * bit / 2; }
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
    bool level_at(Cycles t) const noexcept;
    Cycles sample_time(unsigned bit_index, int which) const noexcept;
    // Majority of the samples of one bit; `noisy` set when they disagree.
    bool sample_bit(unsigned bit_index, bool& noisy) const noexcept;
    void rx_validate_start();
    void rx_complete();
    void rx_abort();
    void rx_idle_check();

    void update_irq();
    // Reports features switched on by a CR write (old register values given).
    void check_unmodelled(std::uint32_t old1, std::uint32_t old2, std::uint32_t old3);

    std::string name_;
    Scheduler& sched_;
    IrqSink& irq_;
    int irq_number_;
    GpioPort& port_;
    int tx_pin_, rx_pin_;
    unsigned af_;

    // registers
    std::uint32_t sr_ = 0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
    std::uint16_t tdr_ = 0, rdr_ = 0;
    bool tdr_full_ = false;      // TXE = !tdr_full_
    std::uint32_t sr_seen_ = 0;  // error/idle flags seen by the last SR read
    bool tc_seen_ = false;       // TC seen set by an SR read since the last DR write
    bool irq_level_ = false;

    // transmitter
    Tx tx_state_ = Tx::Off;
    std::optional<bool> tx_out_;
    std::vector<std::pair<Cycles, bool>> tx_changes_;  // level changes of the current frame
    std::size_t tx_next_ = 0;
    Cycles tx_end_ = 0;
    Scheduler::Handle tx_event_;
    bool brr_warned_ = false;

    // receiver
    bool rx_level_ = false;
    bool rx_busy_ = false;
    Format rx_fmt_;
    Cycles rx_start_ = 0;
    std::vector<std::pair<Cycles, bool>> rx_edges_;  // line changes since the start edge
    bool rx_start_noisy_ = false;
    bool idle_armed_ = false;
    Scheduler::Handle rx_event_, idle_event_;

    std::uint64_t frames_sent_ = 0, idle_frames_sent_ = 0, frames_received_ = 0, overruns_ = 0,
                  framing_errors_ = 0, noise_errors_ = 0, parity_errors_ = 0, tx_overwrites_ = 0;
};

}  // namespace tw
