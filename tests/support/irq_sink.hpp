#pragma once
// The interrupt request lines of a peripheral under test: the level each
// line has now, and every change with its time when a scheduler is given.
#include <map>
#include <vector>

#include "core/peripheral.hpp"
#include "core/scheduler.hpp"

namespace tw::test {

class FakeIrqSink final : public IrqSink {
public:
    FakeIrqSink() = default;
    explicit FakeIrqSink(const Scheduler& s) : sched_(&s) {}

    void set_irq_level(int irq, bool l) override {
        changes.push_back({sched_ ? sched_->now() : Picoseconds{0}, irq, l});
        level[irq] = l;
    }

    struct Change {
        Picoseconds time;
        int irq;
        bool level;
    };
    std::vector<Change> changes;
    std::map<int, bool> level;

private:
    const Scheduler* sched_ = nullptr;
};

}  // namespace tw::test
