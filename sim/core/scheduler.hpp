#pragma once
// One clock, one queue. Peripherals and parts schedule their next event
// (a timer update, a PWM edge, a bus byte done, an encoder edge) instead of
// being ticked. The CPU runs until the earliest deadline, then the due
// events fire in time order (ties in order of scheduling).
#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_set>
#include <vector>

#include "time.hpp"

namespace tw {

class Scheduler {
public:
    using Callback = std::function<void()>;

    // Identifies one scheduled event; a default handle refers to nothing.
    struct Handle {
        std::uint64_t id = 0;
        explicit operator bool() const noexcept { return id != 0; }
    };

    Cycles now() const noexcept { return now_; }

    // Moves the present forward as instructions retire. Never backwards.
    void set_now(Cycles t) noexcept {
        if (t > now_) {
            now_ = t;
        }
    }

    // Schedules `cb` at absolute time `when` (clamped to now).
    Handle at(Cycles when, Callback cb);
    Handle after(Cycles delay, Callback cb) { return at(now_ + delay, std::move(cb)); }

    // Cancels a pending event and clears the handle; harmless on a fired
    // or empty handle.
    void cancel(Handle& h) noexcept;
    bool pending(Handle h) const noexcept { return h.id != 0 && live_.count(h.id) != 0; }

    // Time of the earliest pending event, kNever if none.
    Cycles next_deadline() noexcept;
    // The same without dropping cancelled entries (may be earlier than the
    // real deadline, never later): cheap enough to ask after every block.
    Cycles earliest() const noexcept { return queue_.empty() ? kNever : queue_.top().when; }

    // Fires every event due at or before `t` (now follows each event's time),
    // then sets now to `t`. Events scheduled by callbacks for times <= t fire
    // in the same call.
    void run_until(Cycles t);

    // Fires the events due now (time <= now).
    void run_due() { run_until(now_); }

    std::size_t pending_count() const noexcept { return live_.size(); }
    // Events fired so far.
    std::uint64_t fired() const noexcept { return fired_; }

private:
    struct Entry {
        Cycles when;
        std::uint64_t seq;
        std::uint64_t id;
        Callback cb;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const noexcept {
            return a.when != b.when ? a.when > b.when : a.seq > b.seq;
        }
    };
    void drop_cancelled() noexcept;

    Cycles now_ = 0;
    std::uint64_t next_seq_ = 1;
    std::uint64_t fired_ = 0;
    std::priority_queue<Entry, std::vector<Entry>, Later> queue_;
    std::unordered_set<std::uint64_t> live_;
};

}  // namespace tw
