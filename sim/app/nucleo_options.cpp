#include "app/nucleo_options.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "app/options.hpp"

namespace tw::cli {

void add_nucleo_options(CLI::App& app, NucleoRaw& r) {
    const char* nucleo = "Nucleo parts";
    app.add_option("--button", r.button,
                   "press the user button B1 (PC13; a board file's B1, or its only button) at T "
                   "seconds for DURATION seconds "
                   "(T[:DURATION], default 0.1 s; repeatable, presses must not overlap)")
        ->group(nucleo)
        ->type_name("T[:DURATION]")
        ->allow_extra_args(false);
    app.add_option("--button-bounce", r.button_bounce,
                   fmt::format("contact bounce of B1 at each make and break, in seconds (0 to "
                               "{}; 0: clean)",
                               kMaxBounce))
        ->group(nucleo)
        ->type_name("SECONDS");
}

void finish_nucleo(const NucleoRaw& r, BoardOptions& b) {
    if (!r.button_bounce.empty()) {
        b.button_bounce_s =
            parse_bounded("--button-bounce", r.button_bounce, 0, kMaxBounce, " s");
    }
    const BoardDescription& file = b.board_file ? *b.board_file : shipped_board();
    const auto* button = file.button("B1") != nullptr ? file.button("B1") : file.button();
    const double bounce = b.button_bounce_s.value_or(button != nullptr ? button->bounce_s : 0.0);
    for (const auto& text : r.button) {
        const auto colon = text.find(':');
        const double at = parse_bounded("--button", text.substr(0, colon), 0, kMaxSeconds, " s");
        const double duration =
            colon == std::string::npos
                ? 0.1
                : parse_bounded("--button", text.substr(colon + 1), 0, kMaxSeconds, " s", true);
        b.button_presses.emplace_back(at, duration);
    }
    std::sort(b.button_presses.begin(), b.button_presses.end());
    for (std::size_t i = 1; i < b.button_presses.size(); ++i) {
        const auto& [t0, d0] = b.button_presses[i - 1];
        if (b.button_presses[i].first <= t0 + d0 + bounce) {
            throw UsageError(
                fmt::format("--button: the press at {} s begins before the one at {} s has ended",
                            b.button_presses[i].first, t0));
        }
    }
}

}  // namespace tw::cli
