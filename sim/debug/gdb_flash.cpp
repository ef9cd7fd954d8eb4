// The memory map the server gives the client (qXfer:memory-map) and flash
// programming under the debugger (vFlashErase, vFlashWrite), as a probe
// programs the chip's flash: whole sectors erased to 0xFF, programming
// only clearing bits.
#include <fmt/format.h>

#include <algorithm>

#include "debug/gdb_server.hpp"

namespace tw {

namespace {

std::string region(const char* type, const AddressWindow& w) {
    return fmt::format("<memory type=\"{}\" start=\"0x{:08x}\" length=\"0x{:x}\"/>\n", type,
                       w.base, w.size);
}

}  // namespace

// qCRC:ADDR,LENGTH: the CRC-32 GDB's compare-sections computes (polynomial
// 0x04C11DB7, most significant bit first, from 0xFFFFFFFF, no final
// inversion) over memory as the debugger reads it.
std::string GdbServer::memory_crc(std::string_view args) {
    const auto comma = args.find(',');
    const auto a = rsp::parse_hex(args.substr(0, comma));
    const auto n = comma == std::string_view::npos ? std::nullopt
                                                   : rsp::parse_hex(args.substr(comma + 1));
    if (!a || !n || *a > 0xFFFFFFFFu || *n > 0x100000000u - *a) {
        return "E01";
    }
    std::uint32_t crc = 0xFFFFFFFFu;
    std::uint64_t at = *a;
    for (std::uint64_t left = *n; left > 0;) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 0x4000));
        const std::string hex = read_mem(static_cast<std::uint32_t>(at), chunk);
        const auto bytes = rsp::from_hex(hex);
        if (hex.empty() || hex[0] == 'E' || !bytes || bytes->size() != chunk) {
            return "E01";
        }
        for (const std::uint8_t b : *bytes) {
            crc ^= static_cast<std::uint32_t>(b) << 24;
            for (int k = 0; k < 8; ++k) {
                crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
            }
        }
        at += chunk;
        left -= chunk;
    }
    return fmt::format("C{:08x}", crc);
}

// The flash as runs of equal sectors (one region each, its sector size the
// erase block); the boot alias and system memory read-only; SRAM, the
// SRAM bit-band alias, the peripherals and the private peripheral bus as
// memory GDB reads and writes without caching. Anything else is no memory:
// GDB refuses accesses there itself.
std::string GdbServer::memory_map_xml() const {
    const CoreLayout& l = m_->layout();
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
        "<memory-map>\n";
    x += region("rom", l.boot_alias);
    std::vector<std::uint32_t> sectors = flash_sectors;
    if (sectors.empty()) {
        sectors.push_back(l.flash.size);
    }
    std::uint32_t at = l.flash.base;
    for (std::size_t i = 0; i < sectors.size();) {
        std::size_t j = i;
        std::uint32_t len = 0;
        while (j < sectors.size() && sectors[j] == sectors[i]) {
            len += sectors[j++];
        }
        x += fmt::format(
            "<memory type=\"flash\" start=\"0x{:08x}\" length=\"0x{:x}\">\n"
            "  <property name=\"blocksize\">0x{:x}</property>\n</memory>\n",
            at, len, sectors[i]);
        at += len;
        i = j;
    }
    x += region("ram", l.sram);
    x += region("rom", l.system_memory);
    x += region("ram", l.sram_bitband_alias);
    x += region("ram", l.peripherals);  // its bit-band alias included
    x += region("ram", l.private_peripheral_bus);
    x += "</memory-map>\n";
    return x;
}

std::optional<AddressWindow> GdbServer::flash_sector(std::uint32_t addr) const {
    const AddressWindow& f = m_->layout().flash;
    if (!f.contains(addr)) {
        return std::nullopt;
    }
    if (flash_sectors.empty()) {
        return f;
    }
    std::uint32_t base = f.base;
    for (const std::uint32_t size : flash_sectors) {
        if (addr - base < size) {
            return AddressWindow{base, size};
        }
        base += size;
    }
    return std::nullopt;
}

// vFlashErase:ADDR,LENGTH: whole sectors, from the start of one to the end
// of another, as the memory map gives them.
std::string GdbServer::flash_erase(std::string_view args) {
    const auto comma = args.find(',');
    const auto a = rsp::parse_hex(args.substr(0, comma));
    const auto n = comma == std::string_view::npos ? std::nullopt
                                                   : rsp::parse_hex(args.substr(comma + 1));
    if (!a || !n || *a > 0xFFFFFFFFu || *n == 0 ||
        !m_->layout().flash.contains(static_cast<std::uint32_t>(*a), *n)) {
        return "E01";
    }
    const auto addr = static_cast<std::uint32_t>(*a);
    const auto len = static_cast<std::uint32_t>(*n);
    const auto first = flash_sector(addr);
    const auto last = flash_sector(static_cast<std::uint32_t>(addr + len - 1));
    if (!first || !last || first->base != addr || last->base + last->size != addr + len) {
        return "E01";  // not on sector boundaries
    }
    m_->write_memory(addr, std::vector<std::uint8_t>(len, std::uint8_t{0xFF}));
    return "OK";
}

// vFlashWrite:ADDR:DATA (binary): programming clears bits only; a byte
// that needed an erase is programmed all the same (its cells are the AND)
// and the write is refused.
std::string GdbServer::flash_write(std::string_view args) {
    const auto colon = args.find(':');
    if (colon == std::string_view::npos) {
        return "E01";
    }
    const auto a = rsp::parse_hex(args.substr(0, colon));
    const auto data = rsp::unescape_binary(args.substr(colon + 1));
    if (!a || *a > 0xFFFFFFFFu || !m_->layout().flash.contains(static_cast<std::uint32_t>(*a),
                                                               data.size())) {
        return "E.memtype";
    }
    const auto addr = static_cast<std::uint32_t>(*a);
    std::vector<std::uint8_t> cells = m_->read_memory(addr, data.size());
    bool erased = true;
    for (std::size_t i = 0; i < data.size(); ++i) {
        erased = erased && (cells[i] & data[i]) == data[i];
        cells[i] &= data[i];
    }
    m_->write_memory(addr, cells);
    return erased ? "OK" : "E03";
}

}  // namespace tw
