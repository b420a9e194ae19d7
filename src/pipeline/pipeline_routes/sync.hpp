#pragma once
// The CI read-back: what the machine's Git server knows about a project's
// release tags made into its `releases` records (stage, run reports,
// artifacts, status), a published release checked against its manifest, a
// manual-test session opened for a build that stopped before the manual
// test, and the Inbox answers applied. Blocking; a failure is a sentence
// in the report, never an error of the call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "repo/forgejo/ci.hpp"

namespace rez::pipeline_routes {

struct SyncReport {
  bool configured = false;
  std::optional<std::string> reason;
  std::vector<forgejo::GitRun> runs;
  std::vector<std::string> releases, opened, decided, errors;
  static const json::Record<SyncReport>& json_record();
};
json::Value sync_json(const SyncReport& r);

// The rows of the runs list, one per run in order, each with its number in
// the repository.
json::Array run_rows(const std::vector<forgejo::GitRun>& runs);

// The version of a release tag of the app: "<app>-v<MAJOR.MINOR.PATCH>",
// with or without "refs/tags/"; none for any other ref.
std::optional<std::string> release_version_of_ref(std::string_view app, std::string_view git_ref);

SyncReport sync_project(const std::filesystem::path& root, std::string_view project_id);

// Every project read back when the machine has a Git server; each error
// sentence handed to `note` with its project id.
void sync_all(const std::filesystem::path& root,
              void (*note)(std::string_view project_id, std::string_view sentence));

}  // namespace rez::pipeline_routes
