#pragma once
// Cycle costs of Thumb/Thumb-2 code on the Cortex-M4, per basic block.
//
// Costs follow the Cortex-M4 instruction timing (TRM, "Processor
// instructions"): data processing 1; single load or store 2, or 1 when it
// directly follows another single load or store (their address and data
// phases pipeline); LDM/STM/PUSH/POP 1 + N registers; LDRD/STRD 3;
// MUL 1, MLA/MLS 2, long multiplies 1, divides 7 (2 to 12 on the core,
// operand dependent: a fixed middle value keeps runs reproducible);
// FP arithmetic 1, VDIV/VSQRT 14, VLDR/VSTR 2, VLDM/VSTM/VPUSH/VPOP 1 + N;
// ISB/DSB/DMB 4. A taken branch adds the pipeline refill P = 2 (the core's
// 1 to 3); that part is charged when the next block shows where the branch
// went, since a conditional branch that falls through costs 1 only.
#include <cstdint>
#include <span>
#include <vector>

#include "core/thumb_decode.hpp"

namespace tw {

struct BlockTiming {
    std::uint32_t instructions = 0;
    std::uint32_t cycles = 0;  // without the refill of a taken final branch
    BlockExit exit = BlockExit::None;
    bool call = false, ret = false;  // its last instruction is a call, or a return
    std::uint32_t end = 0;           // address after the last instruction
    bool uses_fp = false;           // contains a CP10/CP11 (floating-point) instruction
    std::uint32_t first_fp_pc = 0;  // address of the first such instruction
    bool self_loop = false;         // a single branch to itself ("b .")
    bool wfi = false;               // contains WFI
    bool sev = false;               // contains SEV
    std::vector<MemOp> mem_ops;     // in program order
    // The instruction boundaries inside the block where the core may take an
    // exception (the start of every instruction after the first, IT blocks
    // excepted: the core runs one as a unit here), in program order.
    // What the instructions before a boundary did to the exception masks.
    enum class Masks : std::uint8_t {
        AsAtStart,  // nothing
        Disabled,   // CPSID i last: PRIMASK set, BASEPRI and FAULTMASK as at the start
        Enabled,    // CPSIE i last: PRIMASK clear, the others as at the start
        Unknown,    // MSR, or CPS on FAULTMASK
    };
    struct Boundary {
        std::uint32_t pc;      // address of the instruction that starts there
        std::uint32_t offset;  // cycles from the block's start
        bool after_ldst;       // the instruction before it is a single load/store
        Masks masks;
    };
    std::vector<Boundary> boundaries;
};

inline constexpr std::uint32_t kBranchRefill = 2;

// Analyses `size` bytes of code at `addr`. `after_ldst`: the instruction
// executed just before the block's first one is a single load or store (a
// block that resumes in the middle of another), so a load or store at its
// start pipelines behind it.
BlockTiming analyse_block(std::span<const std::uint8_t> code, std::uint32_t addr,
                          bool after_ldst = false);

}  // namespace tw
