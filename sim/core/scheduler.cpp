#include "scheduler.hpp"

namespace tw {

Scheduler::Handle Scheduler::at(Cycles when, Callback cb) {
    const std::uint64_t id = next_seq_++;
    queue_.push(Entry{when < now_ ? now_ : when, id, id, std::move(cb)});
    live_.insert(id);
    return Handle{id};
}

void Scheduler::cancel(Handle& h) noexcept {
    if (h.id != 0) {
        live_.erase(h.id);
        h.id = 0;
    }
}

void Scheduler::drop_cancelled() noexcept {
    while (!queue_.empty() && live_.count(queue_.top().id) == 0) {
        queue_.pop();
    }
}

Cycles Scheduler::next_deadline() noexcept {
    drop_cancelled();
    return queue_.empty() ? kNever : queue_.top().when;
}

void Scheduler::run_until(Cycles t) {
    for (;;) {
        drop_cancelled();
        if (queue_.empty() || queue_.top().when > t) {
            break;
        }
        Entry e = std::move(const_cast<Entry&>(queue_.top()));
        queue_.pop();
        live_.erase(e.id);
        set_now(e.when);
        ++fired_;
        e.cb();
    }
    set_now(t);
}

}  // namespace tw
