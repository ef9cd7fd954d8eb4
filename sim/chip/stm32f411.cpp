/*
 * Keeps the chip description as constant tables, one row per peripheral block and one per pin, and
 * answers questions about them by linear search. Callers ask for a block by name or address, an
 * ADC channel by pin, an interrupt by EXTI line, or a pin and alternate function by signal name.
 * The EXTI lookup goes through the block table and depends on the order of the interrupt numbers
 * within some rows. Nothing here changes at run time, so calls need no set-up and no order, and
 * the spans, pointers and references handed out stay valid until the program ends.
 */
#include "chip/stm32f411.hpp"

#include <fmt/format.h>
#include <stdexcept>

namespace tw::stm32f411 {

namespace {

// Fills the interrupt column of a kBlocks row. Unused slots must become -1, because a plain braced
// array would pad them with 0, and 0 is a real interrupt number (WWDG has it). So irqs(28) gives
// 28 followed by seven times -1, and irqs() gives eight times -1. A ninth number does not compile,
// as a Block has room for eight. The order of the arguments is kept, and exti_irq reads some rows
// by position.
constexpr std::array<int, 8> irqs(int a = -1, int b = -1, int c = -1, int d = -1, int e = -1,
                                  int f = -1, int g = -1, int h = -1) {
    return {a, b, c, d, e, f, g, h};
}

constexpr ClockBus AHB1 = ClockBus::AHB1, AHB2 = ClockBus::AHB2, APB1 = ClockBus::APB1,
                   APB2 = ClockBus::APB2, CORE = ClockBus::Core;

// RM0383 table 1 (register boundary addresses), 6.3 (RCC enable bits) and
// table 37 (vector table).
// clang-format off
//  name        base         size     bus   RCC  IRQs                 model
constexpr Block kBlocks[] = {
    // APB1
    {"TIM2", 0x40000000u, 0x400, APB1, 0, irqs(28), Kind::GpTimer32},
    {"TIM3", 0x40000400u, 0x400, APB1, 1, irqs(29), Kind::GpTimer16},
    {"TIM4", 0x40000800u, 0x400, APB1, 2, irqs(30), Kind::GpTimer16},
    {"TIM5", 0x40000C00u, 0x400, APB1, 3, irqs(50), Kind::GpTimer32},
    {"RTC", 0x40002800u, 0x400, APB1, -1, irqs(2, 3, 41), Kind::None},  // clocked from RCC_BDCR
    {"WWDG", 0x40002C00u, 0x400, APB1, 11, irqs(0), Kind::Wwdg},
    {"IWDG", 0x40003000u, 0x400, APB1, -1, irqs(), Kind::Iwdg},  // runs on the LSI
    {"I2S2ext", 0x40003400u, 0x400, APB1, 14, irqs(36), Kind::None},
    {"SPI2", 0x40003800u, 0x400, APB1, 14, irqs(36), Kind::Spi},
    {"SPI3", 0x40003C00u, 0x400, APB1, 15, irqs(51), Kind::Spi},
    {"I2S3ext", 0x40004000u, 0x400, APB1, 15, irqs(51), Kind::None},
    {"USART2", 0x40004400u, 0x400, APB1, 17, irqs(38), Kind::Usart},
    {"I2C1", 0x40005400u, 0x400, APB1, 21, irqs(31, 32), Kind::I2c},
    {"I2C2", 0x40005800u, 0x400, APB1, 22, irqs(33, 34), Kind::I2c},
    {"I2C3", 0x40005C00u, 0x400, APB1, 23, irqs(72, 73), Kind::I2c},
    {"PWR", 0x40007000u, 0x400, APB1, 28, irqs(1), Kind::Pwr},
    // APB2
    {"TIM1", 0x40010000u, 0x400, APB2, 0, irqs(24, 25, 26, 27), Kind::AdvTimer},
    {"USART1", 0x40011000u, 0x400, APB2, 4, irqs(37), Kind::Usart},
    {"USART6", 0x40011400u, 0x400, APB2, 5, irqs(71), Kind::Usart},
    {"ADC1", 0x40012000u, 0x400, APB2, 8, irqs(18), Kind::Adc},
    {"SDIO", 0x40012C00u, 0x400, APB2, 11, irqs(49), Kind::None},
    {"SPI1", 0x40013000u, 0x400, APB2, 12, irqs(35), Kind::Spi},
    {"SPI4", 0x40013400u, 0x400, APB2, 13, irqs(84), Kind::Spi},
    {"SYSCFG", 0x40013800u, 0x400, APB2, 14, irqs(), Kind::Syscfg},
    {"EXTI", 0x40013C00u, 0x400, APB2, -1, irqs(6, 7, 8, 9, 10, 23, 40, 1), Kind::Exti},
    {"TIM9", 0x40014000u, 0x400, APB2, 16, irqs(24), Kind::Tim9},
    {"TIM10", 0x40014400u, 0x400, APB2, 17, irqs(25), Kind::Tim10},
    {"TIM11", 0x40014800u, 0x400, APB2, 18, irqs(26), Kind::Tim11},
    {"SPI5", 0x40015000u, 0x400, APB2, 20, irqs(85), Kind::Spi},
    // AHB1
    {"GPIOA", 0x40020000u, 0x400, AHB1, 0, irqs(), Kind::Gpio},
    {"GPIOB", 0x40020400u, 0x400, AHB1, 1, irqs(), Kind::Gpio},
    {"GPIOC", 0x40020800u, 0x400, AHB1, 2, irqs(), Kind::Gpio},
    {"GPIOD", 0x40020C00u, 0x400, AHB1, 3, irqs(), Kind::Gpio},
    {"GPIOE", 0x40021000u, 0x400, AHB1, 4, irqs(), Kind::Gpio},
    {"GPIOH", 0x40021C00u, 0x400, AHB1, 7, irqs(), Kind::Gpio},
    {"CRC", 0x40023000u, 0x400, AHB1, 12, irqs(), Kind::None},
    {"RCC", 0x40023800u, 0x400, AHB1, -1, irqs(5), Kind::Rcc},
    {"FLASH", 0x40023C00u, 0x400, AHB1, -1, irqs(4), Kind::FlashInterface},  // flash interface registers
    {"DMA1", 0x40026000u, 0x400, AHB1, 21, irqs(11, 12, 13, 14, 15, 16, 17, 47), Kind::Dma},
    {"DMA2", 0x40026400u, 0x400, AHB1, 22, irqs(56, 57, 58, 59, 60, 68, 69, 70), Kind::Dma},
    // AHB2
    {"USB_OTG_FS", 0x50000000u, 0x40000, AHB2, 7, irqs(67, 42), Kind::None},
    // Cortex-M4 system timer (the rest of the system control space is the core's)
    {"SysTick", 0xE000E010u, 0x10, CORE, -1, irqs(), Kind::SysTick},
    // MCU debug component (RM0383 23.6)
    {"DBGMCU", 0xE0042000u, 0x400, CORE, -1, irqs(), Kind::Dbgmcu},
};

// STM32F411xC/E datasheet, alternate function mapping, LQFP64 pins.
// AF0 SYS, AF1 TIM1/TIM2, AF2 TIM3/4/5, AF3 TIM9/10/11, AF4 I2C1/2/3,
// AF5 SPI1-4/I2S1-4, AF6 SPI2-5/I2S2-5, AF7 SPI3/I2S3/USART1/2, AF8 USART6,
// AF9 I2C2/I2C3, AF10 OTG_FS, AF11 -, AF12 SDIO, AF13, AF14 -, AF15 EVENTOUT.
#define EV "EVENTOUT"
// The position in a row is the AF number, so each row needs its sixteen cells in order: an omitted
// cell would shift all later signals to a lower AF. In the row of PA0, cell 1 is
// "TIM2_CH1/TIM2_ETR", which means that AF1 carries either signal. A pin with no signal but
// EVENTOUT still has its row, for instance PC0. Rows run by port and then by pin, and pins_for
// returns its matches in that order.
constexpr PinAf kAf[] = {
    //              AF0        AF1                  AF2         AF3         AF4          AF5                   AF6                   AF7                 AF8          AF9         AF10           AF11 AF12        AF13 AF14 AF15
    {{'A', 0},  {"",          "TIM2_CH1/TIM2_ETR", "TIM5_CH1", "",         "",          "",                   "",                   "USART2_CTS",       "",          "",         "",            "", "",          "", "", EV}},
    {{'A', 1},  {"",          "TIM2_CH2",          "TIM5_CH2", "",         "",          "SPI4_MOSI/I2S4_SD",  "",                   "USART2_RTS",       "",          "",         "",            "", "",          "", "", EV}},
    {{'A', 2},  {"",          "TIM2_CH3",          "TIM5_CH3", "TIM9_CH1", "",          "I2S2_CKIN",          "",                   "USART2_TX",        "",          "",         "",            "", "",          "", "", EV}},
    {{'A', 3},  {"",          "TIM2_CH4",          "TIM5_CH4", "TIM9_CH2", "",          "I2S2_MCK",           "",                   "USART2_RX",        "",          "",         "",            "", "",          "", "", EV}},
    {{'A', 4},  {"",          "",                  "",         "",         "",          "SPI1_NSS/I2S1_WS",   "SPI3_NSS/I2S3_WS",   "USART2_CK",        "",          "",         "",            "", "",          "", "", EV}},
    {{'A', 5},  {"",          "TIM2_CH1/TIM2_ETR", "",         "",         "",          "SPI1_SCK/I2S1_CK",   "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'A', 6},  {"",          "TIM1_BKIN",         "TIM3_CH1", "",         "",          "SPI1_MISO",          "I2S2_MCK",           "",                 "",          "",         "",            "", "SDIO_CMD",  "", "", EV}},
    {{'A', 7},  {"",          "TIM1_CH1N",         "TIM3_CH2", "",         "",          "SPI1_MOSI/I2S1_SD",  "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'A', 8},  {"MCO_1",     "TIM1_CH1",          "",         "",         "I2C3_SCL",  "",                   "",                   "USART1_CK",        "",          "",         "USB_FS_SOF",  "", "SDIO_D1",   "", "", EV}},
    {{'A', 9},  {"",          "TIM1_CH2",          "",         "",         "I2C3_SMBA", "",                   "",                   "USART1_TX",        "",          "",         "USB_FS_VBUS", "", "SDIO_D2",   "", "", EV}},
    {{'A', 10}, {"",          "TIM1_CH3",          "",         "",         "",          "",                   "SPI5_MOSI/I2S5_SD",  "USART1_RX",        "",          "",         "USB_FS_ID",   "", "",          "", "", EV}},
    {{'A', 11}, {"",          "TIM1_CH4",          "",         "",         "",          "",                   "SPI4_MISO",          "USART1_CTS",       "USART6_TX", "",         "USB_FS_DM",   "", "",          "", "", EV}},
    {{'A', 12}, {"",          "TIM1_ETR",          "",         "",         "",          "",                   "SPI5_MISO",          "USART1_RTS",       "USART6_RX", "",         "USB_FS_DP",   "", "",          "", "", EV}},
    {{'A', 13}, {"JTMS-SWDIO", "",                 "",         "",         "",          "",                   "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'A', 14}, {"JTCK-SWCLK", "",                 "",         "",         "",          "",                   "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'A', 15}, {"JTDI",      "TIM2_CH1/TIM2_ETR", "",         "",         "",          "SPI1_NSS/I2S1_WS",   "SPI3_NSS/I2S3_WS",   "USART1_TX",        "",          "",         "",            "", "",          "", "", EV}},

    {{'B', 0},  {"",          "TIM1_CH2N",         "TIM3_CH3", "",         "",          "",                   "SPI5_SCK/I2S5_CK",   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'B', 1},  {"",          "TIM1_CH3N",         "TIM3_CH4", "",         "",          "",                   "SPI5_NSS/I2S5_WS",   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'B', 2},  {"",          "",                  "",         "",         "",          "",                   "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'B', 3},  {"JTDO-SWO",  "TIM2_CH2",          "",         "",         "",          "SPI1_SCK/I2S1_CK",   "SPI3_SCK/I2S3_CK",   "USART1_RX",        "",          "I2C2_SDA", "",            "", "",          "", "", EV}},
    {{'B', 4},  {"JTRST",     "",                  "TIM3_CH1", "",         "",          "SPI1_MISO",          "SPI3_MISO",          "I2S3ext_SD",       "",          "I2C3_SDA", "",            "", "SDIO_D0",   "", "", EV}},
    {{'B', 5},  {"",          "",                  "TIM3_CH2", "",         "I2C1_SMBA", "SPI1_MOSI/I2S1_SD",  "SPI3_MOSI/I2S3_SD",  "",                 "",          "",         "",            "", "SDIO_D3",   "", "", EV}},
    {{'B', 6},  {"",          "",                  "TIM4_CH1", "",         "I2C1_SCL",  "",                   "",                   "USART1_TX",        "",          "",         "",            "", "",          "", "", EV}},
    {{'B', 7},  {"",          "",                  "TIM4_CH2", "",         "I2C1_SDA",  "",                   "",                   "USART1_RX",        "",          "",         "",            "", "SDIO_D0",   "", "", EV}},
    {{'B', 8},  {"",          "",                  "TIM4_CH3", "TIM10_CH1", "I2C1_SCL", "",                   "SPI5_MOSI/I2S5_SD",  "",                 "",          "I2C3_SDA", "",            "", "SDIO_D4",   "", "", EV}},
    {{'B', 9},  {"",          "",                  "TIM4_CH4", "TIM11_CH1", "I2C1_SDA", "SPI2_NSS/I2S2_WS",   "",                   "",                 "",          "I2C2_SDA", "",            "", "SDIO_D5",   "", "", EV}},
    {{'B', 10}, {"",          "TIM2_CH3",          "",         "",         "I2C2_SCL",  "SPI2_SCK/I2S2_CK",   "I2S3_MCK",           "",                 "",          "",         "",            "", "SDIO_D7",   "", "", EV}},
    {{'B', 11}, {"",          "TIM2_CH4",          "",         "",         "I2C2_SDA",  "I2S2_CKIN",          "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'B', 12}, {"",          "TIM1_BKIN",         "",         "",         "I2C2_SMBA", "SPI2_NSS/I2S2_WS",   "SPI4_NSS/I2S4_WS",   "SPI3_SCK/I2S3_CK", "",          "",         "",            "", "",          "", "", EV}},
    {{'B', 13}, {"",          "TIM1_CH1N",         "",         "",         "",          "SPI2_SCK/I2S2_CK",   "SPI4_SCK/I2S4_CK",   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'B', 14}, {"",          "TIM1_CH2N",         "",         "",         "",          "SPI2_MISO",          "I2S2ext_SD",         "",                 "",          "",         "",            "", "SDIO_D6",   "", "", EV}},
    {{'B', 15}, {"RTC_REFIN", "TIM1_CH3N",         "",         "",         "",          "SPI2_MOSI/I2S2_SD",  "",                   "",                 "",          "",         "",            "", "SDIO_CK",   "", "", EV}},

    {{'C', 0},  {"",          "",                  "",         "",         "",          "",                   "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'C', 1},  {"",          "",                  "",         "",         "",          "",                   "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'C', 2},  {"",          "",                  "",         "",         "",          "SPI2_MISO",          "I2S2ext_SD",         "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'C', 3},  {"",          "",                  "",         "",         "",          "SPI2_MOSI/I2S2_SD",  "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'C', 4},  {"",          "",                  "",         "",         "",          "",                   "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'C', 5},  {"",          "",                  "",         "",         "",          "",                   "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'C', 6},  {"",          "",                  "TIM3_CH1", "",         "",          "I2S2_MCK",           "",                   "",                 "USART6_TX", "",         "",            "", "SDIO_D6",   "", "", EV}},
    {{'C', 7},  {"",          "",                  "TIM3_CH2", "",         "",          "SPI2_SCK/I2S2_CK",   "I2S3_MCK",           "",                 "USART6_RX", "",         "",            "", "SDIO_D7",   "", "", EV}},
    {{'C', 8},  {"",          "",                  "TIM3_CH3", "",         "",          "",                   "",                   "",                 "USART6_CK", "",         "",            "", "SDIO_D0",   "", "", EV}},
    {{'C', 9},  {"MCO_2",     "",                  "TIM3_CH4", "",         "I2C3_SDA",  "I2S2_CKIN",          "",                   "",                 "",          "",         "",            "", "SDIO_D1",   "", "", EV}},
    {{'C', 10}, {"",          "",                  "",         "",         "",          "",                   "SPI3_SCK/I2S3_CK",   "",                 "",          "",         "",            "", "SDIO_D2",   "", "", EV}},
    {{'C', 11}, {"",          "",                  "",         "",         "",          "I2S3ext_SD",         "SPI3_MISO",          "",                 "",          "",         "",            "", "SDIO_D3",   "", "", EV}},
    {{'C', 12}, {"",          "",                  "",         "",         "",          "",                   "SPI3_MOSI/I2S3_SD",  "",                 "",          "",         "",            "", "SDIO_CK",   "", "", EV}},
    {{'C', 13}, {"",          "",                  "",         "",         "",          "",                   "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'C', 14}, {"",          "",                  "",         "",         "",          "",                   "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'C', 15}, {"",          "",                  "",         "",         "",          "",                   "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},

    {{'D', 2},  {"",          "",                  "TIM3_ETR", "",         "",          "",                   "",                   "",                 "",          "",         "",            "", "SDIO_CMD",  "", "", EV}},

    {{'H', 0},  {"",          "",                  "",         "",         "",          "",                   "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},
    {{'H', 1},  {"",          "",                  "",         "",         "",          "",                   "",                   "",                 "",          "",         "",            "", "",          "", "", EV}},
};
#undef EV
// clang-format on

// Every block's interrupts are the chip's.
constexpr bool irqs_in_range() {
    // Walks every slot of every row at compile time, the unused ones included.
    for (const Block& b : kBlocks) {
        for (const int irq : b.irq) {
            // Tests the upper bound alone, so the -1 of an unused slot passes. With kIrqCount at
            // 86 the largest number accepted is 85, which SPI5 uses.
            if (irq >= kIrqCount) {
                return false;
            }
        }
    }
    return true;
}
// Turns a mistyped interrupt number in kBlocks into a build error instead of an out-of-range
// request to the interrupt controller at run time.
static_assert(irqs_in_range());

// Tells whether one cell of the AF table names the signal, comparing whole names between the
// slashes. For "TIM2_CH1/TIM2_ETR" and the signal TIM2_ETR, the first pass compares TIM2_CH1,
// drops nine characters, and the second pass matches the rest. A plain substring search would be
// wrong here: TIM1_CH1 would also be found in TIM1_CH1N. An empty cell never enters the loop, so
// an empty signal does not match the unused AFs.
bool carries(std::string_view cell, std::string_view signal) {
    while (!cell.empty()) {
        const auto slash = cell.find('/');
        // Without a slash, find returns npos and substr then takes everything that is left, so the
        // last or sole name of a cell needs no case of its own.
        if (cell.substr(0, slash) == signal) {
            return true;
        }
        // Has to come before the prefix is removed: npos + 1 wraps to 0, nothing would be cut off,
        // and the loop would never end.
        if (slash == std::string_view::npos) {
            break;
        }
        // Removes the name just compared together with its slash.
        cell.remove_prefix(slash + 1);
    }
    return false;
}

}  // namespace

// The span covers the table itself, not a copy. Its order is that of the rows, grouped by bus, and
// the SVD output lists the peripherals in the same order.
std::span<const Block> blocks() {
    return kBlocks;
}

// Compares the exact name, upper and lower case included, and returns a reference into kBlocks,
// which the caller may keep. Because a miss throws instead of returning a null value, exti_irq can
// use the result directly; the names it passes must therefore stay in the table.
const Block& block(std::string_view name) {
    for (const auto& b : kBlocks) {
        if (b.name == name) {
            return b;
        }
    }
    throw std::out_of_range(fmt::format("the STM32F411 has no block {}", name));
}

// Finds the block whose address range covers addr, so any register address inside a block will do,
// not just its base. The ranges in the table do not overlap, hence at most one row can match and
// the order of the rows does not matter.
const Block* block_at(std::uint32_t addr) {
    for (const auto& b : kBlocks) {
        // One unsigned comparison checks both ends of the range. For TIM3 at 0x40000400, address
        // 0x40000404 gives 4, which is below 0x400 and matches. Address 0x40000000 lies below the
        // base, so the difference wraps to 0xFFFFFC00 and fails. With signed arithmetic an address
        // below the base would give a negative difference and pass.
        if (addr - b.base < b.size) {
            return &b;
        }
    }
    // Reached for the gaps in the map as well as for memory that is no peripheral. 0x40001000, for
    // example, is just past the end of TIM5 and no other row covers it.
    return nullptr;
}

// The index in kAdcInputs is the channel number, so the order of that array is what this search
// relies on. PB1 stands at index 9 and gives channel 9, PC5 gives 15, and PA8 is not in the array
// and gives no value. The loop bound must match the array's length of 16.
std::optional<unsigned> adc_channel(PinId id) {
    for (unsigned ch = 0; ch < 16; ++ch) {
        if (kAdcInputs[ch] == id) {
            return ch;
        }
    }
    return std::nullopt;
}

// Maps a line to its interrupt by position in the irq arrays of the EXTI, RTC and USB_OTG_FS rows.
// Reordering the numbers in one of these rows changes the results here without any build error,
// since the compile-time check looks at the range alone.
int exti_irq(int line) {
    const Block& exti = block("EXTI");
    if (line >= 0 && line <= 4) {
        return exti.irq[static_cast<std::size_t>(line)];  // EXTI0..EXTI4
    }
    if (line >= 5 && line <= 9) {
        return exti.irq[5];  // EXTI9_5
    }
    if (line >= 10 && line <= 15) {
        return exti.irq[6];  // EXTI15_10
    }
    switch (line) {
        case 16:
            return exti.irq[7];  // PVD
        case 17:
            return block("RTC").irq[2];  // RTC_Alarm
        case 18:
            // The second number of the USB row, 42; the first, 67, is not tied to an EXTI line.
            return block("USB_OTG_FS").irq[1];  // OTG_FS_WKUP
        case 21:
            return block("RTC").irq[0];  // TAMP_STAMP
        case 22:
            return block("RTC").irq[1];  // RTC_WKUP
        default:
            return -1;
    }
}

// Returns the three words in the order MODER, OSPEEDR, PUPDR. Each of these registers has two bits
// per pin, with pin n at bits 2n+1 and 2n.
GpioReset gpio_reset(char port) {
    switch (port) {
        // MODER 0xA8000000 has the pairs 10, 10, 10 at the top, which puts pins 15, 14 and 13 in
        // alternate-function mode. OSPEEDR 0x0C000000 sets bits 27 and 26, the pair of pin 13.
        // PUPDR 0x64000000 starts with 01, 10, 01: pull-up on 15, pull-down on 14, pull-up on 13.
        case 'A':  // PA13 SWDIO (AF, pull-up, very high speed), PA14 SWCLK (AF, pull-down), PA15
                   // JTDI (AF, pull-up)
            return {0xA8000000u, 0x0C000000u, 0x64000000u};
        case 'B':  // PB3 JTDO/SWO (AF, very high speed), PB4 NJTRST (AF, pull-up)
            // MODER 0x280 has the pair 10 at bits 9-8 and at bits 7-6, so pins 4 and 3 are in
            // alternate-function mode. OSPEEDR 0xC0 is the pair 11 of pin 3, and PUPDR 0x100 is
            // the pair 01 of pin 4.
            return {0x00000280u, 0x000000C0u, 0x00000100u};
        // All three words are zero: every pin is an input at low speed without a pull resistor. A
        // letter that is no port of this chip gets the same answer, so the caller cannot use it to
        // test whether a port exists.
        default:
            return {};
    }
}

std::span<const PinAf> af_table() {
    return kAf;
}

// Scans the whole table, so the result is ordered by port, pin and then AF number. For TIM2_CH1 it
// holds PA0, PA5 and PA15, each with AF1. A name that no cell contains gives an empty vector and
// no error, which is how a misspelt signal shows up.
std::vector<SignalPin> pins_for(std::string_view signal) {
    std::vector<SignalPin> out;
    for (const auto& p : kAf) {
        for (unsigned af = 0; af < 16; ++af) {
            // The scan goes on after a match, so a signal present on two AFs of one pin would be
            // listed once for each.
            if (carries(p.af[af], signal)) {
                out.push_back(SignalPin{p.id, af});
            }
        }
    }
    return out;
}

// The same signal can need a different AF number on each pin: I2C3_SDA is AF9 on PB4 but AF4 on
// PC9. The lowest matching number is returned. No value means either that the pin lacks the signal
// or that the pin has no row at all, and the two cases look alike to the caller.
std::optional<unsigned> af_for(std::string_view signal, PinId id) {
    for (const auto& p : kAf) {
        if (p.id == id) {
            for (unsigned af = 0; af < 16; ++af) {
                if (carries(p.af[af], signal)) {
                    return af;
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace tw::stm32f411
