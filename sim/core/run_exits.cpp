// The run loop's runs of the core (see run_loop.hpp): Unicorn started and
// stopped, and what each way it stops means for the core (exception
// return, SVC, BKPT, WFI and WFE, hints it lacks, undefined instructions,
// bad accesses, stores into watched pages).
#include <unicorn/unicorn.h>

#include <fmt/format.h>
#include <stdexcept>

#include "core/debug_port.hpp"
#include "core/elf_image.hpp"
#include "core/exception_unit.hpp"
#include "core/nvic.hpp"
#include "core/run_loop.hpp"
#include "core/scheduler.hpp"

namespace tw {

namespace {
constexpr std::uint32_t kExcReturnMask = 0xFFFFFFE0u;
}  // namespace

void RunLoop::on_interrupt(std::uint32_t intno) {
    intno_ = intno;
    switch (intno) {
        case 8:
            stop_ = Stop::ExceptionReturn;
            break;  // EXC_RETURN loaded into PC
        case 2:
            stop_ = Stop::Svc;
            break;
        case 7:
            stop_ = Stop::Bkpt;
            break;
        default:
            stop_ = Stop::OtherIntr;
            break;
    }
    cpu_.stop();
}

bool RunLoop::on_invalid_memory(int type, std::uint64_t addr) {
    bad_access_ = true;
    bad_addr_ = static_cast<std::uint32_t>(addr);
    bad_write_ = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    return false;
}

EndReason RunLoop::run_core(Picoseconds until) {
    if (exc_.invstate_due()) {
        exc_.set_invstate_due(false);
        const std::uint32_t pc = cpu_.pc();
        block_pc_ = pc;
        exc_.raise_fault(
            exc::UsageFault, fault::INVSTATE,
            FaultInfo{"invalid-state",
                      fmt::format("instruction at 0x{:08X} executed with xPSR.T clear", pc), pc, 0,
                      now()});
        return EndReason::Fault;
    }
    begin_run(until);
    executing_ = true;
    const int err = cpu_.start(cpu_.pc());
    executing_ = false;
    if (hook_hi_ != 0) {
        cpu_.hook_instructions(hook_lo_, hook_hi_);  // for the block's next run
        hook_lo_ = hook_hi_ = 0;
    }
    end_run();
    const Stop why = stop_;
    stop_ = Stop::None;
    const std::uint32_t uc_pc = cpu_.read(UC_ARM_REG_PC);
    if (err != UC_ERR_OK) {
        return engine_error(err, uc_pc);
    }
    return stopped(why, uc_pc);
}

void RunLoop::begin_run(Picoseconds until) {
    deadline_ = std::min(until, sched_.next_deadline());
    run_end_ = until;
    stop_ = Stop::None;
    bad_access_ = false;
    debug_.clear_watch_hit();
    // A partial run stops in front of partial_until_ (the instruction hook
    // does it: the block's translation stays as it is, and the rest of the
    // block becomes a translation of its own, made once); a stepping run
    // in front of its second instruction.
    if (partial_until_ == cpu_.pc()) {
        partial_until_ = 0;  // nothing before the cut left to run
    }
    stop_before_ = partial_until_;
    step_count_ = 0;
}

void RunLoop::end_run() {
    stop_before_ = 0;
    event_pc_ = 0;
    // An exception held back for a cut block waits no longer: the block
    // ran up to the cut in this run. One held for a boundary at or after a
    // time (pended while a loop was skipped) that the run ended before
    // waits on into the next run, which finds that boundary as the run in
    // one piece would. A block stopped to be translated with the
    // instruction hook keeps it: it runs again.
    if (stop_ != Stop::Rehook && (held_until_ == kNever || now() >= held_until_)) {
        hold_exceptions_ = false;
        held_until_ = kNever;
    }
    if (partial_until_ && stop_ != Stop::Partial) {
        partial_until_ = 0;
    }
}

// Unicorn stopped with an error: a hint it does not implement, an
// undefined instruction, a store into a watched page, a bad access.
EndReason RunLoop::engine_error(int err, std::uint32_t uc_pc) {
    if (err == UC_ERR_INSN_INVALID) {
        return hint_or_undefined(uc_pc);
    }
    if ((err == UC_ERR_READ_PROT || err == UC_ERR_WRITE_PROT) && !debug_.no_watchpoints() &&
        bad_access_ && layout_.sram.contains(bad_addr_)) {
        // A watched SRAM page: the store has not executed. Unicorn's PC is
        // the block's start; the registers are those just before the
        // store, so the store is found among the block's memory
        // operations by its address.
        std::uint32_t pc = uc_pc;
        const bool hit = debug_.watched_store(bad_addr_, bad_write_, block_timing_, pc);
        cpu_.set_pc(pc);
        block_pc_ = pc;
        return hit ? EndReason::Breakpoint : EndReason::Halted;
    }
    if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED ||
        err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_READ_PROT || err == UC_ERR_WRITE_PROT ||
        err == UC_ERR_FETCH_PROT || err == UC_ERR_READ_UNALIGNED || err == UC_ERR_WRITE_UNALIGNED ||
        err == UC_ERR_FETCH_UNALIGNED) {
        return bus_fault(err, uc_pc);
    }
    throw std::runtime_error(fmt::format("unicorn stopped: {} at 0x{:08X}",
                                         uc_strerror(static_cast<uc_err>(err)), uc_pc));
}

