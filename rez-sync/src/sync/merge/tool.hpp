#pragma once
// The merge driver git runs for record and JSON files:
//   rez-merge <record|json> [--device <id>] <base> <ours> <theirs> <path>
// It leaves the result in the ours file, reports what it settled, and prints
// only on failure.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rez::merge_tool {

inline constexpr const char* kUsage =
    "usage: rez-merge <record|json> [--device <id>] <base> <ours> <theirs> <path>";

// The run over the arguments (the program's own name not counted). Returns
// the exit status: 0 when the result and its report are in place, 1 after
// printing "rez-merge: <sentence>" to the standard error stream.
int run(std::vector<std::string> args);

// A side time from the environment: a decimal signed 64-bit integer with
// white space around it and at most one sign; anything else gives none.
std::optional<std::int64_t> merge_time(const char* variable);
std::optional<std::int64_t> parse_time(std::string_view text);

}  // namespace rez::merge_tool
