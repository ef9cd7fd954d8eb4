#pragma once
// An interrupt sink for model tests: the level of each IRQ line and every
// change with its time.
#include <map>
#include <vector>

#include "core/peripheral.hpp"
#include "core/scheduler.hpp"

namespace tw::test {

class IrqRecorder final : public IrqSink {
public:
    explicit IrqRecorder(const Scheduler& sched) : sched_(sched) {}
    void set_irq_level(int irq, bool level) override {
        changes.push_back({sched_.now(), irq, level});
        levels[irq] = level;
    }
    bool level(int irq) const {
        const auto it = levels.find(irq);
        return it != levels.end() && it->second;
    }
    struct Change {
        Cycles time;
        int irq;
        bool level;
    };
    std::vector<Change> changes;
    std::map<int, bool> levels;

private:
    const Scheduler& sched_;
};

}  // namespace tw::test
