#pragma once
// The merge driver's conflict reports: files "*.jsonl" in the git folder's
// "rez-pending", one conflict a line. Taking them reads and deletes each
// file, so a report is taken once.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "sync/merge/conflict.hpp"

namespace rez::sync::conflict_reports {

// Every report's conflicts, file by file in name order, line by line; the
// files are removed whatever they held. Never fails.
std::vector<merge::Conflict> take_pending(const std::filesystem::path& git_dir);
// One report's conflicts; unreadable lines are passed over. Never fails.
std::vector<merge::Conflict> read_report(const std::filesystem::path& file);
// The conflicts of a text holding one line each.
std::vector<merge::Conflict> read_lines(std::string_view text);
// A JSON list of conflicts (the same form as a line); the first bad one's
// error names its place in the list.
Result<std::vector<merge::Conflict>, std::string> read_list(std::string_view text);

}  // namespace rez::sync::conflict_reports
