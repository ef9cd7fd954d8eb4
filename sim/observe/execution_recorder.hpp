#pragma once
// What the core did, function by function: an observer of the core
// (core/core_observer.hpp) that keeps
//   - a calling-context tree: every chain of calls the core went through,
//     thread mode and each exception apart (an exception's handler is the
//     root of a tree of its own: its time is never its preempted code's),
//     with the cycles and instructions spent in each node itself;
//   - the loops: back-edges taken at each loop head, and the cycles and
//     instructions spent in the loop from its first back-edge until the
//     core leaves it (its callees included, exceptions that preempt it
//     not; the iteration before the first back-edge is not counted: where
//     it began is not known until the back-edge shows the loop);
//   - how often each instruction executed (coverage);
//   - the lowest main and process stack pointer seen, per exception
//     level, with the chain of calls at the lowest main stack.
//
// Every cycle on the core's clock goes to the node the core is in when it
// is spent: a block's cycles to the block's function, a branch's refill to
// the block that branched, a sleep (WFI, "b .") to the function that
// sleeps, an exception's entry and exit to the exception's root. Loop
// iterations the core's fast paths skip are given out as the last
// iteration the core executed spent them (function by function and
// instruction by instruction), when the skip is a whole number of such
// iterations; otherwise (counted as such) to the loop's head.
//
// Calls are seen at BL and BLX, returns when a block starts at the return
// address of a frame after a block that may return (BX, POP or LDM with
// PC, LDR PC, MOV PC); a jump into another function (a tail call) takes the
// caller's place in the chain.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core_observer.hpp"
#include "observe/function_map.hpp"

namespace tw {

class Machine;

class ExecutionRecorder final : public CoreObserver {
public:
    // `stack`: the stack pointers are followed instruction by instruction
    // (the core then calls instruction() before each one).
    ExecutionRecorder(const ElfImage& image, bool stack);
    ~ExecutionRecorder() override;
    ExecutionRecorder(const ExecutionRecorder&) = delete;
    ExecutionRecorder& operator=(const ExecutionRecorder&) = delete;

    // Starts observing `m` from where it is (again after a debugger's
    // restart: the figures add up over boards); detach() stops.
    void attach(Machine& m);
    void detach();
    // Everything on the clock so far given out (before reading the figures).
    void settle();

    const FunctionMap& functions() const noexcept { return functions_; }

    // ---- the calling-context tree
    struct Node {
        int function = -1;   // FunctionMap index; -1: a root, or code no symbol covers
        int exception = -1;  // a root: 0 thread mode, else the exception's number
        int parent = -1;
        std::uint64_t cycles = 0, instructions = 0;  // spent in this node itself
        std::uint64_t calls = 0;                     // times it was entered by a call
        std::vector<std::pair<int, int>> children;   // (function, node)
    };
    const std::vector<Node>& nodes() const noexcept { return nodes_; }
    // The root of thread mode's tree, and of each exception's that ran.
    int thread_root() const noexcept { return 0; }
    const std::vector<int>& exception_roots() const noexcept { return exception_roots_; }
    std::uint64_t exception_entries(int e) const;
    // The name shown for a node ("main", "[SysTick]", "0x20000100").
    std::string node_name(int node) const;

    // ---- loops
    struct Loop {
        std::uint32_t head = 0, end = 0;  // [head, end): the code between head and back-edge
        int function = -1;
        std::uint64_t back_edges = 0;
        std::uint64_t cycles = 0, instructions = 0;
        std::uint64_t skipped_back_edges = 0;  // of them, skipped on the host
    };
    std::vector<Loop> loops() const;

    // Skips of loop iterations given out as the last iteration spent them,
    // and those charged to the loop's head instead.
    std::uint64_t skips_attributed() const noexcept { return skips_attributed_; }
    std::uint64_t skips_at_head() const noexcept { return skips_at_head_; }

    // ---- coverage: the times the instruction at each address executed
    std::vector<std::pair<std::uint32_t, std::uint64_t>> executed() const;

    // ---- stack
    struct StackLevel {
        int exception = 0;  // 0: thread mode
        std::optional<std::uint32_t> msp, psp;  // the lowest seen
    };
    std::vector<StackLevel> stack_levels() const;
    std::optional<std::uint32_t> initial_msp() const noexcept { return initial_msp_; }
    // The chain of calls (node ids, outermost first, exceptions' roots
    // among them) when the main stack was at its lowest, and that SP.
    const std::vector<int>& deepest_chain() const noexcept { return deepest_chain_; }
    std::optional<std::uint32_t> lowest_msp() const noexcept { return lowest_msp_; }
    std::optional<std::uint32_t> lowest_psp() const noexcept { return lowest_psp_; }

