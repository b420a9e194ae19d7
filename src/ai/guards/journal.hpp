#pragma once
// The guards' journal (guard-journal.jsonl in the configuration folder):
// every refusal and turn check, one line each, the latest 100 kept in
// memory; the hook answers' merge.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace rez::guards {

std::filesystem::path journal_file();
// Kept in memory, then appended as one line in one write; past 8 MiB the
// file moves to guard-journal.jsonl.1 (one old file kept). Never fails.
void journal_append(const json::Value& entry);
// Newest first; only the project's when one is named. The first call for a
// journal file (the configuration folder may change) reads its last 100 lines.
std::vector<json::Value> recent(const std::optional<std::string>& project);
// The next answer's members over the gathered one; hookSpecificOutput is
// merged member by member.
json::Value merge_answers(json::Value gathered, const json::Value& next);

inline constexpr std::uint64_t kJournalRotateBytes = 8ull << 20;

}  // namespace rez::guards
