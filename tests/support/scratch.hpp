#pragma once
// Files a test writes (reports, traces, waveforms, programs it makes): each
// test has a directory of its own in the build tree,
// TARNWICK_TEST_TMP/<suite>.<test>, emptied when the test starts. A test that
// passes leaves nothing behind; one that fails keeps its files and prints
// where they are beside its failure. CTest runs every test in a process of
// its own, so no two running tests share a directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace tw::test {

// The directory of the test `info` (a parameterized case's '/' becomes '_').
inline std::filesystem::path scratch_dir_of(const ::testing::TestInfo& info) {
    std::string test = std::string(info.test_suite_name()) + "." + info.name();
    for (char& c : test) {
        if (c == '/') {
            c = '_';
        }
    }
    return std::filesystem::path(TARNWICK_TEST_TMP) / test;
}

class ScratchFiles : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo& info) override {
        std::error_code ec;
        std::filesystem::remove_all(scratch_dir_of(info), ec);  // an earlier failed run's
    }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        const auto dir = scratch_dir_of(info);
        std::error_code ec;
        if (!std::filesystem::exists(dir, ec)) {
            return;
        }
        if (info.result()->Failed()) {
            std::printf("%s.%s: its files are kept in %s\n", info.test_suite_name(), info.name(),
                        dir.c_str());
            std::fflush(stdout);
        } else {
            std::filesystem::remove_all(dir, ec);
        }
    }
};

// Installed before main() runs the tests; GoogleTest owns its listeners.
inline const bool kScratchFilesInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ScratchFiles);
    return true;
}();

// A path for the file `name` in the running test's own directory.
inline std::string scratch_path(const std::string& name) {
    (void)kScratchFilesInstalled;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto dir = info ? scratch_dir_of(*info) : std::filesystem::path(TARNWICK_TEST_TMP);
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

}  // namespace tw::test
