#pragma once
// Deploy targets a project could add: the Workers that the account's
// Workers index places in the project's repository (deployed ones first),
// and the deploy workflow of the CI/CD set-up when the repository has it.
// Proposed only, never written: the person adopts them through the targets
// route.
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::deploy_targets {

// The account's Workers index: {account, projects:[{projectId, workers:
// [{name, path, urls, deployed}]}], errors:[{projectId}]}, a kept one unless
// `refresh`; or why it could not be read.
using WorkersIndex = std::function<Result<json::Value>(bool refresh)>;

// Whether the index lists the project, among its projects or its errors.
bool index_mentions_project(const json::Value& index, std::string_view project_id);
// Whether a folder lies in the scope folders ("./" and the slashes at both
// ends dropped); no scope takes every folder.
bool path_in_scope(std::string_view folder, const std::vector<std::string>& scope);
// The Workers of the project's entry not declared yet, each name once, the
// deployed ones first.
json::Array worker_suggestions(const json::Value& index, std::string_view project_id,
                               const std::vector<project::DeployTarget>& current, const std::vector<std::string>& scope);

// {projectId, suggestions, account, notes?}; the failure of a project that
// does not load.
Result<json::Value> suggest(const std::filesystem::path& root, std::string_view project_id, const WorkersIndex& index);
// The same over the Cloudflare provider's index of the projects under root.
Result<json::Value> suggest(const std::filesystem::path& root, std::string_view project_id);

}  // namespace rez::deploy_targets
