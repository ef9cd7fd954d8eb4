#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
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
    std::vector<Picoseconds> times;
    std::function<void()> tick = [&] {
        times.push_back(s.now());
        if (times.size() < 3) {
            s.after(7, tick);
        }
    };
    s.at(5, tick);
    s.run_until(100);
    EXPECT_EQ(times, (std::vector<Picoseconds>{5, 12, 19}));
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

// A handle names one event, never the one that later reuses its place:
// cancelling through a handle whose event has fired leaves the next event
// alone, whether it was scheduled by the callback itself or after it.
TEST(Scheduler, AFiredHandleCancelsNothingElse) {
    Scheduler s;
    int later = 0;
    Scheduler::Handle next;
    auto first = s.at(10, [&] { next = s.at(20, [&] { ++later; }); });
    s.run_until(15);
    EXPECT_FALSE(s.pending(first));
    EXPECT_TRUE(s.pending(next));
    s.cancel(first);
    auto other = s.at(30, [&] { ++later; });
    s.cancel(first);
    EXPECT_TRUE(s.pending(next));
    EXPECT_TRUE(s.pending(other));
    EXPECT_EQ(s.pending_count(), 2u);
    s.run_until(40);
    EXPECT_EQ(later, 2);
    EXPECT_EQ(s.pending_count(), 0u);
}

// Against a plain list: events scheduled, cancelled (also from inside
// callbacks, also events due at the same time) and fired in any mix come
// out in time order, ties in order of scheduling, and only the live ones.
TEST(Scheduler, MixedSchedulingAndCancellingMatchesAPlainList) {
    Scheduler s;
    struct Want {
        Picoseconds when;
        int tag;
        bool live;
    };
    std::vector<Want> want;
    std::vector<Scheduler::Handle> handles;
    std::vector<std::pair<Picoseconds, int>> got;
    std::uint32_t x = 12345;
    const auto rnd = [&x](std::uint32_t n) {
        x = x * 1103515245u + 12345u;
        return (x >> 8) % n;
    };
    const auto schedule = [&](Picoseconds when) {
        const int tag = static_cast<int>(want.size());
        want.push_back({when, tag, true});
        handles.push_back(s.at(when, [&, tag] {
            got.emplace_back(s.now(), tag);
            // Now and then an event cancels a pending one or adds one.
            if (rnd(4) == 0) {
                const auto k = rnd(static_cast<std::uint32_t>(handles.size()));
                if (s.pending(handles[k])) {
                    want[k].live = false;
                }
                s.cancel(handles[k]);
            }
        }));
    };
    for (int i = 0; i < 400; ++i) {
        schedule(rnd(50) * 10);
        if (rnd(3) == 0) {
            const auto k = rnd(static_cast<std::uint32_t>(handles.size()));
            if (s.pending(handles[k])) {
                want[k].live = false;
            }
            s.cancel(handles[k]);
        }
    }
    s.run_until(1000);
    std::vector<std::pair<Picoseconds, int>> expected;
    std::vector<Want> order = want;
    std::stable_sort(order.begin(), order.end(),
                     [](const Want& a, const Want& b) { return a.when < b.when; });
    // Cancellations from callbacks depend on which events ran: replay them.
    for (const auto& w : order) {
        if (want[w.tag].live) {
            expected.emplace_back(w.when, w.tag);
        }
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(s.pending_count(), 0u);
    EXPECT_EQ(s.fired(), expected.size());
}

TEST(Scheduler, PastTimesAreClampedToNow) {
    Scheduler s;
    s.run_until(50);
    Picoseconds seen = 0;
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
