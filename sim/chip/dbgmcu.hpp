#pragma once
// The MCU debug component (RM0383 23.6, at 0xE0042000): the device's
// identity and what the debug domain keeps of the low-power modes and of
// the blocks while the core is halted.
//
// IDCODE reads DEV_ID 0x431 (the STM32F411xC/E) and REV_ID 0x1000
// (revision A). CR (DBG_SLEEP, DBG_STOP, DBG_STANDBY, TRACE_IOEN,
// TRACE_MODE), APB1_FZ and APB2_FZ (the freeze bits of the timers, the RTC,
// the watchdogs and the I2C SMBus timeouts) keep what is written. The
// registers are reset by a power-on reset only: a system reset (NRST,
// SYSRESETREQ, a watchdog) leaves them.
//
// A freeze bit says that a block stops while the core is halted by the
// debugger. On this board simulated time stands still while the core is
// halted, so every block stops with it whatever the bits say (what the chip
// does with all of them set); with a bit clear the chip's block would have
// run on. The core never enters Stop or Standby, so DBG_STOP and
// DBG_STANDBY change nothing either.
#include <cstdint>

#include "core/peripheral.hpp"
#include "core/reg_bank.hpp"

namespace tw {

namespace dbgmcu_reg {
using reg::Access;
using reg::Feature;
using reg::Field;
inline constexpr Feature kRunOnWhileHalted{
    "blocks running on while the debugger halts the core (a freeze bit clear)",
    "simulated time stands still while the core is halted: every block stops", false},
    kTracePins{"the trace pins (TRACE_IOEN, TRACE_MODE)", "no trace port"};
inline constexpr const Feature* kFeatures[] = {&kRunOnWhileHalted, &kTracePins};
inline constexpr std::uint32_t kDevId = 0x431, kRevId = 0x1000;
inline constexpr Field DEV_ID{"DEV_ID", 0, 12, Access::ro}, REV_ID{"REV_ID", 16, 16, Access::ro};
inline constexpr Field kIdcode[] = {DEV_ID, REV_ID};
inline constexpr Field kCr[] = {{"DBG_SLEEP", 0},
                                {"DBG_STOP", 1},
                                {"DBG_STANDBY", 2},
                                {"TRACE_IOEN", 5, 1, Access::rw, &kTracePins},
                                {"TRACE_MODE", 6, 2, Access::rw, &kTracePins}};
inline constexpr Field kApb1Fz[] = {
    {"DBG_TIM2_STOP", 0},           {"DBG_TIM3_STOP", 1},           {"DBG_TIM4_STOP", 2},
    {"DBG_TIM5_STOP", 3},           {"DBG_RTC_STOP", 10},           {"DBG_WWDG_STOP", 11},
    {"DBG_IWDG_STOP", 12},          {"DBG_I2C1_SMBUS_TIMEOUT", 21}, {"DBG_I2C2_SMBUS_TIMEOUT", 22},
    {"DBG_I2C3_SMBUS_TIMEOUT", 23}};
inline constexpr Field kApb2Fz[] = {{"DBG_TIM1_STOP", 0},
                                    {"DBG_TIM9_STOP", 16},
                                    {"DBG_TIM10_STOP", 17},
                                    {"DBG_TIM11_STOP", 18}};
inline constexpr reg::Register IDCODE{"IDCODE", 0x00, kRevId << 16 | kDevId, kIdcode,
                                      "IDCODE"},
    CR{"CR", 0x04, 0, kCr, "control register"},
    APB1_FZ{"APB1_FZ", 0x08, 0, kApb1Fz, "APB1 freeze register"},
    APB2_FZ{"APB2_FZ", 0x0C, 0, kApb2Fz, "APB2 freeze register"};
inline constexpr reg::Register kRegisters[] = {IDCODE, CR, APB1_FZ, APB2_FZ};
inline constexpr reg::BlockMap kMap{"dbgmcu-unmodelled", kRegisters, kFeatures};
}  // namespace dbgmcu_reg

class Dbgmcu final : public Peripheral {
public:
    explicit Dbgmcu(Diagnostics& diag) : Peripheral(diag), regs_(*this, diag, dbgmcu_reg::kMap, behaviour()) {}
    std::string_view name() const override { return "DBGMCU"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs_.read(offset, size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs_.write(offset, size, value);
    }
    // A power-on reset (a fresh board); a system reset keeps the registers.
    void reset() override { regs_.reset(); }
    void system_reset() override {}
    const reg::BankCore* registers() const noexcept override { return &regs_; }

private:
    static const reg::Behaviour<Dbgmcu>& behaviour() {
        static constexpr reg::Behaviour<Dbgmcu> kBehaviour{};
        return kBehaviour;
    }
    reg::Bank<Dbgmcu> regs_;
};

}  // namespace tw
