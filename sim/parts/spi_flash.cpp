/*
 * Models a serial NOR flash at the level of whole SPI bytes. Selecting the part opens a command;
 * exchange() takes the opcode, decides at once whether the command is to be ignored, then collects
 * the header and answers reads byte by byte. Changes to the part's state wait for deselection,
 * when end_of_command() checks length, write enable and protection. An accepted program, erase or
 * status write becomes the one pending operation, and the memory or status register changes when
 * the scheduler calls finish(). Until then the part is busy and answers nothing but status reads.
 */
#include "parts/spi_flash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/line.hpp"

namespace tw {

namespace {
constexpr std::uint8_t kReadId = 0x9F, kRead = 0x03, kFastRead = 0x0B, kReadStatus = 0x05,
                       kWriteEnable = 0x06, kWriteDisable = 0x04, kWriteStatus = 0x01,
                       kPageProgram = 0x02, kSectorErase = 0x20, kBlockErase32 = 0x52,
                       kBlockErase64 = 0xD8, kChipErase = 0xC7, kChipErase2 = 0x60,
                       kPowerDown = 0xB9, kReleasePowerDown = 0xAB, kManufacturerId = 0x90;
// The bits a status write may change. The write-enable latch and the busy flag are left out, so a
// master cannot set them this way.
constexpr std::uint8_t kStatusWritable =
    SpiNorFlash::kBp | SpiNorFlash::kTb | SpiNorFlash::kSec | SpiNorFlash::kSrp0;

// An opcode missing here is ignored until deselection, so a new command needs an entry here as
// well as its cases in exchange() and end_of_command().
bool known(std::uint8_t op) {
    switch (op) {
        case kReadId:
        case kRead:
        case kFastRead:
        case kReadStatus:
        case kWriteEnable:
        case kWriteDisable:
        case kWriteStatus:
        case kPageProgram:
        case kSectorErase:
        case kBlockErase32:
        case kBlockErase64:
        case kChipErase:
        case kChipErase2:
        case kPowerDown:
        case kReleasePowerDown:
        case kManufacturerId:
            return true;
        default:
            return false;
    }
}
}  // namespace

SpiNorFlash::SpiNorFlash(Config config, Diagnostics& diag, Scheduler& sched, Line* wp)
    : config_(std::move(config)), diag_(diag), sched_(sched), wp_(wp) {
    // A power of two lets addresses wrap with a simple mask and gives an exact capacity code. The
    // lower limit leaves room for the largest block erase, and the upper one is what three address
    // bytes can reach.
    if (!std::has_single_bit(config_.size) || config_.size < (64u << 10) ||
        config_.size > (16u << 20)) {
        throw std::invalid_argument(fmt::format(
            "an SPI NOR flash of {} bytes: the size must be a power of two from 64 KiB to 16 MiB",
            config_.size));
    }
    // 0xFF is the erased state: programming can clear bits from it but not set them.
    mem_.assign(config_.size, 0xFF);
}

SpiNorFlash::~SpiNorFlash() {
    // The pending event calls finish() on this object, so it must not outlive it.
    sched_.cancel(done_);
}

void SpiNorFlash::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(
            fmt::format("cannot read the SPI flash contents {}: {}", path, std::strerror(errno)));
    }
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    // The size is checked before mem_ is replaced, so a failed load leaves the old contents in
    // place, and mem_ keeps the size that the address masks rely on.
    if (data.size() != config_.size) {
        throw std::runtime_error(fmt::format(
            "the SPI flash contents {} hold {} bytes; the part holds {} bytes", path, data.size(),
            config_.size));
    }
    mem_ = std::move(data);
}

void SpiNorFlash::save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) {
        out.write(reinterpret_cast<const char*>(mem_.data()),
                  static_cast<std::streamsize>(mem_.size()));
    }
    if (!out) {
        throw std::runtime_error(
            fmt::format("cannot write the SPI flash contents {}: {}", path, std::strerror(errno)));
    }
}

std::uint8_t SpiNorFlash::capacity_code() const noexcept {
    // The code is the base-2 logarithm of the size: 1 MiB is 2^20 bytes, giving 20 (0x14).
    return static_cast<std::uint8_t>(std::countr_zero(config_.size));
}

std::uint8_t SpiNorFlash::status() const noexcept {
    // The busy flag is worked out from the pending operation and not stored in sr_, so the two
    // cannot disagree.
    return static_cast<std::uint8_t>(sr_ | (busy() ? kWip : 0u));
}

