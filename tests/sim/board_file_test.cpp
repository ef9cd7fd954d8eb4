// Boards described by a file: errors with the file and line, the shipped
// file giving the board the program runs without one, and boards of other
// wiring whose reports list the parts they have.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>

#include "board/board.hpp"
#include "board/board_file.hpp"
#include "board/board_fixture.hpp"
#include "board/report.hpp"
#include "core/elf_image.hpp"
#include "support/programs.hpp"

namespace tw {
namespace {

const std::string kHead = "board-schema: \"1.0\"\nname: t\n";
const std::string kBus = "buses:\n  - {name: s, kind: i2c, controller: I2C1, scl: PB8, sda: PB9}\n";

struct ErrorCase {
    const char* name;
    std::string text;
    int line;
    const char* says;
};

class BoardFileErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BoardFileErrors, NameTheFileAndLine) {
    const auto& c = GetParam();
    try {
        parse_board_file(c.text, "my.yaml");
        FAIL() << "accepted:\n" << c.text;
    } catch (const BoardFileError& e) {
        const std::string want = "my.yaml:" + std::to_string(c.line) + ": ";
        EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoardFileErrors,
    ::testing::Values(
        ErrorCase{"yaml_syntax", kHead + "parts: [\n", 4, ""},
        ErrorCase{"no_schema", "name: t\n", 1, "needs 'board-schema'"},
        ErrorCase{"newer_minor", "board-schema: \"1.9\"\n", 1, "not a version this board reads"},
        ErrorCase{"unknown_top_key", kHead + "colour: red\n", 3, "unknown key 'colour'"},
        ErrorCase{"unknown_part_key", kHead + "parts:\n  - {name: a, kind: led, pin: PA5, pn: 1}\n",
                  4, "unknown key 'pn'"},
        ErrorCase{"not_a_pin", kHead + "parts:\n  - name: a\n    kind: led\n    pin: PZ5\n", 6,
                  "is not a pin"},
        ErrorCase{"pin_off_package", kHead + "parts:\n  - {name: a, kind: led, pin: PD9}\n", 4,
                  "not a pin of the STM32F411RE's LQFP64 package"},
        ErrorCase{"pin_twice",
                  kHead + "parts:\n  - {name: a, kind: led, pin: PA5}\n  - {name: b, kind: button, "
                          "pin: PA5}\n",
                  5, "PA5 is taken by part a"},
        ErrorCase{"bus_pin_without_af",
                  kHead + "buses:\n  - {name: s, kind: i2c, controller: I2C1, scl: PA0, sda: PB9}\n",
                  4, "PA0 has no I2C1_SCL"},
        ErrorCase{"unknown_bus",
                  kHead + "parts:\n  - {name: x, kind: i2c-registers, bus: nope, address: 0x48, "
                          "registers: [{name: R, address: 0}]}\n",
                  4, "no I2C bus is named 'nope'"},
        ErrorCase{"address_twice",
                  kHead + kBus +
                      "parts:\n  - {name: x, kind: i2c-registers, bus: s, address: 0x48, "
                      "registers: [{name: R, address: 0}]}\n  - {name: y, kind: i2c-registers, "
                      "bus: s, address: 0x48, registers: [{name: R, address: 0}]}\n",
                  7, "0x48 on bus s is x's already"},
        ErrorCase{"reserved_address",
                  kHead + kBus +
                      "parts:\n  - {name: x, kind: i2c-registers, bus: s, address: 0x78, "
                      "registers: [{name: R, address: 0}]}\n",
                  6, "out of range"},
        ErrorCase{"odd_width",
                  kHead + kBus +
                      "parts:\n  - {name: x, kind: i2c-registers, bus: s, address: 0x48, "
                      "register-width: 12, registers: [{name: R, address: 0}]}\n",
                  6, "8, 16, 24 or 32 bits"},
        ErrorCase{"reset_too_wide",
                  kHead + kBus +
                      "parts:\n  - name: x\n    kind: i2c-registers\n    bus: s\n    address: "
                      "0x48\n    registers:\n      - {name: R, address: 0, reset: 0x100}\n",
                  11, "out of range"},
        ErrorCase{"fields_overlap",
                  kHead + kBus +
                      "parts:\n  - name: x\n    kind: i2c-registers\n    bus: s\n    address: "
                      "0x48\n    registers:\n      - name: R\n        address: 0\n        fields:\n"
                      "          - {name: A, bits: \"3:0\", access: ro}\n"
                      "          - {name: B, bits: 2, access: w1c}\n",
                  15, "overlap"},
        ErrorCase{"lcd_without_expander",
                  kHead + "parts:\n  - {name: l, kind: hd44780, expander: e}\n", 4,
                  "no pcf8574 is named 'e'"},
        ErrorCase{"two_steppers",
                  kHead + "parts:\n  - {name: m, kind: stepper, step: PA0, dir: PA1}\n"
                          "  - {name: n, kind: stepper, step: PA6, dir: PA7}\n",
                  5, "one stepper at most"},
        ErrorCase{"external_both_ways",
                  kHead + "parts:\n  - {name: g, kind: external, role: gpio, pins: [PA0], "
                          "command: [x], connect: \"unix:/tmp/s\"}\n",
                  4, "either 'command'"},
        ErrorCase{"external_not_loopback",
                  kHead + "parts:\n  - {name: g, kind: external, role: gpio, pins: [PA0], "
                          "connect: \"10.0.0.1:5000\"}\n",
                  4, "unix:PATH or 127.0.0.1:PORT"},
        ErrorCase{"deep_nesting", kHead + "parts: " + std::string(2000, '[') + "\n", 4, "nested deeper"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoardFile, MissingAndUnreadableFilesAreRefusedWithTheirPath) {
    EXPECT_THROW(load_board_file("/nonexistent/board.yaml"), BoardFileError);
    try {
        load_board_file(TARNWICK_SOURCE_DIR);
        FAIL();
    } catch (const BoardFileError& e) {
        EXPECT_NE(std::string(e.what()).find("is a directory"), std::string::npos);
    }
}

// What the report says of the run, without what the host measured.
nlohmann::json run_report(const ElfImage& image, BoardOptions o, double seconds) {
    Board b(image, std::move(o));
    b.run_until(from_seconds(seconds));
    nlohmann::json r = make_report(b, RunSummary{});
    for (auto it = r.begin(); it != r.end();) {
        it = it.key().rfind("host_", 0) == 0 || it.key() == "realtime_factor" ? r.erase(it)
                                                                                : std::next(it);
    }
    return r;
}

TEST(BoardFile, TheShippedFileIsTheBoardWithoutOne) {
    BoardOptions from_file;
    from_file.board_file = std::make_shared<const BoardDescription>(
        load_board_file(std::string(TARNWICK_SOURCE_DIR) + "/boards/tarnwick.yaml"));
    from_file.encoder_rpm = 300;  // the encoder's edges too
    BoardOptions built_in;
    built_in.encoder_rpm = 300;
    const auto a = run_report(test::firmware(), built_in, 1.5);
    const auto b = run_report(test::firmware(), from_file, 1.5);
    EXPECT_EQ(a, b);
    // The run did reach the parts the file describes.
    EXPECT_GT(a["stepper"]["total_steps"].get<long>(), 0);
    EXPECT_GT(a["i2c"]["transactions"].get<long>(), 0);
}

TEST(BoardFile, ABoardWithoutTheMotorAndDisplayReportsOnlyItsParts) {
    // B1's program (button.c) on a board with just a button and an LED
    // of other names.
    BoardOptions o;
    o.board_file = std::make_shared<const BoardDescription>(parse_board_file(
        kHead +
            "parts:\n  - {name: pull, kind: pull, pin: PC13, to: up}\n"
            "  - {name: key, kind: button, pin: PC13, active: low}\n"
            "  - {name: lamp, kind: led, pin: PA5}\n"
            "  - {name: scope, kind: probe, pin: PA5}\n",
        "t.yaml"));
    o.button_presses = {{0.1, 0.05}, {0.3, 0.05}, {0.5, 0.05}};
    const ElfImage image = ElfImage::load(test::program_path("button"));
    const auto r = run_report(image, o, 0.8);
    for (const char* absent : {"stepper", "encoder", "lcd", "display", "i2c", "uart", "ld2"}) {
        EXPECT_FALSE(r.contains(absent)) << absent;
    }
    const auto& parts = r.at("parts");
    EXPECT_EQ(parts.at("key")["presses"], 3);
    EXPECT_EQ(parts.at("lamp")["toggles"], 3);
    EXPECT_EQ(parts.at("lamp")["on"], true);
    EXPECT_EQ(parts.at("scope")["rising_edges"], 2);
    EXPECT_EQ(parts.at("scope")["falling_edges"], 1);
    EXPECT_FALSE(parts.contains("pull"));
}

TEST(BoardFile, ARegisterChipOnTheBusAnswersTheProgram) {
    BoardOptions o;
    o.board_file = std::make_shared<const BoardDescription>(
        load_board_file(std::string(TARNWICK_SOURCE_DIR) + "/tests/boards/regdev.yaml"));
    Board b(ElfImage::load(test::program_path("regdev")), o);
    b.run_until(from_ms(50));
    // Auto-increment over the map, CONFIG's read-only RES bits, TEMP
    // read-only, STATUS's write-1-clear ALERT beside its read-only READY.
    EXPECT_EQ(test::event_log(b.machine()),
              (std::vector<std::uint32_t>{0x100, 0x19, 0x60, 0x4B, 0x50, 0x110, 0x61, 0x11, 0x22,
                                          0x120, 0x19, 0x130, 0x81, 0x80, 0x1FF}));
    const auto r = make_report(b, RunSummary{});
    const auto& dev = r.at("parts").at("thermometer");
    EXPECT_EQ(dev["registers"]["THIGH"], 0x22);
    EXPECT_EQ(dev["read_only_writes"], 3);  // CONFIG RES, TEMP, STATUS READY
    EXPECT_EQ(r.at("parts").at("status")["toggles"], 4);
}

TEST(BoardFile, TheCommandLineRefusesABadFileWithItsLine) {
    const std::string path = test::scratch_path("bad.yaml");
    {
        std::ofstream f(path);
        f << kHead << "parts:\n  - {name: a, kind: led, pin: PA5}\n  - {name: a, kind: led, pin: PA6}\n";
    }
    const std::string err = test::scratch_path("err.txt");
    const int status = std::system(
        (std::string(TARNWICK_SIM_EXE) + " --board " + path + " " + TARNWICK_ELF + " 2>" + err)
            .c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::ifstream in(err);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(text.find(path + ":5: two parts are named 'a'"), std::string::npos) << text;
}

}  // namespace
}  // namespace tw
