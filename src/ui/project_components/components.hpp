#pragma once
// A project's components: the lock of the components it copied from the
// person's component library, the small path, import and file tools the
// add, the save and the list share, and the error those routes answer.
// Every function that touches the disk runs on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::project_components {

// ---------------------------------------------------------------- errors

// The error of the project component routes: a sentence shown unchanged,
// extra members of the answer in the order they were added, a status.
struct ComponentsError {
  std::string message;
  std::optional<json::Object> details;
  std::uint16_t status = 400;
};
template <class T>
using Outcome = Result<T, ComponentsError>;

ComponentsError bad_request(std::string sentence);
ComponentsError unprocessable(std::string sentence, json::Object details);
ComponentsError failure(std::uint16_t status, std::string sentence, std::optional<json::Object> details = {});
// "; did you mean '<text>'?" or nothing.
std::string did_you_mean(const std::optional<std::string>& near);
// 422 "package.json <detail>; REZ will not rewrite it. Fix it, then add the
// component again" with {file: "package.json"}.
ComponentsError package_json_error(std::string_view detail);
// The answer's body and status: {error, ...details} ("error" among the
// details replaces the sentence in its first place); a status outside
// 100..999 is 500.
std::pair<json::Object, std::uint16_t> error_reply(const ComponentsError& e);

// The library's naming rules, with its sentences (400): a set id is 1 to
// 31 of a-z, 0-9 and '-', a letter first, not '-' last, none of "sets",
// "scaffold", "project"; a component name 1 to 40 ASCII letters and
// digits, a capital first.
Outcome<void> check_set_id(std::string_view id);
Outcome<void> check_component_name(std::string_view name);

// ---------------------------------------------------------------- paths

inline constexpr std::string_view kComponentsFolder = "src/components";
inline constexpr std::string_view kLockPath = ".rez/components.lock.json";
inline constexpr std::string_view kDesignPath = "docs/design/design.mdx";
inline constexpr std::string_view kProjectSet = "project";
inline constexpr std::size_t kSmallTextLimit = 262144;

// The stories suffixes, in the order they are tried.
const std::vector<std::string_view>& stories_suffixes();
// The suffix a file name ends with, first in order, or none.
std::optional<std::string_view> stories_suffix(std::string_view file_name);
// The part before the last "/", or "" without one.
std::string before_last_slash(std::string_view text);
// Split at "/", empty and "." segments dropped, ".." removes the segment
// before it; none when there is none to remove.
std::optional<std::string> normalize_relative(std::string_view path);
// The folder of `file` joined with `specifier`, normalised.
std::optional<std::string> resolve_in_folder(std::string_view file, std::string_view specifier);
// Whether a project path is a stories file the discovery lists.
bool is_story_path(std::string_view path);
// Whether a path lies inside src/components/ (no empty, "." or ".."
// segment, not absolute).
bool inside_components(std::string_view path);
// <ComponentRef of="<set>/<Name>" /> or with story="<story>".
std::string component_ref_tag(std::string_view set, std::string_view name, const std::optional<std::string>& story);
// SHA-256 over (path, text) pairs in byte order of path, each fed as path,
// NUL, text, NUL; 64 lower-case hexadecimal digits.
std::string content_hash(std::vector<std::pair<std::string, std::string>> entries);
// The npm package an import specifier names, or none.
std::optional<std::string> import_package(std::string_view specifier);
// The import specifiers of a source text, in order (matches in comments
// and strings count).
std::vector<std::string> import_specifiers(std::string_view text);
// The first of the 12 candidates of the specifier's base for which `test`
// holds; none when the specifier climbs out or nothing matches.
std::optional<std::string> resolve_import(std::string_view importing, std::string_view specifier,
                                          const std::function<bool(const std::string&)>& test);
// Whether `path` is `folder` or lies below it ("." holds everything); paths
// are cleaned with targets::clean_rel_path first by the callers.
bool is_under(std::string_view path, std::string_view folder);
// Whether a path ends with .ts, .tsx, .js, .jsx, .mjs or .mts: a source
// file whose imports are read.
bool is_source_file(std::string_view path);
// A JSON array of the texts.
json::Value texts_json(const std::vector<std::string>& texts);
// Whether the path names a file, links followed (a folder, a link that
// cannot be followed or a path that cannot be looked at is not one).
bool is_file(const std::filesystem::path& path);
// Whether the folder joined with `rel` is an existing file (not a folder).
bool file_exists_in(const std::filesystem::path& folder, std::string_view rel);

// ---------------------------------------------------------------- files

