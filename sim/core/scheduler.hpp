#pragma once
// One clock, one queue. Peripherals and parts schedule their next event
// (a timer update, a PWM edge, a bus byte done, an encoder edge) instead of
// being ticked. The CPU runs until the earliest deadline, then the due
// events fire in time order (ties in order of scheduling).
//
// Cost per event: the queue is a binary heap of plain keys (time, order,
// slot); the callback waits in a slot that a handle names, so scheduling,
// cancelling and the cancelled-entry check on each pop are array accesses
// with no allocation (the slots and the heap keep their capacity).
#include <cstdint>
#include <functional>
#include <vector>

#include "core/time.hpp"

namespace tw {

class Scheduler {
public:
    using Callback = std::function<void()>;

    // Identifies one scheduled event; a default handle refers to nothing.
    struct Handle {
        std::uint64_t id = 0;    // the event's place in the scheduling order
        std::uint32_t slot = 0;  // where its callback waits
        explicit operator bool() const noexcept { return id != 0; }
    };

    Picoseconds now() const noexcept { return now_; }

    // Moves the present forward as instructions retire. Never backwards.
    void set_now(Picoseconds t) noexcept {
        if (t > now_) {
            now_ = t;
        }
    }

    // Schedules `cb` at absolute time `when` (clamped to now).
    Handle at(Picoseconds when, Callback cb);
    Handle after(Picoseconds delay, Callback cb) { return at(now_ + delay, std::move(cb)); }

    // Cancels a pending event and clears the handle; harmless on a fired
    // or empty handle.
    void cancel(Handle& h) noexcept;
    bool pending(Handle h) const noexcept {
        return h.id != 0 && h.slot < slots_.size() && slots_[h.slot].id == h.id;
    }

    // Time of the earliest pending event, kNever if none.
    Picoseconds next_deadline() noexcept;
    // The same without dropping cancelled entries (may be earlier than the
    // real deadline, never later): cheap enough to ask after every block.
    Picoseconds earliest() const noexcept { return heap_.empty() ? kNever : heap_.front().when; }

    // Fires every event due at or before `t` (now follows each event's time),
    // then sets now to `t`. Events scheduled by callbacks for times <= t fire
    // in the same call.
    void run_until(Picoseconds t);

    // Fires the events due now (time <= now).
    void run_due() { run_until(now_); }

    std::size_t pending_count() const noexcept { return live_; }
    // Events fired so far.
    std::uint64_t fired() const noexcept { return fired_; }

private:
    struct Key {
        Picoseconds when;
        std::uint64_t id;  // scheduling order; also tells a slot's tenants apart
        std::uint32_t slot;
    };
    // std::push_heap / pop_heap keep the greatest first: "greater" is earlier.
    struct Later {
        bool operator()(const Key& a, const Key& b) const noexcept {
            return a.when != b.when ? a.when > b.when : a.id > b.id;
        }
    };
    struct Slot {
        std::uint64_t id = 0;  // the pending event held here, 0 when free
        Callback cb;
    };
    bool live(const Key& k) const noexcept { return slots_[k.slot].id == k.id; }
    void pop_key() noexcept;
    void release(std::uint32_t slot) noexcept;
    void drop_cancelled() noexcept;

    Picoseconds now_ = 0;
    std::uint64_t next_seq_ = 1;
    std::uint64_t fired_ = 0;
    std::size_t live_ = 0;
    std::vector<Key> heap_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
};

}  // namespace tw
