// The register bank on a block of its own: every access kind as regs.hpp
// defines it, byte and halfword accesses on their lanes, reserved bits,
// hooks, and the reports of what a block does not model.
#include "core/reg_bank.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/param_names.hpp"

namespace tw {
namespace {

using reg::Access;
using reg::Field;
using reg::Register;

// A made-up block with one register of each kind of field.
constexpr reg::Feature kTurbo{"turbo mode (CTRL.TURBO)", "runs at normal speed"};
constexpr reg::Feature kDma{"DMA requests"};
constexpr reg::Feature kListedOnly{"the analog front end"};
constexpr const reg::Feature* kFeatures[] = {&kTurbo, &kDma, &kListedOnly};

constexpr Field EN{"EN", 0}, MODE{"MODE", 4, 3}, TURBO{"TURBO", 8, 1, Access::rw, &kTurbo},
    DMAEN{"DMAEN", 9, 1, Access::rw, &kDma}, LOCKED{"LOCKED", 16, 8, Access::reserved};
constexpr Field kCtrl[] = {EN, MODE, TURBO, DMAEN, LOCKED};
constexpr Field READY{"READY", 0, 1, Access::ro}, DONE{"DONE", 1, 1, Access::rc_w0},
    ERR{"ERR", 2, 1, Access::rc_w1}, HIT{"HIT", 3, 1, Access::rc_r},
    OVF{"OVF", 9, 1, Access::rc_w0}, LATE{"LATE", 17, 1, Access::rc_w1},
    SEEN{"SEEN", 24, 1, Access::rc_r};
constexpr Field kStatus[] = {READY, DONE, ERR, HIT, OVF, LATE, SEEN};
constexpr Field GO{"GO", 0, 1, Access::wo}, ARM{"ARM", 4, 1, Access::rs}, ARG{"ARG", 8, 8};
constexpr Field kCmd[] = {GO, ARM, ARG};
constexpr Field kCount[] = {{"COUNT", 0, 16, Access::ro}};
constexpr Field kSlot[] = {{"VALUE", 0, 12}};
constexpr Field kWord[] = {{"", 0, 32}};

constexpr Register CTRL{"CTRL", 0x00, 0x00A50000u, kCtrl}, STATUS{"STATUS", 0x04, 0, kStatus},
    CMD{"CMD", 0x08, 0, kCmd}, COUNT{"COUNT", 0x0C, 0, kCount},
    SLOT{.name = "SLOT", .offset = 0x10, .reset = 0x0F0, .fields = kSlot, .count = 3, .first = 1},
    DEBUG{.name = "DEBUG", .offset = 0x24, .fields = kWord, .modelled = false};
constexpr Register kRegisters[] = {CTRL, STATUS, CMD, COUNT, SLOT, DEBUG};
constexpr reg::BlockMap kMap{"toy-unmodelled", kRegisters, kFeatures};

class Toy final : public Peripheral {
public:
    explicit Toy(Diagnostics& diag) : Peripheral(diag), regs(*this, diag, kMap, behaviour()) {}
    std::string_view name() const override { return "TOY1"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return regs.read(offset, size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        regs.write(offset, size, value);
    }

    reg::Bank<Toy> regs;
    std::uint32_t count = 0;
    std::vector<reg::Write> cmds, slots;
    std::vector<unsigned> count_reads;
    unsigned before_reads = 0, befores = 0, afters = 0;
    std::vector<std::string> written;  // the registers after_write was told of

private:
    std::uint32_t read_count(std::uint32_t, unsigned index) {
        count_reads.push_back(index);
        return count;
    }
    void wrote_cmd(const reg::Write& w) { cmds.push_back(w); }
    void wrote_slot(const reg::Write& w) { slots.push_back(w); }
    void before_read() { ++before_reads; }
    void before_write(const Register&) { ++befores; }
    void after_write(const Register& r) {
        ++afters;
        written.push_back(std::string(r.name));
    }
    static const reg::Behaviour<Toy>& behaviour() {
        static constexpr reg::Hook<Toy> kHooks[] = {
            {.reg = &CMD, .write = &Toy::wrote_cmd},
            {.reg = &COUNT, .read = &Toy::read_count},
            {.reg = &SLOT, .write = &Toy::wrote_slot},
        };
        static constexpr reg::Behaviour<Toy> kBehaviour{kHooks, &Toy::before_read,
                                                        &Toy::before_write, &Toy::after_write};
        return kBehaviour;
    }
};

class BankTest : public ::testing::Test {
protected:
    Diagnostics diag;
    Toy toy{diag};
};

// ---------------------------------------------------------------- access kinds

struct WriteCase {
    const char* name;
    std::uint32_t offset;  // of the access
    unsigned size;
    std::uint32_t before;  // the register's word (STATUS: hardware-set flags)
    std::uint32_t value;   // as the core puts it on the bus (in its lanes)
    std::uint32_t after;   // the word after the write
};

// CTRL: EN 0, MODE 6:4, TURBO 8, DMAEN 9 rw, LOCKED 23:16 reserved (0xA5),
// bits 31:24, 15:10, 3:1 not declared.
// STATUS: READY 0 ro, DONE 1 and OVF 9 rc_w0, ERR 2 and LATE 17 rc_w1,
// HIT 3 and SEEN 24 rc_r.
// CMD: GO 0 wo, ARM 4 rs, ARG 15:8 rw.
const WriteCase kWrites[] = {
    {"RwFieldsTakeTheWriteOthersKeepTheirBits", 0x00, 4, 0x00A50000u, 0xFFFFFFFFu, 0x00A50371u},
    {"ReservedBitsKeepTheirResetValueWhenCleared", 0x00, 4, 0x00A50371u, 0, 0x00A50000u},
    {"ByteWriteChangesOnlyItsLane", 0x01, 1, 0x00A50051u, 0x03u, 0x00A50351u},
    {"HalfwordWriteOfTheUpperHalfLeavesTheLower", 0x02, 2, 0x00A50371u, 0xFFFFu, 0x00A50371u},
    {"ReadOnlyBitIgnoresWrites", 0x04, 4, 0x00000000u, 0x00000001u, 0x00000000u},
    {"ReadOnlyBitStaysSetWhenZeroIsWritten", 0x04, 4, 0x00000001u, 0xFFFFFFFEu, 0x00000001u},
    {"RcW0ClearsOnZeroKeepsOnOne", 0x04, 4, 0x00000202u, 0xFFFFFDFFu, 0x00000002u},
    {"RcW0CannotBeSetByWritingOne", 0x04, 4, 0x00000000u, 0xFFFFFFFFu, 0x00000000u},
    {"RcW0InALaneNotWrittenIsKept", 0x04, 1, 0x00000202u, 0x00u, 0x00000200u},
    {"RcW1ClearsOnOneKeepsOnZero", 0x04, 4, 0x00020004u, 0x00000004u, 0x00020000u},
    {"RcW1InALaneNotWrittenIsKept", 0x06, 1, 0x00020004u, 0xFFu, 0x00000004u},
    {"RcRIsNotClearedByAWrite", 0x04, 4, 0x01000008u, 0u, 0x01000008u},
    {"WriteOnlyBitIsNotStored", 0x08, 4, 0u, 0x00004201u, 0x00004200u},
    {"RsSetsOnOne", 0x08, 4, 0u, 0x00000010u, 0x00000010u},
    {"RsIsNotClearedByWritingZero", 0x08, 4, 0x00000010u, 0u, 0x00000010u},
    {"RsInALaneNotWrittenIsKept", 0x09, 1, 0x00000010u, 0xFFu, 0x0000FF10u},
    {"ArrayElementTakesItsOwnFields", 0x14, 4, 0x0F0u, 0xFFFFFFFFu, 0xFFFu},
};

class BankWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(BankWrites, AccessKindsApplyPerField) {
    const auto& c = GetParam();
    Diagnostics diag;
    Toy toy(diag);
    const Register* r = toy.regs.decode(c.offset);
    ASSERT_NE(r, nullptr);
    std::uint32_t& word = toy.regs.at(*r, (c.offset - r->offset) / r->stride);
    word = c.before;
    toy.write(c.offset, c.size, c.value);
    EXPECT_EQ(word, c.after);
    EXPECT_EQ(diag.count("unmodelled-register"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BankWrites, ::testing::ValuesIn(kWrites),
                         [](const auto& info) { return test::case_name(info.param.name); });

TEST(Fields, MasksValuesAndChannelsThatRepeat) {
    EXPECT_EQ(reg::implemented(kCtrl), 0x00000371u) << "LOCKED is reserved";
    EXPECT_EQ(reg::bits_of(kStatus, Access::rc_w0), 0x00000202u);
    constexpr Field oc1m{"OC1M", 4, 3};
    EXPECT_EQ(oc1m.at(1, 8).mask(), 0x7000u);  // OC2M
    EXPECT_EQ(oc1m.at(1, 8).get(0x6000u), 6u);
    EXPECT_EQ(oc1m.put(6), 0x60u);
    EXPECT_EQ(oc1m.with(0xFFFFFFFFu, 2), 0xFFFFFFAFu);
    static constexpr reg::Numbered<3> names{"AFRH", 8};
    constexpr auto afrh = reg::repeated(names, 4, Access::rw);
    EXPECT_EQ(afrh[2].name, "AFRH10");
    EXPECT_EQ(afrh[2].mask(), 0xF00u);
}

TEST_F(BankTest, ResetValuesAndReservedBitsAsDeclared) {
    EXPECT_EQ(toy.read(0x00, 4), 0x00A50000u);
    EXPECT_EQ(toy.read(0x12, 2), 0u);
    EXPECT_EQ(toy.read(0x14, 4), 0x0F0u);
    toy.write(0x00, 4, 0x71u);
    toy.regs.reset();
    EXPECT_EQ(toy.read(0x00, 4), 0x00A50000u);
    toy.regs.set_reset(SLOT, 0x123u);
    toy.regs.reset();
    EXPECT_EQ(toy.read(0x10, 4), 0x123u);
    EXPECT_EQ(toy.read(0x18, 4), 0x123u);
    EXPECT_EQ(toy.regs.reset_value(SLOT, 2), 0x123u);
}

TEST_F(BankTest, ReadsShowLanesHideWriteOnlyBitsAndClearReadToClearOnes) {
    toy.regs[STATUS] = 0x01000209u;  // SEEN, OVF, HIT, READY
    EXPECT_EQ(toy.read(0x05, 1), 0x02u) << "byte 1 of STATUS: OVF";
    EXPECT_EQ(toy.regs[STATUS], 0x01000209u) << "rc_r bits in other lanes are left";
    EXPECT_EQ(toy.read(0x04, 1), 0x09u);
    EXPECT_EQ(toy.regs[STATUS], 0x01000201u) << "HIT cleared by the read of its lane";
    EXPECT_EQ(toy.read(0x04, 4), 0x01000201u);
    EXPECT_EQ(toy.read(0x04, 4), 0x00000201u) << "SEEN read once, then clear";
    toy.regs[CMD] = 0x00004201u;  // as if GO were stored
    EXPECT_EQ(toy.read(0x08, 4), 0x00004200u) << "write-only GO reads 0";
}

// ---------------------------------------------------------------- hooks

TEST_F(BankTest, HooksSeeTheWriteAfterItIsStoredAndComputeReads) {
    toy.write(0x09, 1, 0x42u);  // ARG byte only
    toy.write(0x08, 4, 0x00001101u);
    ASSERT_EQ(toy.cmds.size(), 2u);
    EXPECT_EQ(toy.cmds[0].old, 0u);
    EXPECT_EQ(toy.cmds[0].value, 0x4200u);
    EXPECT_EQ(toy.cmds[0].written, 0x4200u);
    EXPECT_EQ(toy.cmds[0].lanes, 0xFF00u);
    EXPECT_FALSE(toy.cmds[0].sets(GO));
    EXPECT_TRUE(toy.cmds[1].sets(GO));
    EXPECT_TRUE(toy.cmds[1].changed(ARG));
    EXPECT_EQ(toy.cmds[1].old, 0x4200u);
    EXPECT_EQ(toy.cmds[1].value, 0x1100u);

    toy.count = 0x12345u;
    EXPECT_EQ(toy.read(0x0C, 4), 0x12345u) << "the hook's value, its bits all shown";
    EXPECT_EQ(toy.read(0x0D, 1), 0x23u);
    toy.write(0x0C, 4, 7);  // read-only, no hook: nothing stored
    EXPECT_EQ(toy.regs[COUNT], 0u);

    toy.write(0x18, 2, 0xABCu);
    ASSERT_EQ(toy.slots.size(), 1u);
    EXPECT_EQ(toy.slots[0].index, 2u) << "SLOT3";
    EXPECT_EQ(toy.regs.at(SLOT, 2), 0xABCu);
    EXPECT_EQ(toy.regs.at(SLOT, 1), 0x0F0u);
    EXPECT_EQ(toy.before_reads, 2u);
    EXPECT_EQ(toy.befores, 4u);
    EXPECT_EQ(toy.afters, 4u);
    EXPECT_EQ(toy.written, (std::vector<std::string>{"CMD", "CMD", "COUNT", "SLOT"}));
}

TEST(BankDeclarations, AHookOnAnUndeclaredRegisterIsRefused) {
    struct Stray final : public Peripheral {
        explicit Stray(Diagnostics& d) : Peripheral(d) {}
        std::string_view name() const override { return "STRAY"; }
        std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
        void write(std::uint32_t, unsigned, std::uint32_t) override {}
        void wrote(const reg::Write&) {}
    };
    static constexpr Register kElsewhere{"ELSEWHERE", 0x40, 0, kWord};
    static constexpr reg::Hook<Stray> kHooks[] = {{.reg = &kElsewhere, .write = &Stray::wrote}};
    static constexpr reg::Behaviour<Stray> kBehaviour{kHooks};
    Diagnostics diag;
    Stray s(diag);
    EXPECT_THROW(reg::Bank<Stray>(s, diag, kMap, kBehaviour), std::logic_error);
    static constexpr Register kTwice[] = {CTRL, {"ALIAS", 0x00, 0, kWord}};
    static constexpr reg::BlockMap kClash{"x", kTwice, {}};
    EXPECT_THROW(reg::Bank<Stray>(s, diag, kClash, reg::Behaviour<Stray>{}), std::logic_error);
}

// ---------------------------------------------------------------- not modelled

TEST_F(BankTest, SettingAnUnmodelledFieldWarnsOnceUntilReset) {
    toy.write(0x00, 4, TURBO);
    toy.write(0x00, 4, 0);
    toy.write(0x00, 4, TURBO | EN);
    ASSERT_EQ(diag.count("toy-unmodelled"), 1u);
    EXPECT_EQ(diag.warnings()[0].message,
              "TOY1: turbo mode (CTRL.TURBO) not modelled; runs at normal speed");
    EXPECT_TRUE(TURBO.test(toy.regs[CTRL])) << "the field is kept";
    toy.write(0x00, 4, DMAEN);
    EXPECT_EQ(diag.count("toy-unmodelled"), 2u);
    EXPECT_EQ(diag.warnings()[1].message, "TOY1: DMA requests not modelled");
    toy.write(0x01, 1, 0);  // writing 0 sets up nothing
    toy.regs.reset();
    toy.write(0x00, 4, TURBO);
    EXPECT_EQ(diag.count("toy-unmodelled"), 3u) << "a reset sets the block up afresh";
}

TEST_F(BankTest, TheModelReportsAFeatureOnceWithItsOwnDetail) {
    toy.regs.not_modelled(kListedOnly, "input 3 reads 0");
    toy.regs.not_modelled(kListedOnly, "input 4 reads 0");
    ASSERT_EQ(diag.count("toy-unmodelled"), 1u);
    EXPECT_EQ(diag.warnings()[0].message, "TOY1: the analog front end not modelled; input 3 reads 0");
}

TEST_F(BankTest, AMutedWarningDoesNotUseTheOnce) {
    diag.muted = true;  // a debugger's access
    toy.write(0x00, 4, TURBO);
    diag.muted = false;
    toy.write(0x00, 4, TURBO);
    EXPECT_EQ(diag.count("toy-unmodelled"), 1u);
}

TEST_F(BankTest, UnmodelledRegistersAndHolesReportEveryAccess) {
    toy.write(0x24, 4, 1);
    EXPECT_EQ(toy.read(0x24, 4), 0u);
    EXPECT_EQ(toy.read(0x20, 4), 0u) << "nothing declared at 0x20";
    toy.write(0x40, 4, 1);  // past the last register
    ASSERT_EQ(diag.count("unmodelled-register"), 4u);
    EXPECT_EQ(diag.warnings()[0].message,
              "write of TOY1 offset 0x24: register not modelled (ignored)");
    EXPECT_EQ(diag.warnings()[1].message,
              "read of TOY1 offset 0x24: register not modelled (reads 0)");
    EXPECT_EQ(diag.warnings()[2].message,
              "read of TOY1 offset 0x20: register not modelled (reads 0)");
    EXPECT_EQ(toy.befores, 0u) << "a write the block does not implement reaches no hook";
    EXPECT_EQ(toy.afters, 0u);
}

TEST_F(BankTest, StorageIsListedRegisterByRegister) {
    std::vector<std::string> names;
    for (const auto& w : toy.regs.words()) {
        names.push_back(fmt::format("{}{}@{:02X}={:X}", w.reg->name,
                                    w.reg->count > 1 ? std::to_string(w.reg->first + w.index) : "",
                                    w.offset, toy.regs.value(w)));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"CTRL@00=A50000", "STATUS@04=0", "CMD@08=0",
                                               "COUNT@0C=0", "SLOT1@10=F0", "SLOT2@14=F0",
                                               "SLOT3@18=F0", "DEBUG@24=0"}));
}

}  // namespace
}  // namespace tw