// Hints Unicorn stops at: WFE and YIELD (16 and 32 bit), which it leaves
// with the PC past them; else an undefined instruction, the PC on it.
EndReason RunLoop::hint_or_undefined(std::uint32_t uc_pc) {
    std::uint16_t before[2] = {0, 0}, at = 0;
    cpu_.mem_read(uc_pc - 4u, before, 4);
    cpu_.mem_read(uc_pc, &at, 2);
    const bool block_ended_here = block_timing_ != nullptr && block_timing_->end == uc_pc;
    const auto narrow_hint = [](std::uint16_t h) {
        return (h & 0xFF0Fu) == 0xBF00u && (h & 0xF0u) <= 0x40u;  // NOP, YIELD, WFE, WFI, SEV
    };
    if (block_ended_here && narrow_hint(before[1])) {
        cpu_.set_pc(uc_pc);
        hint((before[1] >> 4) & 0xFu);
        return EndReason::Halted;  // "continue"
    }
    if (block_ended_here && before[0] == 0xF3AFu && (before[1] & 0xFF00u) == 0x8000u) {
        cpu_.set_pc(uc_pc);
        hint(before[1] & 0xFFu);
        return EndReason::Halted;
    }
    if (narrow_hint(at)) {  // stopped on the hint itself
        cpu_.set_pc(uc_pc + 2);
        hint((at >> 4) & 0xFu);
        return EndReason::Halted;
    }
    std::uint16_t hw[2] = {at, 0};
    cpu_.mem_read(uc_pc, hw, 4);
    cpu_.set_pc(uc_pc);
    block_pc_ = uc_pc;
    exc_.raise_fault(
        exc::UsageFault, fault::UNDEFINSTR,
        FaultInfo{"undefined-instruction",
                  fmt::format("undefined instruction 0x{:04X} at {}", hw[0],
                              image_ ? image_->describe(uc_pc) : fmt::format("0x{:08X}", uc_pc)),
                  uc_pc, 0, now()});
    return EndReason::Fault;
}

// The instruction whose load or store faulted. Unicorn stops in front of
// it with the registers as they were before it, but its PC is that
// instruction's only where the instruction hook ran; in a block translated
// without the hook it is the block's start. There the block's loads and
// stores tell which: the first not yet matched, of the access's kind, whose
// address from the registers as they are now covers the one accessed.
std::uint32_t RunLoop::data_fault_pc(std::uint32_t uc_pc) const {
    if (!bad_access_ || block_timing_ == nullptr || uc_pc != block_addr_ ||
        cpu_.hook_covers(block_addr_, block_timing_->end)) {
        return uc_pc;
    }
    const auto& ops = block_timing_->mem_ops;
    for (std::size_t i = next_mem_op_; i < ops.size(); ++i) {
        std::uint16_t hw = 0;
        cpu_.mem_read(ops[i].pc, &hw, 2);
        if (decode_thumb(hw).store != bad_write_) {
            continue;
        }
        const auto [lo, hi] = cpu_.address_range(ops[i]);
        if (bad_addr_ - lo < hi - lo) {
            return ops[i].pc;
        }
    }
    return uc_pc;
}

EndReason RunLoop::bus_fault(int err, std::uint32_t uc_pc) {
    const bool fetch = err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT;
    if (!fetch) {
        uc_pc = data_fault_pc(uc_pc);
    }
    cpu_.set_pc(fetch ? (bad_access_ ? bad_addr_ : uc_pc) : uc_pc);
    block_pc_ = cpu_.pc();
    const std::uint32_t a = bad_access_ ? bad_addr_ : uc_pc;
    // A store to flash (or its alias at 0) or to system memory: the
    // memory is there, and answers a store with a bus error.
    const bool read_only_store = !fetch && bad_write_ &&
                                 (layout_.flash.contains(a) || layout_.boot_alias.contains(a) ||
                                  layout_.system_memory.contains(a));
    std::string what =
        fetch ? fmt::format("instruction fetch from 0x{:08X} (no memory there)", a)
        : read_only_store
            ? fmt::format("write to {} at 0x{:08X}",
                          layout_.system_memory.contains(a) ? "system memory" : "flash", a)
            : fmt::format("{} at 0x{:08X} (no memory there)", bad_write_ ? "write" : "read", a);
    exc_.raise_fault(
        exc::BusFault, fetch ? fault::IBUSERR : fault::PRECISERR,
        FaultInfo{"bus-fault",
                  fmt::format("bus fault: {}, at {}", what,
                              image_ ? image_->describe(uc_pc) : fmt::format("0x{:08X}", uc_pc)),
                  uc_pc, a, now()});
    return EndReason::Fault;
}

