#pragma once
// A GDB remote-serial-protocol server for the virtual board's core: one
// client on a loopback TCP port, so arm-none-eabi-gdb or gdb-multiarch can
// debug the firmware ("target remote 127.0.0.1:PORT"). This is the commands'
// part; the connection is gdb_transport.hpp's, the packets gdb_packet.hpp's.
//
// Registers as the target description numbers them: r0-r12, sp, lr, pc (0-15),
// xpsr (16), d0-d15 (17-32), fpscr (33), msp, psp (34, 35), primask,
// basepri, faultmask, control (36-39).
//
// Simulated time goes on only while the client lets the core run
// (continue, step); a single step is charged the cost of its one
// instruction, so a debugged run is not cycle-for-cycle the free run.
//
// At the time limit the client gets a stop (SIGTRAP, with a console note);
// resuming from there ends the run ("W00": the program exited), unless
// "monitor time" moved the limit. Hardware watchpoints (Z2 write, Z3 read,
// Z4 access) use at most four comparators, as the Cortex-M4's DWT has; the
// stop comes a few instructions after the access, as the core's imprecise
// watchpoint event does, or, after "monitor watch precise on", before a
// write to SRAM executes.
// "target extended-remote" is served: "run" (vRun, R) starts the board
// afresh. Monitor commands: help, reset [halt], time [S|+S], warnings,
// watch precise on|off, and those of the board around the server
// (board_monitor).
//
// Flash is flash, as a probe sees it: the memory map (qXfer:memory-map)
// gives its sectors, GDB's "load" erases and programs them (vFlashErase,
// vFlashWrite, vFlashDone), and M/X writes to flash program it as a probe
// does (the sector's other bytes kept). What flash holds is what a reset
// boots; the board around the server carries it across its restarts.
//
// Every resume (c, s, C, S, vCont with c, s or their signal forms) gets
// exactly one stop reply; a Ctrl-C that comes after the core has stopped
// is dropped.
//
// The debugger's memory accesses reach the peripherals as the chip's debug
// port makes them (a read of USART DR or of I2C SR1/SR2 has the effects a
// read has on the chip); they are never the firmware's warnings and never
// in the register trace.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine.hpp"
#include "debug/gdb_packet.hpp"
#include "debug/gdb_transport.hpp"

namespace tw {

class GdbServer {
public:
    // The core runs at most up to `end_time` (absolute cycles).
    GdbServer(Machine& machine, Picoseconds end_time);

    // What the board around the server does for it (all optional).
    // restart: a fresh board at power-on (run, monitor reset); returns its
    //   core. Without it restarting is refused.
    // on_resume: the core is about to run (pacing starts over).
    // on_slice: after each slice of a run (live view, pacing).
    // stop_requested: the user asked the board to end (SIGINT, SIGTERM):
    //   the signal's number, else 0.
    std::function<Machine&()> restart;
    std::function<void()> on_resume, on_slice;
    std::function<int()> stop_requested;  // the signal, 0 for none
    // board_monitor: the monitor commands of the board around the core
    //   (its parts and logs): what it says to `command`, or nullopt for a
    //   command it does not have; board_monitor_help: their lines of help.
    std::function<std::optional<std::string>(const std::string& command)> board_monitor;
    std::string board_monitor_help;
    // Sizes of the flash sectors from the start of flash, in order (the
    // memory map's erase blocks); empty: flash is one block.
    std::vector<std::uint32_t> flash_sectors;
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    // Listens on 127.0.0.1:port (0: a free port the system picks) and
    // returns the port. Throws std::runtime_error when it cannot.
    std::uint16_t listen(std::uint16_t port);
    // Waits for a client to connect. After a session that ended with a
    // detach or a disconnect, another client may connect while the board
    // runs on (client_waiting() says when one has): serve() again.
    void accept_client();
    bool client_waiting() const { return transport_.client_waiting(); }
    // Takes a client already connected on `fd` (any stream socket; the
    // server closes it), instead of listening for one.
    void attach(int fd);

    // Killed: "kill"; Detached: "detach" (the board runs on); Disconnected:
    // the client went away; Ended: the run ended at the time limit and the
    // client was told; Interrupted: stop_requested.
    enum class Outcome { Killed, Detached, Disconnected, Ended, Interrupted };
    // Serves the client until it kills the run, detaches or goes away. The
    // client finds the core stopped; when it has gone, its breakpoints and
    // watchpoints are removed (the board may run on without it).
    Outcome serve();

    // The time limit, as "monitor time" may have moved it.
    Picoseconds end_time() const noexcept { return end_time_; }
    Machine& machine() noexcept { return *m_; }
    // Largest packet the server takes (announced as PacketSize); longer
    // ones are refused and the stream resynchronised at the next '$'.
    static constexpr std::size_t kMaxPacket = GdbPacketChannel::kMaxPacket;
    static constexpr std::size_t kMaxWatchpoints = 4;

    // The last run's end (Time until the core has run).
    EndReason last_end() const noexcept { return last_end_; }
    // Simulated time a continue runs in one go before looking for a
    // Ctrl-C from the client.
    Picoseconds slice = from_ms(1);
    // Messages for the user (connection, stops); none by default.
    std::function<void(const std::string&)> log;

private:
    bool send_packet(std::string_view data) { return channel_.send_packet(data); }
    bool interrupt_requested();  // a 0x03 from the client (or the client went away)

    // Commands; an empty optional means no reply is sent.
    std::optional<std::string> handle(const std::string& packet);
    std::string read_registers();
    bool write_registers(std::string_view hex);
    std::optional<std::string> read_register(int n);
    bool write_register(int n, std::string_view hex);
    std::string read_mem(std::uint32_t addr, std::size_t len);
    bool write_mem(std::uint32_t addr, const std::vector<std::uint8_t>& bytes);
    std::optional<std::string> resume(bool step);  // nullopt: no reply
    std::string stop_reply(int signal, const std::string& why);
    std::string features(std::string_view args);
    std::string memory_map_xml() const;
    // The sector [base, base + size) of flash holding addr, if any.
    std::optional<AddressWindow> flash_sector(std::uint32_t addr) const;
    std::string flash_erase(std::string_view args);
    std::string flash_write(std::string_view args);
    std::string memory_crc(std::string_view args);
    std::optional<std::string> vcont(std::string_view actions);
    std::optional<std::string> watchpoint(std::string_view packet);
    std::string monitor(const std::string& command);
    std::string do_restart();
    void end_session();
    void console(const std::string& text);  // "O" packets

    Machine* m_;
    Picoseconds end_time_;
    bool saved_stop_on_fault_, saved_stop_on_lockup_;
    GdbTransport transport_;
    GdbPacketChannel channel_{transport_};
    bool lockup_reported_ = false;
    int last_signal_ = 5;
    EndReason last_end_ = EndReason::Time;
    std::optional<Outcome> outcome_;
    std::vector<std::uint32_t> breakpoints_;  // as the client set them
    struct Watch {
        std::uint32_t addr, len;
        Machine::WatchKind kind;
    };
    std::vector<Watch> watches_;
    bool extended_ = false;
    bool precise_ = false;  // monitor watch precise
    bool at_limit_reported_ = false;
    bool killed_ = false;  // vKill in extended mode
    bool exited_ = false;  // the run ended (W00 sent)
    std::optional<std::uint32_t> watch_resume_pc_;
};

}  // namespace tw
