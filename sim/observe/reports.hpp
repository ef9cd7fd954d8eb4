#pragma once
// What an ExecutionRecorder saw, in the forms tools read:
//   profile_json   cycles and instructions per function (exclusive and
//                  inclusive), thread mode and each exception apart, time
//                  in each exception, the hottest loops (docs/profile.md);
//   folded_stacks  one line per chain of calls with the cycles spent at
//                  its end ("main;delay;millis 1234"), as flame-graph
//                  tools read them;
//   lcov_tracefile executed lines and functions as an LCOV tracefile
//                  (genhtml makes the usual report of it): a line's count
//                  is the most any of its instructions executed, a
//                  function's the times its first instruction did;
//   stack_json     the lowest stack pointers, per exception level, and the
//                  chain of calls at the lowest main stack (the report's
//                  "stack").
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/elf_image.hpp"
#include "observe/execution_recorder.hpp"
#include "observe/line_table.hpp"

namespace tw {

inline constexpr int kProfileFormatVersion = 1;

// `lines` may be null (no source lines then).
nlohmann::json profile_json(const ExecutionRecorder& r, const ElfImage& image,
                            const LineTable* lines, std::size_t max_loops = 20);
std::string folded_stacks(const ExecutionRecorder& r);
// `keep_file`: which source files go in (all without it).
std::string lcov_tracefile(const ExecutionRecorder& r, const LineTable& lines,
                           const std::string& test_name,
                           const std::function<bool(const std::string&)>& keep_file = {});
nlohmann::json stack_json(const ExecutionRecorder& r);

}  // namespace tw
