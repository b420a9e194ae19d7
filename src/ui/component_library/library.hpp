#pragma once
// The person's component library: one folder (a git repository shaped as a
// Storybook project) holding sets of components under sets/<id>/<Name>/.
// Its model (sets, components, stories), the folder's rules and files, its
// set-up on first use, its listing, and the changes of sets and components,
// each committed "library: …". Every call here is blocking file and git
// work: callers run it on the blocking pool. Changing calls take the
// library lock themselves.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::component_library {

namespace fs = std::filesystem;
using api::ApiError;

// ---------------------------------------------------------------- model

enum class Zevireru : std::uint8_t { Ios, Android, Web, Custom };
const json::Words<Zevireru>& json_words(Zevireru);
// "ios", "android", "web" or "custom" exactly; none for any other text.
std::optional<Zevireru> parse_zevireru(std::string_view text);
std::string_view zevireru_word(Zevireru z);

// One set: an element of library.json and the head of each listed set.
struct SetEntry {
  std::string id;
  std::string label;
  Zevireru zevireru = Zevireru::Custom;
  bool builtin = false;
  std::uint32_t version = 1;
  std::optional<std::string> licence;
  std::optional<std::string> source;
  static const json::Record<SetEntry>& json_record();
};

// library.json.
struct LibraryFile {
  std::uint32_t format = 1;
  std::vector<SetEntry> sets;
  static const json::Record<LibraryFile>& json_record();
};

struct Story {
  std::string export_name;  // "export"
  std::string name;
  std::string id;
  static const json::Record<Story>& json_record();
};

// One listed component.
struct Component {
  std::string id;  // "<set>/<Name>"
  std::string set;
  std::string name;
  std::string title;
  std::vector<Story> stories;
  bool has_docs = false;
  std::vector<std::string> files;  // relative to the component folder
  std::string origin;              // "builtin", "own", "project" or "registry"
  static const json::Record<Component>& json_record();
};

// One listed set: its entry, its components and its update state.
struct SetListing {
  SetEntry entry;
  std::vector<Component> components;
  bool update_available = false;
  bool edited = false;
};

// The whole library as read from its folder.
struct Listing {
  fs::path root;
  std::vector<SetListing> sets;
  std::vector<std::string> warnings;
  json::Value git;  // the git summary
  // The component with this id ("<set>/<Name>"), or none.
  const Component* find(std::string_view id) const;
  // Every component's id, in listing order.
  std::vector<std::string> ids() const;
};

// ---------------------------------------------------------------- rules

// 400 "'<text>' is not a set id: …" or the reserved-word sentence.
Result<void, ApiError> check_set_id(std::string_view id);
// A candidate set id made from a label (may be empty or still fail the rule).
std::string slug_set_id(std::string_view label);
// 400 "'<text>' is not a component name: …".
Result<void, ApiError> check_component_name(std::string_view name);
// (set, name) split at the first '/', or 400 "a component id is <set>/<Name>".
Result<std::pair<std::string, std::string>, ApiError> parse_component_id(std::string_view id);
// Storybook's story id of a title and an export, or the sentence of an
// empty part; the lenient form answers the joined parts anyway.
Result<std::string> story_id(std::string_view title, std::string_view export_name);
std::string story_id_or_plain(std::string_view title, std::string_view export_name);
// Per name: the name, its title (the start case of story names) and the id of
// `given` and that title joined by "--" (story_id_or_plain).
struct NameEntry {
  std::string name;
  std::string title;
  std::string id;
};
std::vector<NameEntry> entries(const std::vector<std::string>& names, std::string_view given);
// Both texts are non-blank after trimming.
bool both_filled(std::string_view a, std::string_view b);
// The closest of the library's component ids to a mistyped one (by edit
// distance, at most 2 and less than its length), or none.
std::optional<std::string> closest_id(const Listing& listing, std::string_view id);

// ---------------------------------------------------------------- the folder

