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
