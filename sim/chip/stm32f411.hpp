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

#include "core/core_layout.hpp"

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
    AdvTimer,   // TIM1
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
    Spi,  // SPI1..SPI5 (SPI mode)
    Adc,
    Dma,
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

// ---- ADC1's analog inputs (datasheet, pin definitions: the additional
// functions ADC1_IN0..IN15 of the LQFP64 pins).
inline constexpr PinId kAdcInputs[16] = {
    {'A', 0}, {'A', 1}, {'A', 2}, {'A', 3}, {'A', 4}, {'A', 5}, {'A', 6}, {'A', 7},
    {'B', 0}, {'B', 1}, {'C', 0}, {'C', 1}, {'C', 2}, {'C', 3}, {'C', 4}, {'C', 5}};
// The channel 0..15 a pin is ADC1_INx of, if it is one.
std::optional<unsigned> adc_channel(PinId id);

// ADC1's external triggers (RM0383 11.12.3, EXTSEL and JEXTSEL): a timer's
// capture/compare channel (1..4) or its TRGO (channel 0), or an EXTI line
// ("EXTI", line); an empty block for a reserved code.
struct AdcTrigger {
    std::string_view block;
    int channel = 0;
};
inline constexpr AdcTrigger kAdcRegularTriggers[16] = {
    {"TIM1", 1}, {"TIM1", 2}, {"TIM1", 3}, {"TIM2", 2}, {"TIM2", 3}, {"TIM2", 4},
    {"TIM2", 0}, {"TIM3", 1}, {"TIM3", 0}, {"TIM4", 4}, {"TIM5", 1}, {"TIM5", 2},
    {"TIM5", 3}, {},          {},          {"EXTI", 11}};
inline constexpr AdcTrigger kAdcInjectedTriggers[16] = {
    {"TIM1", 4}, {"TIM1", 0}, {"TIM2", 1}, {"TIM2", 0}, {"TIM3", 2}, {"TIM3", 4},
    {"TIM4", 1}, {"TIM4", 2}, {"TIM4", 3}, {"TIM4", 0}, {"TIM5", 4}, {"TIM5", 0},
    {},          {},          {},          {"EXTI", 15}};

// ---- DMA request mapping (RM0383 9.3.3, tables 27 and 28): per stream
// 0..7, the request of each channel 0..7 (several on one channel separated
// by '/'; "" for none).
using DmaStreamRequests = std::array<std::string_view, 8>;
inline constexpr DmaStreamRequests kDma1Requests[8] = {
    {"SPI3_RX", "I2C1_RX", "TIM4_CH1", "I2S3_EXT_RX", "", "", "TIM5_CH3/TIM5_UP", ""},
    {"", "", "", "TIM2_UP/TIM2_CH3", "", "", "TIM5_CH4/TIM5_TRIG", ""},
    {"SPI3_RX", "", "I2S3_EXT_RX", "I2C3_RX", "", "TIM3_CH4/TIM3_UP", "TIM5_CH1", "I2C2_RX"},
    {"SPI2_RX", "", "TIM4_CH2", "I2S2_EXT_RX", "", "", "TIM5_CH4/TIM5_TRIG", "I2C2_RX"},
    {"SPI2_TX", "", "I2S2_EXT_TX", "I2C3_TX", "", "TIM3_CH1/TIM3_TRIG", "TIM5_CH2", ""},
    {"SPI3_TX", "I2C1_RX", "I2S3_EXT_TX", "TIM2_CH1", "USART2_RX", "TIM3_CH2", "", ""},
    {"", "I2C1_TX", "TIM4_UP", "TIM2_CH2/TIM2_CH4", "USART2_TX", "", "TIM5_UP", ""},
    {"SPI3_TX", "I2C1_TX", "TIM4_CH3", "TIM2_UP/TIM2_CH4", "", "TIM3_CH3", "", "I2C2_TX"},
};
inline constexpr DmaStreamRequests kDma2Requests[8] = {
    {"ADC1", "", "", "SPI1_RX", "SPI4_RX", "", "TIM1_TRIG", ""},
    {"", "", "", "", "SPI4_TX", "USART6_RX", "TIM1_CH1", ""},
    {"", "", "", "SPI1_RX", "USART1_RX", "USART6_RX", "TIM1_CH2", ""},
    {"", "", "SPI5_RX", "SPI1_TX", "SDIO", "SPI4_RX", "TIM1_CH1", ""},
    {"ADC1", "", "SPI5_TX", "", "", "SPI4_TX", "TIM1_CH4/TIM1_TRIG/TIM1_COM", ""},
    {"", "", "", "SPI1_TX", "USART1_RX", "", "TIM1_UP", "SPI5_RX"},
    {"TIM1_CH1/TIM1_CH2/TIM1_CH3", "", "", "", "SDIO", "USART6_TX", "TIM1_CH3", "SPI5_TX"},
    {"", "", "", "", "USART1_TX", "USART6_TX", "", ""},
};

// ---- clock tree: clock_tree.hpp (RCC holds its state).

}  // namespace stm32f411
}  // namespace tw
