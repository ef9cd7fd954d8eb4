#pragma once
// DMA controller (STM32F4 DMA1/DMA2, RM0383 section 9): eight streams, each
// selecting one of eight request channels (CHSEL) from the request table in
// the chip description.
//
// What is modelled:
// - Stream set-up in SxCR, SxNDTR, SxPAR, SxM0AR, SxM1AR, SxFCR. While EN = 1
//   the set-up is protected (9.5.5): a write leaves it and warns
//   "dma-config-while-enabled"; the interrupt enables and EN stay writable,
//   and in double-buffer mode the memory address register not in use (CT).
//   Addresses are taken aligned to their data size (the low bits ignored).
// - Directions: peripheral to memory, memory to peripheral (on the
//   requests of the peripheral the channel selects), memory to memory (DMA2
//   only: the source at SxPAR, PSIZE, PINC; the destination at SxM0AR; the
//   request always active, direct mode forced off). DMA1 has no path from
//   memory to memory: such a stream stops with TEIF and warns
//   "dma-memory-to-memory".
// - Direct mode (DMDIS = 0): each request moves one PSIZE item (MSIZE not
//   used, bursts forced to single); from memory to a peripheral one item is
//   fetched ahead as soon as the stream is enabled.
// - FIFO mode (DMDIS = 1): four words. The peripheral side moves PSIZE items
//   (PBURST beats per request), the memory side MSIZE items in MBURST beats
//   once the FIFO holds the threshold (FTH: 1/4 .. full) towards memory, or
//   has room for a burst from memory; the FIFO packs and unpacks little-end
//   first. A threshold the memory burst does not divide (RM0383 table 48,
//   "FIFO threshold configurations") sets FEIF at enable and the stream
//   stays disabled. FS reads the FIFO level.
// - NDTR counts PSIZE items on the peripheral side and reads the items
//   still to go. HTIF sets when half of them have gone, TCIF when the last
//   has reached its destination (the FIFO flushed to memory); a stream then
//   disables itself (EN = 0) unless circular (CIRC) or double-buffer (DBM:
//   circular, CT toggles at each block end, the other memory address taken).
//   Writing the memory address register in use in double-buffer mode sets
//   TEIF and disables the stream (9.3.10).
// - A bus error (an address with nothing behind it, a write to flash) sets
//   TEIF and disables the stream. Clearing EN stops the stream after the
//   transaction under way: what the FIFO holds towards memory is written,
//   and TCIF sets (9.3.15: the end of the transfer).
// - Enabling a stream with any of its flags still set runs it as asked and
//   warns "dma-flags-set" (9.3.17 asks for them to be cleared first); with
//   NDTR = 0 it serves nothing ("dma-ndtr-zero").
// - Direct mode error: in direct mode a pulse request (a timer's) that comes
//   again before the stream served the last one is lost and sets DMEIF.
// - Interrupts, one line per stream: TCIF & TCIE | HTIF & HTIE | TEIF & TEIE
//   | DMEIF & DMEIE | FEIF & FEIE. LISR/HISR read the flags, LIFCR/HIFCR
//   clear those written with 1.
// - Arbitration: of the streams with a transaction to make, the highest
//   software priority (PL) wins, then the lower stream number; after each
//   transaction (a single transfer or a burst) the arbiter chooses again.
//
// What is simplified (documented, not warned): the controller makes one
// transaction at a time (the peripheral and memory ports do not overlap),
// each beat costs one HCLK cycle to SRAM, flash or an AHB block and two
// cycles of the peripheral's APB clock to an APB block, plus one cycle of
// arbitration per transaction; the core never waits for the DMA nor the
// DMA for the core (no bus matrix contention); the 1 KB burst boundary is
// not checked; FIFO overrun and underrun do not arise (a stream's FIFO side
// is served before its next request). What the model leaves out is
// declared with the registers below.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bus_master.hpp"
#include "core/dma_request.hpp"
#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"
#include "core/scheduler.hpp"

