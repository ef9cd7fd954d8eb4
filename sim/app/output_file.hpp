#pragma once
// An output named on the command line (--report, --trace, --vcd, --junit):
// a file, or standard output for "-". Opened before the run, so a bad path
// fails at once; closing says whether every write reached it.
#include <fstream>
#include <ostream>
#include <string>

namespace tw {

class OutputFile {
public:
    OutputFile() = default;
    // Throws cli::UsageError when the file cannot be created.
    void open(const std::string& option, const std::string& path);
    bool is_open() const noexcept { return stream_ != nullptr; }
    std::ostream& stream() { return *stream_; }
    // Flushes; a one-line message on standard error if the writes failed.
    bool close();
    // Starts the file again (a board restarted by the debugger).
    void restart();
    // The run was refused after all: the file is closed (if it is still
    // open) and, if this created it, removed.
    void discard();

private:
    std::string option_, path_;
    bool created_ = false;  // the file did not exist before open()
    std::ofstream file_;
    std::ostream* stream_ = nullptr;
};

}  // namespace tw
