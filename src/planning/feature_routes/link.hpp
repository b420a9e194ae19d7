#pragma once
// Attaching a task, PRD section, commit or file to a feature, or detaching
// it, with why the link holds kept in the record's `via`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "project/collections/fields.hpp"

namespace rez::feature_routes {

struct LinkRequest {
  std::string type;
  std::string ref;
  std::optional<std::string> part;
  std::optional<std::string> on;
  bool remove = false;
  std::optional<std::string> by;
  std::optional<double> confidence;
};

// The record as written.
collections::RecordResult<json::Value> apply_link(const std::filesystem::path& root, std::string_view project_id,
                                                  std::string_view feature_id, const LinkRequest& link);

// {markdown, citations, note}: the feature in numbered passages.
Result<json::Value> pack(const std::filesystem::path& root, std::string_view project_id, std::string_view feature_id);

}  // namespace rez::feature_routes
