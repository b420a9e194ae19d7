#pragma once
// The repository health report of a project: what is rotting in its code.
// Outdated JavaScript packages and their advisories, Rust advisories, git
// drift of the repository, the last release, and the open counts of the
// `bugs` and `debt` collections, in one read. It never fails: a probe that
// cannot run adds its sentence to `skipped` and leaves its part null (or
// zero). Reports are kept in memory for ten minutes per project and app.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::health {

namespace fs = std::filesystem;

struct GitDrift {
  std::string branch;
  std::uint32_t ahead = 0, behind = 0;
  bool dirty = false;  // any staged, unstaged, untracked or conflicted entry
};
// `git status --porcelain=v2 --branch` output read.
GitDrift parse_status_v2(std::string_view out);
// The drift of the repository, git run without optional locks; git's sentence on failure.
Result<GitDrift> git_drift(const fs::path& repo);

// The record of `releases` whose fields.status is "cut" or "verified" with
// the greatest createdAt text (no text sorts lowest; of equals the later
// wins); none when none qualifies.
std::optional<json::Value> latest_release(const json::Array& records);
// The records whose fields.status is exactly "open".
std::uint64_t open_in(const json::Array& records);

// The whole report, computed now.
json::Value report(const fs::path& projects_root, const project::Project& p);
// The report kept for this project and app when younger than 600 s and no
// refresh is asked; else computed and kept.
json::Value cached(const fs::path& projects_root, const project::Project& p, bool refresh);

}  // namespace rez::health
