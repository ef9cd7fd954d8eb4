#pragma once
// ARM semihosting for AArch32, as a debug probe gives it: the program
// executes BKPT 0xAB with the operation in r0 and its parameter in r1 (a
// value or the address of a block of words), the host does the work and
// puts the result in r0.
//
//   0x01 SYS_OPEN      ":tt" only (the console): read modes give the
//                      handle of stdin (0), write modes stdout (1), append
//                      modes stderr (2); any other name -1 (errno ENOENT)
//   0x02 SYS_CLOSE     0 for the three handles, else -1
//   0x03 SYS_WRITEC    the character at [r1] to stdout
//   0x04 SYS_WRITE0    the NUL-terminated string at r1 to stdout
//   0x05 SYS_WRITE     [handle, buffer, length]: to stdout or stderr; r0 the
//                      bytes not written (0; the length for another handle)
//   0x06 SYS_READ      [handle, buffer, length]: stdin is at its end: r0 =
//                      the length (nothing read)
//   0x07 SYS_READC     -1 (no input)
//   0x08 SYS_ISERROR   [status]: 1 when it is negative
//   0x09 SYS_ISTTY     [handle]: 1 for the three handles, else -1
//   0x0A SYS_SEEK      -1;  0x0C SYS_FLEN  0 (a terminal has no length)
//   0x10 SYS_CLOCK     centiseconds of simulated time since power-up
//   0x11 SYS_TIME      simulated seconds since power-up (the board's clock
//                      starts at 1970-01-01 00:00:00: no host time, so that
//                      runs repeat)
//   0x13 SYS_ERRNO     the last error of these calls
//   0x15 SYS_GET_CMDLINE  [buffer, length]: an empty command line
//   0x16 SYS_HEAPINFO  [[4 words]]: zeros (the program's own defaults)
//   0x18 SYS_EXIT      r1 the reason: ADP_Stopped_ApplicationExit
//                      (0x20026) ends the program with status 0, any other
//                      reason with 1
//   0x20 SYS_EXIT_EXTENDED  [reason, subcode]: ApplicationExit ends it with
//                      status subcode, any other reason with 1
//   0x30 SYS_ELAPSED   [2 words]: microseconds of simulated time (64 bits)
//   0x31 SYS_TICKFREQ  1000000
// Other operations (files, SYS_SYSTEM, SYS_TMPNAM, ...) give -1 with a
// warning. The calls take no simulated time: the core is stopped while a
// probe answers.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"

namespace tw {

class Machine;

class Semihosting {
public:
    enum : std::uint32_t {
        kOpen = 0x01, kClose = 0x02, kWriteC = 0x03, kWrite0 = 0x04, kWrite = 0x05,
        kRead = 0x06, kReadC = 0x07, kIsError = 0x08, kIsTty = 0x09, kSeek = 0x0A,
        kFlen = 0x0C, kClock = 0x10, kTime = 0x11, kErrno = 0x13, kGetCmdline = 0x15,
        kHeapInfo = 0x16, kExit = 0x18, kExitExtended = 0x20, kElapsed = 0x30, kTickFreq = 0x31
    };
    static constexpr std::uint32_t kApplicationExit = 0x20026u;
    // The longest string SYS_WRITE0 and SYS_WRITE take at once.
    static constexpr std::size_t kMaxWrite = 1u << 20;

    struct Exit {
        int status = 0;
        std::uint32_t reason = 0;
        Picoseconds time = 0;
    };

    explicit Semihosting(Machine& machine) : m_(machine) {}

    // Answers the call the core is stopped at; the exit status when the
    // program asked to end.
    std::optional<int> call();

    // What the program writes: stream 1 stdout, 2 stderr.
    void on_output(std::function<void(int stream, std::string_view text)> listener) {
        listeners_.push_back(std::move(listener));
    }

    const std::optional<Exit>& exit() const noexcept { return exit_; }
    std::uint64_t calls() const noexcept { return calls_; }
    const std::string& out() const noexcept { return out_; }
    const std::string& err() const noexcept { return err_; }

private:
    std::uint32_t op(std::uint32_t number, std::uint32_t param);
    std::uint32_t word(std::uint32_t addr);
    void output(int stream, std::string_view text);

    Machine& m_;
    std::optional<Exit> exit_;
    std::uint64_t calls_ = 0;
    std::uint32_t errno_ = 0;
    std::string out_, err_;
    bool warned_unknown_ = false;
    std::vector<std::function<void(int, std::string_view)>> listeners_;
};

}  // namespace tw
