#include "app/plot.hpp"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <stdexcept>

#include "board/board.hpp"
#include "board/report.hpp"
#include "board/scenario.hpp"
#include "parts/stepper.hpp"

extern char** environ;

#ifndef TARNWICK_PLOT_SCRIPT
#define TARNWICK_PLOT_SCRIPT "tools/plot_run.py"
#endif

namespace tw {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxSamples = 20000;
// A display state shorter than this is the firmware writing a row, not
// what a person reads off it.
constexpr double kShownFor = 0.005;

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

}  // namespace

std::string plot_script() {
    const char* env = std::getenv("TARNWICK_PLOT_SCRIPT");
    return env != nullptr && *env != 0 ? env : TARNWICK_PLOT_SCRIPT;
}

// Debian's interpreter, where python3-matplotlib installs (an interpreter
// first on PATH may be another one without it).
std::string plot_python() {
    const char* env = std::getenv("TARNWICK_PYTHON");
    if (env != nullptr && *env != 0) {
        return env;
    }
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

RunPlot::RunPlot(std::string path) : path_(std::move(path)) {
    const std::string l = lower(path_);
    if (!ends_with(l, ".png") && !ends_with(l, ".svg")) {
        throw std::invalid_argument(
            fmt::format("'{}': the picture is a .png or an .svg file", path_));
    }
}

RunPlot::~RunPlot() {
    detach();
}

void RunPlot::attach(Board& board) {
    detach();
    board_ = &board;
    interval_ = from_ms(5);
    t_.clear();
    shaft_rpm_.clear();
    step_hz_.clear();
    sample();
}

void RunPlot::detach() {
    if (board_ != nullptr) {
        board_->scheduler().cancel(next_);
    }
    board_ = nullptr;
}

void RunPlot::sample() {
    Board& b = *board_;
    t_.push_back(to_seconds(b.scheduler().now()));
    shaft_rpm_.push_back(b.shaft_rpm());
    step_hz_.push_back(b.stepper().step_rate());
    if (t_.size() >= kMaxSamples) {
        // Every other sample, twice the interval from now on.
        std::size_t k = 0;
        for (std::size_t i = 0; i < t_.size(); i += 2, ++k) {
            t_[k] = t_[i];
            shaft_rpm_[k] = shaft_rpm_[i];
            step_hz_[k] = step_hz_[i];
        }
        t_.resize(k);
        shaft_rpm_.resize(k);
        step_hz_.resize(k);
        interval_ *= 2;
    }
    next_ = b.scheduler().after(interval_, [this] { sample(); });
}

void RunPlot::show_scenario(const Scenario& s, const json& checks) {
    json stimuli = json::array();
    for (const auto& st : s.stimuli) {
        stimuli.push_back(
            {{"label", st.label}, {"at_s", to_seconds(st.at)}, {"until_s", to_seconds(st.until)}});
    }
    scenario_ = {{"name", s.name}, {"time_s", s.time_s}, {"stimuli", stimuli},
                 {"checks", checks}};
}

json RunPlot::data(Board& board, const std::string& title) const {
    const double end_s = to_seconds(board.scheduler().now());
    // The speed the LCD shows: the first number of row 1 in each state the
    // display held for a while.
    static const std::regex number(R"([-+]?[0-9]+(\.[0-9]+)?)");
    json shown_t = json::array(), shown_rpm = json::array();
    const auto& h = board.display_history();
    for (std::size_t i = 0; i < h.size(); ++i) {
        const double t = to_seconds(h[i].time);
        const double next = i + 1 < h.size() ? to_seconds(h[i + 1].time) : end_s;
        std::smatch m;
        if (next - t < kShownFor || !std::regex_search(h[i].row1, m, number)) {
            continue;
        }
        shown_t.push_back(t);
        shown_rpm.push_back(std::stod(m.str()));
    }
    json faults = json::array();
    for (const auto& f : board.injected_faults()) {
        faults.push_back({{"kind", f.kind},
                          {"from_s", f.from_s},
                          {"to_s", f.to_s ? json(*f.to_s) : json(nullptr)}});
    }
    json warnings = json::array();
    for (const auto& w : board.diag().warnings()) {
        warnings.push_back({{"time_s", to_seconds(w.time)}, {"kind", w.kind}});
    }
    json resets = json::array();
    for (const auto& r : board.machine().resets()) {
        resets.push_back({{"time_s", to_seconds(r.time)}, {"cause", reset_cause_name(r.cause)}});
    }
    json out = {{"title", title},
                {"end_s", end_s},
                {"samples", {{"t_s", t_}, {"shaft_rpm", shaft_rpm_}, {"step_rate_hz", step_hz_}}},
                {"shown", {{"t_s", shown_t}, {"rpm", shown_rpm}}},
                {"faults", faults},
                {"warnings", warnings},
                {"resets", resets}};
    if (!scenario_.is_null()) {
        out["scenario"] = scenario_;
    }
    return out;
}

bool RunPlot::render(const json& data) const {
    char name[] = "/tmp/tarnwick-plot-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) {
        std::cerr << "tarnwick-sim: --plot: cannot make a temporary file\n";
        return false;
    }
    ::close(fd);
    {
        std::ofstream out(name);
        out << report_text(data);
    }
    const std::string python = plot_python(), script = plot_script();
    std::vector<std::string> args{python, script, name, path_};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    const int err = ::posix_spawnp(&pid, python.c_str(), nullptr, nullptr, argv.data(), environ);
    if (err == 0) {
        ::waitpid(pid, &status, 0);
    }
    std::remove(name);
    if (err != 0) {
        std::cerr << fmt::format("tarnwick-sim: --plot: cannot run {} (Debian's python3 with "
                                 "python3-matplotlib draws the picture; tools/setup.sh installs it)\n",
                                 python);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << fmt::format("tarnwick-sim: --plot: {} {} did not draw '{}' (exit {})\n",
                                 python, script, path_,
                                 WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return false;
    }
    return true;
}

}  // namespace tw
