// Guest stores to RAM under Unicorn 2.0.1 as packaged by Debian: MIPS of a
// Thumb load/store loop on a bare Cortex-M4 core for every mapping,
// protection, hook and uc_ctl choice the library offers, beside a
// load-only and a register-only loop. Median of 5 runs per variant.
//
//   unicorn_stores                 the whole table
//   unicorn_stores --list          variant names
//   unicorn_stores --only NAME[,NAME...] [--reps N] [--scale F]
//                                  one variant (for a profiler or a
//                                  debugger), and how many guest stores ran
//
// Every loop pass is 24 body instructions, `subs r0, #1` and `bne`: the
// run stops at the instruction after the loop, so no instruction count or
// hook is needed to know how many instructions ran (26 per pass).
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <time.h>
#include <vector>

namespace {

// Thumb encodings of the loop bodies (6 instructions, repeated 4 times).
// r1 holds the data address; r0 counts the passes down.
constexpr std::array<std::uint16_t, 6> kLoadStore = {
    0x680a,  // ldr  r2, [r1]
    0x3201,  // adds r2, #1
    0x600a,  // str  r2, [r1]
    0x684b,  // ldr  r3, [r1, #4]
    0x4053,  // eors r3, r2
    0x604b,  // str  r3, [r1, #4]
};
constexpr std::array<std::uint16_t, 6> kLoadOnly = {
    0x680a,  // ldr  r2, [r1]
    0x3201,  // adds r2, #1
    0x684b,  // ldr  r3, [r1, #4]
    0x3301,  // adds r3, #1
    0x4053,  // eors r3, r2
    0x688a,  // ldr  r2, [r1, #8]
};
constexpr std::array<std::uint16_t, 6> kRegisters = {
    0x3201,  // adds r2, #1
    0x4053,  // eors r3, r2
    0x3303,  // adds r3, #3
    0x405a,  // eors r2, r3
    0x3205,  // adds r2, #5
    0x4053,  // eors r3, r2
};
constexpr int kRepeat = 4;
constexpr std::uint64_t kInsnPerPass = kRepeat * 6 + 2;

enum class Loop { LoadStore, LoadOnly, Registers };

// The loop as bytes; `stop` is the offset of the instruction after it.
struct Program {
    std::vector<std::uint8_t> bytes;
    std::uint32_t stop = 0;
};

Program assemble(Loop loop) {
    std::span<const std::uint16_t> body = loop == Loop::LoadStore ? std::span{kLoadStore}
                                          : loop == Loop::LoadOnly ? std::span{kLoadOnly}
                                                                   : std::span{kRegisters};
    std::vector<std::uint16_t> h;
    for (int i = 0; i < kRepeat; ++i) {
        h.insert(h.end(), body.begin(), body.end());
    }
    h.push_back(0x3801);  // subs r0, #1
    // bne.n to offset 0: imm8 = (target - (pc + 4)) / 2
    const int off = static_cast<int>(h.size()) * 2;
    const int imm = (0 - (off + 4)) / 2;
    h.push_back(static_cast<std::uint16_t>(0xD100u | (static_cast<unsigned>(imm) & 0xFFu)));
    Program p;
    p.stop = static_cast<std::uint32_t>(h.size() * 2);
    h.push_back(0xbf00);  // nop (never executed: the stop address)
    for (std::uint16_t v : h) {
        p.bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
        p.bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return p;
}

[[noreturn]] void fail(const char* what, uc_err e) {
    std::fprintf(stderr, "unicorn_stores: %s: %s\n", what, uc_strerror(e));
    std::exit(1);
}

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) {
        fail(what, e);
    }
}

struct UcClose {
    void operator()(uc_engine* uc) const { uc_close(uc); }
};
using Uc = std::unique_ptr<uc_engine, UcClose>;

// Host memory for uc_mem_map_ptr and MMIO regions; 1 MiB aligned to 4 KiB.
struct HostBlock {
    explicit HostBlock(std::size_t n) : size(n), mem(static_cast<std::uint8_t*>(std::aligned_alloc(4096, n))) {
        std::memset(mem.get(), 0, n);
    }
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::size_t size;
    std::unique_ptr<std::uint8_t, Free> mem;
};