    // ---- CoreObserver
    void block(std::uint32_t addr, const BlockTiming& t) override;
    void block_cut(std::uint32_t at) override;
    void loop_skipped(std::uint32_t head, CoreCycles cycles, std::uint64_t instructions) override;
    void exception_entered(int exception) override;
    void exception_returned() override;
    void exception_exit(CoreCycles cycles) override;
    void core_reset() override;
    void code_changed() override;
    void instruction(std::uint32_t addr) override;

private:
    struct BlockInfo;
    struct ActiveLoop {
        std::uint32_t head, end;
        std::uint64_t last_cycles, last_instructions;  // of the context, at the last back-edge
    };
    struct Frame {
        int node;
        std::uint32_t ret;  // where its caller goes on (0: none known)
        std::vector<ActiveLoop> loops;
    };
    // The block before, as far as calls and loops go.
    struct Flow {
        bool valid = false, call = false, ret = false;
        std::uint32_t addr = 0, end = 0;
    };
    struct Context {
        int exception;
        int root;
        std::vector<Frame> frames;
        std::uint64_t cycles = 0, instructions = 0;  // spent in it (its nested exceptions not)
        Flow preempted{};  // the flow where an exception preempted it
    };
    // One block the core began, for giving out skipped iterations.
    struct Entry {
        std::uint32_t addr;
        int node;
        int info;
        std::uint32_t depth;  // contexts, frames
        std::uint32_t frames;
        bool pushed;  // it was entered by a call
        CoreCycles cycles;
        std::uint64_t instructions;
    };

    // One iteration of a loop, block by block.
    struct Piece {
        int node, info;
        CoreCycles cycles;
        std::uint64_t instructions;
        bool pushed;
    };
    struct Iteration {
        std::vector<Piece> pieces;
        CoreCycles cycles = 0;
        std::uint64_t instructions = 0;
        int tail_node = -1;  // where the core was at its end
    };
    bool last_iteration(std::uint32_t head, Iteration& it) const;
    bool rebase(const Iteration& from, Iteration& to);

    void flush();
    void give(int node, CoreCycles c, std::uint64_t i);
    int child(int parent, int function);
    int exception_root(int e);
    int current_node() const;
    const BlockInfo& info(std::uint32_t addr, const BlockTiming& t, int& index);
    void start_context(int exception);
    void follow_flow(std::uint32_t addr, const BlockInfo& bi, bool& pushed, bool& same_frame);
    void track_loops(std::uint32_t addr, bool backedge);
    void activate(std::uint32_t head, std::uint32_t end);
    void close(const Context& c, ActiveLoop& a);
    bool spread_skip(std::uint32_t head, CoreCycles cycles, std::uint64_t instructions);
    void count(std::uint32_t addr, std::uint64_t n);
    void note_stack(std::uint32_t sp);

    const ElfImage& image_;
    FunctionMap functions_;
    bool stack_;
    Machine* m_ = nullptr;

    std::vector<Node> nodes_;
    std::vector<int> exception_roots_;  // by exception number (-1: none yet)
    std::vector<std::uint64_t> entries_;
    std::vector<Context> contexts_;
    CoreCycles last_cycles_ = 0;
    std::uint64_t last_instructions_ = 0;
    int last_returned_root_ = -1;

    bool prev_call_ = false, prev_ret_ = false, prev_valid_ = false;
    std::uint32_t prev_addr_ = 0, prev_end_ = 0;
    int current_info_ = -1;

    std::unordered_map<std::uint64_t, int> info_index_;
    std::vector<BlockInfo> infos_;

    std::unordered_map<std::uint32_t, Loop> loops_;
    std::unordered_map<std::uint32_t, Iteration> iterations_;  // the last given out, by head
    std::vector<Entry> ring_;
    std::size_t ring_next_ = 0;
    std::uint64_t skips_attributed_ = 0, skips_at_head_ = 0;
    // CoreCycles and instructions skipped since the newest block in the ring.
    CoreCycles skipped_cycles_ = 0;
    std::uint64_t skipped_instructions_ = 0;

    std::uint32_t code_base_ = 0;
    std::vector<std::uint64_t> counts_;  // per halfword of flash
    std::unordered_map<std::uint32_t, std::uint64_t> other_counts_;

    bool psp_active_ = false;
    std::unordered_map<int, StackLevel> stack_levels_;
    std::optional<std::uint32_t> initial_msp_, lowest_msp_, lowest_psp_;
    std::vector<int> deepest_chain_;
    std::size_t hook_ = 0;
};

}  // namespace tw
