#include "observe/execution_recorder.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/exception_unit.hpp"
#include "core/machine.hpp"

namespace tw {

namespace {

constexpr std::size_t kRing = 512;       // blocks kept for giving out skipped iterations
constexpr std::size_t kMaxFrames = 512;  // calls deeper than this are not followed

// How the last instruction of a block leaves it: a call (BL, BLX Rm), or
// a branch that may return (BX Rm, POP/LDM with PC, LDR PC, MOV PC, Rm).
void classify(std::uint16_t h1, std::uint16_t h2, bool& call, bool& ret) {
    call = ret = false;
    if (is_wide(h1)) {
        if ((h1 & 0xF800u) == 0xF000u && (h2 & 0xD000u) == 0xD000u) {
            call = true;  // BL
        } else if (((h1 & 0xFFD0u) == 0xE890u || (h1 & 0xFFD0u) == 0xE910u) && (h2 & 0x8000u)) {
            ret = true;  // LDMIA/LDMDB with PC (POP.W)
        } else if (((h1 & 0xFFF0u) == 0xF8D0u || (h1 & 0xFFF0u) == 0xF850u) &&
                   (h2 >> 12) == 15u) {
            ret = true;  // LDR PC, [Rn, ...]
        }
        return;
    }
    if ((h1 & 0xFF87u) == 0x4780u) {
        call = true;  // BLX Rm
    } else if ((h1 & 0xFF87u) == 0x4700u || (h1 & 0xFF00u) == 0xBD00u ||
               (h1 & 0xFF87u) == 0x4687u) {
        ret = true;  // BX Rm, POP {..., PC}, MOV PC, Rm
    }
}

}  // namespace

struct ExecutionRecorder::BlockInfo {
    int function = -1;
    std::vector<std::uint32_t> insns;  // the address of each instruction
    bool call = false, ret = false;
};

ExecutionRecorder::ExecutionRecorder(const ElfImage& image, bool stack)
    : image_(image), functions_(image), stack_(stack) {
    Node root;
    root.exception = 0;
    nodes_.push_back(std::move(root));  // thread mode's root
    ring_.resize(kRing, Entry{0, -1, -1, 0, 0, false, 0, 0});
}

ExecutionRecorder::~ExecutionRecorder() {
    detach();
}

void ExecutionRecorder::attach(Machine& m) {
    detach();
    m_ = &m;
    code_base_ = m.layout().flash.base;
    counts_.resize(m.layout().flash.size / 2, 0);
    last_cycles_ = m.cycles();
    last_instructions_ = m.instructions();
    contexts_.clear();
    start_context(0);
    if (const int e = m.current_exception(); e != 0) {
        start_context(e);
    }
    prev_valid_ = false;
    current_info_ = -1;
    infos_.clear();
    info_index_.clear();
    iterations_.clear();
    std::fill(ring_.begin(), ring_.end(), Entry{0, -1, -1, 0, 0, false, 0, 0});
    if (!initial_msp_) {
        initial_msp_ = m.read_u32(m.layout().boot_alias.base);
    }
    m.observe(this, stack_);
}

void ExecutionRecorder::detach() {
    if (m_ != nullptr) {
        settle();
        m_->observe(nullptr, false);
        m_ = nullptr;
    }
}

void ExecutionRecorder::settle() {
    if (m_ == nullptr) {
        return;
    }
    flush();
    for (Context& c : contexts_) {
        for (Frame& f : c.frames) {
            for (ActiveLoop& a : f.loops) {
                close(c, a);
            }
        }
    }
    if (stack_) {
        note_stack(m_->reg(13));
    }
}

// ---------------------------------------------------------------- the tree

int ExecutionRecorder::child(int parent, int function) {
    for (const auto& [f, n] : nodes_[static_cast<std::size_t>(parent)].children) {
        if (f == function) {
            return n;
        }
    }
    const int n = static_cast<int>(nodes_.size());
    Node node;
    node.function = function;
    node.parent = parent;
    nodes_.push_back(std::move(node));
    nodes_[static_cast<std::size_t>(parent)].children.emplace_back(function, n);
    return n;
}

int ExecutionRecorder::exception_root(int e) {
    const auto i = static_cast<std::size_t>(e);
    if (exception_roots_.size() <= i) {
        exception_roots_.resize(i + 1, -1);
        entries_.resize(i + 1, 0);
    }
    if (exception_roots_[i] < 0) {
        exception_roots_[i] = static_cast<int>(nodes_.size());
        Node root;
        root.exception = e;
        nodes_.push_back(std::move(root));
    }
    return exception_roots_[i];
}

std::uint64_t ExecutionRecorder::exception_entries(int e) const {
    const auto i = static_cast<std::size_t>(e);
    return i < entries_.size() ? entries_[i] : 0;
}

std::string ExecutionRecorder::node_name(int node) const {
    const Node& n = nodes_.at(static_cast<std::size_t>(node));
    if (n.parent < 0) {
        if (n.exception == 0) {
            return "[thread]";
        }
        return n.exception >= 16 ? fmt::format("[IRQ {}]", n.exception - 16)
                                 : fmt::format("[{}]", exception_name(n.exception));
    }
    if (n.function < 0) {
        return "[no symbol]";
    }
    return functions_.at(n.function).name;
}

void ExecutionRecorder::start_context(int exception) {
    Context c;
    c.exception = exception;
    c.root = exception == 0 ? 0 : exception_root(exception);
    contexts_.push_back(std::move(c));
}

int ExecutionRecorder::current_node() const {
    const Context& c = contexts_.back();
    return c.frames.empty() ? c.root : c.frames.back().node;
}

void ExecutionRecorder::give(int node, CoreCycles c, std::uint64_t i) {
    Node& n = nodes_[static_cast<std::size_t>(node)];
    n.cycles += c;
    n.instructions += i;
    contexts_.back().cycles += c;
    contexts_.back().instructions += i;
}

// Everything on the clock since the last call goes to where the core is.
void ExecutionRecorder::flush() {
    const CoreCycles c = m_->cycles();
    const std::uint64_t i = m_->instructions();
    if (c < last_cycles_ || i < last_instructions_) {
        // (never: the core's clock only goes forward between two calls)
        last_cycles_ = c;
        last_instructions_ = i;
        return;
    }
    if (c != last_cycles_ || i != last_instructions_) {
        give(current_node(), c - last_cycles_, i - last_instructions_);
    }
    last_cycles_ = c;
    last_instructions_ = i;
}

// ---------------------------------------------------------------- blocks

const ExecutionRecorder::BlockInfo& ExecutionRecorder::info(std::uint32_t addr,
                                                            const BlockTiming& t, int& index) {
    const std::uint64_t key = (std::uint64_t{addr} << 32) | t.end;
    if (const auto it = info_index_.find(key); it != info_index_.end()) {
        index = it->second;
        return infos_[static_cast<std::size_t>(index)];
    }
    BlockInfo bi;
    bi.function = functions_.find(addr);
    const std::uint32_t n = t.end > addr ? t.end - addr : 2u;
    std::vector<std::uint8_t> code;
    try {
        code = m_->read_memory(addr, n);
    } catch (const std::exception&) {
        code.assign(n, 0);
    }
    std::uint16_t h1 = 0, h2 = 0;
    for (std::uint32_t pos = 0; pos + 1 < code.size();) {
        const std::uint16_t hw = static_cast<std::uint16_t>(code[pos] | (code[pos + 1] << 8));
        const std::uint32_t size = is_wide(hw) ? 4u : 2u;
        bi.insns.push_back(addr + pos);
        h1 = hw;
        h2 = pos + 3 < code.size() ? static_cast<std::uint16_t>(code[pos + 2] | (code[pos + 3] << 8))
                                   : 0;
        pos += size;
    }
    if (bi.insns.empty()) {
        bi.insns.push_back(addr);
    }
    classify(h1, h2, bi.call, bi.ret);
    index = static_cast<int>(infos_.size());
    infos_.push_back(std::move(bi));
    info_index_.emplace(key, index);
    return infos_.back();
}

void ExecutionRecorder::count(std::uint32_t addr, std::uint64_t n) {
    const std::uint32_t off = addr - code_base_;
    if (off / 2 < counts_.size()) {
        counts_[off / 2] += n;
    } else {
        other_counts_[addr] += n;
    }
}

void ExecutionRecorder::block(std::uint32_t addr, const BlockTiming& t) {
    flush();
    int index = -1;
    const BlockInfo& bi = info(addr, t, index);
    bool pushed = false, same_frame = false;
    follow_flow(addr, bi, pushed, same_frame);
    // A branch back: to an address before the end of the block that branched
    // (the head may lie inside that block, the first time round).
    const bool backedge = same_frame && !prev_call_ && !prev_ret_ && addr < prev_end_;
    track_loops(addr, backedge);
    for (const std::uint32_t a : bi.insns) {
        count(a, 1);
    }
    const Context& c = contexts_.back();
    ring_[ring_next_] = Entry{addr,
                              current_node(),
                              index,
                              static_cast<std::uint32_t>(contexts_.size()),
                              static_cast<std::uint32_t>(c.frames.size()),
                              pushed,
                              c.cycles,
                              c.instructions};
    ring_next_ = (ring_next_ + 1) % kRing;
    skipped_cycles_ = 0;
    skipped_instructions_ = 0;
    prev_valid_ = true;
    prev_call_ = bi.call;
    prev_ret_ = bi.ret;
    prev_addr_ = addr;
    prev_end_ = t.end;
    current_info_ = index;
    if (stack_ && c.exception == 0) {
        psp_active_ = (m_->special(Machine::Special::Control) & 2u) != 0;
    }
}

// Where the block goes in the chain of calls: a call's callee, a return to
// a caller's frame, a jump into another function taking its caller's
// place. `same_frame`: the block before ran in the frame this one runs in.
void ExecutionRecorder::follow_flow(std::uint32_t addr, const BlockInfo& bi, bool& pushed,
                                    bool& same_frame) {
    Context& c = contexts_.back();
    same_frame = prev_valid_;
    if (c.frames.empty()) {
        c.frames.push_back(Frame{child(c.root, bi.function), 0, {}});
        same_frame = false;
        return;
    }
    if (prev_valid_ && prev_ret_) {
        for (std::size_t k = c.frames.size(); k-- > 1;) {
            if (c.frames[k].ret == addr) {
                for (std::size_t x = k; x < c.frames.size(); ++x) {
                    for (ActiveLoop& a : c.frames[x].loops) {
                        close(c, a);
                    }
                }
                c.frames.resize(k);
                same_frame = false;
                break;
            }
        }
    }
    if (prev_valid_ && prev_call_ && addr != prev_end_ && c.frames.size() < kMaxFrames) {
        const int n = child(c.frames.back().node, bi.function);
        ++nodes_[static_cast<std::size_t>(n)].calls;
        c.frames.push_back(Frame{n, prev_end_, {}});
        pushed = true;
        same_frame = false;
        return;
    }
    Frame& top = c.frames.back();
    if (nodes_[static_cast<std::size_t>(top.node)].function != bi.function) {
        top.node = child(nodes_[static_cast<std::size_t>(top.node)].parent, bi.function);
        for (ActiveLoop& a : top.loops) {
            close(c, a);
        }
        top.loops.clear();
        if (bi.function >= 0 && functions_.at(bi.function).start == addr) {
            ++nodes_[static_cast<std::size_t>(top.node)].calls;  // a tail call
        }
        same_frame = false;
    }
}

// The loops of the frame the block runs in: those it has left end, and a
// back-edge to a head counts an iteration.
void ExecutionRecorder::track_loops(std::uint32_t addr, bool backedge) {
    Context& c = contexts_.back();
    Frame& f = c.frames.back();
    while (!f.loops.empty() && !(addr >= f.loops.back().head && addr < f.loops.back().end)) {
        close(c, f.loops.back());
        f.loops.pop_back();
    }
    if (!backedge) {
        return;
    }
    Loop& l = loops_[addr];
    l.head = addr;
    l.function = nodes_[static_cast<std::size_t>(f.node)].function;
    l.end = std::max(l.end, prev_end_);
    ++l.back_edges;
    if (!f.loops.empty() && f.loops.back().head == addr) {
        ActiveLoop& a = f.loops.back();
        close(c, a);
        a.end = std::max(a.end, prev_end_);
        return;
    }
    activate(addr, prev_end_);
}

// A loop's first back-edge in this frame: it is followed from here on.
void ExecutionRecorder::activate(std::uint32_t head, std::uint32_t end) {
    Context& c = contexts_.back();
    c.frames.back().loops.push_back(ActiveLoop{head, end, c.cycles, c.instructions});
}

// The loop's figures up to now (it is left, or the figures are read).
void ExecutionRecorder::close(const Context& c, ActiveLoop& a) {
    Loop& l = loops_[a.head];
    l.cycles += c.cycles - a.last_cycles;
    l.instructions += c.instructions - a.last_instructions;
    a.last_cycles = c.cycles;
    a.last_instructions = c.instructions;
}


void ExecutionRecorder::block_cut(std::uint32_t at) {
    if (current_info_ >= 0) {
        for (const std::uint32_t a : infos_[static_cast<std::size_t>(current_info_)].insns) {
            if (a >= at) {
                count(a, std::uint64_t(0) - 1);  // (it did not run)
            }
        }
    }
    prev_call_ = prev_ret_ = false;
    prev_end_ = at;
}

// ---------------------------------------------------------------- skipped loops

void ExecutionRecorder::loop_skipped(std::uint32_t head, CoreCycles cycles,
                                     std::uint64_t instructions) {
    const CoreCycles now = m_->cycles();
    const std::uint64_t now_i = m_->instructions();
    // What came before the skip is the block before's.
    if (now - cycles >= last_cycles_ && now_i - instructions >= last_instructions_) {
        const CoreCycles pc = now - cycles - last_cycles_;
        const std::uint64_t pi = now_i - instructions - last_instructions_;
        if (pc != 0 || pi != 0) {
            give(current_node(), pc, pi);
        }
    }
    Context& c = contexts_.back();
    // Skipped at the loop's first back-edge in this frame: it is followed
    // from here on.
    auto& active = c.frames.back().loops;
    if (std::none_of(active.begin(), active.end(),
                     [head](const ActiveLoop& a) { return a.head == head; })) {
        activate(head, prev_end_);
        Loop& l = loops_[head];
        l.head = head;
        l.end = std::max(l.end, prev_end_);
        l.function = nodes_[static_cast<std::size_t>(c.frames.back().node)].function;
    }
    const std::uint64_t before_c = c.cycles, before_i = c.instructions;
    if (spread_skip(head, cycles, instructions)) {
        ++skips_attributed_;
    } else {
        ++skips_at_head_;
        give(current_node(), cycles, instructions);
    }
    skipped_cycles_ += c.cycles - before_c;
    skipped_instructions_ += c.instructions - before_i;
    last_cycles_ = now;
    last_instructions_ = now_i;
}

// The last iteration the core ran from `head` in the present context, as
// the ring holds it: each block's node, cycles, instructions and whether a
// call entered it (blocks of exceptions that preempted it left out).
bool ExecutionRecorder::last_iteration(std::uint32_t head, Iteration& it) const {
    const Context& c = contexts_.back();
    const auto depth = static_cast<std::uint32_t>(contexts_.size());
    const auto frames = static_cast<std::uint32_t>(c.frames.size());
    std::size_t back = 0;  // entries from the head's
    for (std::size_t k = 1; k <= kRing && back == 0; ++k) {
        const Entry& e = ring_[(ring_next_ + kRing - k) % kRing];
        if (e.depth > depth && e.node >= 0) {
            continue;  // an exception that preempted the iteration: not its time
        }
        if (e.node < 0 || e.depth != depth || e.frames < frames) {
            return false;  // an exception, a return, or nothing known
        }
        if (e.addr == head && e.frames == frames) {
            back = k;
        }
    }
    if (back == 0) {
        return false;
    }
    it.pieces.clear();
    const Entry* prev = nullptr;
    for (std::size_t j = back; j >= 1; --j) {
        const Entry& e = ring_[(ring_next_ + kRing - j) % kRing];
        if (e.depth != depth) {
            continue;
        }
        if (prev != nullptr) {
            it.pieces.back().cycles = e.cycles - prev->cycles;
            it.pieces.back().instructions = e.instructions - prev->instructions;
        }
        it.pieces.push_back(Piece{e.node, e.info, 0, 0, e.pushed});
        prev = &e;
    }
    // (less what skips since the newest block added)
    it.pieces.back().cycles = c.cycles - skipped_cycles_ - prev->cycles;
    it.pieces.back().instructions = c.instructions - skipped_instructions_ - prev->instructions;
    const Entry& h = ring_[(ring_next_ + kRing - back) % kRing];
    it.cycles = c.cycles - skipped_cycles_ - h.cycles;
    it.instructions = c.instructions - skipped_instructions_ - h.instructions;
    it.tail_node = current_node();
    return true;
}

// An iteration given out before, from a frame of the same function (the
// function called from elsewhere), moved to the frame the core is in: each
// block's node the same chain of calls down from there.
bool ExecutionRecorder::rebase(const Iteration& from, Iteration& to) {
    const int here = current_node();
    const int tail = from.tail_node;
    if (tail < 0 || nodes_[static_cast<std::size_t>(tail)].function !=
                        nodes_[static_cast<std::size_t>(here)].function) {
        return false;
    }
    to = from;
    to.tail_node = here;
    for (Piece& p : to.pieces) {
        std::vector<int> chain;  // functions from below the tail down to the piece's node
        int n = p.node;
        while (n >= 0 && n != tail) {
            chain.push_back(nodes_[static_cast<std::size_t>(n)].function);
            n = nodes_[static_cast<std::size_t>(n)].parent;
        }
        if (n != tail) {
            return false;
        }
        int m = here;
        for (auto f = chain.rbegin(); f != chain.rend(); ++f) {
            m = child(m, *f);
        }
        p.node = m;
    }
    return true;
}

// The skip as whole iterations of the last one the core ran from `head`
// (or, at the first arrival of a loop entered in the middle of a block,
// of the one last given out there, in a frame of the same function): each
// of its blocks' cycles, instructions and calls that many times more.
bool ExecutionRecorder::spread_skip(std::uint32_t head, CoreCycles cycles,
                                    std::uint64_t instructions) {
    Iteration fresh;
    const Iteration* it = nullptr;
    if (last_iteration(head, fresh)) {
        it = &fresh;
    } else if (const auto known = iterations_.find(head);
               known != iterations_.end() && rebase(known->second, fresh)) {
        it = &fresh;
    }
    if (it == nullptr || it->cycles == 0 || cycles % it->cycles != 0 ||
        instructions != (cycles / it->cycles) * it->instructions) {
        return false;
    }
    const std::uint64_t k = cycles / it->cycles;
    for (const Piece& p : it->pieces) {
        Node& n = nodes_[static_cast<std::size_t>(p.node)];
        n.cycles += k * p.cycles;
        n.instructions += k * p.instructions;
        if (p.pushed) {
            n.calls += k;
        }
        if (p.info >= 0 && static_cast<std::size_t>(p.info) < infos_.size()) {
            const auto& insns = infos_[static_cast<std::size_t>(p.info)].insns;
            const std::size_t run = std::min<std::size_t>(insns.size(), p.instructions);
            for (std::size_t x = 0; x < run; ++x) {
                count(insns[x], k);
            }
        }
    }
    Context& c = contexts_.back();
    c.cycles += cycles;
    c.instructions += instructions;
    Loop& l = loops_[head];
    l.head = head;
    l.back_edges += k;
    l.skipped_back_edges += k;
    iterations_[head] = std::move(fresh);
    return true;
}

// ---------------------------------------------------------------- exceptions, resets

// The preempted code's flow waits in its context: the block it resumes
// with follows the block it was preempted after (a loop's back-edge taken
// just before the exception is one).
void ExecutionRecorder::exception_entered(int exception) {
    flush();
    exception_root(exception);
    ++entries_[static_cast<std::size_t>(exception)];
    contexts_.back().preempted = Flow{prev_valid_, prev_call_, prev_ret_, prev_addr_, prev_end_};
    start_context(exception);
    prev_valid_ = false;
}

void ExecutionRecorder::exception_returned() {
    flush();
    last_returned_root_ = contexts_.back().root;
    if (contexts_.size() > 1) {
        contexts_.pop_back();
        const Flow& f = contexts_.back().preempted;
        prev_valid_ = f.valid;
        prev_call_ = f.call;
        prev_ret_ = f.ret;
        prev_addr_ = f.addr;
        prev_end_ = f.end;
    } else {
        prev_valid_ = false;
    }
}

void ExecutionRecorder::exception_exit(CoreCycles cycles) {
    flush();
    if (last_returned_root_ >= 0) {
        nodes_[static_cast<std::size_t>(last_returned_root_)].cycles += cycles;
        last_cycles_ += cycles;
    }
}

void ExecutionRecorder::core_reset() {
    settle();
    contexts_.clear();
    start_context(0);
    prev_valid_ = false;
    current_info_ = -1;
}

void ExecutionRecorder::code_changed() {
    infos_.clear();
    info_index_.clear();
    current_info_ = -1;
    std::fill(ring_.begin(), ring_.end(), Entry{0, -1, -1, 0, 0, false, 0, 0});
    iterations_.clear();
}

// ---------------------------------------------------------------- stack

void ExecutionRecorder::instruction(std::uint32_t) {
    note_stack(m_->reg(13));
}

void ExecutionRecorder::note_stack(std::uint32_t sp) {
    const Context& c = contexts_.back();
    const bool psp = c.exception == 0 && psp_active_;
    StackLevel& level = stack_levels_[c.exception];
    level.exception = c.exception;
    auto& slot = psp ? level.psp : level.msp;
    if (!slot || sp < *slot) {
        slot = sp;
    }
    auto& lowest = psp ? lowest_psp_ : lowest_msp_;
    if (lowest && sp >= *lowest) {
        return;
    }
    lowest = sp;
    if (psp) {
        return;
    }
    deepest_chain_.clear();
    for (const Context& x : contexts_) {
        if (x.exception != 0) {
            deepest_chain_.push_back(x.root);
        }
        for (const Frame& f : x.frames) {
            deepest_chain_.push_back(f.node);
        }
    }
}

std::vector<ExecutionRecorder::StackLevel> ExecutionRecorder::stack_levels() const {
    std::vector<StackLevel> out;
    for (const auto& [e, l] : stack_levels_) {
        out.push_back(l);
    }
    std::sort(out.begin(), out.end(),
              [](const StackLevel& a, const StackLevel& b) { return a.exception < b.exception; });
    return out;
}

// ---------------------------------------------------------------- results

std::vector<ExecutionRecorder::Loop> ExecutionRecorder::loops() const {
    std::vector<Loop> out;
    for (const auto& [h, l] : loops_) {
        out.push_back(l);
    }
    std::sort(out.begin(), out.end(), [](const Loop& a, const Loop& b) {
        return a.cycles != b.cycles ? a.cycles > b.cycles : a.head < b.head;
    });
    return out;
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> ExecutionRecorder::executed() const {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (counts_[i] != 0) {
            out.emplace_back(code_base_ + 2u * static_cast<std::uint32_t>(i), counts_[i]);
        }
    }
    for (const auto& [a, n] : other_counts_) {
        if (n != 0) {
            out.emplace_back(a, n);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tw
