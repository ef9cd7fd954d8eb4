#pragma once
// SPI (STM32F4 SPI1..SPI5 in SPI mode, RM0383 section 20) as a master on a
// frame-level bus (sim/core/spi_bus.hpp) and on its pins.
//
// What is modelled:
// - Master mode (MSTR = 1, SPE = 1): SCK = fPCLK / 2^(BR + 1); frames of 8
//   or 16 bits (DFF), MSB or LSB first (LSBFIRST), clock modes CPOL/CPHA.
//   A frame takes its bits at SCK: it starts when a word is in the transmit
//   buffer and the shift register is free (the word moves to it, TXE sets
//   again, BSY sets), and ends bits x tSCK later, when the last bit is
//   sampled: the parts on the bus exchange it then, the received word goes
//   to the receive buffer (RXNE), and the next word, if one waits, starts
//   the next frame at once. BSY clears when a frame ends with nothing more
//   to send. A word that arrives while RXNE is still set is lost and sets
//   OVR (20.4.8), in every full-duplex use (a transmit-only program sees
//   OVR too, as on the chip).
// - Receive-only (RXONLY = 1) and bidirectional receive (BIDIMODE = 1,
//   BIDIOE = 0): the master clocks frames back to back from SPE = 1 with
//   MOSI not driven; clearing SPE ends them after the frame under way. In
//   bidirectional mode the one data line is MOSI: the master receives its
//   level (no part on the bus drives it; three-wire parts are not
//   modelled). Bidirectional transmit (BIDIOE = 1): frames go out on MOSI,
//   nothing is received (no RXNE, no OVR).
// - NSS: software (SSM = 1: the internal NSS is SSI) or the NSS pin
//   (SSM = 0): an input with SSOE = 0, an output with SSOE = 1 driven low
//   while the master is enabled. A low internal NSS in master mode is a
//   mode fault (20.4.8): MODF sets, SPE and MSTR clear, the frame under way
//   is lost; MODF clears by an SR access while it is set, then a CR1 write.
// - Flags: TXE, RXNE, BSY, OVR (cleared by a DR read, then an SR read),
//   MODF. Interrupt: TXE & TXEIE | RXNE & RXNEIE | (OVR | MODF) & ERRIE.
//   DMA requests: TXE with TXDMAEN, RXNE with RXDMAEN.
// - Pins: SCK idles at CPOL and MOSI holds the last bit while the master is
//   enabled; neither is driven with SPE = 0. The bits of each frame are
//   reported to the waveform (on_wire), not toggled on the pins: a probe
//   reading the pins during a frame sees them idle.
// Warnings: "spi-not-master" (DR written with SPE = 1 and MSTR = 0: as a
// slave the block waits for a master's clock that never comes),
// "spi-mode-fault", "spi-disabled-busy" (SPE cleared in the middle of a
// frame: the frame is cut), "spi-tx-overwrite", "spi-config-busy" (the
// frame format or clock changed during a frame), "spi-overrun".
// What the model leaves out is declared with the registers below.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/dma_request.hpp"
#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"
#include "core/scheduler.hpp"
#include "core/spi_bus.hpp"
#include "chip/pins.hpp"

