#pragma once
// A serial NOR flash of the common 25-series kind on an SPI bus: 3-byte
// addresses, 256-byte pages, 4 KiB sectors, 32 and 64 KiB blocks, one status
// register, the JEDEC identification (0x9F). Modes 0 and 3; most
// significant bit first.
//
// Commands (the opcode is the first byte after chip select falls; what a
// command does happens when chip select rises, after whole bytes):
//   0x9F READ ID     manufacturer, memory type, capacity (log2 of the size in
//                    bytes), then the three again for as long as the master
//                    clocks
//   0x03 READ        address (3 bytes), then data from there on, wrapping
//                    from the last byte to the first
//   0x0B FAST READ   address, one dummy byte, then data as READ
//   0x05 READ STATUS the status register, repeatedly (WIP updates live)
//   0x06 WRITE ENABLE  sets WEL; 0x04 WRITE DISABLE clears it (both only
//                    when chip select rises after exactly their one byte)
//   0x01 WRITE STATUS  BP0..BP2, TB, SEC, SRP0 from the data byte; busy
//                    for the status write time
//   0x02 PAGE PROGRAM  address, then 1..256 data bytes into the page's
//                    buffer: the address wraps to the start of its page at
//                    the page end, so of more than 256 bytes the last 256
//                    are kept; programming clears bits (new = old AND data).
//                    Busy for the page program time.
//   0x20 SECTOR ERASE (4 KiB), 0x52 BLOCK ERASE (32 KiB), 0xD8 BLOCK ERASE
//                    (64 KiB): address, the unit holding it set to 0xFF
//   0xC7 / 0x60 CHIP ERASE
//   0xB9 POWER DOWN, 0xAB RELEASE POWER DOWN (followed by 3 dummy bytes the
//                    part answers with its device ID byte, repeatedly)
//   0x90 MANUFACTURER/DEVICE ID  3 address bytes (bit 0 of the last picks the
//                    order), then manufacturer and device ID alternating
// Program, erase and status write need WEL = 1 (set by WRITE ENABLE); WEL
// clears when the operation ends, and also when the operation is refused
// because it hits a protected area (nothing is changed then). While an
// operation runs (WIP = 1, for its busy time) the part takes READ STATUS
// only; every other command is ignored with a warning "spi-flash-busy". In
// power-down it takes RELEASE POWER DOWN only ("spi-flash-power-down").
// A program or erase changes the array at the end of its busy time.
//
// Write protection (status register BP2..BP0, TB, SEC): BP = 0 protects
// nothing; with SEC = 0, BP = n protects 64 KiB << (n - 1) at the top of the
// array (TB = 0) or the bottom (TB = 1), up to the whole array; with SEC = 1,
// 4 KiB << (n - 1), at most 32 KiB. A CHIP ERASE is refused while any area
// is protected. SRP0 = 1 with the /WP pin low refuses WRITE STATUS. The
// status register's non-volatile bits start at 0 at each power-up here (the
// contents file holds the array only).
//
// Rated clock: READ (0x03) up to max_read_hz, the other commands up to
// max_hz; faster frames work here and give a warning "spi-flash-too-fast"
// (once per command). A frame in modes 1 or 2 gives "spi-flash-mode"
// (once per selection); the bus then delivers the bits the part would sample.
// An opcode it does not know: "spi-flash-command", ignored until chip
// select rises.
//
// Contents: erased (0xFF) at first, or from a file of exactly the part's
// size; save() writes them back.
// Not modelled: the second and third status registers (QE, CMP, LB, SUS),
// dual and quad I/O, suspend/resume, security registers, SFDP (0x5A),
// software reset (0x66/0x99), the timing of power-down entry and exit
// (tDP, tRES: immediate here), the endurance of the array.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/scheduler.hpp"
#include "core/spi_bus.hpp"

