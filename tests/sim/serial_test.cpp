// The console opened to the host (--serial): a program on the host talks to
// the firmware through a pseudo-terminal or a TCP port, both ways. The
// firmware here is the small echo program (upper-cases what it receives).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/serial_port.hpp"
#include "core/line.hpp"
#include "core/scheduler.hpp"
#include "parts/terminal.hpp"
#include "support/programs.hpp"
#include "support/scratch.hpp"

extern char** environ;

namespace {

// The board in a child process, its stderr on a pipe.
class BoardProcess {
public:
    explicit BoardProcess(const std::string& serial, std::vector<std::string> more = {}) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const std::string elf = tw::test::program_path("echo");
        std::vector<std::string> args = {TARNWICK_SIM_EXE, "--serial", serial, "--time", "60",
                                         "--lcd", "none"};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(elf);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        err_ = fds[0];
    }
    ~BoardProcess() {
        stop();
        close(err_);
    }
    // SIGTERM; the exit code (128 + the signal if it was killed by one).
    int stop() {
        if (pid_ <= 0) {
            return -1;
        }
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The most memory the board has had resident so far (kB).
    long peak_memory_kb() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmHWM:", 0) == 0) {
                return std::stol(line.substr(6));
            }
        }
        return -1;
    }
    // The first stderr line that starts with `prefix`, without it ("" if the
    // process ends or says nothing like it within the guard time).
    std::string line_starting(const std::string& prefix) {
        std::string buf;
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < guard) {
            pollfd p{err_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) {
                continue;
            }
            char c;
            if (read(err_, &c, 1) != 1) {
                return "";
            }
            if (c != '\n') {
                buf.push_back(c);
                continue;
            }
            if (buf.rfind(prefix, 0) == 0) {
                return buf.substr(prefix.size());
            }
            buf.clear();
        }
        return "";
    }

private:
    pid_t pid_ = -1;
    int err_ = -1;
};

// Reads from fd until `want` has come (or the guard time is over).
std::string read_until(int fd, const std::string& want) {
    std::string got;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < guard) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        char buf[64];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

