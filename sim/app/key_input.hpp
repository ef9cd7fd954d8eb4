#pragma once
// Keys typed at the terminal while the live view runs: standard input out
// of line mode and without echo (Ctrl-C still signals) for as long as the
// object lives, read without waiting.
#include <string>
#include <termios.h>

namespace tw {

class KeyInput {
public:
    // Nothing is changed when standard input is not a terminal.
    KeyInput();
    ~KeyInput();
    KeyInput(const KeyInput&) = delete;
    KeyInput& operator=(const KeyInput&) = delete;

    bool active() const noexcept { return active_; }
    // The keys typed since the last call.
    std::string pending();

private:
    bool active_ = false;
    termios saved_{};
};

}  // namespace tw
