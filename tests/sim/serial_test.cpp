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
#include <string>

#include "support/programs.hpp"

extern char** environ;

namespace {

// The board in a child process, its stderr on a pipe.
class BoardProcess {
public:
    explicit BoardProcess(const std::string& serial) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const std::string elf = tw::test::program_path("echo");
        std::string a0 = TARNWICK_SIM_EXE, a1 = "--serial", a2 = serial, a3 = "--time", a4 = "60",
                    a5 = "--lcd", a6 = "none";
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(),
                        a4.data(), a5.data(), a6.data(), const_cast<char*>(elf.c_str()),
                        nullptr};
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        err_ = fds[0];
    }
    ~BoardProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        close(err_);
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

TEST(SerialPortOption, BadEndpointIsAUsageError) {
    const std::string cmd = std::string(TARNWICK_SIM_EXE) + " --serial com1 --time 1 --lcd none " +
                            tw::test::program_path("echo") + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
