#pragma once
// Snapshots of a run (--snapshot-at, --restore; docs/snapshots.md).
//
// A snapshot names the run and the moment: the image (a digest of what it
// loads), the board options, the simulated time; and it holds the board's
// state at that moment: the core's registers (core, special and FPU), a
// digest of every memory (SRAM, flash), and every simulated figure of the
// report (display, LCD, shaft, buses, console, warnings, faults).
//
// The board is deterministic, so a restore runs it again from power-on to
// the snapshot's time with the same image and options and then checks,
// value by value, that it holds the saved state before it runs on: a
// snapshot is a reproduction that cannot drift silently. A snapshot of
// another image or other board options is refused before anything runs.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>

#include "board/board.hpp"
#include "core/elf_image.hpp"
#include "core/time.hpp"

namespace tw {

inline constexpr const char* kSnapshotFormat = "tarnwick-snapshot";
inline constexpr int kSnapshotVersion = 1;

// A snapshot that cannot be read or does not fit this run: what() is one line.
class SnapshotError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// 64-bit FNV-1a of `bytes`, as 16 hex digits.
std::string fnv1a_hex(std::span<const std::uint8_t> bytes);

// What identifies the image: a digest of each segment it loads (address,
// size and bytes), so that a rebuilt image with other code is told apart
// from the same one at another path.
nlohmann::json image_identity(const ElfImage& image);

// The board options that decide the run, as JSON (equal options, equal JSON).
nlohmann::json options_identity(const BoardOptions& options);

// The board's state now: core registers, memory digests and the report's
// simulated figures.
nlohmann::json board_state(Board& board);

// The whole snapshot of `board` now, taken by a run cut at `at` (the
// board's time may lie a little past it: the end of an instruction).
nlohmann::json make_snapshot(Board& board, const ElfImage& image, Picoseconds at);

// Reads and checks a snapshot file against this run's image and options;
// throws SnapshotError naming the file and what does not fit.
nlohmann::json read_snapshot(const std::string& path, const ElfImage& image,
                             const BoardOptions& options);

// The time the run that took it was cut at.
Picoseconds snapshot_time(const nlohmann::json& snapshot);

// The first value where `now` (board_state) differs from the saved state, as
// "/core/r3: 0x00000004 where the snapshot holds 0x00000005"; empty when
// they are equal.
std::string state_difference(const nlohmann::json& saved, const nlohmann::json& now);

}  // namespace tw