// Counters the hooks touch, so that no hook compiles to nothing.
struct HookState {
    std::uint64_t blocks = 0;
    std::uint64_t insns = 0;
    std::uint64_t writes = 0;
    std::uint64_t invalid = 0;
    std::uint64_t stop_at = 0xFFFFFFFFull;  // a cut that never comes
    std::uint32_t* mmio = nullptr;
};

void on_block(uc_engine*, std::uint64_t, std::uint32_t size, void* user) {
    static_cast<HookState*>(user)->blocks += size;
}

// What the board's instruction hook does at its cheapest: count, and stop
// in front of a cut address.
void on_code(uc_engine* uc, std::uint64_t addr, std::uint32_t, void* user) {
    auto* s = static_cast<HookState*>(user);
    ++s->insns;
    if (addr == s->stop_at) {
        uc_emu_stop(uc);
    }
}

void on_write(uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void* user) {
    ++static_cast<HookState*>(user)->writes;
}

bool on_invalid(uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void* user) {
    ++static_cast<HookState*>(user)->invalid;
    return false;
}

std::uint64_t mmio_read(uc_engine*, std::uint64_t off, unsigned, void* user) {
    return static_cast<HookState*>(user)->mmio[off / 4];
}

void mmio_write(uc_engine*, std::uint64_t off, unsigned, std::uint64_t v, void* user) {
    static_cast<HookState*>(user)->mmio[off / 4] = static_cast<std::uint32_t>(v);
}

constexpr std::size_t kMiB = 1u << 20;

// One engine with its memory, set up by a variant.
struct Rig {
    Uc uc;
    HookState hooks;
    std::vector<std::unique_ptr<HostBlock>> blocks;
    std::uint32_t code = 0;
    std::uint32_t data = 0;
    Program prog;

    uc_engine* get() const { return uc.get(); }

    std::uint8_t* host(std::size_t n) {
        blocks.push_back(std::make_unique<HostBlock>(n));
        return blocks.back()->mem.get();
    }
    void map(std::uint32_t base, std::size_t size, std::uint32_t prot) {
        check(uc_mem_map(get(), base, size, prot), "uc_mem_map");
    }
    void map_ptr(std::uint32_t base, std::size_t size, std::uint32_t prot) {
        check(uc_mem_map_ptr(get(), base, size, prot, host(size)), "uc_mem_map_ptr");
    }
    void load_code() {
        check(uc_mem_write(get(), code, prog.bytes.data(), prog.bytes.size()), "write code");
    }
    void hook(int type, void* fn, std::uint64_t begin = 1, std::uint64_t end = 0) {
        uc_hook h;
        check(uc_hook_add(get(), &h, type, fn, &hooks, begin, end), "uc_hook_add");
    }
    void translate() {
        uc_tb tb{};
        check(uc_ctl_request_cache(get(), code | 1u, &tb), "uc_ctl_request_cache");
    }
};

Uc open_m4(std::optional<std::uint32_t> page_size = std::nullopt) {
    uc_engine* raw = nullptr;
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &raw), "uc_open");
    Uc uc(raw);
    check(uc_ctl_set_cpu_model(uc.get(), UC_CPU_ARM_CORTEX_M4), "cpu model");
    if (page_size) {
        check(uc_ctl_set_page_size(uc.get(), *page_size), "uc_ctl_set_page_size");
    }
    return uc;
}

struct Variant {
    std::string name;
    std::string what;
    Loop loop;
    std::function<void(Rig&)> setup;           // maps memory, loads code, hooks
    std::function<void(Rig&)> before_run = {};  // before every timed run
};

constexpr std::uint32_t kFlash = 0x08000000u;
constexpr std::uint32_t kSram = 0x20000000u;

// Code at 0x08000000 and data at 0x20000000, each its own 1 MiB mapping,
// mapped with uc_mem_map_ptr (as the board maps them).
void far_ptr(Rig& r, std::uint32_t data_prot = UC_PROT_ALL) {
    r.code = kFlash;
    r.data = kSram + 0x100;
    r.map_ptr(kFlash, kMiB, UC_PROT_READ | UC_PROT_EXEC);
    r.map_ptr(kSram, kMiB, data_prot);
    r.load_code();
}

