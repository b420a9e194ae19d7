#pragma once
// What runs on a deploy target and the latest CI run, read from the answers
// of Cloudflare and GitHub: small readers that never fail (a missing or
// mistyped member is an absent value, a record that cannot be made is
// none), and the text picks the deployments view shares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "v2/project_records/records.hpp"

namespace rez::deployments {

struct RunningVersion {
  std::optional<std::uint64_t> number;
  std::string id;
  std::optional<std::string> deployed;
  std::optional<std::string> source;
  std::optional<std::string> message;
  std::optional<std::string> commit;
  // {number?, id, deployed?, source?, message?, commit?}
  json::Value to_json() const;
};

struct CiRun {
  std::uint64_t run = 0;
  std::optional<std::string> name, status, conclusion, url, at, branch, sha;
  // {run, name?, status?, conclusion?, url?, at?, branch?, sha?}
  json::Value to_json() const;
};

std::optional<RunningVersion> pages_version(const json::Value& project);
std::optional<RunningVersion> builder_version(const json::Value& script);
std::optional<RunningVersion> worker_version(const json::Value& deployment, std::optional<std::uint64_t> number);
// The version that takes the traffic: the highest percentage, the last of
// equal ones.
std::optional<std::string> active_version_id(const json::Value& deployment);
// The first line that is not blank, trimmed; past 140 characters cut and
// "…" added.
std::string message_headline(std::string_view text);
// The first run of ASCII letters and digits that reads as a commit id.
std::optional<std::string> commit_in_text(std::string_view text);
std::optional<CiRun> workflow_run(const json::Value& run);
// A deployment's folder entry trimmed, every leading "./" and trailing "/"
// gone; none when nothing or "." is left.
std::optional<std::string> folder_entries(std::string_view entry);
// Whether a path lies in a deployment's folders: no entries take every
// path; else the path, normalised alike, is an entry or begins with one
// and "/".
bool in_folders(std::string_view path, const std::vector<std::string>& entries);

// A github-actions target's workflow file name, when it is one.
std::optional<std::string> workflow_file(const project::DeployTarget& target);

}  // namespace rez::deployments
