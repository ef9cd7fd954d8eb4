/*
 * Builds a complete virtual board and reads its register declarations back out, either as one
 * CMSIS-SVD document or as a flat list of registers. Both outputs walk the block table in order
 * and pass over blocks without a model or without declared registers. They share the helpers for
 * names and width masks, so a register or field is called the same in both. They differ in arrays:
 * the document keeps one as a single entry with a count, while the list has an entry per element.
 * The board is local to each call, so calls do not influence one another.
 */
#include "chip/svd.hpp"

#include <fmt/format.h>

#include <map>
#include <span>
#include <string_view>

#include "chip/mcu.hpp"
#include "chip/stm32f411.hpp"
#include "core/machine.hpp"
#include "core/reg_bank.hpp"

namespace tw {

namespace {

using reg::Access;

// RM0383 table 37, "Vector table for STM32F411xC/E": the interrupts of the
// blocks the board models.
const std::map<int, std::string_view>& interrupt_names() {
    // Built on the first call and shared afterwards, so the reference stays valid. svd_xml looks
    // up each interrupt number of a block here, and a number without an entry produces no
    // interrupt element.
    static const std::map<int, std::string_view> names = {
        {1, "PVD"},        {4, "FLASH"},      {5, "RCC"},      {6, "EXTI0"},    {7, "EXTI1"},
        {8, "EXTI2"},      {9, "EXTI3"},      {10, "EXTI4"},   {23, "EXTI9_5"}, {28, "TIM2"},
        {29, "TIM3"},      {30, "TIM4"},      {31, "I2C1_EV"}, {32, "I2C1_ER"}, {33, "I2C2_EV"},
        {34, "I2C2_ER"},   {37, "USART1"},    {38, "USART2"},  {40, "EXTI15_10"},
        {50, "TIM5"},      {71, "USART6"},    {72, "I2C3_EV"}, {73, "I2C3_ER"},
    };
    return names;
}

// Makes text fit for the inside of an XML element. It reads the input once and writes to a
// separate string, so the ampersand of an entity just written is not escaped again. Quotes stay as
// they are, which is fine in element text but not in an attribute value.
std::string escape(std::string_view s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// The chip as the board builds it, for the banks' declarations and this
// chip's reset values.
struct Chip {
    // Must stay above mcu: members are constructed in order of declaration, and mcu takes a
    // reference to the machine. They are destroyed in reverse, so the machine also outlives it.
    Machine machine{stm32f411::kCoreLayout};
    Mcu mcu{machine};
    // Finds the model through the bus by the block's base address. The result is null when nothing
    // is mapped there or when the peripheral gives no register bank, and both callers then skip
    // the block.
    const reg::BankCore* bank(const stm32f411::Block& b) {
        Peripheral* p = machine.bus().find(b.base);
        return p != nullptr ? p->registers() : nullptr;
    }
};

// The fields' names, each once, as identifiers: a field repeated along the register under
// one declared name (channel fields, EXTICR's line selections) gets "_1",
// "_2", ... after the first, in bit order (an SVD file names every field
// of a register differently).
// A manual's name as an SVD identifier: letters, digits and '_' ("F/S"
// becomes "F_S").
std::string identifier(std::string_view name) {
    // Each character outside the permitted set becomes one underscore, so the length is kept.
    std::string out;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        out.push_back(ok ? c : '_');
    }
    return out;
}

// The result has one name per field, reserved fields included, so callers can use the same index
// for both lists. Fields named A, B, A give A, B, A_1.
std::vector<std::string> field_names(std::span<const reg::Field> fields) {
    std::vector<std::string> names;
    std::map<std::string_view, unsigned> seen;
    for (const auto& f : fields) {
        // The first lookup of a name creates a zero count, so n is the number of earlier fields of
        // that name. Counting uses the declared name, before it is turned into an identifier.
        const unsigned n = seen[f.name]++;
        const std::string name = identifier(f.name);
        names.push_back(n == 0 ? name : fmt::format("{}_{}", name, n));
    }
    return names;
}

// A 32-bit value must not be shifted by 32 in C++, so full width is handled apart. A width of 16
// gives 0xFFFF.
std::uint32_t width_mask(unsigned width) {
    return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
}

// A register's access as a whole, from its fields.
const char* register_access(const reg::Register& r) {
    // Collects what the fields allow together: one read-only and one write-only field make the
    // register read-write.
    bool read = false, write = false;
    for (const auto& f : r.fields) {
        switch (f.access) {
            case Access::rw:
            case Access::rc_w0:
            case Access::rc_w1:
            case Access::rs:
                // Bits that are cleared or set by writing can be read too, so they count for both
                // directions.
                read = write = true;
                break;
            case Access::ro:
            case Access::rc_r:
                read = true;
                break;
            case Access::wo:
                write = true;
                break;
            case Access::reserved:
                break;
        }
    }
    // When neither flag is set, for a register without fields or with nothing but reserved ones,
    // the answer is read-write.
    return read && !write ? "read-only" : write && !read ? "write-only" : "read-write";
}

// The SVD schema fixes the order of the child elements, so description, bit position and access
// must stay in this sequence. The name goes in unescaped because identifier has already removed
// any markup characters.
std::string field_xml(const reg::Field& f, const std::string& name) {
    std::string x = fmt::format("            <field>\n              <name>{}</name>\n", name);
    if (f.unmodelled != nullptr) {
        x += fmt::format(
            "              <description>kept as written; not modelled on the virtual board: "
            "{}</description>\n",
            escape(f.unmodelled->what));
    }
    x += fmt::format("              <bitOffset>{}</bitOffset>\n              <bitWidth>{}</bitWidth>\n",
                     f.lsb, f.width);
    // Plain read or write access does not tell a debugger about side effects, so the clearing and
    // setting kinds add an element that says what a written bit or a read does.
    switch (f.access) {
        case Access::rw:
            x += "              <access>read-write</access>\n";
            break;
        case Access::ro:
            x += "              <access>read-only</access>\n";
            break;
        case Access::wo:
            x += "              <access>write-only</access>\n";
            break;
        case Access::rc_w0:
            x += "              <access>read-write</access>\n"
                 "              <modifiedWriteValues>zeroToClear</modifiedWriteValues>\n";
            break;
        case Access::rc_w1:
            x += "              <access>read-write</access>\n"
                 "              <modifiedWriteValues>oneToClear</modifiedWriteValues>\n";
            break;
        case Access::rc_r:
            x += "              <access>read-only</access>\n"
                 "              <readAction>clear</readAction>\n";
            break;
        case Access::rs:
            x += "              <access>read-write</access>\n"
                 "              <modifiedWriteValues>oneToSet</modifiedWriteValues>\n";
            break;
        // Adds no access element; register_xml filters these fields out before calling.
        case Access::reserved:
            break;
    }
    return x + "            </field>\n";
}

std::string register_xml(const reg::BankCore& bank, const reg::Register& r) {
    std::string x = "        <register>\n";
    std::string name = identifier(r.name);
    // An array is written once, with a placeholder that SVD readers replace by each index. With a
    // count of 4 and a first index of 1, the index range is 1-4 and the names end in 1 to 4.
    if (r.count > 1) {
        x += fmt::format("          <dim>{}</dim>\n          <dimIncrement>0x{:X}</dimIncrement>\n"
                         "          <dimIndex>{}-{}</dimIndex>\n",
                         r.count, r.stride, r.first, r.first + r.count - 1);
        // Appended after identifier has run, which would otherwise turn the percent sign into an
        // underscore.
        name += "%s";
    }
    x += fmt::format("          <name>{}</name>\n", name);
    std::string description(r.description);
    // The note is joined to the declared description, with a space between them if there is one,
    // and both are escaped together below.
    if (!r.modelled) {
        description += description.empty() ? "" : " ";
        description += "(not modelled on the virtual board: reads its reset value, writes are "
                       "ignored and reported)";
    }
    if (!description.empty()) {
        x += fmt::format("          <description>{}</description>\n", escape(description));
    }
    // Every element of an array resets alike on this chip (the bank's
    // element 0 stands for them).
    x += fmt::format(
        "          <addressOffset>0x{:X}</addressOffset>\n          <size>{}</size>\n"
        "          <access>{}</access>\n          <resetValue>0x{:08X}</resetValue>\n"
        "          <resetMask>0x{:08X}</resetMask>\n",
        r.offset, r.width, register_access(r), bank.reset_value(r) & width_mask(r.width),
        width_mask(r.width));
    std::string fields;
    const auto names = field_names(r.fields);
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
        // Reserved fields are dropped here and not earlier, so that i still points to the matching
        // entry in names.
        if (r.fields[i].access != Access::reserved) {
            fields += field_xml(r.fields[i], names[i]);
        }
    }
    // A register without visible fields gets no fields element at all instead of an empty one.
    if (!fields.empty()) {
        x += "          <fields>\n" + fields + "          </fields>\n";
    }
    return x + "        </register>\n";
}

}  // namespace

