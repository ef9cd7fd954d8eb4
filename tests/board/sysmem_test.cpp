// The heap break (_sbrk) on the shipped image, and the end state after a
// heap exhaustion inside the floating-point conversion.
#include "console_fixture.hpp"

namespace tw {
namespace {

using test::board_at_main;
using test::kCycle;
using test::kGpioa;
using test::Kind;
using test::kRcc;
using test::kUsart2;
using namespace test;

// ------------------------------------------------------------ _sbrk

TEST(Sbrk, LayoutOfTheHeap) {
    auto b = board_at_main();
    Machine& m = b->machine();
    // The address is 0x400 bytes below 0x20020000. The tests below take their upper bound from
    // max_heap, so this literal is what pins it to a fixed place.
    EXPECT_EQ(max_heap(m), 0x2001FC00u);
    EXPECT_EQ(heap_start(m) % 8u, 0u);
    EXPECT_EQ(brk(m), 0u) << "the break is NULL until the first call";
}

TEST(Sbrk, FirstCallStartsAtEnd) {
    auto b = board_at_main();
    Machine& m = b->machine();
    const std::uint32_t end = heap_start(m);
    // A zero increment is not a no-op on the first call: it moves the break from NULL to the heap
    // start. Each successful call returns the break as it was before the increment, so asking for
    // 16 bytes still yields end.
    EXPECT_EQ(call_ok(m, "_sbrk", {0}), end);
    EXPECT_EQ(brk(m), end);
    EXPECT_EQ(call_ok(m, "_sbrk", {16}), end);
    EXPECT_EQ(brk(m), end + 16);
    EXPECT_EQ(call_ok(m, "_sbrk", {0}), end + 16);
    EXPECT_EQ(brk(m), end + 16);
}

TEST(Sbrk, OddIncrementsAreNotAligned) {
    auto b = board_at_main();
    Machine& m = b->machine();
    const std::uint32_t end = heap_start(m);
    // The break moves by exactly the bytes asked for: 3, then 5, then 1 take it to end + 3, end +
    // 8 and end + 9. Rounding up to 8 would already show in the second call.
    EXPECT_EQ(call_ok(m, "_sbrk", {3}), end);
    EXPECT_EQ(brk(m), end + 3);
    EXPECT_EQ(call_ok(m, "_sbrk", {5}), end + 3);
    EXPECT_EQ(brk(m), end + 8);
    EXPECT_EQ(call_ok(m, "_sbrk", {1}), end + 8);
    EXPECT_EQ(call_ok(m, "_sbrk", {0}), end + 9);
}

TEST(Sbrk, EndsExactlyAtMaxHeapThenRefuses) {
    auto b = board_at_main();
    Machine& m = b->machine();
    const std::uint32_t top = max_heap(m);
    set_brk(m, top - 8);
    // Clearing errno first gives both later checks a meaning: it must still be 0 after the call
    // that fits, and kEnomem can then come only from the refused one.
    set_errno(m, 0);
    EXPECT_EQ(call_ok(m, "_sbrk", {8}), top - 8);
    EXPECT_EQ(brk(m), top);
    EXPECT_EQ(read_errno(m), 0u);
    EXPECT_EQ(call_ok(m, "_sbrk", {1}), kFail);
    EXPECT_EQ(read_errno(m), kEnomem);
    EXPECT_EQ(brk(m), top);
    EXPECT_EQ(call_ok(m, "_sbrk", {0}), top) << "a zero increment at the top still succeeds";
}

TEST(Sbrk, RefusedIncrements) {
    auto b = board_at_main();
    Machine& m = b->machine();
    const std::uint32_t top = max_heap(m);
    const std::uint32_t end = heap_start(m);
    // The first value overshoots the top by one byte, the second by 64 KiB. The last is the
    // largest positive int: added to a heap address it stays within 32 bits but has the top bit
    // set, so a signed comparison would take the sum for a negative number and let it through.
    for (std::uint32_t incr : {top - end + 1, 0x10000u + top - end, 0x7FFFFFFFu}) {
        set_brk(m, end);
        set_errno(m, 0);
        EXPECT_EQ(call_ok(m, "_sbrk", {incr}), kFail) << std::hex << incr;
        EXPECT_EQ(read_errno(m), kEnomem);
        EXPECT_EQ(brk(m), end);
    }
    // The whole of the heap at once fits.
    EXPECT_EQ(call_ok(m, "_sbrk", {top - end}), end);
    EXPECT_EQ(brk(m), top);
}

TEST(Sbrk, DecrementsGiveBackOnlyWhatWasHandedOut) {
    auto b = board_at_main();
    Machine& m = b->machine();
    const std::uint32_t end = heap_start(m);
    EXPECT_EQ(call_ok(m, "_sbrk", {32}), end);
    // A decrement also returns the old break, here end + 32, and not the lowered one.
    EXPECT_EQ(call_ok(m, "_sbrk", {-16}), end + 32);
    EXPECT_EQ(brk(m), end + 16);
    EXPECT_EQ(call_ok(m, "_sbrk", {-16}), end + 16);
    EXPECT_EQ(brk(m), end);
    // With the break back at the heap start there is nothing left to return, so even one byte is
    // refused. 0x80000000 is the most negative int, which has no positive counterpart, so a check
    // that negates the increment would go wrong on it.
    for (int dec : {-1, -8, -0x1000, static_cast<int>(0x80000000u)}) {
        set_errno(m, 0);
        EXPECT_EQ(call_ok(m, "_sbrk", {dec}), kFail) << dec;
        EXPECT_EQ(read_errno(m), kEnomem) << dec;
        EXPECT_EQ(brk(m), end) << dec;
    }
    EXPECT_EQ(call_ok(m, "_sbrk", {4}), end);
    set_errno(m, 0);
    // Only 4 bytes are out, so giving back 5 is refused as a whole. The break is not clamped to
    // the heap start but stays at end + 4.
    EXPECT_EQ(call_ok(m, "_sbrk", {-5}), kFail);
    EXPECT_EQ(brk(m), end + 4);
}

constexpr char kExhaustedLine[] = "\r\nheap exhausted: _sbrk refused an allocation\r\n";

TEST(Sbrk, RefusalIsReportedOnTheConsoleWhenItRuns) {
    auto b = board_with_console();
    Machine& m = b->machine();
    set_brk(m, max_heap(m));
    const auto r = m.call("_sbrk", {64}, from_ms(20));
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, kFail);
    // The call can return while the last characters are still being shifted out, so the terminal
    // gets two more frame times before its text is compared.
    b->run_for(2 * kFrame);
    EXPECT_EQ(b->terminal().text(), kExhaustedLine);
    EXPECT_EQ(b->terminal().framing_errors(), 0u);
    EXPECT_EQ(read_errno(m), kEnomem);
}

TEST(Sbrk, RefusalIsSilentWhileTheConsoleIsOff) {
    auto b = board_at_main();
    Machine& m = b->machine();
    set_brk(m, max_heap(m));
    const auto r = m.call("_sbrk", {64}, from_ms(1));
    ASSERT_TRUE(r.returned) << "must not wait for TXE on an unclocked USART";
    EXPECT_EQ(r.r0, kFail);
    EXPECT_EQ(read_errno(m), kEnomem);
    // The window spans 0x400 bytes from the peripheral's base, so a mere read of a status register
    // fails the test as surely as a write.
    for (const auto& a : m.bus().trace()) {
        EXPECT_FALSE(a.addr >= kUsart2 && a.addr < kUsart2 + 0x400) << test::describe(a);
    }
}

// ------------------------------------------------------------ end to end

// The heap nearly used up before the first speed text is formatted: the
// conversion's working storage cannot be had and newlib gives up. The
// encoder turns at 300 rpm, then at 150 rpm from 4 s on, long after the
// first display pass (about 2.5 s, once the ramp is over).
struct Exhausted {
    std::unique_ptr<Board> board;
    // Kept as a result for the tests to check, because a fatal googletest assertion cannot be used
    // inside a constructor.
    bool reached_exit = false;
    Picoseconds exit_at = 0;