bool SpiNorFlash::busy() const noexcept {
    return op_ != Op::None;
}

bool SpiNorFlash::range_protected(std::uint32_t from, std::uint32_t len) const noexcept {
    const unsigned bp = (sr_ & kBp) >> 2;
    if (bp == 0) {
        return false;
    }
    const std::uint64_t unit = (sr_ & kSec) != 0 ? kSector : 64u * 1024u;
    const std::uint64_t cap = (sr_ & kSec) != 0 ? 32u * 1024u : config_.size;
    // Each step of BP doubles the area. With BP = 3 and SEC = 0 it is 64 KiB << 2 = 256 KiB; on a
    // 1 MiB part with TB = 0 that protects 0xC0000 to the end, with TB = 1 the first 256 KiB.
    const std::uint64_t area = std::min<std::uint64_t>({unit << (bp - 1), cap, config_.size});
    const std::uint64_t lo = (sr_ & kTb) != 0 ? 0 : config_.size - area;
    const std::uint64_t hi = lo + area;
    // Overlap of two half-open ranges: touching one protected byte is enough. The sum is 64 bits
    // wide so that it cannot wrap.
    return std::uint64_t{from} < hi && std::uint64_t{from} + len > lo;
}

bool SpiNorFlash::is_protected(std::uint32_t addr) const noexcept {
    return range_protected(addr & (config_.size - 1), 1);
}

// Warns once for each pair of kind and opcode, so a polling or retrying master does not flood the
// diagnostics. Callers count refusals themselves, before this, so repeats still count.
void SpiNorFlash::warn_once(std::uint8_t opcode, const std::string& kind,
                            const std::string& message) {
    for (const auto& w : warned_) {
        if (w.first == kind && w.second == opcode) {
            return;
        }
    }
    warned_.emplace_back(kind, opcode);
    diag_.warn(kind, fmt::format("{}: {}", config_.name, message));
}

void SpiNorFlash::select(bool selected) {
    // Repeating the present level must not restart a command or run it twice.
    if (selected == selected_) {
        return;
    }
    selected_ = selected;
    if (selected) {
        bytes_.clear();
        received_ = 0;
        cursor_ = 0;
        ignoring_ = false;
        // Marks left from an earlier page program would otherwise write its old bytes again; page_
        // itself needs no clearing, as unmarked bytes are not used.
        page_written_.fill(false);
        return;
    }
    // Commands that change state take effect here, on deselection. A selection without a byte, or
    // one whose opcode was turned down, has no effect.
    if (received_ > 0 && !ignoring_) {
        end_of_command();
    }
}

void SpiNorFlash::clock(unsigned mode, double sck_hz) {
    sck_hz_ = sck_hz;
    if (mode == 1 || mode == 2) {
        warn_once(static_cast<std::uint8_t>(mode), "spi-flash-mode",
                  fmt::format("SPI mode {} (CPOL = {}, CPHA = {}); the part works in modes 0 "
                              "and 3 and samples on the other edges",
                              mode, mode >> 1, mode & 1u));
    }
}

// Needs the opcode and three address bytes in bytes_. Bits above the size drop out: on a 1 MiB
// part 0x123456 becomes 0x023456.
std::uint32_t SpiNorFlash::address() const noexcept {
    const std::uint32_t a = (std::uint32_t{bytes_[1]} << 16) | (std::uint32_t{bytes_[2]} << 8) |
                            bytes_[3];
    return a & (config_.size - 1);
}