std::string svd_xml() {
    Chip chip;
    // The peripherals are collected apart from the header, because the comment at the top of the
    // document lists blocks that are known to be left out only after the walk.
    std::string body, absent, undeclared;
    for (const auto& b : stm32f411::blocks()) {
        if (b.kind == stm32f411::Kind::None) {
            absent += fmt::format(" {}", b.name);
            continue;
        }
        const reg::BankCore* bank = chip.bank(b);
        if (bank == nullptr) {
            undeclared += fmt::format(" {}", b.name);
            continue;
        }
        body += fmt::format(
            "    <peripheral>\n      <name>{}</name>\n      <baseAddress>0x{:08X}</baseAddress>\n"
            "      <addressBlock>\n        <offset>0x0</offset>\n        <size>0x{:X}</size>\n"
            "        <usage>registers</usage>\n      </addressBlock>\n",
            b.name, b.base, b.size);
        for (const int irq : b.irq) {
            const auto it = interrupt_names().find(irq);
            // Unused slots hold -1 and are passed over here.
            if (irq >= 0 && it != interrupt_names().end()) {
                body += fmt::format(
                    "      <interrupt>\n        <name>{}</name>\n        <value>{}</value>\n"
                    "      </interrupt>\n",
                    it->second, irq);
            }
        }
        body += "      <registers>\n";
        for (const auto& r : bank->map().registers) {
            body += register_xml(*bank, r);
        }
        body += "      </registers>\n    </peripheral>\n";
    }
    std::string x =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<!-- The STM32F411 as the Tarnwick virtual board models it, generated from the board's\n"
        "     chip description and register declarations (tarnwick-svd).\n";
    // Each name in the list brings its own leading space, so the format has none after the colon.
    x += fmt::format("     Not modelled, left out:{}.\n", absent);
    if (!undeclared.empty()) {
        x += fmt::format("     Modelled, registers not declared yet, left out:{}.\n", undeclared);
    }
    x += "     The core's system control space (NVIC, SCB, DWT) is the core's. -->\n"
         "<device schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xs:noNamespaceSchemaLocation=\"svd.xsd\">\n"
         "  <vendor>Tarnwick</vendor>\n"
         "  <name>STM32F411</name>\n"
         "  <version>1.0</version>\n"
         "  <description>STM32F411xC/E (RM0383) as the Tarnwick virtual board models it</description>\n"
         "  <cpu>\n    <name>CM4</name>\n    <revision>r0p1</revision>\n"
         "    <endian>little</endian>\n    <mpuPresent>true</mpuPresent>\n"
         "    <fpuPresent>true</fpuPresent>\n    <nvicPrioBits>4</nvicPrioBits>\n"
         "    <vendorSystickConfig>false</vendorSystickConfig>\n  </cpu>\n"
         "  <addressUnitBits>8</addressUnitBits>\n  <width>32</width>\n"
         "  <size>32</size>\n  <access>read-write</access>\n"
         "  <resetValue>0x00000000</resetValue>\n  <resetMask>0xFFFFFFFF</resetMask>\n"
         "  <peripherals>\n";
    return x + body + "  </peripherals>\n</device>\n";
}

