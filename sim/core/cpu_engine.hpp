#pragma once
// The CPU engine: Unicorn running the Cortex-M4's instructions on the
// core's own memories. It owns the emulator and the memories behind it
// (flash, its boot alias, SRAM, system memory), maps them and the MMIO
// windows, installs the hooks, gives access to the registers (MSP, PSP and
// CONTROL as the core holds them whatever the mode) and controls the
// emulator's translations and page protection.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/core_layout.hpp"
#include "core/thumb_decode.hpp"

struct uc_struct;

namespace tw {

// Where the MMIO windows' accesses go.
class MmioHandler {
public:
    virtual ~MmioHandler() = default;
    virtual std::uint32_t mmio_read(std::uint32_t base, std::uint64_t off, unsigned size) = 0;
    virtual void mmio_write(std::uint32_t base, std::uint64_t off, unsigned size,
                            std::uint64_t value) = 0;
};

class CpuEngine {
public:
    // The emulator's callbacks, all called with the same `user` pointer.
    struct Hooks {
        void* user;
        void (*block)(uc_struct*, std::uint64_t addr, std::uint32_t size, void* user);
        void (*code)(uc_struct*, std::uint64_t addr, std::uint32_t size, void* user);
        void (*intr)(uc_struct*, std::uint32_t intno, void* user);
        bool (*invalid)(uc_struct*, int type, std::uint64_t addr, int size, std::int64_t value,
                        void* user);
    };

    explicit CpuEngine(const CoreLayout& layout);
    ~CpuEngine();
    CpuEngine(const CpuEngine&) = delete;
    CpuEngine& operator=(const CpuEngine&) = delete;

    // Maps the memories and the MMIO windows (peripherals, the SRAM
    // bit-band alias, the private peripheral bus) and installs the hooks.
    void map(MmioHandler& mmio, const Hooks& hooks);

    uc_struct* uc() const noexcept { return uc_; }
    std::vector<std::uint8_t>& flash() noexcept { return flash_; }
    std::vector<std::uint8_t>& sram() noexcept { return sram_; }
    const std::vector<std::uint8_t>& flash() const noexcept { return flash_; }
    const std::vector<std::uint8_t>& sram() const noexcept { return sram_; }

    // ---- registers
    // Where the core resumes (r15 as the debugger and the host see it).
    std::uint32_t pc() const noexcept { return pc_; }
    void set_pc(std::uint32_t pc) noexcept { pc_ = pc; }
    // r0..r15 (15: pc()).
    std::uint32_t reg(int n) const;
    void set_reg(int n, std::uint32_t v);
    // Any of Unicorn's registers by its id, as Unicorn answers.
    std::uint32_t read(int uc_reg) const;
    void write(int uc_reg, std::uint32_t v);
    std::uint32_t xpsr() const;
    // Exception number the core is in (IPSR), 0 in thread mode.
    int current_exception() const { return static_cast<int>(xpsr() & 0x1FFu); }
    void read_masks(std::uint32_t& primask, std::uint32_t& basepri, std::uint32_t& faultmask) const;
    // MSP, PSP and CONTROL as the core holds them, whatever the mode: Unicorn
    // answers them as MRS/MSR would, 0 and ignored in unprivileged thread mode.
    std::uint32_t banked_read(int uc_reg);
    void banked_write(int uc_reg, std::uint32_t v);
    // The bytes [lo, hi) a load or store touches, from the registers as
    // they are before the instruction executes.
    std::pair<std::uint32_t, std::uint32_t> address_range(const MemOp& op) const;

    // ---- memory and translations
    bool mem_read(std::uint32_t addr, void* out, std::size_t n) const;
    bool mem_write(std::uint32_t addr, const void* bytes, std::size_t n);
    // Drops the translations of code in [lo, hi).
    void forget_translations(std::uint32_t lo, std::uint32_t hi);
    // Drops those of every memory code can run from (not the whole 4 GiB,
    // whose walk page by page costs more than the rest of the start-up).
    void forget_all_translations();
    std::uint32_t page_size() const;
    void protect(std::uint32_t page, std::uint32_t size, std::uint32_t prot);
    // Another instruction hook over all code (Unicorn's UC_HOOK_CODE
    // callback with `user`), and its removal; translations made before
    // carry the hooks they were made with.
    std::size_t add_code_hook(void* callback, void* user);
    void remove_hook(std::size_t hook);

    // ---- the instruction hook
    // Unicorn calls the instruction hook only where a code hook covered the
    // instruction when its block was translated; elsewhere a translated
    // block runs at the engine's own speed. The hook is laid once a block
    // needs it (an event falling inside, a cut, a breakpoint inside, a
    // single step), over all code: in Unicorn 2.0.1 an instruction under a
    // hook bounded to a range costs several times what one under a hook
    // over all code costs (measured on the CRC kernel cut by a 1 kHz
    // SysTick: 2.9 s against 0.9 s for 12 simulated seconds), so code that
    // never needs the hook runs without it, and code that does pays the
    // least there is.
    // Whether translations carry the hook (the code at [lo, hi) does).
    bool instruction_hooked(std::uint32_t /*lo*/, std::uint32_t /*hi*/) const noexcept {
        return all_code_ != 0;
    }
    bool hook_covers(std::uint32_t lo, std::uint32_t hi) const noexcept {
        return instruction_hooked(lo, hi);
    }
    // Lays the hook for the code at [lo, hi) (between runs): the next run
    // translates the code again.
    void hook_instructions(std::uint32_t lo, std::uint32_t hi);
    bool hook_over_all_code() const noexcept { return all_code_ != 0; }

    // ---- running
    // Runs from `pc` until stop() (or an error, returned as Unicorn's).
    int start(std::uint32_t pc);
    void stop();

private:
    void hook_all_code();

    const CoreLayout& layout_;
    uc_struct* uc_ = nullptr;
    Hooks hooks_{};
    std::size_t all_code_ = 0;  // the hook over all code, once laid
    std::vector<std::uint8_t> flash_, sram_, sysmem_;
    std::uint32_t pc_ = 0;
    struct Window;
    std::vector<std::unique_ptr<Window>> windows_;
};

}  // namespace tw
