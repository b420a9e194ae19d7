#pragma once
// Worker folders on disk: what a wrangler configuration says about its
// Worker (name, entry file, bindings), the folder's own Worker record, and
// the folders of a project that hold a Worker, with the child projects that
// claim some of them. Blocking file work; walks never enter a link.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "v2/project_records/records.hpp"

namespace rez::cloudflare {

struct BindingSummary {
  std::string type;
  std::string name;
};

struct WranglerSummary {
  std::optional<std::string> name;
  std::optional<std::string> main;
  std::vector<BindingSummary> bindings;  // always empty for TOML
};

// The summary of a configuration's text; none when JSON text does not
// parse. TOML is read line by line: only top-level `name` and `main`.
std::optional<WranglerSummary> summarize_wrangler_config(std::string_view text, bool toml);
// The quoted value of `key = "…"` on one trimmed TOML line.
std::optional<std::string> toml_string_value(std::string_view line, std::string_view key);

// The first candidate name that exists in the folder (a file or a folder).
std::optional<std::string> first_existing_config(const std::filesystem::path& folder,
                                                 const std::vector<std::string>& names);
// wrangler.json, wrangler.jsonc, then wrangler.toml of the folder: the
// first that is a regular file (a link to one counts, a folder never).
std::optional<std::filesystem::path> wrangler_config_path(const std::filesystem::path& folder);
// That file's summary; none when there is no readable configuration.
std::optional<WranglerSummary> find_wrangler_config(const std::filesystem::path& folder);
// The folder's .rez/function.json object, none when missing or not an object.
std::optional<json::Value> read_worker_record(const std::filesystem::path& folder);
inline std::optional<json::Value> read_function_marker(const std::filesystem::path& folder) {
  return read_worker_record(folder);
}

struct WorkerEntry {
  std::string dir;  // relative to the scanned root, '/' separators, "." for the root
  WranglerSummary summary;
  std::optional<json::Value> template_value;
  bool has_setup = false;
  std::optional<std::string> owner;  // the child project that claims the folder
};

// Whether a relative dir lies where Workers are never listed (templates,
// .build, .worktrees, .claude, .git, node_modules).
bool is_skipped_path(std::string_view dir);
// Every folder down to four levels below `folder` (itself included) that
// holds a readable configuration; .git, .wrangler, node_modules and links
// are not entered.
std::vector<WorkerEntry> list_folder_workers(const std::filesystem::path& folder);
inline std::vector<WorkerEntry> discover_workers(const std::filesystem::path& root) { return list_folder_workers(root); }
// A project's folder Workers filtered to its scope (a project with a
// parent), entries in skipped places dropped, each given the child project
// that claims its folder. `all` is every project's record.
std::vector<WorkerEntry> add_child_workers(const std::vector<project::Meta>& all, const project::Meta& project,
                                           std::vector<WorkerEntry> entries);

// Trimmed, '\' as '/', leading "./" and trailing '/' removed.
std::string normalise_folder(std::string_view text);

}  // namespace rez::cloudflare
