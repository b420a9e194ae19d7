#pragma once
// A project's id rule, its folder and its document, as the other areas read
// them. The document is read from the project's folder: the project store
// proper (database rows, the split-layout folder store) reads it once that
// area lands; until then rez.json or project.json is read as it stands.
#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::project {

// 1 to 64 bytes of lowercase ASCII letters, digits, '-' and '_'. Every
// per-project path and key passes this rule.
Status validate_id(std::string_view id);
// <projects root>/<id>, after the id rule.
Result<std::filesystem::path> project_dir(const std::filesystem::path& root, std::string_view id);
// The project document: "no such project: <id>" when the project has no
// folder document, "read <path>: <error>" or "parse <path>: <error>".
Result<json::Value> get(const std::filesystem::path& root, std::string_view id);

}  // namespace rez::project
