#include "core/diagnostics.hpp"

namespace tw {

void Diagnostics::warn(std::string kind, std::string message) {
    if (muted) {
        return;
    }
    auto& n = counts_[kind];
    ++n;
    ++total_;
    Warning w{time_source ? time_source() : 0, pc_source ? pc_source() : 0, std::move(kind),
              std::move(message)};
    if (on_warning) {
        on_warning(w);
    }
    for (const auto& l : listeners_) {
        l(w);
    }
    if (n <= keep_per_kind) {
        kept_.push_back(std::move(w));
    }
}

void Diagnostics::note(std::string kind, std::string message) {
    if (muted || notes_.size() >= keep_per_kind) {
        return;
    }
    Warning w{time_source ? time_source() : 0, pc_source ? pc_source() : 0, std::move(kind),
              std::move(message)};
    if (on_note) {
        on_note(w);
    }
    notes_.push_back(std::move(w));
}

std::uint64_t Diagnostics::count(const std::string& kind) const {
    auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
}

void Diagnostics::clear() {
    kept_.clear();
    notes_.clear();
    counts_.clear();
    total_ = 0;
}

}  // namespace tw