namespace tw {

namespace dma_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
using reg::Numbered;
inline constexpr Feature kFlowController{"the peripheral as flow controller (SxCR.PFCTRL)",
                                         "the DMA counts NDTR"};
inline constexpr Feature kContention{"bus matrix contention with the core",
                                     "neither waits for the other", false},
    kPortsOverlap{"the peripheral and memory ports working at once",
                  "one transaction at a time", false},
    kBurstBoundary{"the 1 KB boundary a burst must not cross", "not checked", false};
inline constexpr const Feature* kFeatures[] = {&kFlowController, &kContention, &kPortsOverlap,
                                               &kBurstBoundary};

// Per-stream flag bits, shifted down to bit 0 (LISR/HISR hold them at 0, 6,
// 16, 22 for streams 0/4, 1/5, 2/6, 3/7).
inline constexpr std::uint32_t kFeif = 1u << 0, kDmeif = 1u << 2, kTeif = 1u << 3,
                               kHtif = 1u << 4, kTcif = 1u << 5, kFlags = 0x3Du;
constexpr unsigned flag_shift(unsigned stream) noexcept {
    constexpr unsigned kShift[4] = {0, 6, 16, 22};
    return kShift[stream & 3u];
}
inline constexpr Numbered<4> kFeifN{"FEIF"}, kDmeifN{"DMEIF"}, kTeifN{"TEIF"}, kHtifN{"HTIF"},
    kTcifN{"TCIF"}, kFeifHN{"FEIF", 4}, kDmeifHN{"DMEIF", 4}, kTeifHN{"TEIF", 4},
    kHtifHN{"HTIF", 4}, kTcifHN{"TCIF", 4}, kCFeifN{"CFEIF"}, kCDmeifN{"CDMEIF"},
    kCTeifN{"CTEIF"}, kCHtifN{"CHTIF"}, kCTcifN{"CTCIF"}, kCFeifHN{"CFEIF", 4},
    kCDmeifHN{"CDMEIF", 4}, kCTeifHN{"CTEIF", 4}, kCHtifHN{"CHTIF", 4}, kCTcifHN{"CTCIF", 4};
constexpr std::array<Field, 20> flag_fields(const Numbered<4>& fe, const Numbered<4>& dme,
                                            const Numbered<4>& te, const Numbered<4>& ht,
                                            const Numbered<4>& tc, Access a) {
    std::array<Field, 20> f{};
    for (unsigned s = 0; s < 4; ++s) {
        const unsigned b = flag_shift(s);
        f[5 * s + 0] = Field{fe[s], b + 0, 1, a};
        f[5 * s + 1] = Field{dme[s], b + 2, 1, a};
        f[5 * s + 2] = Field{te[s], b + 3, 1, a};
        f[5 * s + 3] = Field{ht[s], b + 4, 1, a};
        f[5 * s + 4] = Field{tc[s], b + 5, 1, a};
    }
    return f;
}
inline constexpr auto kLisr = flag_fields(kFeifN, kDmeifN, kTeifN, kHtifN, kTcifN, Access::ro);
inline constexpr auto kHisr =
    flag_fields(kFeifHN, kDmeifHN, kTeifHN, kHtifHN, kTcifHN, Access::ro);
inline constexpr auto kLifcr =
    flag_fields(kCFeifN, kCDmeifN, kCTeifN, kCHtifN, kCTcifN, Access::wo);
inline constexpr auto kHifcr =
    flag_fields(kCFeifHN, kCDmeifHN, kCTeifHN, kCHtifHN, kCTcifHN, Access::wo);
// SxCR
inline constexpr Field EN{"EN", 0}, DMEIE{"DMEIE", 1}, TEIE{"TEIE", 2}, HTIE{"HTIE", 3},
    TCIE{"TCIE", 4}, PFCTRL{"PFCTRL", 5, 1, Access::rw, &kFlowController}, DIR{"DIR", 6, 2},
    CIRC{"CIRC", 8}, PINC{"PINC", 9}, MINC{"MINC", 10}, PSIZE{"PSIZE", 11, 2},
    MSIZE{"MSIZE", 13, 2}, PINCOS{"PINCOS", 15}, PL{"PL", 16, 2}, DBM{"DBM", 18}, CT{"CT", 19},
    PBURST{"PBURST", 21, 2}, MBURST{"MBURST", 23, 2}, CHSEL{"CHSEL", 25, 3};
// SxFCR
inline constexpr Field FTH{"FTH", 0, 2}, DMDIS{"DMDIS", 2}, FS{"FS", 3, 3, Access::ro},
    FEIE{"FEIE", 7};
inline constexpr Field kCr[] = {EN,   DMEIE, TEIE,  HTIE,   TCIE, PFCTRL, DIR,    CIRC, PINC,
                                MINC, PSIZE, MSIZE, PINCOS, PL,   DBM,    CT,     PBURST,
                                MBURST, CHSEL};
inline constexpr Field kNdtr[] = {{"NDT", 0, 16}};
inline constexpr Field kPar[] = {{"PA", 0, 32}};
inline constexpr Field kM0ar[] = {{"M0A", 0, 32}};
inline constexpr Field kM1ar[] = {{"M1A", 0, 32}};
inline constexpr Field kFcr[] = {FTH, DMDIS, FS, FEIE};
inline constexpr unsigned kStreams = 8;
// A stream's registers, in the order of their offsets (0x10 + 0x18 x + 4 k).
enum StreamReg : unsigned { kSCR, kSNDTR, kSPAR, kSM0AR, kSM1AR, kSFCR, kPerStream };
inline constexpr std::uint32_t kStreamBase = 0x10, kStride = 0x18;
constexpr std::uint32_t stream_offset(unsigned s, unsigned k) noexcept {
    return kStreamBase + kStride * s + 4u * k;
}
// "S0CR" .. "S7FCR"
struct StreamNames {
    char text[kStreams * kPerStream][8]{};
    std::size_t len[kStreams * kPerStream]{};
    constexpr StreamNames() {
        constexpr const char* kSuffix[kPerStream] = {"CR", "NDTR", "PAR", "M0AR", "M1AR", "FCR"};
        for (unsigned s = 0; s < kStreams; ++s) {
            for (unsigned k = 0; k < kPerStream; ++k) {
                const unsigned i = s * kPerStream + k;
                std::size_t n = 0;
                text[i][n++] = 'S';
                text[i][n++] = static_cast<char>('0' + s);
                for (const char* c = kSuffix[k]; *c != 0; ++c) {
                    text[i][n++] = *c;
                }
                len[i] = n;
            }
        }
    }
    constexpr std::string_view operator()(unsigned s, unsigned k) const {
        return {text[s * kPerStream + k], len[s * kPerStream + k]};
    }
};
inline constexpr StreamNames kStreamNames{};
inline constexpr reg::Register LISR{"LISR", 0x00, 0, kLisr, "low interrupt status register"},
    HISR{"HISR", 0x04, 0, kHisr, "high interrupt status register"},
    LIFCR{"LIFCR", 0x08, 0, kLifcr, "low interrupt flag clear register"},
    HIFCR{"HIFCR", 0x0C, 0, kHifcr, "high interrupt flag clear register"};
inline constexpr std::size_t kRegisterCount = 4 + kStreams * kPerStream;
constexpr std::array<reg::Register, kRegisterCount> make_registers() {
    std::array<reg::Register, kRegisterCount> r{LISR, HISR, LIFCR, HIFCR};
    constexpr std::span<const Field> kFields[kPerStream] = {kCr, kNdtr, kPar, kM0ar, kM1ar, kFcr};
    constexpr const char* kWhat[kPerStream] = {
        "stream configuration register", "stream number of data register",
        "stream peripheral address register", "stream memory 0 address register",
        "stream memory 1 address register", "stream FIFO control register"};
    for (unsigned s = 0; s < kStreams; ++s) {
        for (unsigned k = 0; k < kPerStream; ++k) {
            reg::Register& x = r[4 + s * kPerStream + k];
            x.name = kStreamNames(s, k);
            x.offset = stream_offset(s, k);
            x.reset = k == kSFCR ? 0x21u : 0u;
            x.fields = kFields[k];
            x.description = kWhat[k];
        }
    }
    return r;
}
inline constexpr auto kRegisters = make_registers();
constexpr const reg::Register& stream_reg(unsigned s, unsigned k) noexcept {
    return kRegisters[4 + s * kPerStream + k];
}
inline constexpr reg::BlockMap kMap{"dma-unmodelled", kRegisters, kFeatures};
}  // namespace dma_reg

