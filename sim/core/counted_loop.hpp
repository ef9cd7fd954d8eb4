#pragma once
// Skipping counted loops. A loop that runs from flash, touches no
// peripheral and only computes on registers and SRAM (a busy-wait counting
// a volatile stack variable up to a bound, a register counting down to
// zero) has a future that depends on nothing but its own state: the core
// may evaluate its iterations on the host, in one go, up to the earlier of
// the loop's exit and the next event, and charge each the cycles and
// instructions one iteration was seen to take.
//
// The host evaluates the loop with a small Thumb interpreter for the
// instructions such loops are made of (moves, shifts, adds and subtracts
// with and without carry, compares, loads and stores of bytes, halfwords,
// words and doublewords at an immediate offset, literal loads, branches,
// IT blocks, CPSID/CPSIE i), and for the calls such a loop makes to a
// function that returns (BL, BLX, BX LR, PUSH and POP {..., PC}): a loop is
// the cycle of blocks from its head back to it, the functions it calls
// included, such as a wait on a tick-getter (`while (get_tick() - start <
// n)`), on a flag through an accessor, or an idle loop calling a check.
// A waiting loop that reads a counter an interrupt handler advances (a
// millisecond wait) is one too: once an iteration is seen to leave
// registers and SRAM as they were, every iteration up to the next event is
// the same, and all of them are skipped at once.
// A way through the loop's body is trusted only after the interpreter has
// predicted twice exactly what the core then did along it: the registers,
// the flags, the SRAM it stored, the instructions retired, and the same
// cycles per iteration. Iterations are skipped while each goes a trusted
// way; the iteration that leaves the loop always runs on the core.
// A loop may also poll a peripheral register that repeats (see
// Peripheral::read_repeats), such as a status flag with a budget counter
// beside it: until the next event the register reads what the core last
// read there, so the interpreter takes that value, provided the iteration
// it saw made exactly those reads and no event fired since. The skipped
// reads are handed back to be put in the register trace.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/core_layout.hpp"
#include "core/thumb_decode.hpp"
#include "core/time.hpp"

namespace tw {

class CountedLoopSkipper {
public:
    // r0..r12, sp, lr, the flags N Z C V (bits 31..28) and PRIMASK.
    struct Regs {
        std::array<std::uint32_t, 15> r{};
        std::uint32_t nzcv = 0;
        std::uint32_t primask = 0;
        bool operator==(const Regs&) const = default;
    };
    // A read of a peripheral register that repeats, made by the core in the
    // iteration before the arrival: its board time, PC, address, width and
    // value.
    struct PolledRead {
        Picoseconds time;
        std::uint32_t pc, addr;
        std::uint8_t size;
        std::uint32_t value;
    };
    struct Arrival {
        std::uint32_t head;  // first instruction of the loop
        std::uint32_t end;   // end of the block that branched back to it
        CoreCycles now;
        // Bus accesses so far, reads of registers that repeat not counted.
        std::uint64_t instructions, accesses, exception_entries;
        CoreCycles target;  // the next event or the run's end
        // The iteration just run: its peripheral reads (in order), the
        // board time it began at, and whether they are usable: the reads of
        // one whole iteration of this loop, with no event fired since the
        // first of them. Events fired so far.
        std::span<const PolledRead> reads{};
        Picoseconds reads_from = 0;
        bool reads_current = true;
        std::uint64_t events = 0;
    };
    // Iterations evaluated on the host: the state after them.
    struct Skip {
        std::uint64_t iterations = 0;
        bool unchanged = false;  // the iterations leave registers and SRAM as they were
        CoreCycles cycles = 0;
        std::uint64_t instructions = 0;
        Regs regs;
        Regs from;  // the registers at the arrival (only what differs is written back)
        std::vector<std::pair<std::uint32_t, std::uint8_t>> stores;  // SRAM bytes
        // Reads each skipped iteration made, their times relative to the
        // iteration's start; the first skipped iteration starts at `start`
        // (core cycles), each takes cycles / iterations.
        std::vector<PolledRead> reads;
        CoreCycles start = 0;
    };

    // flash: the image's code (at layout.flash and its boot alias); sram: the
    // SRAM the core runs on (at layout.sram).
    CountedLoopSkipper(const std::vector<std::uint8_t>& flash,
                       const std::vector<std::uint8_t>& sram, const CoreLayout& layout)
        : flash_(flash),
          sram_(sram),
          flash_base_(layout.flash.base),
          alias_base_(layout.boot_alias.base),
          sram_base_(layout.sram.base),
          peripherals_(layout.peripherals) {}