std::optional<std::uint8_t> SpiNorFlash::exchange(std::uint8_t mosi) {
    if (!selected_) {
        return std::nullopt;
    }
    // received_ counts every byte of the selection, while bytes_ keeps just the opcode and header;
    // the length checks at the end depend on the full count.
    const std::size_t i = received_++;
    if (i == 0) {
        bytes_.push_back(mosi);
        if (powered_down_ && mosi != kReleasePowerDown) {
            ignoring_ = true;
            warn_once(mosi, "spi-flash-power-down",
                      fmt::format("command 0x{:02X} while powered down: ignored (only 0xAB "
                                  "wakes the part)",
                                  mosi));
        } else if (busy() && mosi != kReadStatus) {
            ignoring_ = true;
            ++refused_;
            warn_once(mosi, "spi-flash-busy",
                      fmt::format("command 0x{:02X} while a program or erase runs (WIP = 1): "
                                  "ignored",
                                  mosi));
        } else if (!known(mosi)) {
            ignoring_ = true;
            warn_once(mosi, "spi-flash-command",
                      fmt::format("unknown command 0x{:02X}: ignored", mosi));
        }
        // The plain read has its own, separate clock limit. Exceeding a limit brings a warning,
        // but the command still runs.
        const double limit = mosi == kRead ? config_.max_read_hz : config_.max_hz;
        if (!ignoring_ && sck_hz_ > limit) {
            warn_once(mosi, "spi-flash-too-fast",
                      fmt::format("command 0x{:02X} at SCK {:.3f} MHz; rated up to {:.3f} MHz", mosi,
                                  sck_hz_ / 1e6, limit / 1e6));
        }
        return std::nullopt;
    }
    if (ignoring_) {
        return std::nullopt;
    }
    const std::uint8_t op = bytes_[0];
    // n includes the opcode, so header(4) stores three address bytes and drops whatever follows.
    const auto header = [&](std::size_t n) {
        if (bytes_.size() < n) {
            bytes_.push_back(mosi);
        }
    };
    switch (op) {
        case kReadId: {
            const std::uint8_t id[3] = {config_.manufacturer, config_.memory_type, capacity_code()};
            return id[(i - 1) % 3];
        }
        case kReadStatus:
            // Evaluated anew for each byte, so a master may hold the part selected and watch the
            // busy flag fall.
            return status();
        case kRead:
        case kFastRead: {
            // The fast read has one dummy byte after the address, so its data starts at byte 5
            // rather than 4.
            const std::size_t first = op == kRead ? 4 : 5;
            if (i < first) {
                header(4);
                if (i == 3) {
                    cursor_ = address();
                }
                return std::nullopt;
            }
            const std::uint8_t v = mem_[cursor_];
            cursor_ = (cursor_ + 1) & (config_.size - 1);
            return v;
        }
        case kPageProgram:
            if (i < 4) {
                header(4);
                if (i == 3) {
                    // Only the offset within the page matters here. Data running past the page end
                    // wraps to its start, and a later byte replaces an earlier one at the same
                    // offset.
                    cursor_ = address() % kPage;
                }
                return std::nullopt;
            }
            page_[cursor_] = mosi;
            page_written_[cursor_] = true;
            cursor_ = (cursor_ + 1) % kPage;
            return std::nullopt;
        case kWriteStatus:
            header(3);
            return std::nullopt;
        case kSectorErase:
        case kBlockErase32:
        case kBlockErase64:
            header(4);
            return std::nullopt;
        case kReleasePowerDown:
            return i >= 4 ? std::optional<std::uint8_t>(device_id()) : std::nullopt;
        case kManufacturerId: {
            if (i < 4) {
                header(4);
                return std::nullopt;
            }
            // The lowest address bit picks which ID comes first, and the two then alternate. For
            // address 0, byte 4 has even = true and device_first = false, so the manufacturer is
            // sent, then the device ID at byte 5.
            const bool device_first = (bytes_[3] & 1u) != 0;
            const bool even = (i - 4) % 2 == 0;
            return even == device_first ? device_id() : config_.manufacturer;
        }
        default:
            return std::nullopt;
    }
}

// Tests the latch without clearing it. Callers check the length first, so a command of the wrong
// length is dropped without counting as refused.
bool SpiNorFlash::writable_now(std::uint8_t opcode) {
    if ((sr_ & kWel) == 0) {
        ++refused_;
        warn_once(opcode, "spi-flash-not-write-enabled",
                  fmt::format("command 0x{:02X} without WRITE ENABLE first (WEL = 0): ignored",
                              opcode));
        return false;
    }
    return true;
}