namespace tw {

namespace spi_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
inline constexpr Feature kSlave{"slave mode (MSTR = 0)", "no frame moves without a master"},
    kCrc{"hardware CRC (CR1.CRCEN, CRCNEXT)", "no CRC is sent or checked"},
    kTiMode{"TI frame format (CR2.FRF)", "Motorola frames"},
    kI2s{"I2S mode (I2SCFGR.I2SMOD)", "the block stays an SPI"};
inline constexpr const Feature* kFeatures[] = {&kSlave, &kCrc, &kTiMode, &kI2s};
// CR1
inline constexpr Field CPHA{"CPHA", 0}, CPOL{"CPOL", 1}, MSTR{"MSTR", 2}, BR{"BR", 3, 3},
    SPE{"SPE", 6}, LSBFIRST{"LSBFIRST", 7}, SSI{"SSI", 8}, SSM{"SSM", 9}, RXONLY{"RXONLY", 10},
    DFF{"DFF", 11}, CRCNEXT{"CRCNEXT", 12, 1, Access::rw, &kCrc},
    CRCEN{"CRCEN", 13, 1, Access::rw, &kCrc}, BIDIOE{"BIDIOE", 14}, BIDIMODE{"BIDIMODE", 15};
// CR2
inline constexpr Field RXDMAEN{"RXDMAEN", 0}, TXDMAEN{"TXDMAEN", 1}, SSOE{"SSOE", 2},
    FRF{"FRF", 4, 1, Access::rw, &kTiMode}, ERRIE{"ERRIE", 5}, RXNEIE{"RXNEIE", 6},
    TXEIE{"TXEIE", 7};
// SR
inline constexpr Field RXNE{"RXNE", 0, 1, Access::ro}, TXE{"TXE", 1, 1, Access::ro},
    CHSIDE{"CHSIDE", 2, 1, Access::ro}, UDR{"UDR", 3, 1, Access::ro},
    CRCERR{"CRCERR", 4, 1, Access::rc_w0}, MODF{"MODF", 5, 1, Access::ro},
    OVR{"OVR", 6, 1, Access::ro}, BSY{"BSY", 7, 1, Access::ro}, FRE{"FRE", 8, 1, Access::ro};
// I2SCFGR
inline constexpr Field I2SMOD{"I2SMOD", 11, 1, Access::rw, &kI2s};
inline constexpr Field kCr1[] = {CPHA, CPOL,   MSTR,    BR,    SPE,    LSBFIRST, SSI, SSM,
                                 RXONLY, DFF, CRCNEXT, CRCEN, BIDIOE, BIDIMODE};
inline constexpr Field kCr2[] = {RXDMAEN, TXDMAEN, SSOE, FRF, ERRIE, RXNEIE, TXEIE};
inline constexpr Field kSr[] = {RXNE, TXE, CHSIDE, UDR, CRCERR, MODF, OVR, BSY, FRE};
inline constexpr Field kDr[] = {{"DR", 0, 16}};
inline constexpr Field kCrcpr[] = {{"CRCPOLY", 0, 16}};
inline constexpr Field kRxcrcr[] = {{"RXCRC", 0, 16, Access::ro}};
inline constexpr Field kTxcrcr[] = {{"TXCRC", 0, 16, Access::ro}};
inline constexpr Field kI2scfgr[] = {{"CHLEN", 0},   {"DATLEN", 1, 2}, {"CKPOL", 3},
                                     {"I2SSTD", 4, 2}, {"PCMSYNC", 7},  {"I2SCFG", 8, 2},
                                     {"I2SE", 10},   I2SMOD};
inline constexpr Field kI2spr[] = {{"I2SDIV", 0, 8}, {"ODD", 8}, {"MCKOE", 9}};
inline constexpr reg::Register CR1{"CR1", 0x00, 0, kCr1, "control register 1", 1, 4, 0, 16},
    CR2{"CR2", 0x04, 0, kCr2, "control register 2", 1, 4, 0, 16},
    SR{"SR", 0x08, 0x0002, kSr, "status register", 1, 4, 0, 16},
    DR{"DR", 0x0C, 0, kDr, "data register", 1, 4, 0, 16},
    CRCPR{"CRCPR", 0x10, 0x0007, kCrcpr, "CRC polynomial register", 1, 4, 0, 16},
    RXCRCR{"RXCRCR", 0x14, 0, kRxcrcr, "RX CRC register", 1, 4, 0, 16},
    TXCRCR{"TXCRCR", 0x18, 0, kTxcrcr, "TX CRC register", 1, 4, 0, 16},
    I2SCFGR{"I2SCFGR", 0x1C, 0, kI2scfgr, "I2S configuration register", 1, 4, 0, 16},
    I2SPR{"I2SPR", 0x20, 0x0002, kI2spr, "I2S prescaler register", 1, 4, 0, 16};
inline constexpr reg::Register kRegisters[] = {CR1,    CR2,    SR,      DR,   CRCPR,
                                               RXCRCR, TXCRCR, I2SCFGR, I2SPR};
inline constexpr reg::BlockMap kMap{"spi-unmodelled", kRegisters, kFeatures};
}  // namespace spi_reg

// One frame as the wire carried it, for waveforms: SCK made `bits` periods
// of `bit` from `start`, MOSI and MISO carried the bits in wire order.
struct SpiWireFrame {
    Picoseconds start = 0, bit = 0;
    unsigned bits = 8;
    unsigned mode = 0;  // CPOL << 1 | CPHA
    bool lsb_first = false;
    std::uint32_t mosi = 0, miso = 0;
    bool mosi_driven = true;
};