    // At the head of a loop, with the core's registers: whole iterations to
    // skip (none if the loop is not known to be one, or the next event is
    // too close).
    Skip arrive(const Arrival& a, const Regs& regs);
    // The core resumes somewhere the watcher has not seen (the host changed
    // registers or memory, a step): forget the prediction.
    void forget() noexcept {
        last_.valid = false;
        replay_.valid = false;
    }
    // The code changed (flash programmed by a debugger): every loop is
    // worked out again.
    void forget_loops() noexcept {
        loops_.clear();
        forget();
    }
    // At the head of a loop just skipped unchanged: if the core has run
    // exactly one more iteration of it since, with no exception and no
    // peripheral access, that iteration changed nothing either, and the
    // iterations up to the next event are skipped the same way (a Skip,
    // perhaps of none when the event is too close). Nothing if the loop is
    // not being replayed: then arrive() with the registers.
    std::optional<Skip> replay(const Arrival& a);
    // While replaying: one iteration's cycles and instructions, and a
    // further n iterations skipped the same way (the core still at the
    // head).
    std::optional<std::pair<CoreCycles, std::uint64_t>> replay_step() const {
        if (!replay_.valid) {
            return std::nullopt;
        }
        return std::pair{replay_.per, replay_.insns};
    }
    void extend_replay(std::uint64_t n) {
        replay_.now += n * replay_.per;
        replay_.instructions += n * replay_.insns;
    }
    // The state a Skip left: the next arrival is measured from there.
    void skipped(const Arrival& at_skip, const Skip& s);
    // Whether a loop at `head` could be evaluated at all (cheap test before
    // reading registers).
    bool candidate(std::uint32_t head) const;
    // Whether a way through the loop at `head` has been seen to come true.
    bool trusted(std::uint32_t head) const {
        const auto it = loops_.find(head);
        if (it == loops_.end() || it->second.bad) {
            return false;
        }
        for (const auto& p : it->second.paths) {
            if (p.agreed >= 2) {
                return true;
            }
        }
        return false;
    }

