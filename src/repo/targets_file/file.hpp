#pragma once
// The targets file (.rez/targets.json, shared through git) and this
// machine's part of the targets (the project document's `targets`): their
// rules and sentences, reading and whole-file writing, and the small words
// every targets message uses.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::targets {

using project::targets::App;
using project::targets::CommandRef;
using project::targets::FileRef;
using project::targets::Local;
using project::targets::Mark;
using project::targets::Migrated;
using project::targets::Preview;
using project::targets::Scan;
using project::targets::ScriptRef;
using project::targets::TargetsFile;
using project::targets::TypedRef;

inline constexpr std::string_view kFileRel = ".rez/targets.json";
inline constexpr std::uint32_t kVersion = 1;

// The application kinds and command names, in the order the refusals list them.
std::span<const std::string_view> kinds();
std::span<const std::string_view> command_names();
bool is_command_name(std::string_view name);
// The names joined by ", ".
std::string command_names_joined();
// A guarded environment name: trimmed and ASCII-lowered, it starts with
// "prod" or is "prd" or "live".
bool is_production_name(std::string_view name);

// ---- rules: each gives nothing or the first refusal ----------------------

// 1 to 40 of a-z, 0-9 and '-', not starting with '-' (not trimmed first).
Status check_id(std::string_view id, std::string_view label);
// A repository-relative path, judged on its trimmed text.
Status check_rel_path(std::string_view path, std::string_view label);
Status check_ref(const CommandRef& ref, std::string_view label);
// One application, its places named under `label`.
Status check_app(const App& app, std::string_view label, bool allow_empty_folder);
// Every application of the list, labelled "<list>[<i>]", then the ids seen twice.
Status check_apps(std::span<const App> apps, std::string_view list, bool allow_empty_folder);
// The version and every application of the file.
Status check_file(const TargetsFile& file);
// This machine's part: its apps (empty folders allowed) and its current.
Status check_local(const Local& local);

// ---- words ---------------------------------------------------------------

// "script", "file" or "command".
std::string_view ref_kind(const CommandRef& ref);
// The script id, the file ("<file> › <entry>" with an entry) or the command line.
std::string ref_words(const CommandRef& ref);
// Trimmed, every leading "./" and trailing '/' removed, "." when empty.
std::string clean_rel_path(std::string_view path);
// "the repository's root" for ".", else the folder.
std::string folder_label(std::string_view folder);
// The label when not blank, "The repository's root" for ".", else the
// folder's last part.
std::string shown_label(const App& app);
bool local_is_empty(const Local& local);
// The acting caller's name; the person's own window ("ui") is "person".
std::string actor_name();
// "chosen" for the person, "set" for anyone else.
std::string actor_how();
// A mark by the actor, now, with that how.
Mark new_mark(std::string_view how);

// ---- the file on disk ----------------------------------------------------

struct LoadedFile {
  std::filesystem::path path;  // <repository>/.rez/targets.json
  bool exists = false;
  TargetsFile file;  // version 1 and no apps when missing or broken
  std::optional<std::string> error;
};

// Never fails: a missing file reads as version 1 without apps; any other
// problem is the error, with no apps, counting as existing.
LoadedFile load_file(const std::filesystem::path& repository);

// Checks the document, makes sure .rez is a real folder, and writes the
// file whole (two-space indent, final line feed). The written path.
Result<std::filesystem::path> write_file(const std::filesystem::path& repository, const TargetsFile& file);

// The file pretty-printed as it is written.
std::string file_text(const TargetsFile& file);

// The JSON schema of the targets file.
json::Value schema();

}  // namespace rez::targets
