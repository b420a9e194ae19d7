#pragma once
// The targets file (.rez/targets.json, shared through git) and this
// machine's part of the targets (the project document's `targets`): their
// checks and sentences, the file's schema, its one reader and its one
// writer, and the small words every targets message uses. The records
// themselves are declared with the project document, which holds `Local`.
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

// ---- checks: each gives nothing or the first refusal ---------------------

// 1 to 40 bytes of a-z, 0-9 and '-', not starting with '-' (not trimmed
// first): the ids the schema's pattern allows.
Status check_app_id(std::string_view id, std::string_view label);
// A repository-relative path, judged on its trimmed text and quoted as given.
Status check_repo_path(std::string_view path, std::string_view label);
Status check_ref(const CommandRef& ref, std::string_view label);
// One application, its places named under `label`.
Status check_app(const App& app, std::string_view label, bool allow_empty_folder);
// Every application of the list, labelled "<list>[<i>]", then the ids seen twice.
Status check_apps(std::span<const App> apps, std::string_view list, bool allow_empty_folder);
// The version and every application of the file.
Status check_file(const TargetsFile& file);
// This machine's part: its apps (empty folders allowed) and its current.
Status check_own_targets(const Local& local);
// This machine's part holds nothing: it is left out of the project document.
bool is_empty(const Local& local);

// ---- words ---------------------------------------------------------------

// "script", "file" or "command".
std::string_view ref_kind(const CommandRef& ref);
// The script id, the file ("<file> › <entry>" with an entry) or the command line.
std::string ref_display(const CommandRef& ref);
// Trimmed, every leading "./" and trailing '/' removed, "." when empty.
std::string clean_rel_path(std::string_view path);
// "the repository's root" for ".", else the folder.
std::string folder_label(std::string_view folder);
// The label when not blank, "The repository's root" for ".", else the
// folder's last part.
std::string shown_label(const App& app);

// ---- who changed what ----------------------------------------------------

// The acting caller's name; the person's own window ("ui") is "person".
std::string change_author();
// "chosen" for the person, "set" for anyone else.
std::string actor_how();
// A mark by the actor, now, with that how.
Mark new_mark(std::string_view how);

// A note about a change of the targets: who, when (RFC 3339, UTC) and what.
struct TargetsChangeNote {
  std::string by;
  std::string at;
  std::string text;
  bool operator==(const TargetsChangeNote&) const = default;
  static const json::Record<TargetsChangeNote>& json_record();
};
TargetsChangeNote change_note(std::string_view text);

// ---- the file on disk ----------------------------------------------------

struct TargetsLoad {
  std::filesystem::path path;  // <repository>/.rez/targets.json
  TargetsFile targets;         // version 1 and no apps when missing or unusable
  bool present = false;        // false only when the file is not there
  std::optional<std::string> problem;  // why a file that is there cannot be used
};

// The one reader of the file; never fails. A missing file reads as version
// 1 without apps; a file that cannot be read, does not read as a
// TargetsFile or fails check_file reads the same, with the problem.
TargetsLoad load_file(const std::filesystem::path& repository);

// The one writer of the file: checks it (check_file), makes sure
// <repository>/.rez is a real folder (a link is refused), and replaces
// .rez/targets.json whole with file_text. The written path.
Result<std::filesystem::path> save(const std::filesystem::path& repository, const TargetsFile& file);

// The written form: two-space indentation, members in declaration order,
// `commands` in byte order of their names, one final line feed.
std::string file_text(const TargetsFile& file);

// The JSON Schema (2020-12) document of the file, the same on every call.
json::Value schema();

}  // namespace rez::targets