    std::uint64_t iterations_skipped() const noexcept { return iterations_; }
    std::uint64_t cycles_skipped() const noexcept { return cycles_; }

private:
    // One way through the loop's body (the addresses of its instructions,
    // hashed): what an iteration that way costs.
    struct Path {
        std::uint64_t path = 0;
        CoreCycles per = 0;       // cycles of one iteration
        std::uint64_t insns = 0;  // instructions of one iteration
        int agreed = 0;           // predictions along it that came true
    };
    struct Loop {
        bool bad = false;         // the interpreter cannot evaluate it, or was wrong once
        std::uint32_t fails = 0;  // predictions that could not be made
        std::vector<Path> paths;
        const Path* known(std::uint64_t path) const {
            for (const auto& p : paths) {
                if (p.path == path && p.agreed >= 2) {
                    return &p;
                }
            }
            return nullptr;
        }
    };
    struct Prediction {
        bool valid = false;
        std::uint32_t head = 0;
        CoreCycles now = 0;
        std::uint64_t instructions = 0, accesses = 0, entries = 0;
        Regs regs;
        std::uint64_t insns = 0, path = 0;
        std::vector<std::pair<std::uint32_t, std::uint8_t>> stores;
        bool polled = false;      // the prediction took peripheral reads
        std::uint64_t events = 0;  // events fired when it was made
    };
    enum class Outcome { Iterated, Left, Unknown };
    // SRAM words the loop stored so far (a counter or two, and the words a
    // called function pushes on the stack).
    struct Word {
        std::uint32_t addr, value;
        bool vary = false;  // (while following which values vary) its value does
    };
    static constexpr std::size_t kMaxWords = 16;
    // The operands of an addition the flags come from (x + y + carry; a
    // subtraction is x + ~y + 1), or of a compare with zero.
    struct FlagOp {
        std::uint32_t x, y, carry;
    };
    static constexpr std::size_t kMaxOps = 8;
    struct Eval {
        Regs regs;
        std::array<Word, kMaxWords> words{};
        std::size_t nwords = 0;
        std::uint64_t insns = 0, path = 0;
        // This iteration's flag operations, the addresses of its memory
        // accesses (hashed), and whether it did anything that is not an
        // addition, a move or a word access (a shift, a logical operation,
        // a byte or halfword access): then its state need not step by a
        // constant.
        std::array<FlagOp, kMaxOps> ops{};
        std::size_t nops = 0;
        mutable std::uint64_t addrs = 0;
        mutable bool nonlinear = false;
        // Following which values vary from one iteration to the next (bit n:
        // r[n]; with `vary` of the words): a shift or logical operation is
        // then nonlinear only on a value that varies. What the last load
        // read varies or not.
        bool follow = false;
        // Calls the iteration is inside (BL, BLX not yet returned from),
        // and the IT state of the instruction to come (ITSTATE: the
        // condition in bits 7..4, 0 outside an IT block).
        unsigned depth = 0;
        std::uint8_t itstate = 0;
        std::uint16_t vary = 0;
        mutable bool load_varies = false;
        // Peripheral reads taken in this iteration, and whether one had no
        // read of the core's to take.
        mutable std::size_t polls = 0;
        mutable bool poll_miss = false;
        void bytes(std::vector<std::pair<std::uint32_t, std::uint8_t>>& out) const;
        // What varies (see `follow`): of register n, and set for it.
        bool varies(unsigned n) const { return ((vary >> n) & 1u) != 0; }
        void set_varies(unsigned n, bool v) {
            vary = static_cast<std::uint16_t>(v ? vary | (1u << n) : vary & ~(1u << n));
        }
        // A shift or logical operation on inputs that vary or not: a step
        // by a constant no longer follows unless none of them varies.
        void nonaffine(bool inputs_vary) const {
            if (!follow || inputs_vary) {
                nonlinear = true;
            }
        }
        // The flags of x + y + c (its sum in `out`), the operation recorded.
        std::uint32_t add(std::uint32_t x, std::uint32_t y, std::uint32_t c, std::uint32_t& out);
    };
    // The steps of an arrival: the last prediction checked, iterations
    // evaluated, the next iteration predicted.
    bool check_prediction(const Arrival& a, const Regs& regs, Loop& l);
    std::optional<Skip> evaluate(const Arrival& a, const Regs& regs, const Loop& l);
    void predict(const Arrival& a, const Regs& regs, Loop& l);
    // One iteration from e.regs, reading SRAM through e.stores.
    Outcome iterate(std::uint32_t head, std::uint32_t end, Eval& e) const;
    // One decoded instruction at pc evaluated on e (next: where the
    // iteration goes on); false for one the interpreter cannot evaluate.
    bool execute(const ThumbInsn& d, std::uint32_t pc, std::uint32_t& next, Eval& e) const;
    bool load_store(const ThumbInsn& d, Eval& e) const;
    bool load_store_dual(const ThumbInsn& d, Eval& e) const;
    static void shift(const ThumbInsn& d, Eval& e);
    static void logic16(const ThumbInsn& d, Eval& e);
    // A 32-bit data-processing instruction with its second operand.
    static bool data_processing(const ThumbInsn& d, std::uint32_t operand, bool operand_varies,
                                std::uint32_t logic_carry, Eval& e);
    bool fetch16(std::uint32_t pc, std::uint16_t& hw) const;
    // A call, a return or an indirect branch to `target` (bit 0: Thumb).
    static bool branch_to(std::uint32_t target, bool call, bool ret, std::uint32_t& next, Eval& e);
    bool push_pop(const ThumbInsn& d, std::uint32_t& next, Eval& e) const;
    bool load(const Eval& e, std::uint32_t addr, unsigned size, std::uint32_t& v) const;
    std::uint32_t sram_word(std::uint32_t addr) const;
    bool unchanged(const Eval& before, const Eval& after) const;
    // From e0 through e1, e2 to e3 by one constant step, the iterations
    // from e1 followed with what varies marked: how many iterations from e1
    // certainly go e1's way, at most kmax; 0 if that is not shown.
    std::uint64_t affine_run(const Eval& e0, const Eval& e1, const Eval& e2, const Eval& e3,
                             std::uint64_t kmax) const;
    // Marks in `e` what varies from `before` to it.
    void mark_varying(const Eval& before, Eval& e) const;
    // The state k iterations on from e0, stepping as from e0 to e1.
    Eval advance(const Eval& e0, const Eval& e1, std::uint64_t k) const;
    bool store(Eval& e, std::uint32_t addr, unsigned size, std::uint32_t v,
               bool varies = false) const;

    const std::vector<std::uint8_t>& flash_;
    const std::vector<std::uint8_t>& sram_;
    std::uint32_t flash_base_, alias_base_, sram_base_;
    AddressWindow peripherals_;
    std::unordered_map<std::uint32_t, Loop> loops_;
    Prediction last_;
    // The state an unchanged skip left: where the next arrival must find
    // the core to replay it.
    struct Replay {
        bool valid = false;
        std::uint32_t head = 0;
        std::uint64_t entries = 0, accesses = 0, instructions = 0;
        CoreCycles now = 0, per = 0;
        std::uint64_t insns = 0;
    };
    Replay replay_;
    std::span<const PolledRead> reads_;  // the arrival's, while it is evaluated
    std::uint64_t iterations_ = 0;
    CoreCycles cycles_ = 0;
};

}  // namespace tw