class SpiController final : public Peripheral {
public:
    struct Pins {
        SignalPins sck, miso, mosi, nss;
    };
    // bus: the bus its pins are on (not owned; outlives it).
    SpiController(std::string name, Diagnostics& diag, Scheduler& sched, IrqSink& irq,
                  int irq_number, Pins pins, SpiBus& bus);
    ~SpiController() override;
    SpiController(const SpiController&) = delete;
    SpiController& operator=(const SpiController&) = delete;

    std::string_view name() const override { return name_; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    // CR1, CR2 and the CRC registers; SR's read takes part in the OVR and
    // MODF clear sequences, DR's empties the receive buffer.
    bool read_repeats(std::uint32_t offset) const override {
        const std::uint32_t o = offset & ~3u;
        return o != spi_reg::SR.offset && o != spi_reg::DR.offset;
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    void reset() override;
    const reg::BankCore* registers() const noexcept override { return &regs_; }
    // PCLK of its bus.
    void set_clock(ClockRate pclk) override {
        if (pclk.period != 0) {
            clk_ = pclk;
        }
    }

    SpiBus& bus() noexcept { return bus_; }
    DmaRequest& tx_request() noexcept { return tx_dma_; }
    DmaRequest& rx_request() noexcept { return rx_dma_; }
    // Each frame once it is over (waveforms); the start of the frame under
    // way, which no later report can precede.
    void on_wire(std::function<void(const SpiWireFrame&)> listener) {
        wire_listeners_.push_back(std::move(listener));
    }
    std::optional<Picoseconds> wire_busy_since() const noexcept {
        return busy_ ? std::optional<Picoseconds>(frame_start_) : std::nullopt;
    }
    const Pins& pins() const noexcept { return pins_; }

    // ---- state for tests and reports
    std::uint32_t sr() const noexcept { return regs_[spi_reg::SR]; }
    bool irq_level() const noexcept { return irq_level_; }
    // One SCK period, in board time.
    Picoseconds sck_period() const noexcept;
    std::uint64_t frames() const noexcept { return frames_; }
    std::uint64_t overruns() const noexcept { return overruns_; }

private:
    static const reg::Behaviour<SpiController>& behaviour();
    std::uint32_t read_sr(std::uint32_t stored, unsigned);
    std::uint32_t read_dr(std::uint32_t stored, unsigned);
    void wrote_cr1(const reg::Write& w);
    void wrote_cr2(const reg::Write& w);
    void wrote_sr(const reg::Write& w);
    void wrote_dr(const reg::Write& w);

    bool master() const noexcept;
    bool receive_only() const noexcept;
    bool receives() const noexcept;
    bool nss_internal_low() const noexcept;
    void check_mode_fault();
    void mode_fault();
    void try_start();
    void start_frame(bool from_buffer);
    void end_frame();
    void cut_frame();
    void drive_pins();
    void update();

    std::string name_;
    Scheduler& sched_;
    IrqSink& irq_;
    int irq_number_;
    Pins pins_;
    SpiBus& bus_;
    ClockRate clk_;
    reg::Bank<SpiController> regs_;
    DmaRequest tx_dma_, rx_dma_;

    std::uint16_t tx_buf_ = 0;
    bool tx_full_ = false;
    std::uint16_t rx_buf_ = 0;
    bool busy_ = false;
    std::uint16_t shift_ = 0;
    bool shift_driven_ = true;  // the frame under way drives MOSI
    struct Format {
        unsigned bits = 8;
        unsigned mode = 0;
        bool lsb_first = false;
        Picoseconds bit = 0;
    } frame_;
    Picoseconds frame_start_ = 0;
    Scheduler::Handle frame_event_{};
    bool last_mosi_ = false;
    bool miso_level_ = false, mosi_level_ = false, nss_level_ = true;
    bool dr_read_after_ovr_ = false;
    bool modf_seen_ = false;
    bool irq_level_ = false;
    bool not_master_warned_ = false;
    bool pins_warned_ = false;
    std::vector<std::function<void(const SpiWireFrame&)>> wire_listeners_;
    std::uint64_t frames_ = 0, overruns_ = 0;
};

}  // namespace tw