// $REZ_COMPONENTS when set and not empty, else <projects root>/components.
fs::path library_root(const fs::path& projects_root);
fs::path set_folder(const fs::path& root, std::string_view id);
fs::path component_folder(const fs::path& root, std::string_view set, std::string_view name);
// The path relative to the root with '/' separators; empty when outside.
std::string relative_path(const fs::path& root, const fs::path& path);
// The names file scans never enter.
bool is_skipped_folder(std::string_view name);

// Whole-file writes: parents made, a temporary sibling renamed over the
// target; 500 "<path>: <error>".
Result<void, ApiError> write_file(const fs::path& path, std::string_view bytes);
// Pretty JSON with a final line feed, through write_file.
Result<void, ApiError> write_json(const fs::path& path, const json::Value& value);
// The file as JSON; null when missing, unreadable or invalid.
json::Value read_json(const fs::path& path);
// At most 262,144 bytes of the file, invalid UTF-8 replaced; none when
// unreadable (a component source read for scanning and showing it).
std::optional<std::string> read_text_capped(const fs::path& path);
inline std::optional<std::string> read_source_text(const fs::path& path) { return read_text_capped(path); }
// The files under a folder, depth first, names sorted, '/' separators;
// node_modules, storybook-static and links skipped.
std::vector<std::string> walk_files(const fs::path& folder);
// SHA-256 over the walked files that are not hidden: path, 0, bytes, 0.
std::string folder_hash(const fs::path& folder);

// library.json and the warning of an invalid one.
std::pair<LibraryFile, std::vector<std::string>> read_library_file(const fs::path& root);
Result<void, ApiError> write_library_json(const fs::path& root, const LibraryFile& file);
// The sets in listing order (library.json's, then the unlisted folders) and
// the warnings of reading them.
std::pair<std::vector<SetEntry>, std::vector<std::string>> load_sets(const fs::path& root);

// .rez/provenance.json (always with an object "components").
json::Object read_provenance(const fs::path& root);
// Sets components.<id> to the entry, under the library lock.
Result<void, ApiError> record_provenance(const fs::path& root, std::string_view id, json::Value entry);
// Adds the packages neither dependencies nor devDependencies of
// <folder>/package.json declare; whether the file changed. Never creates it.
Result<bool, ApiError> merge_dependencies(const fs::path& folder, const std::map<std::string, std::string>& packages);

// ---------------------------------------------------------------- the repository

// The process-wide lock every change of the library folder holds.
std::mutex& library_lock();
// `git add -A`, then the guarded checkpoint commit; a failure is logged
// (warn, "component_library"), never returned.
void checkpoint(const fs::path& root, std::string_view message);
// The git summary of the listing.
json::Value git_summary(const fs::path& root);

// ---------------------------------------------------------------- set-up

// Makes the folder a ready library once per process: the repository, the
// scaffold, library.json and the built-in sets (installed when new, updated
// when unedited), one "library: …" commit. 409 for a project's folder.
Result<void, ApiError> open(const fs::path& root);
// The library folder of the service, opened (the component_library routes'
// and the project components' first step); the failure is its reply.
Result<fs::path, api::Failure> open_library(const state::ControlPlaneState& state);
// The same for the harness and the Storybook: the library opened, or the reply.
Result<fs::path, api::Failure> library_task(const state::ControlPlaneState& state);

// ---------------------------------------------------------------- reading

// Reads the whole library from its folder; never fails.
Listing list(const fs::path& root);
// The listing as the route answers it: format, root, sets, warnings, git.
json::Object listing_json(const Listing& listing);
json::Value component_json(const Component& c);
// One component with its files' text: {component, set, files}.
Result<json::Object, ApiError> get_component(const fs::path& root, std::string_view set, std::string_view name);

// ---------------------------------------------------------------- the switch

// The library's on/off switch for a request: the project's own "on"/"off"
// when a project is named and loads, else the workspace's; the 500 reply
// when the workspace document cannot be read.
Result<bool, api::Failure> is_enabled(const state::ControlPlaneState& state, std::optional<std::string_view> project);
// 409 {"error": "the component library is off …", "enabled": false}.
api::Failure off_reply();
api::Failure error_reply(const ApiError& e);

}  // namespace rez::component_library
