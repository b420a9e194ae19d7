#pragma once
// Project templates whose repository is itself a Worker, as starting points
// for a new Worker: their catalogue entries, the files one would write, and
// writing one into a Worker folder. A template is such a one when its repo/
// holds wrangler.json, wrangler.jsonc or wrangler.toml at its top.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "providers/worker_folders/new_worker.hpp"

namespace rez::cloudflare {

struct ProjectTemplateEntries {
  json::Array entries;         // {id: "project:<id>", kind, label, summary, tags, main, projectTemplateId, updatedAt}
  std::vector<std::string> warnings;  // the catalogue's own
};
// The templates offered on the "rez" surface that hold a Worker.
ProjectTemplateEntries project_template_entries(const std::filesystem::path& projects_root);

// The files the template would write for `name`, "__rez_pkg__" filled;
// "no such template: <id>" (404) or "template '<id>' is not a function
// template (its repo/ has no wrangler config at the root)".
Result<std::vector<std::string>, JobFailure> project_template_files(const std::filesystem::path& projects_root,
                                                                    std::string_view id, std::string_view name);
// Writes the template's repo/ into `target` (its options at their defaults)
// and gives the template's setup commands.
Result<std::vector<std::string>, JobFailure> scaffold_project_template(const std::filesystem::path& projects_root,
                                                                       std::string_view id,
                                                                       const std::filesystem::path& target,
                                                                       std::string_view name);

}  // namespace rez::cloudflare
