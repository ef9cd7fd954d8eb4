#pragma once
// The DMA controllers' way onto the chip's bus matrix (RM0383 2.1, figure 1):
// the flash and system memory (read only), SRAM, and the peripherals of
// AHB1, AHB2, APB1 and APB2 behind their clock gates. The Cortex-M4's own
// buses are not on it (the bit-band aliases, the private peripheral bus).
// An access to nothing, or a write to flash or system memory, is a bus
// error for the master.
//
// A peripheral access goes through the board's bus as the core's do (the
// block's clock gate, its register hooks); it shows in the register trace
// at the core's PC of the moment. SRAM written this way tells the machine,
// so the loop accelerator drops what it proved about memory.
#include "core/bus_master.hpp"

namespace tw {

class Machine;

class BusMatrixPort final : public BusMaster {
public:
    explicit BusMatrixPort(Machine& machine) : machine_(machine) {}
    std::optional<std::uint32_t> read(std::uint32_t addr, unsigned size) override;
    bool write(std::uint32_t addr, unsigned size, std::uint32_t value) override;

private:
    Machine& machine_;
};

}  // namespace tw
