#pragma once
// Where a project stands in its planning, stage by stage: its scope cards,
// requirement sections, technology choices, tasks and brainstorming
// questions counted by status, every status spelled out and zeros kept.
#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::tasks {

// {scope {raw, consolidated, total}, prd {open, approved, total}, technology
// {proposed, approved, rejected}, tasks {todo, doing, blocked, review, done,
// total}, brainstorm {open, resolved, deferred, total, complete, rounds}}.
Result<json::Value> planning_counts(const std::filesystem::path& root, std::string_view id);

}  // namespace rez::tasks
