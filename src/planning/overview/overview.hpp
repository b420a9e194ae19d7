#pragma once
// The live roll-up of a project and, by scope, its sub-projects or every
// project, from stored data only: progress over tasks, epics with their
// derived status, the ready queue, items in review, questions, a burn-up
// series and recent activity.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::overview {

enum class Scope { Self, Tree, All };
// "scope 'x' must be one of: self, tree, all" for any other word.
Result<Scope> parse_scope(std::optional<std::string_view> word);

// Percentage of done over total: 100.0 only when everything is done.
double pct(std::uint64_t done, std::uint64_t total);
// A timestamp in a form that sorts by time byte by byte.
std::string sortable_time(std::string_view ts);
// Days since 1970-01-01 of a leading YYYY-MM-DD.
std::optional<std::int64_t> parse_day(std::string_view text);

Result<json::Value> build(const std::filesystem::path& root, std::string_view project_id, Scope scope);

}  // namespace rez::overview