std::vector<Variant> variants() {
    std::vector<Variant> v;
    auto add = [&](Variant x) { v.push_back(std::move(x)); };
    // References.
    add({"regs", "register-only loop, no hooks", Loop::Registers, [](Rig& r) { far_ptr(r); }});
    add({"regs+block", "register-only loop, block hook", Loop::Registers, [](Rig& r) {
             far_ptr(r);
             r.hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block));
         }});
    add({"regs+code", "register-only loop, instruction hook over all code", Loop::Registers,
         [](Rig& r) {
             far_ptr(r);
             r.hook(UC_HOOK_CODE, reinterpret_cast<void*>(&on_code));
         }});
    add({"regs+block+code", "register-only loop, block and instruction hooks (as the board)",
         Loop::Registers, [](Rig& r) {
             far_ptr(r);
             r.hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block));
             r.hook(UC_HOOK_CODE, reinterpret_cast<void*>(&on_code));
         }});
    add({"loads", "load-only loop, code and data 1 MiB regions apart", Loop::LoadOnly,
         [](Rig& r) { far_ptr(r); }});
    // Mappings.
    add({"same-page", "data on the code's own 1 KiB page (one uc_mem_map)", Loop::LoadStore,
         [](Rig& r) {
             r.code = kSram;
             r.data = kSram + 0x200;
             r.map(kSram, kMiB, UC_PROT_ALL);
             r.load_code();
         }});
    add({"one-map", "one uc_mem_map region, data 64 KiB after the code", Loop::LoadStore,
         [](Rig& r) {
             r.code = kSram;
             r.data = kSram + 0x10000;
             r.map(kSram, kMiB, UC_PROT_ALL);
             r.load_code();
         }});
    add({"two-map", "code and data in adjacent uc_mem_map regions (4 KiB each)", Loop::LoadStore,
         [](Rig& r) {
             r.code = kSram;
             r.data = kSram + 0x1000;
             r.map(kSram, 0x1000, UC_PROT_READ | UC_PROT_EXEC);
             r.map(kSram + 0x1000, 0x1000, UC_PROT_ALL);
             r.load_code();
         }});
    add({"two-map-ptr", "code and data in adjacent uc_mem_map_ptr regions", Loop::LoadStore,
         [](Rig& r) {
             r.code = kSram;
             r.data = kSram + 0x1000;
             r.map_ptr(kSram, 0x1000, UC_PROT_READ | UC_PROT_EXEC);
             r.map_ptr(kSram + 0x1000, 0x1000, UC_PROT_ALL);
             r.load_code();
         }});
    for (std::uint32_t gap : {0x80000u, 0x100000u, 0x1000000u}) {
        add({"gap-" + std::to_string(gap >> 10) + "k",
             "code and data in 4 KiB uc_mem_map_ptr regions " + std::to_string(gap >> 10) +
                 " KiB apart",
             Loop::LoadStore, [gap](Rig& r) {
                 r.code = kSram;
                 r.data = kSram + gap;
                 r.map_ptr(kSram, 0x1000, UC_PROT_READ | UC_PROT_EXEC);
                 r.map_ptr(kSram + gap, 0x1000, UC_PROT_ALL);
                 r.load_code();
             }});
    }
    add({"far-map", "code and data in 1 MiB uc_mem_map regions 384 MiB apart", Loop::LoadStore,
         [](Rig& r) {
             r.code = kFlash;
             r.data = kSram + 0x100;
             r.map(kFlash, kMiB, UC_PROT_READ | UC_PROT_EXEC);
             r.map(kSram, kMiB, UC_PROT_ALL);
             r.load_code();
         }});
    add({"far-ptr", "as far-map, both uc_mem_map_ptr (the board's way)", Loop::LoadStore,
         [](Rig& r) { far_ptr(r); }});
    // The board's own map: flash (512 KiB) at 0x08000000 and the same host
    // memory aliased at 0, 32 KiB of system memory at 0x1FFF0000, 128 KiB of
    // SRAM at 0x20000000; data low in SRAM or near the stack top.
    for (std::uint32_t where : {0x100u, 0x1FF00u}) {
        add({where == 0x100u ? "board" : "board-stack",
             where == 0x100u ? "the board's map, code in flash, data at 0x20000100"
                             : "the board's map, code in flash, data at 0x2001FF00",
             Loop::LoadStore, [where](Rig& r) {
                 std::uint8_t* flash = r.host(512 * 1024);
                 check(uc_mem_map_ptr(r.get(), kFlash, 512 * 1024, UC_PROT_READ | UC_PROT_EXEC,
                                      flash),
                       "map flash");
                 check(uc_mem_map_ptr(r.get(), 0, 512 * 1024, UC_PROT_READ | UC_PROT_EXEC, flash),
                       "map flash alias");
                 r.map_ptr(kSram, 128 * 1024, UC_PROT_ALL);
                 r.map_ptr(0x1FFF0000u, 0x8000, UC_PROT_READ | UC_PROT_EXEC);
                 r.code = kFlash;
                 r.data = kSram + where;
                 r.load_code();
             }});
    }
    // Protection.
    add({"data-rw", "far-ptr, data read/write without execute", Loop::LoadStore,
         [](Rig& r) { far_ptr(r, UC_PROT_READ | UC_PROT_WRITE); }});
    add({"data-rw-after", "far-ptr, data mapped read/write after the loop was translated",
         Loop::LoadStore, [](Rig& r) {
             r.code = kFlash;
             r.data = kSram + 0x100;
             r.map_ptr(kFlash, kMiB, UC_PROT_READ | UC_PROT_EXEC);
             r.load_code();
             r.translate();
             r.map_ptr(kSram, kMiB, UC_PROT_READ | UC_PROT_WRITE);
         }});
    add({"protect-rw", "far-ptr, data mapped RWX then uc_mem_protect to RW after translation",
         Loop::LoadStore, [](Rig& r) {
             far_ptr(r);
             r.translate();
             check(uc_mem_protect(r.get(), kSram, kMiB, UC_PROT_READ | UC_PROT_WRITE),
                   "uc_mem_protect");
         }});
    add({"host-write", "far-ptr, host uc_mem_write over the data page before each run",
         Loop::LoadStore, [](Rig& r) { far_ptr(r); },
         [](Rig& r) {
             std::array<std::uint8_t, 4096> z{};
             check(uc_mem_write(r.get(), kSram, z.data(), z.size()), "uc_mem_write");
         }});
    // uc_ctl choices.
    add({"remove-data", "far-ptr, uc_ctl_remove_cache over the data region before each run",
         Loop::LoadStore, [](Rig& r) { far_ptr(r); },
         [](Rig& r) {
             check(uc_ctl_remove_cache(r.get(), kSram, kSram + kMiB), "uc_ctl_remove_cache");
         }});
    add({"remove-all+request", "far-ptr, remove_cache(0, 4 GiB) then request_cache(loop)",
         Loop::LoadStore, [](Rig& r) { far_ptr(r); },
         [](Rig& r) {
             check(uc_ctl_remove_cache(r.get(), 0, 0xFFFFFFFFull), "uc_ctl_remove_cache");
             r.translate();
         }});
    add({"request+remove-data", "far-ptr, request_cache(loop) then remove_cache(data region)",
         Loop::LoadStore, [](Rig& r) { far_ptr(r); },
         [](Rig& r) {
             r.translate();
             check(uc_ctl_remove_cache(r.get(), kSram, kSram + kMiB), "uc_ctl_remove_cache");
         }});
    add({"flush-tlb", "far-ptr, uc_ctl_flush_tlb before each run", Loop::LoadStore,
         [](Rig& r) { far_ptr(r); },
         [](Rig& r) { check(uc_ctl_flush_tlb(r.get()), "uc_ctl_flush_tlb"); }});
    for (std::uint32_t ps : {4096u, 65536u}) {
        add({"page-" + std::to_string(ps / 1024) + "k",
             "far-ptr, uc_ctl_set_page_size(" + std::to_string(ps) + ") before mapping",
             Loop::LoadStore, [ps](Rig& r) {
                 r.uc = open_m4(ps);
                 far_ptr(r);
             }});
    }
    // Hooks.
    add({"block", "far-ptr, block hook", Loop::LoadStore, [](Rig& r) {
             far_ptr(r);
             r.hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block));
         }});
    add({"code", "far-ptr, instruction hook over all code", Loop::LoadStore, [](Rig& r) {
             far_ptr(r);
             r.hook(UC_HOOK_CODE, reinterpret_cast<void*>(&on_code));
         }});
    add({"block+code", "far-ptr, block and instruction hooks (as the board)", Loop::LoadStore,
         [](Rig& r) {
             far_ptr(r);
             r.hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block));
             r.hook(UC_HOOK_CODE, reinterpret_cast<void*>(&on_code));
         }});
    add({"write-hook-far", "far-ptr, UC_HOOK_MEM_WRITE narrowed to 0x40000000-0x40000FFF",
         Loop::LoadStore, [](Rig& r) {
             far_ptr(r);
             r.map_ptr(0x40000000u, 0x1000, UC_PROT_READ | UC_PROT_WRITE);
             r.hook(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_write), 0x40000000u,
                    0x40000FFFu);
         }});
    add({"write-hook-data", "far-ptr, UC_HOOK_MEM_WRITE on the data words themselves",
         Loop::LoadStore, [](Rig& r) {
             far_ptr(r);
             r.hook(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_write), r.data, r.data + 7);
         }});
    add({"invalid-hook", "far-ptr, UC_HOOK_MEM_INVALID over everything", Loop::LoadStore,
         [](Rig& r) {
             far_ptr(r);
             r.hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&on_invalid));
         }});
    add({"mmio", "code far-ptr, data an MMIO region backed by a host array", Loop::LoadStore,
         [](Rig& r) {
             r.code = kFlash;
             r.data = kSram + 0x100;
             r.map_ptr(kFlash, kMiB, UC_PROT_READ | UC_PROT_EXEC);
             r.hooks.mmio = reinterpret_cast<std::uint32_t*>(r.host(0x1000));
             check(uc_mmio_map(r.get(), kSram, 0x1000, &mmio_read, &r.hooks, &mmio_write,
                               &r.hooks),
                   "uc_mmio_map");
             r.load_code();
         }});
    return v;
}

