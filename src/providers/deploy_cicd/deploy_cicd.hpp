#pragma once
// Deploying a project's GitHub repository to Cloudflare Workers from a
// GitHub Actions workflow the system writes: the branch rule, the workflow
// file and its text, the two Cloudflare credentials stored as repository
// secrets through `gh`; the set-up's git runs through `git::run_in`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "providers/cloudflare/cloudflare.hpp"

namespace rez::deploy_cicd {

// `.github/workflows/deploy.yml` inside the repository folder.
inline constexpr std::string_view kWorkflowFile = ".github/workflows/deploy.yml";

// Whether the name holds a control character (below 32, or 127 to 159), a
// Unicode white space character, or one of ~^:?*[\#%.
bool has_bad_ref_char(std::string_view name);
// Trimmed: 1 to 100 bytes; no character has_bad_ref_char refuses, no "..";
// no "/" at either end; not ending in ".lock".
bool valid_branch(std::string_view branch);
// The workflow for the branch (trimmed; "master" when empty).
std::string workflow_text(std::string_view branch);
// Writes the workflow whole, replacing any; its path, or
// "create .github/workflows: <error>" / "write deploy.yml: <error>".
Result<std::filesystem::path> write_workflow(const std::filesystem::path& repository, std::string_view branch);

// `gh secret set CLOUDFLARE_API_TOKEN --repo <owner/name>`, then the same
// for CLOUDFLARE_ACCOUNT_ID, each value on standard input; true only when
// both ran and exited 0. Without credentials nothing runs.
bool set_repo_secrets(std::string_view repository, const std::optional<cloudflare::Credentials>& credentials);
// The same with the service's Cloudflare credentials.
bool set_repo_secrets(std::string_view repository);

}  // namespace rez::deploy_cicd
