#include "app/output_file.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>

#include "app/options.hpp"

namespace tw {

void OutputFile::open(const std::string& option, const std::string& path) {
    option_ = option;
    path_ = path;
    if (path == "-") {
        stream_ = &std::cout;
        return;
    }
    std::error_code ec;
    created_ = !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    file_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file_) {
        created_ = false;
        throw cli::UsageError(
            fmt::format("{}: cannot write '{}': {}", option, path, std::strerror(errno)));
    }
    stream_ = &file_;
}

bool OutputFile::close() {
    if (stream_ == nullptr) {
        return true;
    }
    stream_->flush();
    bool ok = static_cast<bool>(*stream_);
    if (stream_ == &file_) {
        file_.close();
        ok = ok && !file_.fail();
    }
    stream_ = nullptr;
    if (!ok) {
        std::cerr << fmt::format("tarnwick-sim: {}: writing '{}' failed\n", option_, path_);
    }
    return ok;
}

void OutputFile::discard() {
    if (stream_ == &file_) {
        file_.close();
    }
    if (created_) {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        created_ = false;
    }
    stream_ = nullptr;
}

void OutputFile::restart() {
    if (stream_ == &file_) {
        file_.close();
        file_.open(path_, std::ios::out | std::ios::trunc | std::ios::binary);
    }
}

}  // namespace tw