void SpiNorFlash::end_of_command() {
    const std::uint8_t op = bytes_[0];
    // A refusal for protection also clears the write-enable latch, so the master has to send WRITE
    // ENABLE again before the next attempt.
    const auto refuse_protected = [&](std::uint32_t from, std::uint32_t len) {
        if (!range_protected(from, len)) {
            return false;
        }
        ++refused_;
        sr_ = static_cast<std::uint8_t>(sr_ & ~kWel);
        warn_once(op, "spi-flash-protected",
                  fmt::format("command 0x{:02X} at 0x{:06X} hits the area the status register "
                              "protects (BP = {}, TB = {}): nothing changed",
                              op, from, (sr_ & kBp) >> 2, (sr_ & kTb) != 0 ? 1 : 0));
        return true;
    };
    switch (op) {
        case kWriteEnable:
            // The exact length is part of the command: a stray extra byte makes it void.
            if (received_ == 1) {
                sr_ = static_cast<std::uint8_t>(sr_ | kWel);
            }
            break;
        case kWriteDisable:
            if (received_ == 1) {
                sr_ = static_cast<std::uint8_t>(sr_ & ~kWel);
            }
            break;
        case kPowerDown:
            if (received_ == 1) {
                powered_down_ = true;
            }
            break;
        case kReleasePowerDown:
            powered_down_ = false;
            break;
        case kWriteStatus:
            if ((received_ == 2 || received_ == 3) && writable_now(op)) {
                // The pin matters only together with SRP0; with no line attached the status
                // register stays writable.
                if ((sr_ & kSrp0) != 0 && wp_ != nullptr && !wp_->level()) {
                    ++refused_;
                    sr_ = static_cast<std::uint8_t>(sr_ & ~kWel);
                    warn_once(op, "spi-flash-protected",
                              "WRITE STATUS with SRP0 = 1 and /WP low: status register kept");
                    break;
                }
                op_status_ = bytes_[1];
                start(Op::StatusWrite, config_.status_write);
            }
            break;
        case kPageProgram: {
            // Five bytes are the opcode, three address bytes and at least one data byte.
            if (received_ < 5 || !writable_now(op)) {
                break;
            }
            const std::uint32_t page = address() & ~(kPage - 1);
            if (!refuse_protected(page, kPage)) {
                op_addr_ = page;
                // Copies are needed because selecting the part again, for instance to poll the
                // status, clears page_written_ while the program is still pending.
                op_page_ = page_;
                op_written_ = page_written_;
                start(Op::Program, config_.page_program);
            }
            break;
        }
        case kSectorErase:
        case kBlockErase32:
        case kBlockErase64: {
            if (received_ != 4 || !writable_now(op)) {
                break;
            }
            const std::uint32_t unit = op == kSectorErase     ? kSector
                                       : op == kBlockErase32 ? 32u * 1024u
                                                             : 64u * 1024u;
            // Any address inside the unit selects it: 0x012345 with a 32 KiB erase gives 0x010000.
            const std::uint32_t from = address() & ~(unit - 1);
            if (!refuse_protected(from, unit)) {
                op_addr_ = from;
                start(op == kSectorErase     ? Op::SectorErase
                      : op == kBlockErase32 ? Op::Block32Erase
                                            : Op::Block64Erase,
                      op == kSectorErase     ? config_.sector_erase
                      : op == kBlockErase32 ? config_.block_erase_32k
                                            : config_.block_erase_64k);
            }
            break;
        }
        case kChipErase:
        case kChipErase2:
            // The range is the whole part, so any protected area at all blocks a chip erase.
            if (received_ == 1 && writable_now(op) && !refuse_protected(0, config_.size)) {
                op_addr_ = 0;
                start(Op::ChipErase, config_.chip_erase);
            }
            break;
        default:
            break;
    }
}

// Only records the operation and its end time. Memory keeps its old contents until finish(), and
// one slot is enough because exchange() turns down everything but status reads meanwhile.
void SpiNorFlash::start(Op op, Picoseconds busy) {
    op_ = op;
    busy_until_ = sched_.now() + busy;
    done_ = sched_.at(busy_until_, [this] { finish(); });
}

void SpiNorFlash::finish() {
    // The event has fired, so the handle is dropped and the destructor has nothing stale to
    // cancel.
    done_ = {};
    const auto erase = [&](std::uint32_t len) {
        std::fill_n(mem_.begin() + op_addr_, len, std::uint8_t{0xFF});
    };
    switch (op_) {
        case Op::Program:
            for (std::uint32_t k = 0; k < kPage; ++k) {
                if (op_written_[k]) {
                    // Programming can only turn ones into zeros: 0xF0 programmed with 0x3C leaves
                    // 0x30. Setting bits again takes an erase.
                    mem_[op_addr_ + k] &= op_page_[k];
                }
            }
            break;
        case Op::SectorErase:
            erase(kSector);
            break;
        case Op::Block32Erase:
            erase(32u * 1024u);
            break;
        case Op::Block64Erase:
            erase(64u * 1024u);
            break;
        case Op::ChipErase:
            erase(config_.size);
            break;
        case Op::StatusWrite:
            sr_ = static_cast<std::uint8_t>((sr_ & ~kStatusWritable) | (op_status_ & kStatusWritable));
            break;
        case Op::None:
            break;
    }
    ++operations_;
    op_ = Op::None;
    // Every finished operation uses up the write enable, so the next one needs its own.
    sr_ = static_cast<std::uint8_t>(sr_ & ~kWel);
}

}  // namespace tw
