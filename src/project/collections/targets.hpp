#pragma once
// What a comment or an attachment is pinned to inside a project: the
// project itself ("project"), one record ("rec:<record id>"), one step of
// the plan ("step:<step id>") or one block of a step ("blk:<block id>").
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "control/api/errors.hpp"

namespace rez::project {
struct CollectionSpec;
}

namespace rez::collections {

// The collection a record id belongs to: the built-in prefixes first (tech_,
// task_, scope_, prd_, bq_, edge_), else the declared collection whose
// "<name>_" begins the id, the longest name winning; none otherwise.
std::optional<std::string> collection_for_record_id(const std::vector<project::CollectionSpec>& declared,
                                                    std::string_view id);

}  // namespace rez::collections

namespace rez::api {

// Success when the target names something that exists in the project;
// else the refusal, naming what would have been valid. Nothing is written.
Result<void, ApiError> check_target(const std::filesystem::path& root, std::string_view project_id,
                                    std::string_view target);

}  // namespace rez::api
