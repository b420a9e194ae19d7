#pragma once
// Every write of a project's targets: one change at a time (targets::set),
// the whole file at once (write_whole) and the one-time move of the older
// settings into targets (migrate). Each holds the project's "project" write
// lock from before the document is read until its change-log entries are
// written, and a write lock that cannot be had refuses the write. A refusal
// leaves .rez/targets.json and project.json as they were.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "repo/targets_file/file.hpp"
#include "repo/resolve/targets.hpp"

namespace rez::targets {

struct ScanPatch {
  std::optional<std::vector<std::string>> features;
  std::optional<std::vector<std::string>> graph;
  std::optional<std::vector<std::string>> components;
  static const json::Record<ScanPatch>& json_record();
};

// One change, read strictly: an unknown key refuses it.
struct Patch {
  std::optional<std::string> app;
  std::optional<std::string> current;
  std::optional<std::string> label;
  std::optional<std::string> folder;
  std::optional<std::string> kind;
  std::optional<std::string> command;
  json::Patch<CommandRef> ref;  // null clears the command
  std::optional<std::string> preview_url;
  json::Patch<CommandRef> preview_command;
  std::optional<std::vector<std::string>> deploy;
  std::optional<ScanPatch> scan;
  std::optional<std::string> card;
  bool remove = false;
  std::optional<std::string> store;  // "file" when none
  static const json::Record<Patch>& json_record();
};

struct SetResult {
  std::vector<std::string> changes;
  std::optional<std::filesystem::path> wrote;
};

// The change for the project whose targets live under `root` (its checkout).
Result<SetResult> set(const std::filesystem::path& projects_root, std::string_view id, const resolve::Root& root,
                      const Patch& patch);

// Writes the whole file under `repository`, marks every application, and
// confirms the proposals card. The written path.
Result<std::filesystem::path> write_whole(const std::filesystem::path& projects_root, std::string_view id,
                                          const std::filesystem::path& repository, const TargetsFile& file);

// Once per project and machine: appDir becomes the current application and
// a hand-written pipeline document is noted. The change sentences (none
// once it has run, or while the project has no repository).
Result<std::vector<std::string>> migrate(const std::filesystem::path& projects_root, std::string_view id);

}  // namespace rez::targets
