#pragma once
// The generated CI files in a checkout: what a generation would do with
// each (the status view), putting them in place while keeping what a person
// edited or made, and committing exactly those files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "pipeline/spec/document.hpp"
#include "pipeline/workflows/workflows.hpp"

namespace rez::workflows {

// One file: its state before the write — "missing", "current" (what the
// generator writes now), "outdated" (written by the generator, unchanged
// since, not what it writes now), "edited", "foreign" — and the action:
// "written", "kept" or "removed".
struct FileEntry {
  std::string path;
  std::string state;
  std::string action;
};

std::string_view state_name(ManagedState state);

// What a generation without force would do; never fails (a file that cannot
// be read counts as missing).
std::vector<FileEntry> file_states(const std::filesystem::path& repo, const pipeline::PipelineSpec& spec);

// Writes every planned file that is missing or outdated (edited and foreign
// ones too with force), then removes a workflow the document no longer asks
// for when it is outdated (with force: unless foreign). Every file is written
// whole; a link standing in place of `.forgejo`, `.rez` or their folders is
// refused. The first failure ends it ("{path}: {reason}"); files handled
// before stay as they are.
Result<std::vector<FileEntry>> write_generated(const std::filesystem::path& repo, const pipeline::PipelineSpec& spec,
                                               bool force);

json::Value entries_json(const std::vector<FileEntry>& entries);

// The paths a commit after the write takes: every entry but those kept while
// not current, and the pipeline document; byte order, no repeats.
std::vector<std::string> paths_to_commit(const std::vector<FileEntry>& entries);

inline constexpr std::string_view kCommitMessage = "ci: update the REZ pipeline workflows";

// Stages and commits only these paths (a deletion included; a path git does
// not track that is missing or ignored is left out), whatever else is
// staged, with the repository's author or the service's own identity, and
// runs the repository's hooks as git does. The new commit's id; nothing
// when none of the paths differs from the last commit.
Result<std::optional<std::string>> commit_paths(const std::filesystem::path& repo, std::string_view message,
                                                const std::vector<std::string>& paths);

}  // namespace rez::workflows
