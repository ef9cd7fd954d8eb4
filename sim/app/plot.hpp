#pragma once
// --plot FILE: a picture of the run (PNG or SVG by the name's extension).
// While the board runs, the shaft's true speed and the step rate are
// sampled on simulated time (every 5 ms, coarser on long runs so that a
// run keeps at most about 20,000 samples); the speed the LCD shows is the
// first number of row 1 at each change of the display. At the end the
// series, the injected faults, warnings and resets (and for a scenario its
// stimuli and check windows) go as JSON to tools/plot_run.py, which draws
// them with Debian's matplotlib (python3-matplotlib, through
// /usr/bin/python3). Nothing of Python runs without --plot.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler.hpp"

namespace tw {

class Board;
struct Scenario;

class RunPlot {
public:
    // Throws std::invalid_argument when the name ends in neither .png nor
    // .svg.
    explicit RunPlot(std::string path);
    ~RunPlot();
    RunPlot(const RunPlot&) = delete;
    RunPlot& operator=(const RunPlot&) = delete;

    // Samples this board from now on (again from the start on a board
    // the debugger restarted).
    void attach(Board& board);
    void detach();
    // What the picture shows of a scenario: its stimuli and check windows.
    void show_scenario(const Scenario& s, const nlohmann::json& checks);
    // The board's run is over: everything it recorded, as the script takes
    // it (schema in tools/plot_run.py).
    nlohmann::json data(Board& board, const std::string& title) const;
    // Draws `data` into the file; false after a one-line message on
    // standard error (matplotlib missing, the script failing).
    bool render(const nlohmann::json& data) const;
    const std::string& path() const noexcept { return path_; }

private:
    void sample();

    std::string path_;
    Board* board_ = nullptr;
    Picoseconds interval_ = 0;
    Scheduler::Handle next_{};
    std::vector<double> t_, shaft_rpm_, step_hz_;
    nlohmann::json scenario_;
};

// The script's and the interpreter's place (TARNWICK_PLOT_SCRIPT and
// TARNWICK_PYTHON in the environment override them).
std::string plot_script();
std::string plot_python();

}  // namespace tw