// CPU time of this thread: a shared machine's other jobs do not count
// against a run (they still share caches and cores with it).
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Passes per run: about 0.1-0.3 s of host time each.
std::uint32_t passes_for(Loop loop, double scale) {
    const double base = loop == Loop::Registers ? 20e6 : loop == Loop::LoadOnly ? 8e6 : 0.4e6;
    return static_cast<std::uint32_t>(std::max(1.0, base * scale));
}

std::uint32_t data_word(Rig& r) {
    std::uint32_t w = 0;
    if (r.hooks.mmio != nullptr) {
        w = r.hooks.mmio[(r.data - kSram) / 4];
    } else {
        check(uc_mem_read(r.get(), r.data, &w, 4), "read data");
    }
    return w;
}

std::unique_ptr<Rig> prepare(const Variant& v) {
    auto r = std::make_unique<Rig>();
    r->uc = open_m4();
    r->prog = assemble(v.loop);
    v.setup(*r);
    return r;
}

// One timed run of `passes` loop passes; MIPS.
double run_once(const Variant& v, Rig& r, std::uint32_t passes) {
    if (v.before_run) {
        v.before_run(r);
    }
    const std::uint32_t before = data_word(r);
    std::uint32_t n = passes, d = r.data;
    check(uc_reg_write(r.get(), UC_ARM_REG_R0, &n), "write r0");
    check(uc_reg_write(r.get(), UC_ARM_REG_R1, &d), "write r1");
    const double t0 = cpu_seconds();
    check(uc_emu_start(r.get(), r.code | 1u, r.code + r.prog.stop, 0, 0), v.name.c_str());
    const double s = cpu_seconds() - t0;
    std::uint32_t left = 1, pc = 0;
    uc_reg_read(r.get(), UC_ARM_REG_R0, &left);
    uc_reg_read(r.get(), UC_ARM_REG_PC, &pc);
    if (left != 0 || pc != r.code + r.prog.stop) {
        std::fprintf(stderr, "unicorn_stores: %s stopped early (r0=%u, pc=0x%08X)\n",
                     v.name.c_str(), left, pc);
        std::exit(1);
    }
    // The loop's own result: the first data word counts 4 a pass.
    if (v.loop == Loop::LoadStore && data_word(r) != before + 4u * passes) {
        std::fprintf(stderr, "unicorn_stores: %s: data word %u after the run, expected %u\n",
                     v.name.c_str(), data_word(r), before + 4u * passes);
        std::exit(1);
    }
    return static_cast<double>(passes) * kInsnPerPass / s / 1e6;
}

