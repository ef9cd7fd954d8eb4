#pragma once
// The shipped firmware image on the virtual board: boot helpers and a
// checker for register-access sequences.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "core/elf_image.hpp"
#include "support/scratch.hpp"

namespace tw::test {

// The image is loaded once per test binary.
inline const ElfImage& firmware() {
    static const ElfImage image = ElfImage::load(TARNWICK_ELF);
    return image;
}

// A fresh board with the image, reset, the start-up code run up to `main`
// (so .data and .bss are as the firmware sees them), and tracing on.
inline std::unique_ptr<Board> board_at_main(BoardOptions opt = {}) {
    auto b = std::make_unique<Board>(firmware(), std::move(opt));
    EXPECT_TRUE(b->machine().run_to("main", from_ms(10)));
    b->machine().bus().set_tracing(true);
    b->machine().bus().clear_trace();
    return b;
}

// How a register is changed: read-modify-write setting or clearing bits,
// a plain store of the whole register, or a plain byte store.
enum class Kind { Set, Clear, Store, StoreByte, Read };

struct Expected {
    std::uint32_t addr;
    Kind kind;
    std::uint32_t value;  // bits for Set/Clear, the value for a store
    std::string what;
};

inline std::string describe(const Access& a) {
    return fmt::format("{} 0x{:08X} {}B = 0x{:X}", a.write ? "W" : "R", a.addr, a.size, a.value);
}

// Matches the trace against the expected accesses, in order, and nothing
// else in between. Set/Clear must be a read of the register followed by a
// write of exactly (old | bits) or (old & ~bits); a Store is a write with
// no read of that register before it.
inline ::testing::AssertionResult accesses_are(const std::vector<Access>& trace,
                                               const std::vector<Expected>& expected) {
    std::size_t i = 0;
    for (const auto& e : expected) {
        auto at = [&](std::size_t k) -> std::string {
            return k < trace.size() ? describe(trace[k]) : std::string("end of trace");
        };
        switch (e.kind) {
            case Kind::Set:
            case Kind::Clear: {
                if (i + 1 >= trace.size() || trace[i].write || trace[i].addr != e.addr ||
                    !trace[i + 1].write || trace[i + 1].addr != e.addr) {
                    return ::testing::AssertionFailure()
                           << e.what << ": expected a read-modify-write of 0x" << std::hex << e.addr
                           << ", got " << at(i) << " then " << at(i + 1);
                }
                const std::uint32_t old = trace[i].value;
                const std::uint32_t want = e.kind == Kind::Set ? (old | e.value) : (old & ~e.value);
                if (trace[i + 1].value != want) {
                    return ::testing::AssertionFailure()
                           << e.what << ": read 0x" << std::hex << old << ", wrote 0x"
                           << trace[i + 1].value << ", expected 0x" << want;
                }
                i += 2;
                break;
            }
            case Kind::Store:
            case Kind::StoreByte: {
                const unsigned size = e.kind == Kind::Store ? 4u : 1u;
                if (i >= trace.size() || !trace[i].write || trace[i].addr != e.addr ||
                    trace[i].size != size || trace[i].value != e.value) {
                    return ::testing::AssertionFailure()
                           << e.what << ": expected a " << size << "-byte store of 0x" << std::hex
                           << e.value << " to 0x" << e.addr << ", got " << at(i);
                }
                ++i;
                break;
            }
            case Kind::Read:
                if (i >= trace.size() || trace[i].write || trace[i].addr != e.addr) {
                    return ::testing::AssertionFailure() << e.what << ": expected a read of 0x"
                                                         << std::hex << e.addr << ", got " << at(i);
                }
                ++i;
                break;
        }
    }
    if (i != trace.size()) {
        return ::testing::AssertionFailure() << "unexpected further access: " << describe(trace[i])
                                             << " (" << (trace.size() - i) << " more)";
    }
    return ::testing::AssertionSuccess();
}

// Runs the firmware's main sequence up to the moment `symbol` is entered.
inline void run_to(Board& b, const std::string& symbol, Picoseconds budget = from_seconds(10)) {
    ASSERT_TRUE(b.machine().run_to(symbol, budget)) << "never reached " << symbol;
}

}  // namespace tw::test
