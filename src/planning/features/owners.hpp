#pragma once
// Who works on a feature, never from anything typed: the commits that touch
// its files or are linked to it, the current blame of its files and the
// assignees and reviewers of its tasks, every contribution halving every
// 90 days. The blame report of one feature, and the ranked owners cached on
// the feature records.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::owners {

std::string identity_key(std::string_view name, std::string_view email);
bool is_agent(std::string_view name, std::string_view email);
std::pair<std::string, std::string> parse_person(std::string_view trailer);
std::optional<std::int64_t> timestamp_secs(std::string_view text);

// GET …/features/:fid/blame; the owners are cached on the record when they
// moved.
Result<json::Value> blame(const std::filesystem::path& root, std::string_view project_id, std::string_view feature_id);
// The ranked owners of the project's features, from its history and tasks
// read once: the function gives a record's owners as they are stored.
using OwnersOf = std::function<json::Value(const json::Value& record)>;
Result<OwnersOf> owners_of(const std::filesystem::path& root, std::string_view project_id);

// The owners of every feature of the project from its history and tasks,
// written where they moved. records: the feature records as they stand,
// when the caller has them at hand (else they are read).
Status refresh_owners(const std::filesystem::path& root, std::string_view project_id,
                      const std::vector<json::Value>* records = nullptr);

}  // namespace rez::owners
