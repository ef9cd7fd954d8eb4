/*
 * Keeps each event in two parts: a small key in a time-ordered heap and a callback in a reusable
 * slot. Cancelling frees the slot at once but leaves the key queued. Such a key no longer matches
 * its slot's id and is dropped on reaching the front.
 */
#include "core/scheduler.hpp"

#include <algorithm>

namespace tw {

Scheduler::Handle Scheduler::at(Picoseconds when, Callback cb) {
    const std::uint64_t id = next_seq_++;
    std::uint32_t slot = 0;
    if (free_.empty()) {
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    } else {
        slot = free_.back();
        free_.pop_back();
    }
    slots_[slot].id = id;
    slots_[slot].cb = std::move(cb);
    ++live_;
    // A past time becomes now: at now 100, an event for 40 queues at 100, behind those already
    // there.
    heap_.push_back(Key{when < now_ ? now_ : when, id, slot});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    return Handle{id, slot};
}

void Scheduler::release(std::uint32_t slot) noexcept {
    slots_[slot].id = 0;
    free_.push_back(slot);
    --live_;
}

void Scheduler::cancel(Handle& h) noexcept {
    if (pending(h)) {
        slots_[h.slot].cb = nullptr;
        release(h.slot);
    }
    h = Handle{};
}

void Scheduler::pop_key() noexcept {
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
}

void Scheduler::drop_cancelled() noexcept {
    while (!heap_.empty() && !live(heap_.front())) {
        pop_key();
    }
}

Picoseconds Scheduler::next_deadline() noexcept {
    drop_cancelled();
    return heap_.empty() ? kNever : heap_.front().when;
}

void Scheduler::run_until(Picoseconds t) {
    for (;;) {
        drop_cancelled();
        if (heap_.empty() || heap_.front().when > t) {
            break;
        }
        const Key k = heap_.front();
        pop_key();
        // The callback leaves its slot before it runs: it may schedule again.
        Callback cb = std::move(slots_[k.slot].cb);
        slots_[k.slot].cb = nullptr;
        // Freed before the call, so the event's own handle is no longer pending inside its
        // callback.
        release(k.slot);
        set_now(k.when);
        ++fired_;
        cb();
    }
    // With events at 5 and 9, t = 7 fires the first and leaves now at 7.
    set_now(t);
}

}  // namespace tw