// A hint instruction, executed (ARMv7-M A7.7.261 WFE, A7.7.262 WFI,
// A7.7.129 SEV): WFE goes on at once when the event register is set
// (clearing it), else the core sleeps; SEV sets the event register.
void RunLoop::hint(std::uint32_t which) {
    switch (which) {
        case 2:  // WFE
            if (!exc_.take_event()) {
                sleep_ = Sleep::Wfe;
            }
            break;
        case 3:  // WFI
            sleep_ = Sleep::Wfi;
            break;
        case 4:  // SEV
            exc_.set_event();
            break;
        default:  // NOP, YIELD
            break;
    }
}

// Unicorn stopped as asked: why, in what the core does next.
EndReason RunLoop::stopped(Stop why, std::uint32_t uc_pc) {
    switch (why) {
        case Stop::Deadline:
        case Stop::Rehook:
        case Stop::Partial:
        case Stop::InterruptCheck:
        case Stop::Reset:
            return EndReason::Halted;
        case Stop::ExceptionReturn:
            if ((uc_pc & kExcReturnMask) == kExcReturnMask) {
                exc_.return_from_exception(uc_pc | 1u);
                // Sleep-on-exit (SCR.SLEEPONEXIT, ARMv7-M B1.5.19): back in
                // thread mode, the core sleeps as in WFI.
                if (cpu_.current_exception() == 0 && nvic_.sleep_on_exit()) {
                    sleep_ = Sleep::Wfi;
                }
                return EndReason::Halted;
            }
            break;
        case Stop::Svc:
            cpu_.set_pc(uc_pc);
            nvic_.set_pending(exc::SVCall);
            exc_.set_entry_cause(exc::SVCall, "SVC instruction");
            return EndReason::Halted;
        case Stop::Bkpt: {
            cpu_.set_pc(uc_pc);
            block_pc_ = uc_pc;
            // BKPT 0xAB (encoding 0xBEAB): a semihosting call.
            std::uint16_t insn = 0;
            const bool semihost = cpu_.mem_read(uc_pc, &insn, sizeof insn) && insn == 0xBEABu;
            if (semihost && semihosting) {
                if (const auto status = semihosting()) {
                    exit_status_ = status;
                    sched_.run_until(now());
                    return EndReason::Exited;
                }
                cpu_.set_pc(uc_pc + 2);
                return EndReason::Halted;
            }
            exc_.raise_fault(
                exc::HardFault, 0,
                FaultInfo{"breakpoint",
                          semihost ? fmt::format("BKPT 0xAB (a semihosting call) at 0x{:08X} with "
                                                 "no debugger attached (--semihosting answers it)",
                                                 uc_pc)
                                   : fmt::format("BKPT at 0x{:08X} with no debugger attached",
                                                 uc_pc),
                          uc_pc, 0, now()});
            return EndReason::Fault;
        }
        case Stop::Breakpoint:
            return EndReason::Breakpoint;
        case Stop::CallReturn:
            return EndReason::Returned;
        case Stop::Fault:
            exc_.raise_deferred_fault();
            return EndReason::Fault;
        case Stop::SelfLoop: {
            const int e = cpu_.current_exception();
            if (e != 0) {
                exc_.note_lockup(e, cpu_.pc());
                return EndReason::Lockup;
            }
            return EndReason::Time;  // thread-mode spin: idle
        }
        case Stop::Wfi:
            cpu_.set_pc(uc_pc);  // past the WFI: where the core goes on when it wakes
            sleep_ = Sleep::Wfi;
            return EndReason::Halted;
        case Stop::OtherIntr:
            cpu_.set_pc(uc_pc);
            exc_.raise_fault(
                exc::UsageFault, fault::UNDEFINSTR,
                FaultInfo{"exception", fmt::format("CPU exception {} at 0x{:08X}", intno_, uc_pc),
                          uc_pc, 0, now()});
            return EndReason::Fault;
        case Stop::Step:
        case Stop::None:
            cpu_.set_pc(uc_pc);
            return EndReason::Halted;
    }
    cpu_.set_pc(uc_pc);
    return EndReason::Halted;
}

}  // namespace tw
