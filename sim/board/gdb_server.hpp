#pragma once
// A GDB remote-serial-protocol server for the virtual board's core: one
// client on a loopback TCP port, so arm-none-eabi-gdb or gdb-multiarch can
// debug the firmware ("target remote 127.0.0.1:PORT").
//
// Registers as the target description numbers them: r0-r12, sp, lr, pc (0-15),
// xpsr (16), d0-d15 (17-32), fpscr (33), msp, psp (34, 35), primask,
// basepri, faultmask, control (36-39).
//
// Simulated time goes on only while the client lets the core run
// (continue, step); a single step is charged the cost of its one
// instruction, so a debugged run is not cycle-for-cycle the free run.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine.hpp"

namespace tw {

class GdbServer {
public:
    // The core runs at most up to `end_time` (absolute cycles).
    GdbServer(Machine& machine, Cycles end_time);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    // Listens on 127.0.0.1:port (0: a free port the system picks) and
    // returns the port. Throws std::runtime_error when it cannot.
    std::uint16_t listen(std::uint16_t port);
    // Waits for the client to connect.
    void accept_client();
    // Takes a client already connected on `fd` (any stream socket; the
    // server closes it), instead of listening for one.
    void attach(int fd);

    enum class Outcome { Killed, Detached, Disconnected };
    // Serves the client until it kills the run, detaches or goes away.
    Outcome serve();

    // The last run's end (Time until the core has run).
    EndReason last_end() const noexcept { return last_end_; }
    // Simulated time a continue runs in one go before looking for a
    // Ctrl-C from the client.
    Cycles slice = from_ms(1);
    // Messages for the user (connection, stops); none by default.
    std::function<void(const std::string&)> log;

private:
    // Transport.
    bool read_byte(char& c, int timeout_ms);   // false: disconnected (or timed out)
    std::optional<std::string> read_packet();  // nullopt: disconnected
    bool send_packet(std::string_view data);
    bool interrupt_requested();  // a 0x03 waiting from the client

    // Commands; an empty optional means no reply is sent.
    std::optional<std::string> handle(const std::string& packet);
    std::string read_registers();
    bool write_registers(std::string_view hex);
    std::optional<std::string> read_register(int n);
    bool write_register(int n, std::string_view hex);
    std::string read_mem(std::uint32_t addr, std::size_t len);
    bool write_mem(std::uint32_t addr, const std::vector<std::uint8_t>& bytes);
    std::string resume(bool step);
    std::string stop_reply(int signal, const std::string& why);
    std::string features(std::string_view args);

    Machine& m_;
    Cycles end_time_;
    bool saved_stop_on_fault_, saved_stop_on_lockup_;
    int listen_fd_ = -1;
    int fd_ = -1;
    std::string inbuf_;
    bool ack_ = true;
    bool pending_interrupt_ = false;
    bool lockup_reported_ = false;
    int last_signal_ = 5;
    EndReason last_end_ = EndReason::Time;
    std::optional<Outcome> outcome_;
    std::vector<std::uint32_t> breakpoints_;  // as the client set them
};

}  // namespace tw
