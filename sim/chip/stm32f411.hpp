#pragma once
// The STM32F411xC/E as data: memory map, every block with its address, bus,
// RCC bits and interrupt numbers (RM0383 section 2.3 "Memory map" and table
// 37 "Vector table"), the GPIO reset values (RM0383 8.4) and the
// alternate-function table of the LQFP64 package (STM32F411xC/E datasheet,
// "Alternate function mapping"). The board's models are built from it; a
// block without a model is still named here, so an access to it says which
// block it hit.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../core/core_layout.hpp"

namespace tw {

enum class ClockBus : std::uint8_t { AHB1, AHB2, APB1, APB2, Core };

namespace stm32f411 {

// ---- memory map
struct MemoryRegion {
    std::string_view name;
    std::uint32_t base, size;
};
inline constexpr MemoryRegion kFlash{"Flash", 0x08000000u, 512u * 1024u};
// Main flash in sectors 0-7 (RM0383 3.3, "Flash module organization"):
// four of 16 KB, one of 64 KB, three of 128 KB; erased a sector at a time.
inline constexpr std::uint32_t kFlashSectorSizes[] = {16u * 1024u, 16u * 1024u, 16u * 1024u,
                                                      16u * 1024u, 64u * 1024u, 128u * 1024u,
                                                      128u * 1024u, 128u * 1024u};
static_assert(
    [] {
        std::uint32_t n = 0;
        for (const std::uint32_t s : kFlashSectorSizes) {
            n += s;
        }
        return n;
    }() == kFlash.size,
    "the sectors make up the flash");
// Boot from main flash (BOOT0 = 0): flash is aliased at address 0.
inline constexpr MemoryRegion kFlashAlias{"Flash alias", 0x00000000u, 512u * 1024u};
inline constexpr MemoryRegion kSystemMemory{"System memory", 0x1FFF0000u, 0x00008000u};
inline constexpr MemoryRegion kSram{"SRAM", 0x20000000u, 128u * 1024u};
// Bit-band regions (one word of the alias per bit of the region).
inline constexpr MemoryRegion kSramBitBand{"SRAM bit-band", 0x20000000u, 0x00100000u};
inline constexpr MemoryRegion kSramBitBandAlias{"SRAM bit-band alias", 0x22000000u, 0x02000000u};
inline constexpr MemoryRegion kPeriphBitBand{"Peripheral bit-band", 0x40000000u, 0x00100000u};
inline constexpr MemoryRegion kPeriphBitBandAlias{"Peripheral bit-band alias", 0x42000000u,
                                                  0x02000000u};
inline constexpr MemoryRegion kPeripherals{"Peripherals", 0x40000000u, 0x20000000u};
inline constexpr MemoryRegion kPrivatePeripheralBus{"Cortex-M4 internal peripherals", 0xE0000000u,
                                                    0x00100000u};

// Device interrupts (RM0383 table 37): IRQ 0..85.
inline constexpr int kIrqCount = 86;

// What the core takes of it: its memory map and its interrupt count.
constexpr AddressWindow window(const MemoryRegion& r) {
    return {r.base, r.size};
}
inline constexpr CoreLayout kCoreLayout{
    .chip = "STM32F411",
    .flash = window(kFlash),
    .boot_alias = window(kFlashAlias),
    .sram = window(kSram),
    .system_memory = window(kSystemMemory),
    .sram_bitband_alias = window(kSramBitBandAlias),
    .peripherals = window(kPeripherals),
    .peripheral_bitband = window(kPeriphBitBand),
    .peripheral_bitband_alias = window(kPeriphBitBandAlias),
    .private_peripheral_bus = window(kPrivatePeripheralBus),
    .irq_count = kIrqCount,
};

// ---- blocks
enum class Kind : std::uint8_t {
    None,  // named only: an access warns "<name> (not modelled)"
    Rcc,
    Gpio,
    GpTimer16,  // TIM3, TIM4
    GpTimer32,  // TIM2, TIM5
    Tim9,       // two channels, slave modes
    Tim10,      // one channel
    Tim11,      // one channel, the TI1 remap
    Usart,
    I2c,
    SysTick,
    Exti,
    Syscfg,
    Pwr,
    FlashInterface,
    Iwdg,
    Wwdg,
    Dbgmcu,
};

struct Block {
    std::string_view name;
    std::uint32_t base = 0;
    std::uint32_t size = 0x400;
    ClockBus bus = ClockBus::APB1;
    int rcc_bit = -1;  // enable bit in RCC_xxxENR, reset bit in RCC_xxxRSTR (-1: none)
    std::array<int, 8> irq{-1, -1, -1, -1, -1, -1, -1, -1};  // -1: none; I2C: event, error
    Kind kind = Kind::None;
};

std::span<const Block> blocks();
// The block of that name; throws std::out_of_range for a name the chip does
// not have.
const Block& block(std::string_view name);
// The block at an address, or nullptr.
const Block* block_at(std::uint32_t addr);

// ---- what the board's models leave out: declared with each model's
// registers; Mcu::not_modelled() lists it, with the blocks without a model.

// ---- EXTI lines and their interrupts (RM0383 10.2.5 and table 37): the
// NVIC interrupt of EXTI line 0..22, or -1 for a line the F411 does not have.
inline constexpr int kExtiLines = 23;
int exti_irq(int line);

// ---- GPIO reset values (RM0383 8.4: the debug pins differ)
struct GpioReset {
    std::uint32_t moder = 0, ospeedr = 0, pupdr = 0;
};
GpioReset gpio_reset(char port);

// ---- alternate functions
// The LQFP64 pins: PA0-15, PB0-15, PC0-15, PD2, PH0, PH1.
struct PinId {
    char port;
    int pin;
    friend bool operator==(const PinId&, const PinId&) = default;
};
struct PinAf {
    PinId id;
    // AF0..AF15; "" for none; several signals on one AF separated by '/'.
    std::array<std::string_view, 16> af;
};
std::span<const PinAf> af_table();

// Every pin and AF number that carries `signal` ("TIM2_CH1", "USART1_TX").
struct SignalPin {
    PinId id;
    unsigned af;
};
std::vector<SignalPin> pins_for(std::string_view signal);
// The AF number that gives `signal` on a pin, if it has it.
std::optional<unsigned> af_for(std::string_view signal, PinId id);

// ---- clock tree: clock_tree.hpp (RCC holds its state).

}  // namespace stm32f411
}  // namespace tw