namespace tw {

class Line;

class SpiNorFlash final : public SpiDevice {
public:
    struct Config {
        std::string name = "SPI flash";
        std::uint32_t size = 1u << 20;  // bytes: a power of two, 64 KiB .. 16 MiB
        std::uint8_t manufacturer = 0xEF;
        std::uint8_t memory_type = 0x40;
        // Busy times (typical figures of an 8 Mbit part).
        Picoseconds page_program = from_us(700);
        Picoseconds sector_erase = from_ms(45);
        Picoseconds block_erase_32k = from_ms(120);
        Picoseconds block_erase_64k = from_ms(150);
        Picoseconds chip_erase = from_seconds(2.5);
        Picoseconds status_write = from_ms(10);
        double max_hz = 104e6;
        double max_read_hz = 50e6;
    };
    static constexpr std::uint32_t kPage = 256, kSector = 4096;
    // Status register bits.
    static constexpr std::uint8_t kWip = 0x01, kWel = 0x02, kBp = 0x1C, kTb = 0x20, kSec = 0x40,
                                  kSrp0 = 0x80;

    // Throws std::invalid_argument for a size that is not a power of two in
    // range. wp: the /WP pin (nullptr: tied high).
    SpiNorFlash(Config config, Diagnostics& diag, Scheduler& sched, Line* wp = nullptr);
    ~SpiNorFlash() override;
    SpiNorFlash(const SpiNorFlash&) = delete;
    SpiNorFlash& operator=(const SpiNorFlash&) = delete;

    // Contents from a file, which must hold exactly size() bytes; and back.
    // Throw std::runtime_error naming the file and what went wrong.
    void load(const std::string& path);
    void save(const std::string& path) const;

    const Config& config() const noexcept { return config_; }
    std::uint32_t size() const noexcept { return config_.size; }
    std::uint8_t capacity_code() const noexcept;
    std::uint8_t device_id() const noexcept { return static_cast<std::uint8_t>(capacity_code() - 1); }
    std::uint8_t status() const noexcept;
    bool busy() const noexcept;
    bool powered_down() const noexcept { return powered_down_; }
    const std::vector<std::uint8_t>& contents() const noexcept { return mem_; }
    std::vector<std::uint8_t>& contents() noexcept { return mem_; }
    // Is this byte in the area the status register protects?
    bool is_protected(std::uint32_t addr) const noexcept;
    // Operations the part carried out (programs, erases, status writes) and
    // refused (protected, no WEL, busy).
    std::uint64_t operations() const noexcept { return operations_; }
    std::uint64_t refused() const noexcept { return refused_; }

    // SpiDevice
    void select(bool selected) override;
    void clock(unsigned mode, double sck_hz) override;
    std::optional<std::uint8_t> exchange(std::uint8_t mosi) override;

private:
    enum class Op : std::uint8_t { None, Program, SectorErase, Block32Erase, Block64Erase,
                                   ChipErase, StatusWrite };
    void end_of_command();
    std::uint32_t address() const noexcept;
    bool writable_now(std::uint8_t opcode);
    void start(Op op, Picoseconds busy);
    void finish();
    bool range_protected(std::uint32_t from, std::uint32_t len) const noexcept;
    void warn_once(std::uint8_t opcode, const std::string& kind, const std::string& message);

    Config config_;
    Diagnostics& diag_;
    Scheduler& sched_;
    Line* wp_;
    std::vector<std::uint8_t> mem_;
    std::uint8_t sr_ = 0;  // non-volatile bits and WEL (WIP comes from busy_until_)
    bool powered_down_ = false;

    // The command under way (since chip select fell).
    bool selected_ = false;
    std::vector<std::uint8_t> bytes_;  // opcode and the bytes after it (up to the data)
    std::uint32_t cursor_ = 0;         // READ: next address; PAGE PROGRAM: offset in page
    std::size_t received_ = 0;         // bytes since chip select fell
    bool ignoring_ = false;
    double sck_hz_ = 0;
    bool mode_warned_ = false;

    // The page buffer of a PAGE PROGRAM (which bytes were written).
    std::array<std::uint8_t, kPage> page_{};
    std::array<bool, kPage> page_written_{};

    // The operation running (WIP = 1 until busy_until_).
    Op op_ = Op::None;
    std::uint32_t op_addr_ = 0;
    std::uint8_t op_status_ = 0;
    std::array<std::uint8_t, kPage> op_page_{};  // the page buffer the program writes
    std::array<bool, kPage> op_written_{};
    Picoseconds busy_until_ = 0;
    Scheduler::Handle done_{};
    std::uint64_t operations_ = 0, refused_ = 0;
    std::vector<std::pair<std::string, std::uint8_t>> warned_;
};

}  // namespace tw
