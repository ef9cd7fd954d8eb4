#pragma once
// Checks a run's JSON report against the report's schema in the repository
// (schema/report.schema.json, with the validator in tools/).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace tw::test {

inline ::testing::AssertionResult report_matches_schema(const std::string& report_path) {
    const std::string src = TARNWICK_SOURCE_DIR;
    const std::string cmd = "python3 " + src + "/tools/check_report.py " + src +
                            "/schema/report.schema.json '" + report_path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return ::testing::AssertionFailure() << "cannot run the validator";
    }
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    const int status = pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << out;
}

}  // namespace tw::test