    Exhausted() {
        BoardOptions opt;
        // The drop to 150 rpm is squeezed between 4.0 and 4.001 s, and the last point lies well
        // beyond the 6 s at which the longest test stops.
        opt.encoder_profile = {{0.0, 300.0}, {4.0, 300.0}, {4.001, 150.0}, {20.0, 150.0}};
        board = board_at_main(opt);
        Machine& m = board->machine();
        // These runs last whole simulated seconds and no test using them reads the bus trace.
        m.bus().set_tracing(false);
        // A break that is no longer NULL keeps the first _sbrk call from starting at the heap
        // start. Eight bytes remain, so a larger request is refused and leaves the break where it
        // is.
        set_brk(m, max_heap(m) - 8);
        reached_exit = m.run_to("_exit", from_seconds(4));
        exit_at = m.cycles();
    }

    // Used only in failure messages, which googletest builds only when a check fails.
    std::string what_happened() {
        Machine& m = board->machine();
        std::string s = fmt::format("at {:.6f} s pc {} (exception {})", to_seconds(m.now()),
                                    m.image().describe(m.pc()), m.current_exception());
        if (m.fault()) {
            s += "; fault: " + m.fault()->description;
        }
        if (m.lockup()) {
            s += "; lockup in " + m.lockup()->handler;
        }
        return s;
    }
};

// Keeps carriage returns and line feeds visible, so terminal text stays on one line in messages
// and test properties.
std::string escaped(const std::string& t) {
    std::string e;
    for (char c : t) {
        e += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return e;
}

TEST(HeapExhaustion, RefusalLineReachesTheTerminal) {
    Exhausted x;
    Board& b = *x.board;
    b.run_for(from_ms(50));
    const std::string text = b.terminal().text();
    RecordProperty("terminal_text", escaped(text));
    EXPECT_EQ(b.terminal().framing_errors(), 0u);
    ASSERT_FALSE(text.empty());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: the refusal must be the first thing printed, while later output is allowed.
    EXPECT_EQ(text.rfind(kExhaustedLine, 0), 0u) << escaped(text);
    EXPECT_EQ(brk(b.machine()), max_heap(b.machine()) - 8) << "the break never moved";
}

// abort ends in _exit: the main thread spins there for good, with the
// interrupts still enabled, so the tick goes on counting and TIM3 updates
// are still taken and still close measurements.
TEST(HeapExhaustion, MainThreadEndsInExitWhileHandlersRun) {
    Exhausted x;
    Board& b = *x.board;
    Machine& m = b.machine();
    ASSERT_TRUE(x.reached_exit) << "the main thread never reached _exit: " << x.what_happened()
                                << "; terminal: " << escaped(b.terminal().text());
    b.run_for(from_ms(20));
    EXPECT_TRUE(pc_in(m, "_exit")) << x.what_happened();
    // Exception number 0 means thread mode, so the program counter checked above belongs to the
    // main thread and not to a handler that interrupted it.
    EXPECT_EQ(m.current_exception(), 0);
    EXPECT_FALSE(m.fault()) << x.what_happened();
    EXPECT_FALSE(m.primask());
    RecordProperty("exit_at_cycles", std::to_string(x.exit_at));

    // These readings must be taken before 4 s, while the encoder still turns at 300 rpm, or the
    // period ratio at the end would not come out as 2.
    const Picoseconds t0 = m.now();
    const std::uint64_t ms0 = m.read_u64(m.symbol("ms"));
    // Exception numbers are the interrupt number plus 16, so TIM3, interrupt 29, is exception 45.
    const std::uint64_t tim3_0 = m.exceptions_taken(16 + 29);
    const std::uint32_t upd0 = m.read_u32(m.symbol("last_update_ms"));
    const float period_before = m.read_f32(m.symbol("time"));
    // The limit is a point in simulated time, not a duration. From 4 s to 6 s the encoder makes
    // about five turns at 150 rpm, which leaves time for a measurement wholly at the lower speed.
    b.run_until(from_seconds(6));
    EXPECT_TRUE(pc_in(m, "_exit")) << x.what_happened();
    const std::uint64_t ms1 = m.read_u64(m.symbol("ms"));
    EXPECT_NEAR(static_cast<double>(ms1 - ms0), to_seconds(m.now() - t0) * 1e3, 2.0);
    EXPECT_GT(m.exceptions_taken(16 + 29), tim3_0 + 2);
    EXPECT_GT(m.read_u32(m.symbol("last_update_ms")), upd0);
    const float period_after = m.read_f32(m.symbol("time"));
    // A zero period would mean that no measurement had been stored before the snapshot, and the
    // division below would be meaningless.
    ASSERT_GT(period_before, 0.0f);
    // Half the speed, twice the time between two counter wraps.
    EXPECT_NEAR(period_after / period_before, 2.0, 0.05)
        << period_before << " ms then " << period_after << " ms";
}

}  // namespace
}  // namespace tw
