#pragma once
// What the entity tag of a collection read (GET /api/projects/:id/c/:col)
// depends on, and the tag itself.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "control/etag/etag.hpp"

namespace rez::api {

// The dependencies of a read of the project's collection with this query
// text: the key "/api/projects/<id>/c/<name>?<query>", the project's change
// topics the read takes and the project files it reads.
etag::EtagInput collection_deps(std::string_view project_id, std::string_view collection,
                                std::optional<std::string_view> query);

// The weak entity tag of that read (answers::etag_for over its dependencies).
std::string collection_read_tag(const std::filesystem::path& root, std::string_view project_id,
                                std::string_view collection, std::optional<std::string_view> query);

}  // namespace rez::api
