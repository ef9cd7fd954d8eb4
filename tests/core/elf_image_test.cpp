// Loading executables, and refusing what is not one.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "core/elf_image.hpp"
#include "support/programs.hpp"
#include "support/scratch.hpp"

namespace tw {
namespace {

std::string scratch(const std::string& name, const std::vector<char>& bytes) {
    const std::string p = test::scratch_path(name);
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
}

std::vector<char> program_bytes(const char* name = "calls") {
    std::ifstream in(test::program_path(name), std::ios::binary);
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

// C++ names: an address is described, and a symbol found, by the name
// without its parameter list.
TEST(ElfImage, NamesCxxFunctionsWithoutTheirParameters) {
    const auto img = ElfImage::load(test::program_path("cxxnames"));
    const struct {
        const char* mangled;
        const char* base;
    } cases[] = {
        {"_ZN12_GLOBAL__N_14loopEj", "(anonymous namespace)::loop"},
        {"_ZNK3Lcd3putEc", "Lcd::put"},
        {"_ZN4RampclEv", "Ramp::operator()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mangled);
        const auto by_mangled = img.find(c.mangled);
        ASSERT_TRUE(by_mangled);
        const auto by_base = img.find(c.base);
        ASSERT_TRUE(by_base);
        EXPECT_EQ(by_base->value, by_mangled->value);
        const std::uint32_t start = by_mangled->value & ~1u;
        EXPECT_EQ(img.describe(start), c.base);
        EXPECT_EQ(img.describe(start + 2), std::string(c.base) + "+0x2");
    }
}

// Offsets of the first program header's fields (ELF32).
std::size_t first_phdr(const std::vector<char>& b) {
    std::uint32_t off = 0;
    std::memcpy(&off, b.data() + 28, 4);  // e_phoff
    return off;
}
void put32(std::vector<char>& b, std::size_t at, std::uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
std::uint32_t get32(const std::vector<char>& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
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
                      BadCase{"file_bytes_beyond_memory_size",
                              [] {
                                  auto b = program_bytes();
                                  const std::size_t ph = first_phdr(b);
                                  put32(b, ph + 20, get32(b, ph + 16) - 1);  // p_memsz
                                  return b;
                              },
                              "bytes in the file but occupies"},
                      BadCase{"segment_past_4gib",
                              [] {
                                  auto b = program_bytes();
                                  const std::size_t ph = first_phdr(b);
                                  put32(b, ph + 12, 0xFFFFFFF0u);  // p_paddr, 0x9C bytes below
                                  return b;
                              },
                              "past the top of the address space"},
                      BadCase{"segments_overlap_in_load_addresses",
                              [] {
                                  // The .data image (its second segment) moved
                                  // onto the end of .text.
                                  auto b = program_bytes("fpuoff");
                                  const std::size_t ph = first_phdr(b);
                                  put32(b, ph + 32 + 12, get32(b, ph + 12) + 8);
                                  return b;
                              },
                              "overlap at load address"},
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
