// The ITM against the ARMv7-M Architecture Reference Manual (C1.7) and the
// Cortex-M4 TRM: the stimulus ports send only with DEMCR.TRCENA,
// ITM_TCR.ITMENA and the port's ITM_TER bit; FIFOREADY; the lock access
// register; ITM_TPR for unprivileged code; the debug domain across a
// system reset; the identification registers.
#include <gtest/gtest.h>

#include <string>

#include "core/diagnostics.hpp"
#include "core/itm.hpp"
#include "core/nvic.hpp"

namespace tw {
namespace {

constexpr std::uint32_t kDemcr = 0xDFC, kTrcena = 1u << 24;
constexpr std::uint32_t kTer = 0xE00, kTpr = 0xE40, kTcr = 0xE80, kLar = 0xFB0, kLsr = 0xFB4;
constexpr std::uint32_t kKey = 0xC5ACCE55u;

struct Fixture {
    Diagnostics diag;
    Nvic nvic{diag, 86};
    Itm itm{diag, nvic};
    bool core = true, unprivileged = false;
    std::string sent[32];
    Fixture() {
        itm.from_core = [this] { return core; };
        itm.unprivileged = [this] { return unprivileged; };
        itm.on_output = [this](unsigned port, std::string_view bytes) { sent[port] += bytes; };
    }
    // Trace on, the ITM unlocked and enabled, ports `ter` enabled.
    void enable(std::uint32_t ter = 1) {
        nvic.write(kDemcr, 4, kTrcena);
        itm.write(kLar, 4, kKey);
        itm.write(kTcr, 4, 1);
        itm.write(kTer, 4, ter);
    }
};

TEST(Itm, ResetStateIsLockedAndOff) {
    Fixture f;
    EXPECT_EQ(f.itm.read(kLsr, 4), 0x3u);  // SLI: a lock exists; SLK: locked
    EXPECT_EQ(f.itm.read(kTcr, 4), 0u);
    EXPECT_EQ(f.itm.read(kTer, 4), 0u);
    EXPECT_EQ(f.itm.read(0x000, 4), 0u);  // FIFOREADY 0: the ITM is off
    // The M4 ITM's identification: PID0..3 01 B0 3B 00, PID4 04, CID B105E00D.
    const std::uint32_t pid[] = {0x01, 0xB0, 0x3B, 0x00}, cid[] = {0x0D, 0xE0, 0x05, 0xB1};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(f.itm.read(0xFE0 + 4 * i, 4), pid[i]) << i;
        EXPECT_EQ(f.itm.read(0xFF0 + 4 * i, 4), cid[i]) << i;
    }
    EXPECT_EQ(f.itm.read(0xFD0, 4), 0x04u);
}

// Writes from the core to TER, TPR and TCR are ignored until ITM_LAR has
// the key; another value locks again. A debugger's writes pass the lock.
TEST(Itm, LockAccessRegisterGuardsTheControlRegisters) {
    Fixture f;
    f.itm.write(kTcr, 4, 1);
    EXPECT_EQ(f.itm.read(kTcr, 4), 0u);
    EXPECT_EQ(f.diag.count("itm-locked"), 1u);
    f.itm.write(kLar, 4, kKey);
    EXPECT_EQ(f.itm.read(kLsr, 4), 0x1u);
    f.itm.write(kTcr, 4, 1);
    f.itm.write(kTer, 4, 0x80000001u);
    EXPECT_EQ(f.itm.read(kTcr, 4), 1u);
    EXPECT_EQ(f.itm.read(kTer, 4), 0x80000001u);
    f.itm.write(kLar, 4, 0x12345678u);
    EXPECT_EQ(f.itm.read(kLsr, 4), 0x3u);
    f.itm.write(kTer, 4, 0);
    EXPECT_EQ(f.itm.read(kTer, 4), 0x80000001u);
    f.core = false;  // the debugger
    f.itm.write(kTer, 4, 0x4u);
    EXPECT_EQ(f.itm.read(kTer, 4), 0x4u);
}

struct SendCase {
    const char* name;
    bool trcena, itmena;
    std::uint32_t ter;
    unsigned port, size;
    std::uint32_t value;
    const char* sent;  // what the port sends
    bool ready;        // FIFOREADY as the port reads
};

class ItmSend : public ::testing::TestWithParam<SendCase> {};

TEST_P(ItmSend, BytesOfTheWriteWhenAllThreeEnablesAreSet) {
    const auto& c = GetParam();
    Fixture f;
    f.nvic.write(kDemcr, 4, c.trcena ? kTrcena : 0u);
    f.itm.write(kLar, 4, kKey);
    f.itm.write(kTcr, 4, c.itmena ? 1u : 0u);
    f.itm.write(kTer, 4, c.ter);
    EXPECT_EQ(f.itm.read(4 * c.port, 4), c.ready ? 1u : 0u);
    f.itm.write(4 * c.port, c.size, c.value);
    EXPECT_EQ(f.sent[c.port % 32], c.sent);
    EXPECT_EQ(f.itm.bytes_sent(c.port % 32), std::string(c.sent).size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ItmSend,
    ::testing::Values(SendCase{"Byte", true, true, 1, 0, 1, 'A', "A", true},
                      SendCase{"HalfwordLowByteFirst", true, true, 1, 0, 2, 0x4241, "AB", true},
                      SendCase{"Word", true, true, 1, 0, 4, 0x44434241, "ABCD", true},
                      SendCase{"OtherPortEnabled", true, true, 1u << 5, 5, 1, 'x', "x", true},
                      SendCase{"PortNotEnabled", true, true, 1, 5, 1, 'x', "", true},
                      SendCase{"ItmDisabled", true, false, 1, 0, 1, 'A', "", false},
                      SendCase{"TraceOffInDemcr", false, true, 1, 0, 1, 'A', "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Itm, WriteThatSendsNothingIsSaidOnce) {
    Fixture f;
    f.itm.write(0x000, 1, 'A');
    f.itm.write(0x000, 1, 'B');
    EXPECT_EQ(f.sent[0], "");
    EXPECT_EQ(f.diag.count("itm-disabled"), 1u);
}

// PRIVMASK bit n: ports 8n..8n+7 for privileged code; an unprivileged
// access to them reads 0 and sends nothing. The other groups stay open.
TEST(Itm, PrivilegeMaskClosesGroupsOfEightPorts) {
    Fixture f;
    f.enable(0x101);  // ports 0 and 8
    f.itm.write(kTpr, 4, 0x1);
    f.unprivileged = true;
    EXPECT_EQ(f.itm.read(0x000, 4), 0u);
    f.itm.write(0x000, 1, 'a');
    f.itm.write(4 * 8, 1, 'b');
    EXPECT_EQ(f.sent[0], "");
    EXPECT_EQ(f.sent[8], "b");
    f.unprivileged = false;
    f.itm.write(0x000, 1, 'c');
    EXPECT_EQ(f.sent[0], "c");
}

TEST(Itm, ThirtyTwoPortsOnly) {
    Fixture f;
    f.enable(0xFFFFFFFFu);
    f.itm.write(kTer + 4, 4, 0xFFFFFFFFu);  // TER1: no ports behind it
    EXPECT_EQ(f.itm.read(kTer + 4, 4), 0u);
    EXPECT_EQ(f.itm.read(4 * 32, 4), 0u);
    f.itm.write(4 * 32, 1, 'z');
    for (const auto& s : f.sent) {
        EXPECT_EQ(s, "");
    }
}

// The ITM belongs to the debug domain: a system reset keeps its set-up, a
// power-on reset clears it.
TEST(Itm, SystemResetKeepsTheSetUp) {
    Fixture f;
    f.enable();
    f.itm.system_reset();
    EXPECT_EQ(f.itm.read(kTcr, 4), 1u);
    EXPECT_EQ(f.itm.read(kLsr, 4), 0x1u);
    f.itm.reset();
    EXPECT_EQ(f.itm.read(kTcr, 4), 0u);
    EXPECT_EQ(f.itm.read(kLsr, 4), 0x3u);
}

}  // namespace
}  // namespace tw