class DmaController final : public Peripheral {
public:
    // What a stream's channel selects: the requests behind it (several for a
    // table entry such as "TIM2_UP/TIM2_CH3"), none for an empty entry.
    using Channels = std::array<std::array<std::vector<DmaRequest*>, 8>, dma_reg::kStreams>;
    // The request table's names of the same entries (for messages).
    using ChannelNames = std::array<std::array<std::string, 8>, dma_reg::kStreams>;
    // name: "DMA1" or "DMA2" (only DMA2 moves memory to memory). irqs: the
    // streams' interrupt numbers. port: what the controller reaches (not
    // owned; outlives it).
    DmaController(std::string name, bool memory_to_memory, std::array<int, 8> irqs,
                  Diagnostics& diag, Scheduler& sched, IrqSink& irq_sink, BusMaster& port,
                  Channels channels, ChannelNames names = {});
    ~DmaController() override;
    DmaController(const DmaController&) = delete;
    DmaController& operator=(const DmaController&) = delete;

    std::string_view name() const override { return name_; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    // The flags change only at the controller's events and on writes.
    bool read_repeats(std::uint32_t offset) const override {
        return offset < dma_reg::LIFCR.offset;
    }
    void reset() override;
    const reg::BankCore* registers() const noexcept override { return &regs_; }
    // HCLK, the controller's clock.
    void set_clock(ClockRate hclk) override {
        if (hclk.period != 0) {
            clk_ = hclk;
        }
    }
    // Clocks of one beat to a peripheral at an address (in the controller's
    // clock: 2 PCLK cycles of an APB block); 1 unless told.
    std::function<unsigned(std::uint32_t addr)> beat_clocks;

    // ---- state for tests and reports
    std::uint32_t flags(unsigned stream) const noexcept;
    bool enabled(unsigned stream) const noexcept {
        return dma_reg::EN.test(regs_[dma_reg::stream_reg(stream, dma_reg::kSCR)]);
    }
    std::uint32_t ndtr(unsigned stream) const noexcept {
        return regs_[dma_reg::stream_reg(stream, dma_reg::kSNDTR)];
    }
    // Bytes in the stream's FIFO now.
    unsigned fifo_level(unsigned stream) const noexcept { return streams_[stream].fifo_n; }
    // Transactions made (single transfers and bursts) and beats on the bus.
    std::uint64_t transactions() const noexcept { return transactions_; }
    std::uint64_t beats() const noexcept { return beats_; }
    // Some stream is enabled and may write memory (the loop accelerator
    // watches SRAM while this holds).
    bool writing_memory() const noexcept;
    // Called when writing_memory() changes.
    std::function<void(bool)> on_memory_writer;

private:
    enum class Dir : std::uint8_t { P2M = 0, M2P = 1, M2M = 2 };
    struct Stream {
        bool active = false;
        Dir dir = Dir::P2M;
        bool fifo_mode = false, circular = false, double_buffer = false;
        unsigned psize = 1, msize = 1;    // bytes
        unsigned pstep = 0, mstep = 0;    // address increment per item (0: fixed)
        unsigned pbeats = 1, mbeats = 1;  // beats of a burst
        unsigned threshold = 8;           // FIFO bytes that start a memory burst
        std::uint32_t pbase = 0;
        std::uint32_t p_off = 0, m_off = 0;  // bytes from the bases
        std::uint32_t ndt = 0;               // NDTR at the start of the block
        std::uint64_t m_left = 0;            // bytes the memory side still moves in the block
        std::array<std::uint8_t, 16> fifo{};
        unsigned fifo_n = 0;
        std::vector<DmaRequest*> requests;  // what CHSEL selected at enable
        std::uint64_t missed_seen = 0;
        bool half_done = false;
        bool draining = false;  // the FIFO reached its threshold towards memory
    };

    static const reg::Behaviour<DmaController>& behaviour();
    void wrote_ifcr(const reg::Write& w);
    void wrote_cr(const reg::Write& w);
    void wrote_protected(const reg::Write& w);
    void wrote_m0ar(const reg::Write& w);
    void wrote_m1ar(const reg::Write& w);

    std::uint32_t& isr_of(unsigned s) noexcept;
    void set_flag(unsigned s, std::uint32_t flag);
    void start(unsigned s);
    bool fifo_config_valid(unsigned s) const noexcept;
    void stop(unsigned s, bool by_software);
    void finish_block(unsigned s);
    void transfer_error(unsigned s, std::uint32_t addr, bool write);
    std::uint32_t memory_base(unsigned s) const noexcept;
    bool request_active(const Stream& st) const noexcept;
    // The transaction the stream would make now: 0 none, 1 peripheral side,
    // 2 memory side.
    int next_transaction(unsigned s) const noexcept;
    bool peripheral_transaction(unsigned s);
    bool memory_transaction(unsigned s);
    void check_end(unsigned s);
    void request_changed();
    void kick();
    void service();
    void update_irq(unsigned s);
    void update_fs(unsigned s);
    bool bus_read(unsigned s, std::uint32_t addr, unsigned size, std::uint32_t& v, std::uint64_t& cost);
    bool bus_write(unsigned s, std::uint32_t addr, unsigned size, std::uint32_t v, std::uint64_t& cost);
    void note_memory_writer();

    std::string name_;
    bool m2m_;
    std::array<int, 8> irqs_;
    Scheduler& sched_;
    IrqSink& irq_sink_;
    BusMaster& port_;
    Channels channels_;
    ChannelNames names_;
    ClockRate clk_;
    reg::Bank<DmaController> regs_;
    std::array<Stream, dma_reg::kStreams> streams_{};
    std::array<bool, dma_reg::kStreams> irq_level_{};
    Scheduler::Handle event_{};
    Picoseconds busy_until_ = 0;
    bool writer_ = false;
    std::uint64_t transactions_ = 0, beats_ = 0;
};

}  // namespace tw
