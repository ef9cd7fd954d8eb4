#include <gtest/gtest.h>

#include <vector>

#include "core/scheduler.hpp"

namespace tw {
namespace {

TEST(Scheduler, FiresInTimeOrderThenSchedulingOrder) {
    Scheduler s;
    std::vector<int> order;
    s.at(30, [&] { order.push_back(3); });
    s.at(10, [&] { order.push_back(1); });
    s.at(30, [&] { order.push_back(4); });
    s.at(20, [&] { order.push_back(2); });
    s.run_until(25);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(s.now(), 25u);
    s.run_until(30);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Scheduler, CallbacksSeeTheirOwnTimeAndCanChain) {
    Scheduler s;
    std::vector<Cycles> times;
    std::function<void()> tick = [&] {
        times.push_back(s.now());
        if (times.size() < 3) {
            s.after(7, tick);
        }
    };
    s.at(5, tick);
    s.run_until(100);
    EXPECT_EQ(times, (std::vector<Cycles>{5, 12, 19}));
}

TEST(Scheduler, CancelledEventsDoNotFire) {
    Scheduler s;
    int fired = 0;
    auto h = s.at(10, [&] { ++fired; });
    EXPECT_TRUE(s.pending(h));
    s.cancel(h);
    EXPECT_FALSE(s.pending(h));
    EXPECT_EQ(s.next_deadline(), kNever);
    s.run_until(20);
    EXPECT_EQ(fired, 0);
}

TEST(Scheduler, PastTimesAreClampedToNow) {
    Scheduler s;
    s.run_until(50);
    Cycles seen = 0;
    s.at(10, [&] { seen = s.now(); });
    EXPECT_EQ(s.next_deadline(), 50u);
    s.run_due();
    EXPECT_EQ(seen, 50u);
}

}  // namespace
}  // namespace tw

#include "core/bus.hpp"

namespace tw {
namespace {

class Recorder final : public Peripheral {
public:
    Recorder(Diagnostics& d, std::string n) : Peripheral(d), name_(std::move(n)) {}
    std::string_view name() const override { return name_; }
    std::uint32_t read(std::uint32_t offset, unsigned) override { return offset; }
    void write(std::uint32_t offset, unsigned, std::uint32_t) override { writes.push_back(offset); }
    std::vector<std::uint32_t> writes;

private:
    std::string name_;
};

TEST(Bus, ABlockInsideAnotherKeepsItsAddressesWhateverWasAccessedBefore) {
    Diagnostics d;
    Scheduler s;
    Bus bus(d, s);
    Recorder scs(d, "SCS"), systick(d, "SysTick");
    bus.attach(0xE000E000u, 0x1000, scs);
    bus.attach(0xE000E010u, 0x10, systick);
    bus.write(0xE000ED88u, 4, 1);  // the larger block first
    bus.write(0xE000E010u, 4, 7);
    bus.write(0xE000ED23u, 1, 0x70);
    bus.write(0xE000E014u, 4, 1);
    EXPECT_EQ(systick.writes, (std::vector<std::uint32_t>{0x0, 0x4}));
    EXPECT_EQ(scs.writes, (std::vector<std::uint32_t>{0xD88, 0xD23}));
}

TEST(Bus, UnclockedBlockIgnoresWritesReadsZeroAndWarns) {
    Diagnostics d;
    Scheduler s;
    Bus bus(d, s);
    Recorder r(d, "TIM3");
    bool clock = false;
    bus.attach(0x40000400u, 0x400, r, [&] { return clock; });
    bus.write(0x40000400u, 4, 1);
    EXPECT_EQ(bus.read(0x40000410u, 4), 0u);
    EXPECT_TRUE(r.writes.empty());
    EXPECT_EQ(d.count("unclocked"), 2u);
    clock = true;
    bus.write(0x40000400u, 4, 1);
    EXPECT_EQ(bus.read(0x40000410u, 4), 0x10u);
    EXPECT_EQ(r.writes.size(), 1u);
}

TEST(Bus, AddressNoBlockClaimsReadsZeroWithAWarning) {
    Diagnostics d;
    Scheduler s;
    Bus bus(d, s);
    EXPECT_EQ(bus.read(0x40007000u, 4), 0u);
    bus.write(0x40007000u, 4, 5);
    EXPECT_EQ(d.count("unmapped-access"), 2u);
}

}  // namespace
}  // namespace tw
