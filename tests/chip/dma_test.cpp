// DMA controller against RM0383 section 9: streams moving memory to memory
// (DMA2 only) through the FIFO with packing and bursts, peripheral requests
// in direct mode with the half and full transfer flags, circular and
// double-buffer modes, the FIFO threshold rule (table 48), the set-up
// protection while a stream is enabled, bus errors, the flag clear
// registers and the arbiter's priorities.
#include "chip/dma.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/scheduler.hpp"
#include "support/irq_sink.hpp"
#include "support/unit_clock.hpp"

namespace tw {
namespace {

// RM0383 9.5: offsets and bits.
constexpr std::uint32_t LISR = 0x00, HISR = 0x04, LIFCR = 0x08;
constexpr std::uint32_t cr(unsigned s) {
    return 0x10 + 0x18 * s;
}
constexpr std::uint32_t ndtr(unsigned s) {
    return cr(s) + 4;
}
constexpr std::uint32_t par(unsigned s) {
    return cr(s) + 8;
}
constexpr std::uint32_t m0ar(unsigned s) {
    return cr(s) + 12;
}
constexpr std::uint32_t m1ar(unsigned s) {
    return cr(s) + 16;
}
constexpr std::uint32_t fcr(unsigned s) {
    return cr(s) + 20;
}
constexpr std::uint32_t EN = 1u << 0, TCIE = 1u << 4, CIRC = 1u << 8, PINC = 1u << 9,
                        MINC = 1u << 10, DBM = 1u << 18, CT = 1u << 19;
constexpr std::uint32_t dir(unsigned d) {
    return d << 6;
}
constexpr std::uint32_t psize(unsigned n) {
    return n << 11;
}
constexpr std::uint32_t msize(unsigned n) {
    return n << 13;
}
constexpr std::uint32_t pl(unsigned n) {
    return n << 16;
}
constexpr std::uint32_t mburst(unsigned n) {
    return n << 23;
}
constexpr std::uint32_t chsel(unsigned n) {
    return n << 25;
}
constexpr std::uint32_t DMDIS = 1u << 2;
// Stream 0's flags in LISR; stream 1's at +6.
constexpr std::uint32_t FEIF0 = 1u << 0, TEIF0 = 1u << 3, HTIF0 = 1u << 4, TCIF0 = 1u << 5;
constexpr std::uint32_t kSram = 0x20000000u, kPeriph = 0x40011004u;  // a data register
constexpr int kIrq0 = 56;

// SRAM and one peripheral data register; everything else is a bus error.
struct Matrix final : BusMaster {
    std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(4096);
    std::vector<std::uint32_t> periph_reads;  // values the peripheral gives, in order
    std::vector<std::uint32_t> periph_writes;
    std::size_t next = 0;
    // The peripheral's request, taken down by the access to its register.
    DmaRequest* request = nullptr;
    std::optional<std::uint32_t> read(std::uint32_t a, unsigned size) override {
        if (a == kPeriph) {
            if (request != nullptr) {
                request->set(false);
            }
            return next < periph_reads.size() ? periph_reads[next++] : 0u;
        }
        if (a >= kSram && a - kSram + size <= sram.size()) {
            std::uint32_t v = 0;
            std::memcpy(&v, &sram[a - kSram], size);
            return v;
        }
        return std::nullopt;
    }
    bool write(std::uint32_t a, unsigned size, std::uint32_t v) override {
        if (a == kPeriph) {
            if (request != nullptr) {
                request->set(false);
            }
            periph_writes.push_back(v);
            return true;
        }
        if (a >= kSram && a - kSram + size <= sram.size()) {
            std::memcpy(&sram[a - kSram], &v, size);
            return true;
        }
        return false;
    }
    std::uint32_t word(std::uint32_t a) const {
        std::uint32_t v;
        std::memcpy(&v, &sram[a - kSram], 4);
        return v;
    }
};

class DmaTest : public ::testing::Test {
protected:
    Scheduler sched;
    Diagnostics diag;
    test::FakeIrqSink irq;
    Matrix matrix;
    DmaRequest request{"USART1_RX"};
    DmaController dma{"DMA2", true, {56, 57, 58, 59, 60, 68, 69, 70}, diag, sched, irq, matrix,
                      channels()};
    DmaController::Channels channels() {
        DmaController::Channels c;
        c[0][4].push_back(&request);
        return c;
    }
    void SetUp() override {
        dma.set_clock(testing_support::kUnitClock);
        matrix.request = &request;
        diag.time_source = [this] { return sched.now(); };
        for (std::size_t i = 0; i < 256; ++i) {
            matrix.sram[i] = static_cast<std::uint8_t>(i);
        }
    }
    std::uint32_t rd(std::uint32_t off) { return dma.read(off, 4); }
    void wr(std::uint32_t off, std::uint32_t v) { dma.write(off, 4, v); }
    void run_for(Picoseconds c) { sched.run_until(sched.now() + c); }
    bool warned(const std::string& kind) const {
        for (const auto& w : diag.warnings()) {
            if (w.kind == kind) {
                return true;
            }
        }
        return false;
    }
    // The request raised and served (the access takes it down, as a data
    // register's read does), `n` times.
    void requests(unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            request.set(true);
            run_for(20);
            EXPECT_FALSE(request.active()) << "not served";
        }
    }
};

// Memory to memory: 64 bytes packed into 16 words through the FIFO (byte
// source, word destination, INCR4 memory bursts, full threshold), little
// end first; NDTR counts the source's items; TCIF and EN cleared at the end.
TEST_F(DmaTest, MemoryToMemoryPacksThroughTheFifo) {
    wr(par(1), kSram);
    wr(m0ar(1), kSram + 0x400);
    wr(ndtr(1), 64);
    wr(fcr(1), DMDIS | 3u);
    wr(cr(1), dir(2) | PINC | MINC | psize(0) | msize(2) | mburst(1) | EN);
    run_for(5000);
    EXPECT_EQ(rd(ndtr(1)), 0u);
    EXPECT_EQ(rd(cr(1)) & EN, 0u);
    EXPECT_NE(rd(LISR) & (TCIF0 << 6), 0u);
    for (std::uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(matrix.word(kSram + 0x400 + 4 * i),
                  (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24)
            << i;
    }
    EXPECT_EQ(matrix.word(kSram + 0x440), 0u) << "nothing past the block";
}

// DMA1's peripheral port is not on the matrix: memory to memory is a
// transfer error.
TEST(DmaController1, MemoryToMemoryIsATransferError) {
    Scheduler sched;
    Diagnostics diag;
    test::FakeIrqSink irq;
    Matrix matrix;
    DmaController dma1{"DMA1", false, {11, 12, 13, 14, 15, 16, 17, 47}, diag, sched, irq, matrix,
                       {}};
    dma1.set_clock(testing_support::kUnitClock);
    dma1.write(ndtr(0), 4, 4);
    dma1.write(par(0), 4, kSram);
    dma1.write(m0ar(0), 4, kSram + 16);
    dma1.write(cr(0), 4, dir(2) | EN);
    sched.run_until(100);
    EXPECT_NE(dma1.read(LISR, 4) & TEIF0, 0u);
    EXPECT_EQ(dma1.read(cr(0), 4) & EN, 0u);
}

// Peripheral to memory in direct mode: one item per request; HTIF at half
// the items, TCIF at the end; circular mode reloads NDTR and goes on.
TEST_F(DmaTest, DirectModeRequestsHalfAndFullAndCircular) {
    matrix.periph_reads = {11, 22, 33, 44, 55, 66};
    wr(par(0), kPeriph);
    wr(m0ar(0), kSram + 0x800);
    wr(ndtr(0), 4);
    wr(cr(0), chsel(4) | psize(1) | msize(1) | MINC | CIRC | TCIE | EN);
    requests(1);
    EXPECT_EQ(rd(LISR) & (HTIF0 | TCIF0), 0u);
    requests(1);
    EXPECT_EQ(rd(LISR) & (HTIF0 | TCIF0), HTIF0);
    EXPECT_EQ(rd(ndtr(0)), 2u);
    requests(2);
    EXPECT_NE(rd(LISR) & TCIF0, 0u);
    EXPECT_TRUE(irq.level[kIrq0]);
    EXPECT_EQ(rd(ndtr(0)), 4u) << "circular: reloaded";
    EXPECT_NE(rd(cr(0)) & EN, 0u);
    requests(2);
    EXPECT_EQ(matrix.word(kSram + 0x800), 55u | 66u << 16) << "the second pass at the start";
    EXPECT_EQ(matrix.word(kSram + 0x804), 33u | 44u << 16);
    wr(LIFCR, TCIF0 | HTIF0);
    EXPECT_EQ(rd(LISR) & (HTIF0 | TCIF0), 0u);
    EXPECT_FALSE(irq.level[kIrq0]);
}

// Double-buffer mode: at each block's end CT toggles and the other memory
// address is taken; writing the one in use is a transfer error (9.3.10).
TEST_F(DmaTest, DoubleBufferSwitchesAtEachBlock) {
    matrix.periph_reads = {1, 2, 3, 4, 5};
    wr(par(0), kPeriph);
    wr(m0ar(0), kSram + 0x100);
    wr(m1ar(0), kSram + 0x200);
    wr(ndtr(0), 2);
    wr(cr(0), chsel(4) | psize(2) | msize(2) | MINC | DBM | EN);
    requests(2);
    EXPECT_NE(rd(cr(0)) & CT, 0u);
    requests(2);
    EXPECT_EQ(rd(cr(0)) & CT, 0u);
    EXPECT_EQ(matrix.word(kSram + 0x100), 1u);
    EXPECT_EQ(matrix.word(kSram + 0x104), 2u);
    EXPECT_EQ(matrix.word(kSram + 0x200), 3u);
    EXPECT_EQ(matrix.word(kSram + 0x204), 4u);
    wr(m1ar(0), kSram + 0x300);  // not in use (CT = 0): allowed
    EXPECT_EQ(rd(LISR) & TEIF0, 0u);
    wr(m0ar(0), kSram + 0x300);  // in use
    EXPECT_NE(rd(LISR) & TEIF0, 0u);
    EXPECT_EQ(rd(cr(0)) & EN, 0u);
}

// Table 48: a memory burst that does not divide the threshold sets FEIF
// and the stream stays disabled; enabling it again with FEIF still set is
// named.
TEST_F(DmaTest, ForbiddenFifoSetUpAndFlagsLeftSet) {
    wr(par(1), kSram);
    wr(m0ar(1), kSram + 0x400);
    wr(ndtr(1), 16);
    wr(fcr(1), DMDIS | 0u);  // 1/4 threshold: 4 bytes
    wr(cr(1), dir(2) | PINC | MINC | psize(1) | msize(1) | mburst(1) | EN);  // 4 x 2 bytes
    EXPECT_NE(rd(LISR) & (FEIF0 << 6), 0u);
    EXPECT_EQ(rd(cr(1)) & EN, 0u);
    EXPECT_TRUE(warned("dma-fifo-config"));
    wr(fcr(1), DMDIS | 1u);  // half: 8 bytes, allowed
    wr(cr(1), dir(2) | PINC | MINC | psize(1) | msize(1) | mburst(1) | EN);
    EXPECT_TRUE(warned("dma-flags-set"));
    run_for(2000);
    EXPECT_EQ(rd(ndtr(1)), 0u);
}

// While a stream is enabled its set-up stays as it is (9.5.5): a write
// changes only EN and the interrupt enables.
TEST_F(DmaTest, SetUpIsProtectedWhileEnabled) {
    wr(par(0), kPeriph);
    wr(m0ar(0), kSram);
    wr(ndtr(0), 8);
    wr(cr(0), chsel(4) | EN);
    wr(ndtr(0), 3);
    wr(cr(0), chsel(2) | TCIE | EN);
    EXPECT_EQ(rd(ndtr(0)), 8u);
    EXPECT_EQ(rd(cr(0)), chsel(4) | TCIE | EN);
    EXPECT_TRUE(warned("dma-config-while-enabled"));
}

// An address with nothing behind it: TEIF, the stream disabled.
TEST_F(DmaTest, BusErrorSetsTeif) {
    wr(par(0), 0x60000000u);
    wr(m0ar(0), kSram);
    wr(ndtr(0), 2);
    wr(cr(0), chsel(4) | EN);
    request.set(true);
    run_for(20);
    EXPECT_NE(rd(LISR) & TEIF0, 0u);
    EXPECT_EQ(rd(cr(0)) & EN, 0u);
    EXPECT_TRUE(warned("dma-transfer-error"));
}

// The arbiter: of two memory-to-memory streams enabled together, the one
// at the higher priority finishes first though its number is higher.
TEST_F(DmaTest, HigherPriorityStreamFinishesFirst) {
    for (unsigned s : {4u, 5u}) {
        wr(par(s), kSram);
        wr(m0ar(s), kSram + 0x400 + 0x100 * s);
        wr(ndtr(s), 64);
    }
    wr(cr(4), dir(2) | PINC | MINC | pl(0) | EN);
    wr(cr(5), dir(2) | PINC | MINC | pl(3) | EN);
    std::vector<unsigned> order;
    for (int t = 0; t < 2000 && order.size() < 2; ++t) {
        run_for(1);
        for (unsigned s : {4u, 5u}) {
            const bool done = (rd(HISR) >> (s == 4 ? 5 : 11) & 1u) != 0;
            if (done && std::find(order.begin(), order.end(), s) == order.end()) {
                order.push_back(s);
            }
        }
    }
    EXPECT_EQ(order, (std::vector<unsigned>{5, 4}));
}

}  // namespace
}  // namespace tw