// A regular file (no link) of at most 262,144 bytes of UTF-8 without a
// zero byte, else none.
std::optional<std::string> read_small_text(const std::filesystem::path& path);
// Appends the files below `folder` (names sorted by bytes; dot names,
// node_modules, storybook-static and links left out; seven levels).
void walk_folder(const std::filesystem::path& folder, const std::string& prefix, std::vector<std::string>& out,
                 int depth = 0);
// Writes a text into the project (folders made, kept inside the root and
// out of .git); 400 "<path>: <error>".
Outcome<void> write_project_file(const std::filesystem::path& root, std::string_view rel, std::string_view text);

// The writes of one add: what was created, and what was replaced with its
// earlier content.
struct ChangeJournal {
  std::vector<std::string> created;
  std::vector<std::pair<std::string, std::string>> previous;
};
// Reads the file first (recording it as created or with its content),
// then writes it through write_project_file.
Outcome<void> journal_write(ChangeJournal& journal, const std::filesystem::path& root, std::string_view rel,
                            std::string_view text);
// Puts the project back: replaced files first (last first), then created
// files removed (last first) with their folders while they are empty,
// never the root. Failures are passed over.
void undo_journal(const ChangeJournal& journal, const std::filesystem::path& root);

// ---------------------------------------------------------------- lock

struct LockEntry {
  std::string set;
  std::string name;
  std::string library_hash;
  std::string copied_at;
  std::string path;
  std::string copy_hash;
  std::vector<std::string> files;
  std::vector<std::string> shared;
  std::vector<std::string> required_by;
  bool operator==(const LockEntry&) const = default;
  static const json::Record<LockEntry>& json_record();
};
struct Lock {
  std::uint32_t format = 1;
  std::vector<LockEntry> components;
  bool operator==(const Lock&) const = default;
  static const json::Record<Lock>& json_record();
};
// The lock of `.rez/components.lock.json`, checked; a missing file is the
// empty lock.
Outcome<Lock> read_lock(const std::filesystem::path& root);
// The lock checked from its text (the read's 422 answers).
Outcome<Lock> parse_lock(std::string_view text);
// The file's text: two-space JSON and one line feed.
std::string lock_text(const Lock& lock);
// Removes the entry of (set, name) and appends `entry`.
void record_in_lock(Lock& lock, LockEntry entry);
const LockEntry* find_lock_entry(const Lock& lock, std::string_view set, std::string_view name);

// ---------------------------------------------------------------- package manifests

struct ProjectPackageJson {
  json::Object document;
  std::set<std::string> declared;
};
// None without package.json; the 422 answers of package_json_error.
Outcome<std::optional<ProjectPackageJson>> read_package_json(const std::filesystem::path& root);
// Package name to version from the library's devDependencies, then
// dependencies (texts only); empty when missing or unreadable.
std::map<std::string, std::string> library_dependency_versions(const std::filesystem::path& library);
// The document to add packages to: the project's own, or a new one
// ({name, private, version}) with `created` set.
json::Object package_json_base(const std::optional<ProjectPackageJson>& found, const std::filesystem::path& root,
                               bool& created);
// Adds (name, version) pairs to the document's sections ("@storybook/"
// names under devDependencies), each touched section sorted by key.
void add_packages(json::Object& document, const std::map<std::string, std::string>& added);
// A stories file for <set>/<Name> importing ./<Name>.
std::string stories_skeleton(std::string_view name, std::string_view set, std::string_view source);

// ---------------------------------------------------------------- text edits

// The stories file's first `title: "<id>"` (any of the three quotes)
// retitled to `title` in the same quotes; the text unchanged without one.
std::string retitle_story(std::string_view text, std::string_view id, std::string_view title);
// The stories file titled with the library id: its first `title:` whose
// rewrite the check reads back as the id, else a title put into the meta;
// 422 when neither reads back.
Outcome<std::string> set_story_title(std::string_view text, std::string_view id);
// The design file's text with the sets added to its library line and one
// reference line per component; 422 for a library line that is no list.
struct DesignRef {
  std::string set;
  std::string name;
  std::optional<std::string> story;
};
Outcome<std::string> edit_design_refs(std::string_view text, const std::vector<DesignRef>& refs);

// ---------------------------------------------------------------- listing helpers

// The component object of a library listing: sets[id == set].components
// [name == name]; none when any step is missing or of another type.
const json::Object* find_library_component(const json::Value* listing, std::string_view set, std::string_view name);
// The key's value when it is a non-empty text, else the default.
std::string text_or(const json::Object& object, std::string_view key, std::string_view fallback);
// Keeps the rows that are not project rows or whose path lies under one of
// the folders.
void keep_under_folders(json::Array& rows, const std::vector<std::string>& folders);

}  // namespace rez::project_components
