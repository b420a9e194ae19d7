#pragma once
// Listing every project under a projects root. This build keeps projects as
// folders: <root>/<id>/project.json holds the project document, whose
// "meta" member is the project's settings and identity.
#include <filesystem>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::projects {

// The metas of every readable project, sorted by id (bytes, stable). A
// missing root lists nothing; a root that cannot be read is the error (the
// system's text). Folders without a readable document whose meta has a text
// id are skipped. Each meta is normalised: a project type of "electronics"
// or "woodworking" (its projectType, else the part of domain before its
// first "/") reads as projectType "coding".
Result<std::vector<json::Value>> list(const std::filesystem::path& root);

}  // namespace rez::projects
