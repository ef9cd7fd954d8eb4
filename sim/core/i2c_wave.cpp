/*
 * Turns each reported bus segment into timed edges for three open-drain drivers and passes the
 * resulting SCL and SDA levels to the sink. Edges wait in a time-ordered map, and after each
 * segment only those up to its end are applied. What lies beyond stays pending, because the next
 * segment may replace it. Segments therefore have to arrive in bus order.
 */
#include "core/i2c_wave.hpp"

#include <algorithm>

namespace tw {

void I2cWave::put(Picoseconds t, Driver d, bool level) {
    // A driver's later plan gives way to what it does now (an acknowledge
    // let go after the ninth clock, when a stop already wants SDA low).
    for (auto it = pending_.upper_bound(t); it != pending_.end();) {
        it = it->second.driver == d ? pending_.erase(it) : std::next(it);
    }
    pending_.emplace(t, Edge{d, level});
    if (d == Driver::MasterScl) {
        drawn_scl_ = level;
    }
}

void I2cWave::apply_through(Picoseconds t) {
    while (!pending_.empty() && pending_.begin()->first <= t) {
        const Picoseconds now = pending_.begin()->first;
        // Every edge at this instant is applied before the levels are compared, so the sink gets
        // at most one call per instant and no level that lasted no time.
        while (!pending_.empty() && pending_.begin()->first == now) {
            const Edge e = pending_.begin()->second;
            pending_.erase(pending_.begin());
            switch (e.driver) {
                case Driver::MasterScl:
                    master_scl_ = e.level;
                    break;
                case Driver::MasterSda:
                    master_sda_ = e.level;
                    break;
                case Driver::SlaveSda:
                    slave_sda_ = e.level;
                    break;
            }
        }
        if (scl() != out_scl_ || sda() != out_sda_) {
            out_scl_ = scl();
            out_sda_ = sda();
            sink_(now, out_scl_, out_sda_);
        }
    }
}

void I2cWave::add_byte(const I2cSegment& s) {
    const Picoseconds p = s.clock.period();
    // Data hold: a quarter of tLOW, no later than fast mode's data valid
    // time (0.9 us) however slow the clock.
    const Picoseconds hold = std::min<Picoseconds>(s.clock.low / 4, from_us(0.9));
    const Driver sender = s.from_slave ? Driver::SlaveSda : Driver::MasterSda;
    const Driver receiver = s.from_slave ? Driver::MasterSda : Driver::SlaveSda;
    const Picoseconds full_end = s.begin + 9 * p;
    // For a byte that is cut short, edges planned at or after its end are dropped; a full byte has
    // no such limit.
    const Picoseconds stop_at = s.end < full_end ? s.end : kNever;  // cut short
    const auto edge = [&](Picoseconds t, Driver d, bool level) {
        if (t < stop_at) {
            put(t, d, level);
        }
    };
    for (int k = 0; k < 9; ++k) {
        const Picoseconds slot = s.begin + static_cast<Picoseconds>(k) * p;
        edge(slot, Driver::MasterScl, false);
        if (k < 8) {
            if (k == 0) {
                // The receiver lets go as the first bit goes out, since a low left over from
                // before would mask the sender's ones.
                edge(slot + hold, receiver, true);
            }
            // MSB first: 0xA0 puts out 1 for k = 0, 0 for k = 1 and 1 for k = 2.
            edge(slot + hold, sender, ((s.value >> (7 - k)) & 1u) != 0);
        } else {
            edge(slot + hold, sender, true);
            edge(slot + hold, receiver, !s.ack);
        }
        edge(slot + s.clock.low, Driver::MasterScl, true);
    }
    if (stop_at != kNever) {
        // These use put directly, as the edge helper would discard anything at the cut itself.
        put(s.end, Driver::MasterScl, true);
        put(s.end, Driver::MasterSda, true);
        return;
    }
    put(full_end, Driver::MasterScl, false);
    // This falls after full_end, so for a byte that ends there it is still pending when add
    // returns, and an earlier edge of the same driver in the next segment removes it.
    put(full_end + hold, receiver, true);
}

void I2cWave::add(const I2cSegment& s) {
    const Picoseconds len = s.end > s.begin ? s.end - s.begin : 0;
    switch (s.kind) {
        case I2cSegment::Kind::Start:
            // The level last planned for SCL tells a start on an idle bus from a repeated start,
            // which must first raise SDA and then SCL.
            if (drawn_scl_) {
                put(s.begin, Driver::MasterSda, false);
            } else {
                put(s.begin + len / 4, Driver::MasterSda, true);
                put(s.begin + len / 2, Driver::MasterScl, true);
                put(s.begin + 3 * len / 4, Driver::MasterSda, false);
            }
            put(s.end, Driver::MasterScl, false);
            break;
        case I2cSegment::Kind::Byte:
            add_byte(s);
            break;
        case I2cSegment::Kind::Stop:
            put(s.begin + len / 4, Driver::MasterSda, false);
            put(s.begin + len / 2, Driver::MasterScl, true);
            put(s.end, Driver::MasterSda, true);
            break;
        case I2cSegment::Kind::Release:
            put(s.end, Driver::MasterScl, true);
            put(s.end, Driver::MasterSda, true);
            put(s.end, Driver::SlaveSda, true);
            break;
    }
    apply_through(s.end);
}

std::optional<Picoseconds> I2cWave::pending_from() const {
    if (pending_.empty()) {
        return std::nullopt;
    }
    return pending_.begin()->first;
}

void I2cWave::flush() {
    // Once the remaining edges have gone out, a later segment can no longer withdraw them.
    apply_through(kNever);
}

}  // namespace tw
