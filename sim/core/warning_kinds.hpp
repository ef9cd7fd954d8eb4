#pragma once
// Every kind of warning the board gives, with one line of what it means.
// A model that warns (Diagnostics::warn, or a register bank's BlockMap)
// names its kind here, so that options and scenario files can refuse a kind
// that does not exist; a test reads the sources against this list.
#include <span>
#include <string>
#include <string_view>

namespace tw {

struct WarningKind {
    std::string_view kind;
    std::string_view meaning;
};

// In alphabetical order.
std::span<const WarningKind> warning_kinds();
bool is_warning_kind(std::string_view kind);
// The listed kind closest to `kind` (fewest single-character edits).
std::string_view nearest_warning_kind(std::string_view kind);

}  // namespace tw
