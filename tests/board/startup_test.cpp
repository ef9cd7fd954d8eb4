// The shipped image: vector table, memory layout, start-up code.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "chip/stm32f411.hpp"
#include "memory_map.hpp"
#include "board_fixture.hpp"
#include "chip/gpio.hpp"

namespace tw {
namespace {

using test::firmware;

// Device interrupts that have an entry on the STM32F411 (the rest of 0..85
// is reserved and holds 0).
const std::vector<int> kReservedIrqs = {19, 20, 21, 22, 39, 43, 44, 45, 46, 48, 52, 53, 54, 55, 61,
                                        62, 63, 64, 65, 66, 74, 75, 76, 77, 78, 79, 80, 82, 83};

struct Image {
    Machine m{stm32f411::kCoreLayout};
    Image() { m.load(firmware()); }
};

TEST(VectorTable, HasTheCoreAndDeviceEntries) {
    Image img;
    const auto& elf = firmware();
    const std::uint32_t table = elf.address_of("g_pfnVectors");
    ASSERT_EQ(table, 0x08000000u);
    ASSERT_EQ(elf.find("g_pfnVectors")->size, 102u * 4u);
    std::vector<std::uint32_t> w(102);
    for (int i = 0; i < 102; ++i) {
        w[i] = img.m.read_u32(table + 4u * static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(w[0], 0x20020000u);
    EXPECT_EQ(w[0], elf.address_of("_estack"));
    EXPECT_EQ(w[1], elf.address_of("Reset_Handler") | 1u);
    EXPECT_EQ(w[1] & ~1u, elf.entry() & ~1u);
    const std::uint32_t dflt = elf.address_of("Default_Handler") | 1u;
    const std::uint32_t systick = elf.address_of("SysTick_Handler") | 1u;
    const std::uint32_t tim3 = elf.address_of("TIM3_IRQHandler") | 1u;
    EXPECT_NE(systick, dflt);
    EXPECT_NE(tim3, dflt);
    for (int i : {7, 8, 9, 10, 13}) {
        EXPECT_EQ(w[i], 0u) << "word " << i;
    }
    for (int irq : kReservedIrqs) {
        EXPECT_EQ(w[16 + irq], 0u) << "IRQ " << irq;
    }
    for (int i = 2; i < 102; ++i) {
        const bool reserved =
            i == 7 || i == 8 || i == 9 || i == 10 || i == 13 ||
            (i >= 16 && std::count(kReservedIrqs.begin(), kReservedIrqs.end(), i - 16) != 0);
        if (reserved) {
            continue;
        }
        if (i == 15) {
            EXPECT_EQ(w[i], systick);
        } else if (i == 16 + 29) {
            EXPECT_EQ(w[i], tim3);
        } else {
            EXPECT_EQ(w[i], dflt) << "word " << i;
        }
        EXPECT_EQ(w[i] & 1u, 1u) << "word " << i << " lacks the Thumb bit";
    }
}

TEST(VectorTable, NamedEntriesAreWeakAliasesOfTheDefaultHandler) {
    const auto& elf = firmware();
    for (const char* name :
         {"NMI_Handler", "HardFault_Handler", "SVC_Handler", "PendSV_Handler", "TIM2_IRQHandler",
          "USART2_IRQHandler", "I2C1_EV_IRQHandler", "SPI5_IRQHandler"}) {
        auto s = elf.find(name);
        ASSERT_TRUE(s) << name;
        EXPECT_TRUE(s->weak) << name;
        EXPECT_EQ(s->value, elf.address_of("Default_Handler")) << name;
    }
    EXPECT_TRUE(elf.find("Reset_Handler")->weak);
    EXPECT_FALSE(elf.find("SysTick_Handler")->weak);
}

TEST(MemoryLayout, SectionsInOrderAtTheirFixedAddresses) {
    const auto& elf = firmware();
    const auto* vec = elf.section(".isr_vector");
    const auto* text = elf.section(".text");
    const auto* rodata = elf.section(".rodata");
    const auto* init = elf.section(".init_array");
    const auto* data = elf.section(".data");
    const auto* bss = elf.section(".bss");
    ASSERT_TRUE(vec && text && rodata && data && bss);
    EXPECT_EQ(vec->addr, 0x08000000u);
    EXPECT_LT(vec->addr, text->addr);
    EXPECT_LE(text->addr + text->size, rodata->addr);
    if (init) {
        EXPECT_LE(rodata->addr + rodata->size, init->addr);
    }
    EXPECT_EQ(data->addr, 0x20000000u);
    EXPECT_EQ(elf.address_of("_sdata"), 0x20000000u);
    EXPECT_EQ(elf.address_of("_estack"), 0x20020000u);
    EXPECT_EQ(elf.address_of("_sidata"), data->lma);
    // The initial image of .data follows the arrays in flash.
    const std::uint32_t arrays_end =
        std::max({elf.address_of("__init_array_end"), elf.address_of("__exidx_end"),
                  rodata->addr + rodata->size});
    EXPECT_GE(elf.address_of("_sidata"), arrays_end);
    EXPECT_EQ(bss->addr, elf.address_of("_sbss"));
    EXPECT_EQ(elf.address_of("_sbss") % 8u, 0u);
    EXPECT_EQ(elf.address_of("_sbss"), elf.address_of("__bss_start__"));
    EXPECT_EQ(elf.address_of("_ebss"), elf.address_of("__bss_end__"));
    EXPECT_GE(elf.address_of("_sbss"), elf.address_of("_edata"));
    for (const char* b : {"_sdata", "_edata", "_sbss", "_ebss"}) {
        EXPECT_EQ(elf.address_of(b) % 4u, 0u) << b;
    }
    const std::uint32_t end = elf.address_of("_end");
    EXPECT_EQ(end % 8u, 0u);
    EXPECT_GE(end, elf.address_of("_ebss"));
    EXPECT_LT(end - elf.address_of("_ebss"), 8u);
    EXPECT_EQ(elf.address_of("_Min_Heap_Size"), 0x200u);
    EXPECT_EQ(elf.address_of("_Min_Stack_Size"), 0x400u);
    // The system's own variables live in .bss.
    for (const char* v :
         {"ms", "rms", "first", "dir", "time", "frequency", "frequency_step", "char_lcd"}) {
        const auto s = elf.find(v);
        ASSERT_TRUE(s) << v;
        EXPECT_GE(s->value, elf.address_of("_sbss")) << v;
        EXPECT_LT(s->value, elf.address_of("_ebss")) << v;
    }
}

// RAM is filled with a pattern before reset, as a real part's RAM holds
// whatever it held.
void fill_ram(Machine& m, std::uint8_t pattern) {
    std::vector<std::uint8_t> junk(stm32f411::kSram.size, pattern);
    m.write_memory(stm32f411::kSram.base, junk);
}

TEST(StartUp, CopiesDataAndZeroesBssBeforeMain) {
    const auto& elf = firmware();
    Machine m{stm32f411::kCoreLayout};
    m.load(elf);
    fill_ram(m, 0xA5);
    m.reset_core();
    ASSERT_TRUE(m.run_to("main", from_ms(10)));
    const std::uint32_t sdata = elf.address_of("_sdata"), edata = elf.address_of("_edata");
    const std::uint32_t sidata = elf.address_of("_sidata");
    ASSERT_GT(edata, sdata);
    EXPECT_EQ(m.read_memory(sdata, edata - sdata), m.read_memory(sidata, edata - sdata));
    const std::uint32_t sbss = elf.address_of("_sbss"), ebss = elf.address_of("_ebss");
    const auto bss = m.read_memory(sbss, ebss - sbss);
    EXPECT_TRUE(std::all_of(bss.begin(), bss.end(), [](std::uint8_t b) { return b == 0; }));
    // Nothing beyond .bss is touched but the stack.
    EXPECT_EQ(m.read_memory(elf.address_of("_end"), 16), std::vector<std::uint8_t>(16, 0xA5));
    EXPECT_FALSE(m.primask());
    EXPECT_EQ(m.current_exception(), 0);
}

// Points the start-up code's bounds at empty ranges by patching its literal
// pool, from the original values all at once (the end of .data may equal
// the start of .bss): the first literal holding `_edata` becomes `_sdata`,
// every literal holding `_ebss` becomes `_sbss`.
void empty_ranges(Machine& m) {
    const auto& elf = firmware();
    const auto rh = *elf.find("Reset_Handler");
    const std::uint32_t start = rh.value & ~1u;
    const std::uint32_t sdata = elf.address_of("_sdata"), edata = elf.address_of("_edata");
    const std::uint32_t sbss = elf.address_of("_sbss"), ebss = elf.address_of("_ebss");
    bool data_done = false;
    int patched = 0;
    for (std::uint32_t a = (start + 3) & ~3u; a < start + std::max(rh.size, 0x60u); a += 4) {
        const std::uint32_t w = m.read_u32(a);
        if (w == ebss) {
            m.write_u32(a, sbss);
            ++patched;
        } else if (w == edata && !data_done) {
            m.write_u32(a, sdata);
            data_done = true;
            ++patched;
        }
    }
    ASSERT_EQ(patched, 2) << "literals of Reset_Handler not found";
}

TEST(StartUp, EmptyDataAndBssMoveNothing) {
    const auto& elf = firmware();
    Machine m{stm32f411::kCoreLayout};
    m.load(elf);
    empty_ranges(m);
    fill_ram(m, 0x5A);
    m.reset_core();
    ASSERT_TRUE(m.run_to("main", from_ms(10)));
    const std::uint32_t sdata = elf.address_of("_sdata"), ebss = elf.address_of("_ebss");
    // Not a byte of .data or .bss was written: a loop that tested its
    // bound after the first transfer would have moved one word.
    EXPECT_EQ(m.read_memory(sdata, ebss - sdata), std::vector<std::uint8_t>(ebss - sdata, 0x5A));
}

}  // namespace
}  // namespace tw