// Goes through the bank's words instead of its declared registers, which is why each array element
// appears with its own address and reset value.
std::vector<DeclaredRegister> declared_registers() {
    Chip chip;
    std::vector<DeclaredRegister> out;
    for (const auto& b : stm32f411::blocks()) {
        // The test for a missing model comes first, so the bus is not searched for such a block.
        const reg::BankCore* bank = b.kind == stm32f411::Kind::None ? nullptr : chip.bank(b);
        if (bank == nullptr) {
            continue;
        }
        for (const auto& w : bank->words()) {
            DeclaredRegister d;
            d.block = std::string(b.name);
            d.name = identifier(w.reg->name);
            if (w.reg->count > 1) {
                // Gives the name an SVD reader gets by filling in the placeholder: with a first
                // index of 1, the element at index 2 ends in 3.
                d.name += std::to_string(w.reg->first + w.index);
            }
            d.address = b.base + w.offset;
            d.width = w.reg->width;
            // Asks for the reset value of this very element, whereas the SVD entry uses one value
            // for the whole array. Bits above the register's width are cut off.
            d.reset = bank->reset_value(*w.reg, w.index) & width_mask(d.width);
            const auto names = field_names(w.reg->fields);
            for (std::size_t i = 0; i < w.reg->fields.size(); ++i) {
                const reg::Field& f = w.reg->fields[i];
                if (f.access != reg::Access::reserved) {
                    DeclaredRegister::Field field;
                    field.name = names[i];
                    field.lsb = f.lsb;
                    field.width = f.width;
                    // Read-only and write-only get fixed short names here; the other kinds use the
                    // name from the register library.
                    field.access = f.access == reg::Access::ro   ? "ro"
                                   : f.access == reg::Access::wo ? "wo"
                                                                 : std::string(reg::access_name(f.access));
                    d.fields.push_back(std::move(field));
                }
            }
            out.push_back(std::move(d));
        }
    }
    return out;
}

}  // namespace tw
