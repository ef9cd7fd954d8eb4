// The semihosting operations as ARM defines them for AArch32: each
// call as the program makes it (r0 the operation, r1 a value or a block in
// SRAM), what the host answers in r0 and in memory, what it writes to which
// stream, and how the program's exit is taken.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chip/stm32f411.hpp"
#include "core/machine.hpp"
#include "core/semihosting.hpp"

namespace tw {
namespace {

constexpr std::uint32_t kSram = 0x20000000u;
constexpr std::uint32_t kFail = 0xFFFFFFFFu;

struct Host {
    Machine m{stm32f411::kCoreLayout};
    Semihosting sh{m};
    std::string out, err;
    std::uint32_t next = kSram;  // where the next piece of test data goes
    Host() {
        sh.on_output([this](int stream, std::string_view t) { (stream == 2 ? err : out) += t; });
    }
    std::uint32_t put(const std::string& bytes) {
        const std::uint32_t at = next;
        m.write_memory(at, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size()));
        next += static_cast<std::uint32_t>((bytes.size() + 3) & ~3u) + 4;
        return at;
    }
    std::uint32_t words(const std::vector<std::uint32_t>& w) {
        std::string b(w.size() * 4, '\0');
        std::memcpy(b.data(), w.data(), b.size());
        return put(b);
    }
    std::uint32_t call(std::uint32_t op, std::uint32_t param) {
        m.set_reg(0, op);
        m.set_reg(1, param);
        EXPECT_FALSE(sh.call().has_value());
        return m.reg(0);
    }
};

TEST(Semihosting, WritesGoToTheirStreams) {
    Host h;
    EXPECT_EQ(h.call(Semihosting::kWriteC, h.put("x")), 0u);
    EXPECT_EQ(h.call(Semihosting::kWrite0, h.put(std::string("hello\n") + '\0' + "not this")), 0u);
    const std::uint32_t text = h.put("to stderr");
    EXPECT_EQ(h.call(Semihosting::kWrite, h.words({2, text, 9})), 0u);
    EXPECT_EQ(h.call(Semihosting::kWrite, h.words({1, text, 2})), 0u);
    // A handle that is not the console: nothing written, r0 the length.
    EXPECT_EQ(h.call(Semihosting::kWrite, h.words({7, text, 9})), 9u);
    EXPECT_EQ(h.out, "xhello\nto");
    EXPECT_EQ(h.err, "to stderr");
    EXPECT_EQ(h.sh.out(), h.out);
    EXPECT_EQ(h.sh.err(), h.err);
}

struct OpenCase {
    const char* name;
    const char* file;
    std::uint32_t mode;
    std::uint32_t handle;
};

class SemihostingOpen : public ::testing::TestWithParam<OpenCase> {};

// ":tt" is the console: modes 0-3 (r) stdin, 4-7 (w) stdout, 8-11 (a)
// stderr; other names are not opened (errno ENOENT).
TEST_P(SemihostingOpen, TheConsoleByMode) {
    const auto& c = GetParam();
    Host h;
    const std::string name = c.file;
    const std::uint32_t handle = h.call(
        Semihosting::kOpen,
        h.words({h.put(name + '\0'), c.mode, static_cast<std::uint32_t>(name.size())}));
    EXPECT_EQ(handle, c.handle);
    if (handle == kFail) {
        EXPECT_EQ(h.call(Semihosting::kErrno, 0), 2u);
    } else {
        EXPECT_EQ(h.call(Semihosting::kIsTty, h.words({handle})), 1u);
        EXPECT_EQ(h.call(Semihosting::kClose, h.words({handle})), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SemihostingOpen,
                         ::testing::Values(OpenCase{"Read", ":tt", 0, 0},
                                           OpenCase{"WriteIsStdout", ":tt", 4, 1},
                                           OpenCase{"AppendIsStderr", ":tt", 8, 2},
                                           OpenCase{"AFile", "log.txt", 4, kFail},
                                           OpenCase{"Features", ":semihosting-features", 0, kFail}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ExitCase {
    const char* name;
    std::uint32_t op;
    std::vector<std::uint32_t> block;  // empty: the reason in r1
    std::uint32_t reason;
    int status;
};

class SemihostingExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SemihostingExit, StatusFromTheReason) {
    const auto& c = GetParam();
    Host h;
    h.m.set_reg(0, c.op);
    h.m.set_reg(1, c.block.empty() ? c.reason : h.words(c.block));
    const auto status = h.sh.call();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    ASSERT_TRUE(h.sh.exit().has_value());
    EXPECT_EQ(h.sh.exit()->reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SemihostingExit,
    ::testing::Values(
        ExitCase{"ApplicationExitIsZero", Semihosting::kExit, {}, 0x20026, 0},
        ExitCase{"RunTimeErrorIsOne", Semihosting::kExit, {}, 0x20023, 1},
        ExitCase{"ExtendedGivesItsSubcode", Semihosting::kExitExtended, {0x20026, 3}, 0x20026, 3},
        ExitCase{"ExtendedOtherReasonIsOne", Semihosting::kExitExtended, {0x20024, 3}, 0x20024,
                 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Semihosting, OtherCallsAnswerWithoutTouchingTheProgram) {
    Host h;
    // SYS_HEAPINFO: zeros in the block its parameter points to.
    const std::uint32_t block = h.words({1, 2, 3, 4});
    EXPECT_EQ(h.call(Semihosting::kHeapInfo, h.words({block})), 0u);
    for (unsigned k = 0; k < 4; ++k) {
        EXPECT_EQ(h.m.read_u32(block + 4 * k), 0u);
    }
    // SYS_GET_CMDLINE: an empty, terminated line.
    const std::uint32_t buf = h.put("zzzz"), cmd = h.words({buf, 4});
    EXPECT_EQ(h.call(Semihosting::kGetCmdline, cmd), 0u);
    EXPECT_EQ(h.m.read_memory(buf, 1)[0], 0u);
    EXPECT_EQ(h.m.read_u32(cmd + 4), 0u);
    EXPECT_EQ(h.call(Semihosting::kTickFreq, 0), 1000000u);
    EXPECT_EQ(h.call(Semihosting::kClock, 0), 0u);  // no time has passed
    // Reading stdin: at its end, nothing read (r0 the length asked).
    EXPECT_EQ(h.call(Semihosting::kRead, h.words({0, buf, 4})), 4u);
    // An operation the board does not answer: -1, said once.
    EXPECT_EQ(h.call(0x0E, 0), kFail);  // SYS_REMOVE
    EXPECT_EQ(h.call(0x12, 0), kFail);  // SYS_SYSTEM
    EXPECT_EQ(h.m.diag().count("semihosting"), 1u);
    EXPECT_FALSE(h.sh.exit().has_value());
}

}  // namespace
}  // namespace tw
