#pragma once
// The feature code's own writes through the record collections.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json/value.hpp"
#include "project/collections/fields.hpp"

namespace rez::project {
struct Project;
}  // namespace rez::project

namespace rez::features {

// Makes the project declare "features"; true when it added the declaration
// (the caller saves the document).
bool ensure_declared(project::Project& project, std::optional<std::string_view> type);

// One record patched from the copy the caller read: the patch's base is
// that copy's `updatedAt`, so a stale copy ends in the collection's conflict.
collections::RecordResult<json::Value> patch_feature(const std::filesystem::path& root, std::string_view project_id,
                                                     const json::Value& record, json::Object patch);

}  // namespace rez::features
