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
#include "control/errors/errors.hpp"
#include "project/collections/fields.hpp"

namespace rez::project {
struct CollectionSpec;
struct Link;
}

namespace rez::collections {

// The collection a record id belongs to: the built-in prefixes first (tech_,
// task_, scope_, prd_, bq_, edge_), else the declared collection whose
// "<name>_" begins the id, the longest name winning; none otherwise.
std::optional<std::string> collection_for_record_id(const std::vector<project::CollectionSpec>& declared,
                                                    std::string_view id);

// One link's target looked up, as a write checks it: the project it names
// must exist, and its id must be that project itself or a record there; a
// document link (a path, kind "doc", or an id "doc:<path>") must name a
// document that reads there, under the project's folder and through no
// symbolic link. A refusal is a bad request
// ("link <rel> → '<id>': ..."); a store that cannot be read is its own
// error. own_id: the linking record's id, which its own links may not name.
RecordResult<void> check_link(const std::filesystem::path& root, std::string_view project_id,
                              std::optional<std::string_view> own_id, const project::Link& link);

// A record's links as a write gives them (links::parse_links), each one
// through check_link; the first refusal is the answer.
RecordResult<std::vector<project::Link>> read_links(const std::filesystem::path& root, std::string_view project_id,
                                                    std::optional<std::string_view> own_id, const json::Value& value);

}  // namespace rez::collections

namespace rez::api {

// Success when the target names something that exists in the project;
// else the refusal, naming what would have been valid. Nothing is written.
Result<void, ApiError> check_target(const std::filesystem::path& root, std::string_view project_id,
                                    std::string_view target);

}  // namespace rez::api