double median(std::vector<double> x) {
    std::sort(x.begin(), x.end());
    const std::size_t n = x.size();
    return n % 2 ? x[n / 2] : (x[n / 2 - 1] + x[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view only;
    int reps = 5;
    double scale = 1.0;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "unicorn_stores: %s needs a value\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--only") {
            only = value();
        } else if (a == "--reps") {
            reps = std::atoi(value());
        } else if (a == "--scale") {
            scale = std::atof(value());
        } else if (a == "--list") {
            list = true;
        } else {
            std::fprintf(stderr, "unicorn_stores: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (reps < 1 || scale <= 0) {
        std::fprintf(stderr, "unicorn_stores: --reps and --scale must be positive\n");
        return 2;
    }
    unsigned major = 0, minor = 0;
    const unsigned version = uc_version(&major, &minor);
    const auto all = variants();
    if (list) {
        for (const auto& v : all) {
            std::printf("%s\n", v.name.c_str());
        }
        return 0;
    }
    if (only.empty()) {
        std::uint32_t page = 0;
        check(uc_ctl_get_page_size(open_m4().get(), &page), "uc_ctl_get_page_size");
        std::printf("Unicorn %u.%u.%u, Cortex-M4 (default page %u bytes), median of %d runs "
                    "(thread CPU time)\n",
                    major, minor, (version >> 8) & 0xFFu, page, reps);
        std::printf("%-20s %9s %9s %9s  %s\n", "variant", "MIPS", "min", "max", "what");
    }
    // --only takes one name or a comma-separated list.
    std::vector<const Variant*> chosen;
    if (only.empty()) {
        for (const auto& v : all) {
            chosen.push_back(&v);
        }
    }
    for (std::string_view rest = only; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const auto it =
            std::find_if(all.begin(), all.end(), [&](const Variant& v) { return v.name == name; });
        if (it == all.end()) {
            std::fprintf(stderr, "unicorn_stores: no variant '%.*s' (see --list)\n",
                         static_cast<int>(name.size()), name.data());
            return 2;
        }
        chosen.push_back(&*it);
    }
    std::vector<std::unique_ptr<Rig>> rigs;
    for (const Variant* v : chosen) {
        rigs.push_back(prepare(*v));
    }
    // Round by round across all variants, so that a change in the shared
    // machine's load falls on every variant alike.
    std::vector<std::vector<double>> mips(chosen.size());
    for (int rep = 0; rep < reps; ++rep) {
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            mips[i].push_back(run_once(*chosen[i], *rigs[i], passes_for(chosen[i]->loop, scale)));
        }
    }
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const auto [lo, hi] = std::minmax_element(mips[i].begin(), mips[i].end());
        std::printf("%-20s %9.1f %9.1f %9.1f  %s\n", chosen[i]->name.c_str(), median(mips[i]), *lo,
                    *hi, chosen[i]->what.c_str());
    }
    if (chosen.size() == 1) {
        // For a debugger counting calls: the guest stores the runs made.
        const std::uint64_t stores = chosen[0]->loop == Loop::LoadStore ? 2u * kRepeat : 0u;
        std::printf("guest stores: %llu\n",
                    static_cast<unsigned long long>(stores * passes_for(chosen[0]->loop, scale) *
                                                    static_cast<unsigned>(reps)));
    }
    return 0;
}
