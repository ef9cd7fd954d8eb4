// Stimuli given by hand to the running board (the debugger's monitor
// commands, the live view's keys): each acts at the present time as the
// scenario step of its name does, is recorded with the injected faults,
// and a refused value changes nothing.
#include <cmath>

#include "board/board_fixture.hpp"
#include "board/hand_stimuli.hpp"
#include "chip/mcu.hpp"
#include "core/i2c_bus.hpp"
#include "parts/push_button.hpp"
#include "support/param_names.hpp"

namespace tw {
namespace {

constexpr stm32f411::PinId kB1{'C', 13};

struct Given {
    const char* command;
    bool applied;
    const char* kind;  // the injected fault recorded, "" for none
    const char* says = "";  // a refusal's words (the options' words for a value)
};

class HandStimuli : public ::testing::TestWithParam<Given> {};

TEST_P(HandStimuli, ActNowAndAreRecordedOrRefusedWithoutEffect) {
    Board b(test::firmware());
    ASSERT_EQ(b.run_until(from_ms(300)), EndReason::Time);
    const auto before = b.injected_faults().size();
    const auto r = hand_stimulus(b, GetParam().command, "by a test");
    ASSERT_TRUE(r) << GetParam().command;
    EXPECT_EQ(r->applied, GetParam().applied) << r->text;
    EXPECT_NE(r->text.find(GetParam().says), std::string::npos) << r->text;
    const auto& faults = b.injected_faults();
    if (std::string(GetParam().kind).empty()) {
        EXPECT_EQ(faults.size(), before) << r->text;
        EXPECT_TRUE(b.coupled());
        EXPECT_TRUE(b.mcu().pin(kB1).level());
        EXPECT_FALSE(b.i2c_bus().sda_held_low());
        return;
    }
    ASSERT_EQ(faults.size(), before + 1) << r->text;
    EXPECT_EQ(faults.back().kind, GetParam().kind);
    EXPECT_NEAR(faults.back().from_s, 0.3, 1e-6);  // now, not later
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HandStimuli,
    ::testing::Values(Given{"button click", true, "button"},
                      Given{"button click 0.25", true, "button"},
                      Given{"button press", true, "button"},
                      Given{"encoder-rpm -45.5", true, "encoder-rpm"},
                      Given{"sda-low 0.01", true, "sda-low"}, Given{"reset-pin", true, "reset"},
                      Given{"expander absent", true, "no-expander"},
                      Given{"expander nack", true, "expander-nack"},
                      Given{"button click 0", false, "",
                            "button click: '0' is out of range (more than 0 s, at most 1000000 s)"},
                      Given{"button click 2e6", false, "", "'2e6' is out of range"},
                      Given{"button click 1e-400", false, "", "'1e-400' is out of range"},
                      Given{"button click 0.1s", false, "", "'0.1s' is not a number"},
                      Given{"button push", false, ""},
                      Given{"encoder-rpm 1e9", false, "",
                            "encoder-rpm: '1e9' is out of range (-666666.666667 rpm to "
                            "666666.666667 rpm)"},
                      Given{"encoder-rpm nan", false, "", "'nan' is not a finite number"},
                      Given{"encoder-rpm", false, ""},
                      Given{"sda-low -1", false, "", "sda-low: '-1' is out of range"},
                      Given{"sda-low inf", false, "", "'inf' is not a finite number"},
                      Given{"reset-pin now", false, ""}, Given{"expander gone", false, ""}),
    [](const auto& info) { return test::case_name(info.param.command); });

TEST(HandStimuli, OtherCommandsAreNotStimuli) {
    Board b(test::firmware());
    for (const char* c : {"", "help", "reset halt", "buttons click"}) {
        EXPECT_FALSE(hand_stimulus(b, c, "by a test")) << c;
    }
}

// B1 held: PC13 low until let go; the window closes then. A click lets go
// by itself after its time.
TEST(HandStimuli, ButtonHeldUntilLetGoAndClickedForItsTime) {
    Board b(test::firmware());
    Line& pc13 = b.mcu().pin(kB1);
    ASSERT_EQ(b.run_until(from_ms(100)), EndReason::Time);
    ASSERT_TRUE(hand_stimulus(b, "button press", "by a test")->applied);
    ASSERT_EQ(b.run_until(from_ms(400)), EndReason::Time);
    EXPECT_FALSE(pc13.level());
    ASSERT_TRUE(hand_stimulus(b, "button release", "by a test")->applied);
    EXPECT_TRUE(pc13.level());
    ASSERT_EQ(b.injected_faults().size(), 1u);
    ASSERT_TRUE(b.injected_faults()[0].to_s);
    EXPECT_NEAR(*b.injected_faults()[0].to_s, 0.4, 1e-6);

    ASSERT_TRUE(hand_stimulus(b, "button click 0.02", "by a test")->applied);
    EXPECT_FALSE(pc13.level());
    ASSERT_EQ(b.run_until(from_ms(419)), EndReason::Time);
    EXPECT_FALSE(pc13.level());
    ASSERT_EQ(b.run_until(from_ms(421)), EndReason::Time);
    EXPECT_TRUE(pc13.level());
    EXPECT_EQ(b.button().presses(), 2u);
}

// The encoder turned by hand: the shaft at that speed from now on, the
// last speed's window closed by the next.
TEST(HandStimuli, EncoderSpeedsFollowEachOther) {
    Board b(test::firmware());
    ASSERT_EQ(b.run_until(from_ms(100)), EndReason::Time);
    ASSERT_TRUE(hand_stimulus(b, "encoder-rpm 90", "by a test")->applied);
    ASSERT_EQ(b.run_until(from_ms(600)), EndReason::Time);
    EXPECT_NEAR(b.shaft_rpm(), 90.0, 0.5);
    ASSERT_TRUE(hand_stimulus(b, "encoder-rpm 30", "by a test")->applied);
    ASSERT_EQ(b.run_until(from_ms(1100)), EndReason::Time);
    EXPECT_NEAR(b.shaft_rpm(), 30.0, 0.5);
    const auto& f = b.injected_faults();
    ASSERT_EQ(f.size(), 2u);
    ASSERT_TRUE(f[0].to_s);
    EXPECT_NEAR(*f[0].to_s, 0.6, 1e-6);
    EXPECT_FALSE(f[1].to_s);
}

// SDA held for its time, then let go by itself.
TEST(HandStimuli, SdaHeldLowForItsTime) {
    Board b(test::firmware());
    ASSERT_EQ(b.run_until(from_ms(100)), EndReason::Time);
    ASSERT_TRUE(hand_stimulus(b, "sda-low 0.05", "by a test")->applied);
    EXPECT_TRUE(b.i2c_bus().sda_held_low());
    EXPECT_FALSE(hand_stimulus(b, "sda-low 0.05", "by a test")->applied);  // held already
    ASSERT_EQ(b.run_until(from_ms(151)), EndReason::Time);
    EXPECT_FALSE(b.i2c_bus().sda_held_low());
    ASSERT_EQ(b.injected_faults().size(), 1u);
    EXPECT_NEAR(b.injected_faults()[0].to_s.value_or(0), 0.15, 1e-6);
}

}  // namespace
}  // namespace tw
