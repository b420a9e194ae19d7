#pragma once
// The feature tree as the window draws it, and one feature in full. Both
// read only.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::features {

// The project's feature records in collection order; "no such project: <id>"
// for a project that is not there.
Result<std::vector<json::Value>> load_records(const std::filesystem::path& root, std::string_view project_id);
// The records a step was handed, else the project's own loaded into `read`:
// the scan hands its steps what it already holds, a route call loads afresh.
Result<const std::vector<json::Value>*> given_or_loaded(const std::filesystem::path& root,
                                                        std::string_view project_id,
                                                        const std::vector<json::Value>* given,
                                                        std::vector<json::Value>& read);
// The project's repository folder: an absolute `repo`, or the sentence why
// there is none ("nothing to scan").
Result<std::filesystem::path> repo_root(const std::filesystem::path& root, std::string_view project_id);

Result<json::Value> tree_view(const std::filesystem::path& root, std::string_view project_id);
// "no such feature: <fid>" when the tree has no such record.
Result<json::Value> feature_detail(const std::filesystem::path& root, std::string_view project_id,
                                                std::string_view feature_id);

}  // namespace rez::features
