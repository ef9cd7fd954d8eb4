// Loading executables, and refusing what is not one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/elf_image.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

std::string scratch(const std::string& name, const std::vector<char>& bytes) {
    fs::create_directories(TARNWICK_TEST_TMP);
    const std::string p = std::string(TARNWICK_TEST_TMP) + "/" + name;
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
}

std::vector<char> program_bytes() {
    std::ifstream in(test::program_path("calls"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ElfImage, LoadsSegmentsEntryAndSymbols) {
    const auto img = ElfImage::load(test::program_path("calls"));
    EXPECT_EQ(img.entry() & ~1u, img.address_of("reset") & ~1u);
    ASSERT_FALSE(img.segments().empty());
    EXPECT_EQ(img.segments().front().paddr, 0x08000000u);
    EXPECT_TRUE(img.find("sum5"));
    EXPECT_EQ(img.describe((img.address_of("sum5") & ~1u) + 2), "sum5+0x2");
}

struct BadCase {
    const char* name;
    std::vector<char> (*make)();
    const char* reason;
};

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, IsRefusedWithAReason) {
    const auto& c = GetParam();
    const std::string path = scratch(c.name, c.make());
    try {
        ElfImage::load(path);
        FAIL() << "loaded";
    } catch (const ElfError& e) {
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadInput,
    ::testing::Values(BadCase{"garbage", [] { return std::vector<char>(300, 'x'); }, "not an ELF"},
                      BadCase{"empty", [] { return std::vector<char>{}; }, "not an ELF"},
                      BadCase{"truncated",
                              [] {
                                  auto b = program_bytes();
                                  b.resize(b.size() / 4);
                                  return b;
                              },
                              "truncated"},
                      BadCase{"other_machine",
                              [] {
                                  auto b = program_bytes();
                                  b[18] = 62;  // e_machine: x86-64
                                  b[19] = 0;
                                  return b;
                              },
                              "not a 32-bit ARM"},
                      BadCase{"not_executable",
                              [] {
                                  auto b = program_bytes();
                                  b[16] = 1;  // e_type: relocatable object
                                  return b;
                              },
                              "not an executable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElfImage, MissingFileIsNamed) {
    try {
        ElfImage::load("/nonexistent/firmware.elf");
        FAIL();
    } catch (const ElfError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/firmware.elf"), std::string::npos);
    }
}

}  // namespace
}  // namespace tw