int open_endpoint(const std::string& serial, const std::string& where) {
    if (serial == "pty") {
        const int fd = open(where.c_str(), O_RDWR | O_NOCTTY);
        if (fd >= 0) {
            termios t{};
            tcgetattr(fd, &t);
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
        return fd;
    }
    const auto colon = where.rfind(':');
    if (colon == std::string::npos) {
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(where.substr(colon + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class SerialPortTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SerialPortTest, HostWritesAndReadsWhatTheFirmwareSendsBack) {
    const std::string serial = GetParam();
    BoardProcess board(serial);
    const std::string where = board.line_starting("serial: ");
    ASSERT_FALSE(where.empty()) << "the board printed no serial endpoint";
    if (serial == "pty") {
        EXPECT_EQ(where.rfind("/dev/pts/", 0), 0u) << where;
    } else {
        EXPECT_EQ(where.rfind("127.0.0.1:", 0), 0u) << where;
    }
    const int fd = open_endpoint(serial, where);
    ASSERT_GE(fd, 0) << where;
    // Two exchanges: the second shows the line stays usable both ways.
    for (const std::string sent : {"ping\n", "Tarnwick 2\n"}) {
        ASSERT_EQ(write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        std::string want = sent;
        for (auto& c : want) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(read_until(fd, want), want);
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, SerialPortTest, ::testing::Values("pty", "tcp:0"),
                         [](const auto& info) {
                             return std::string(info.param[0] == 'p' ? "Pty" : "Tcp");
                         });

// ---- the console port's bytes on their way to the line

// Two terminals on a pair of lines: the feed hands `sender` its bytes, the
// other end decodes what the line carried (115200 baud 8N1: 86.8 us a byte).
using tw::from_ms;
using tw::Picoseconds;

struct Line115200 {
    tw::Scheduler s;
    tw::Wire to_board{"to board"}, from_board{"from board"};
    tw::SerialTerminal sender{s, from_board, &to_board}, board_side{s, to_board, nullptr};
    std::string carried() const { return board_side.text(); }
};

TEST(SerialFeed, KeepsABufferfulDropsWhatComesWhileFullAndFeedsTheLineAsItCarries) {
    Line115200 l;
    tw::SerialFeed feed;
    std::string flood;
    for (int i = 0; i < 10000; ++i) {
        flood.push_back(static_cast<char>('a' + i % 26));
    }
    feed.take(flood);
    EXPECT_EQ(feed.received(), 10000u);
    EXPECT_EQ(feed.waiting(), tw::SerialFeed::kBufferBytes);
    EXPECT_EQ(feed.dropped(), 10000u - tw::SerialFeed::kBufferBytes);

    // Given 20 ms of line, the terminal gets what 20 ms carry (230 bytes and
    // the one under way at the end), no more: nothing else reaches the line
    // however long it runs after.
    feed.send(l.sender, 0, from_ms(20));
    l.s.run_until(from_ms(100));
    EXPECT_EQ(l.carried(), flood.substr(0, 231));

    // A look every 10 ms: the buffer drains at the line's rate, in order,
    // and what was dropped never comes.
    for (Picoseconds t = from_ms(100); t < from_ms(600); t += from_ms(10)) {
        feed.send(l.sender, t, t + from_ms(20));
        l.s.run_until(t + from_ms(10));
    }
    EXPECT_EQ(feed.waiting(), 0u);
    EXPECT_EQ(l.carried(), flood.substr(0, tw::SerialFeed::kBufferBytes));
    // Room again: new bytes are kept.
    feed.take("typed");
    EXPECT_EQ(feed.dropped(), 10000u - tw::SerialFeed::kBufferBytes);
    feed.send(l.sender, from_ms(600), from_ms(620));
    l.s.run_until(from_ms(700));
    EXPECT_EQ(l.carried().substr(tw::SerialFeed::kBufferBytes), "typed");
}

// A flood into the console port: the board's memory stays bounded, every
// byte is read and either carried or counted as dropped (report and
// warning), and a line typed afterwards is echoed.
TEST(SerialPortFlood, MemoryBoundedDroppedBytesCountedLineUsableAfter) {
    const std::string report = tw::test::scratch_path("flood.json");
    BoardProcess board("tcp:0", {"--report", report});
    const std::string where = board.line_starting("serial: ");
    ASSERT_FALSE(where.empty());
    const int fd = open_endpoint("tcp:0", where);
    ASSERT_GE(fd, 0);
    const std::string chunk(65536, 'a');
    std::size_t sent = 0;
    while (sent < (8u << 20)) {  // 8 MiB, as fast as the board takes them
        pollfd p{fd, POLLOUT, 0};
        ASSERT_GT(poll(&p, 1, 20000), 0) << "the board stopped reading";
        const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        }
        char sink[65536];
        while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    // Typed until it comes back (a line typed while the buffer is still full
    // is dropped, as a UART's would be).
    const std::string line = "\nafter the flood\n";
    std::string got;
    for (int i = 0; i < 200 && got.find("AFTER THE FLOOD") == std::string::npos; ++i) {
        sent += static_cast<std::size_t>(send(fd, line.data(), line.size(), MSG_NOSIGNAL));
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    EXPECT_NE(got.find("AFTER THE FLOOD"), std::string::npos);
    EXPECT_LT(board.peak_memory_kb(), 64 * 1024);
    close(fd);
    EXPECT_EQ(board.stop(), 128 + SIGTERM);
    std::ifstream in(report);
    const auto r = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["serial"]["received_bytes"], sent);
    EXPECT_GT(r["serial"]["dropped_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(r["warning_counts"]["serial-input-dropped"], 1);
}

TEST(SerialPortOption, BadEndpointIsAUsageError) {
    const std::string cmd = std::string(TARNWICK_SIM_EXE) + " --serial com1 --time 1 --lcd none " +
                            tw::test::program_path("echo") + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
