/*
 * Turns an ExecutionRecorder's figures into a JSON profile, folded call stacks, an lcov coverage
 * file and a JSON summary of stack use. For the profile, the totals of every subtree are computed
 * first; then the tree of thread mode and that of each exception with a root are walked, each into
 * a per-function map of its own and into one shared by all. The recorder is only read here, so it
 * has to be settled beforehand for the figures to be complete.
 */
#include "observe/reports.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <set>
#include <sstream>

#include "core/exception_unit.hpp"

namespace tw {

using nlohmann::json;

namespace {

using Node = ExecutionRecorder::Node;

// "SysTick", "HardFault", "IRQ 29".
std::string exception_label(int e) {
    // External interrupts start at exception number 16, so exception 45 is IRQ 29.
    return e >= 16 ? fmt::format("IRQ {}", e - 16) : std::string(exception_name(e));
}

std::string hex(std::uint32_t v) {
    return fmt::format("0x{:08X}", v);
}

struct Totals {
    std::uint64_t cycles = 0, instructions = 0;
};

// Each node's own figures and its whole subtree's.
std::vector<Totals> subtree_totals(const std::vector<Node>& nodes) {
    std::vector<Totals> t(nodes.size());
    // Children always come after their parent: one pass from the back.
    for (std::size_t i = nodes.size(); i-- > 0;) {
        // All of a node's children have added their totals by the time it is reached, so its own
        // total is complete when passed up. A root with 5 cycles, its child with 10 and a
        // grandchild with 20 end up with 35, 30 and 20.
        t[i].cycles += nodes[i].cycles;
        t[i].instructions += nodes[i].instructions;
        if (nodes[i].parent >= 0) {
            auto& p = t[static_cast<std::size_t>(nodes[i].parent)];
            p.cycles += t[i].cycles;
            p.instructions += t[i].instructions;
        }
    }
    return t;
}

// Exclusive figures are spent in the function itself and can be summed over functions. Inclusive
// ones contain the callees, so those of a caller and its callee overlap.
struct FunctionFigures {
    std::uint64_t calls = 0;
    Totals exclusive, inclusive;
};

// Per function, over the tree under `root`: inclusive figures count a
// function once however often it recurs in a chain.
void gather(const std::vector<Node>& nodes, const std::vector<Totals>& sub, int root,
            std::map<int, FunctionFigures>& out) {
    std::vector<std::pair<int, bool>> todo{{root, false}};
    // The functions between the root and the current node. Recursion puts a function here several
    // times, and leaving the inner call must keep the outer one's entry, hence a multiset.
    std::multiset<int> on_path;
    while (!todo.empty()) {
        auto [n, leaving] = todo.back();
        todo.pop_back();
        const Node& node = nodes[static_cast<std::size_t>(n)];
        // A root and code without a symbol both have function -1; only the missing parent tells a
        // root apart. A root's own cycles stay out of the functions' figures.
        const bool real = node.parent >= 0;
        if (leaving) {
            if (real) {
                // Erasing through an iterator removes one occurrence; erasing by value would
                // remove the outer calls' too.
                on_path.erase(on_path.find(node.function));
            }
            continue;
        }
        if (real) {
            FunctionFigures& f = out[node.function];
            f.calls += node.calls;
            f.exclusive.cycles += node.cycles;
            f.exclusive.instructions += node.instructions;
            // In a chain f (10 cycles), g (5), f (20), the outer f adds its subtree of 35 and the
            // inner f adds nothing more, as its 20 are already inside. The exclusive figure still
            // adds both, 30.
            if (on_path.count(node.function) == 0) {
                f.inclusive.cycles += sub[static_cast<std::size_t>(n)].cycles;
                f.inclusive.instructions += sub[static_cast<std::size_t>(n)].instructions;
            }
            on_path.insert(node.function);
        }
        // Pushed below the children, this marker is popped only after their whole subtrees are
        // done, and then takes the function off the path. The explicit stack keeps deep call
        // chains off the host's own.
        todo.emplace_back(n, true);
        for (const auto& [fn, c] : node.children) {
            todo.emplace_back(c, false);
        }
    }
}

json functions_json(const ExecutionRecorder& r, const std::map<int, FunctionFigures>& figs,
                    const LineTable* lines) {
    std::vector<std::pair<int, FunctionFigures>> v(figs.begin(), figs.end());
    // Costliest function first; the index settles ties, so equal figures always come out in the
    // same order.
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return a.second.exclusive.cycles != b.second.exclusive.cycles
                   ? a.second.exclusive.cycles > b.second.exclusive.cycles
                   : a.first < b.first;
    });
    json out = json::array();
    for (const auto& [fn, f] : v) {
        json j;
        if (fn >= 0) {
            const FunctionInfo& info = r.functions().at(fn);
            j["function"] = info.name;
            j["symbol"] = info.symbol;
            j["address"] = hex(info.start);
            j["size"] = info.size;
            if (lines != nullptr) {
                const std::string at = lines->describe_function(info.start);
                // An unknown line becomes null, while without a line table the key is absent
                // altogether.
                j["source"] = at.empty() ? json(nullptr) : json(at);
            }
        } else {
            // All code outside the symbols shares the key -1 and so forms a single row, with no
            // address to show.
            j["function"] = "[no symbol]";
            j["symbol"] = nullptr;
            j["address"] = nullptr;
            j["size"] = 0;
        }
        j["calls"] = f.calls;
        j["exclusive_cycles"] = f.exclusive.cycles;
        j["exclusive_instructions"] = f.exclusive.instructions;
        j["inclusive_cycles"] = f.inclusive.cycles;
        j["inclusive_instructions"] = f.inclusive.instructions;
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace

json profile_json(const ExecutionRecorder& r, const ElfImage& image, const LineTable* lines,
                  std::size_t max_loops) {
    const auto& nodes = r.nodes();
    const auto sub = subtree_totals(nodes);
    json p;
    p["format"] = "tarnwick-profile";
    p["version"] = kProfileFormatVersion;
    p["image"] = image.path();
    // Summed from each node's own figures: adding up subtree totals would count a cycle once for
    // every level above it.
    Totals all;
    for (const auto& n : nodes) {
        all.cycles += n.cycles;
        all.instructions += n.instructions;
    }
    p["cycles"] = all.cycles;
    p["instructions"] = all.instructions;

    // A function used both by thread mode and by a handler has separate figures in each tree's
    // list, and their sum in `every`. The trees share no nodes, so nothing is counted twice there.
    std::map<int, FunctionFigures> every;
    std::map<int, FunctionFigures> thread;
    gather(nodes, sub, r.thread_root(), thread);
    gather(nodes, sub, r.thread_root(), every);
    const Node& troot = nodes[static_cast<std::size_t>(r.thread_root())];
    p["thread"] = {{"cycles", sub[static_cast<std::size_t>(r.thread_root())].cycles},
                   {"instructions", sub[static_cast<std::size_t>(r.thread_root())].instructions},
                   {"unattributed_cycles", troot.cycles},
                   {"functions", functions_json(r, thread, lines)}};
    json exceptions = json::array();
    std::uint64_t entry_exit = 0;
    for (std::size_t e = 0; e < r.exception_roots().size(); ++e) {
        const int root = r.exception_roots()[e];
        // An exception without a root is left out of the list instead of being shown with zeros.
        if (root < 0) {
            continue;
        }
        std::map<int, FunctionFigures> in;
        gather(nodes, sub, root, in);
        gather(nodes, sub, root, every);
        // The root's own cycles are the cost of entry and exit; the handler's code is in the nodes
        // below it.
        const auto& rn = nodes[static_cast<std::size_t>(root)];
        entry_exit += rn.cycles;
        exceptions.push_back({{"exception", static_cast<int>(e)},
                              {"name", exception_label(static_cast<int>(e))},
                              {"entries", r.exception_entries(static_cast<int>(e))},
                              {"cycles", sub[static_cast<std::size_t>(root)].cycles},
                              {"instructions", sub[static_cast<std::size_t>(root)].instructions},
                              {"entry_exit_cycles", rn.cycles},
                              {"functions", functions_json(r, in, lines)}});
    }
    p["exceptions"] = std::move(exceptions);
    // The functions' exclusive cycles, the exceptions' entries and exits
    // and thread mode's unattributed cycles add up to "cycles".
    p["functions"] = functions_json(r, every, lines);
    p["exception_entry_exit_cycles"] = entry_exit;

    json loops = json::array();
    // The limit keeps the first max_loops in the order loops() returns them; nothing is sorted
    // here.
    for (const auto& l : r.loops()) {
        if (loops.size() >= max_loops) {
            break;
        }
        json j{{"head", hex(l.head)},
               {"end", hex(l.end)},
               {"at", image.describe(l.head)},
               {"back_edges", l.back_edges},
               {"host_skipped_back_edges", l.skipped_back_edges},
               {"cycles", l.cycles},
               {"instructions", l.instructions}};
        if (lines != nullptr) {
            // A loop head usually lies inside a function, so it is looked up by address and not by
            // function start.
            const std::string at = lines->describe(l.head);
            j["source"] = at.empty() ? json(nullptr) : json(at);
        }
        loops.push_back(std::move(j));
    }
    p["loops"] = std::move(loops);
    p["host_skipped_iterations"] = {{"given_out_by_iteration", r.skips_attributed()},
                               {"charged_to_the_loop_head", r.skips_at_head()}};
    return p;
}

// Each line is a call path and the cycles spent in its last node alone: 120 cycles in delay called
// from main give "main;delay 120".
std::string folded_stacks(const ExecutionRecorder& r) {
    const auto& nodes = r.nodes();
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // A node without cycles of its own needs no line; it still appears in the paths of its
        // callees.
        if (nodes[i].cycles == 0) {
            continue;
        }
        std::vector<std::string> path;
        for (int n = static_cast<int>(i); n >= 0; n = nodes[static_cast<std::size_t>(n)].parent) {
            const Node& node = nodes[static_cast<std::size_t>(n)];
            // Thread mode's root is left out of its functions' paths and named only on the line
            // for its own cycles. An exception's root stays at the front of its paths, which keeps
            // handler time apart.
            if (node.parent < 0 && node.exception == 0) {
                if (n == static_cast<int>(i)) {
                    path.emplace_back("[thread]");
                }
                break;
            }
            path.push_back(r.node_name(n));
        }
        // The walk went from the node up to the root, but the outermost call has to come first.
        std::reverse(path.begin(), path.end());
        std::string line;
        for (const auto& p : path) {
            line += line.empty() ? p : ";" + p;
        }
        lines.push_back(fmt::format("{} {}", line, nodes[i].cycles));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) {
        out += l + "\n";
    }
    return out;
}

// Gathers line and function counts for the whole image, then writes one record per source file. An
// empty keep_file keeps every file.
std::string lcov_tracefile(const ExecutionRecorder& r, const LineTable& lines,
                           const std::string& test_name,
                           const std::function<bool(const std::string&)>& keep_file) {
    // Each line's count: the most any of its instructions executed.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> line_counts;
    // Starting each known line at 0 makes lines that never executed show up as missed instead of
    // being absent.
    for (const auto& l : lines.lines()) {
        line_counts[{l.file, l.line}] = 0;
    }
    for (const auto& [addr, n] : r.executed()) {
        if (const auto l = lines.find(addr)) {
            auto& c = line_counts[{l->file, l->line}];
            // Adding up would give 12 for a line of three instructions that executed 4 times; the
            // maximum gives 4.
            c = std::max(c, n);
        }
    }
    const auto executed = r.executed();
    // This search relies on executed() being in address order. A pair with count 0 sorts no later
    // than any entry for the same address, so lower_bound() lands on that entry if there is one.
    const auto times_at = [&](std::uint32_t addr) -> std::uint64_t {
        const auto it = std::lower_bound(executed.begin(), executed.end(),
                                         std::make_pair(addr, std::uint64_t{0}));
        return it != executed.end() && it->first == addr ? it->second : 0;
    };
    // Functions, under the file and line of their first instruction.
    struct Fn {
        std::uint32_t line;
        std::string name;
        std::uint64_t hits;
    };
    std::map<std::uint32_t, std::vector<Fn>> fns;
    for (std::size_t i = 0; i < r.functions().size(); ++i) {
        const FunctionInfo& f = r.functions().at(static_cast<int>(i));
        // The declared line is preferred; the line of the first instruction serves where DWARF
        // names no declaration.
        auto l = lines.function_at(f.start);
        if (!l) {
            l = lines.find(f.start);
        }
        if (!l || f.size == 0) {
            continue;
        }
        // The hits are executions of the first instruction, so a branch back to it counts like a
        // call. The symbol is used because overloads share one demangled name once the parameter
        // list is gone.
        fns[l->file].push_back(Fn{l->line, f.symbol, times_at(f.start)});
    }
    std::ostringstream out;
    for (std::uint32_t file = 0; file < lines.files().size(); ++file) {
        if (keep_file && !keep_file(lines.files()[file])) {
            continue;
        }
        out << "TN:" << test_name << "\n";
        out << "SF:" << lines.files()[file] << "\n";
        std::size_t hit = 0;
        const auto fit = fns.find(file);
        if (fit != fns.end()) {
            for (const auto& f : fit->second) {
                out << "FN:" << f.line << "," << f.name << "\n";
            }
            for (const auto& f : fit->second) {
                out << "FNDA:" << f.hits << "," << f.name << "\n";
                hit += f.hits > 0 ? 1 : 0;
            }
            out << "FNF:" << fit->second.size() << "\n" << "FNH:" << hit << "\n";
        } else {
            out << "FNF:0\nFNH:0\n";
        }
        std::size_t found = 0, lines_hit = 0;
        // The keys are ordered by file, then line, and lines start at 1, so {file, 0} comes just
        // before the file's first line.
        for (auto it = line_counts.lower_bound({file, 0});
             it != line_counts.end() && it->first.first == file; ++it) {
            out << "DA:" << it->first.second << "," << it->second << "\n";
            ++found;
            lines_hit += it->second > 0 ? 1 : 0;
        }
        out << "LF:" << found << "\n" << "LH:" << lines_hit << "\n" << "end_of_record\n";
    }
    return out.str();
}

json stack_json(const ExecutionRecorder& r) {
    const auto opt = [](const std::optional<std::uint32_t>& v) {
        return v ? json(hex(*v)) : json(nullptr);
    };
    json s;
    const auto init = r.initial_msp();
    s["initial_msp"] = opt(init);
    s["lowest_msp"] = opt(r.lowest_msp());
    s["lowest_psp"] = opt(r.lowest_psp());
    // The stack grows downwards: from 0x20005000 to a lowest of 0x20004F00 is 256 bytes. The
    // signed 64-bit subtraction would show a lowest value above the initial one as negative, not
    // wrapped. If either is unknown the result is null.
    s["msp_bytes_used"] =
        init && r.lowest_msp() ? json(static_cast<std::int64_t>(*init) - *r.lowest_msp())
                               : json(nullptr);
    json levels = json::array();
    for (const auto& l : r.stack_levels()) {
        levels.push_back({{"exception", l.exception},
                          {"name", l.exception == 0 ? std::string("thread") : exception_label(l.exception)},
                          {"lowest_msp", opt(l.msp)},
                          {"lowest_psp", opt(l.psp)}});
    }
    s["levels"] = std::move(levels);
    // The recorder keeps node ids, which are turned into names here; with no chain recorded the
    // array stays empty.
    json chain = json::array();
    for (const int n : r.deepest_chain()) {
        chain.push_back(r.node_name(n));
    }
    s["deepest_chain"] = std::move(chain);
    return s;
}

}  // namespace tw
