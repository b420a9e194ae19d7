#pragma once
// The feature code's own writes through the record collections.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "project/collections/fields.hpp"

namespace rez::project {
struct Project;
struct CollectionSpec;
}  // namespace rez::project

namespace rez::features {

// Makes the project declare "features", given the collections that apply
// to it (its own list, else its layout preset's, as the layout resolves
// them); true when it added the declaration (the caller saves the document).
bool ensure_declared(project::Project& project, std::vector<project::CollectionSpec> resolved);

// One record patched from the copy the caller read: the patch's base is
// that copy's `updatedAt`, so a stale copy ends in the collection's conflict.
collections::RecordResult<json::Value> patch_feature(const std::filesystem::path& root, std::string_view project_id,
                                                     const json::Value& record, json::Object patch);

}  // namespace rez::features
