#pragma once
// The Graphify home: where everything of the outside code-graph program
// lives (its venv, the viewer library, the two switches, one folder per
// application with its marker, graphs, journal and ask history), the
// records kept there, and the whole-file write all of them go through.
// Synchronous file work only; nothing is cached between calls.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::graphify {

namespace fs = std::filesystem;

inline constexpr std::string_view kPin = "0.9.100";
inline constexpr std::string_view kUvPin = "0.13.6";
inline constexpr std::string_view kPythonPin = "3.12";
inline constexpr std::string_view kNotice =
    "Powered by Graphify, by Graphify Labs, Apache-2.0; not affiliated with Graphify Labs";
// The address of Graphify's public source page (the install link and the
// status record's `page`).
inline constexpr std::string_view kSourcePage = "https://github.com/graphify-labs/graphify";

// REZ_GRAPHIFY_HOME when set and not empty, else
// <XDG_DATA_HOME or ~/.local/share>/rez-zevireru/graphify.
fs::path home();

// Paths inside the home (the files need not exist).
fs::path venv_program(const fs::path& home, std::string_view name);  // venv/bin/<name>
fs::path uv_program(const fs::path& home);                           // uv-tool/bin/uv
fs::path lock_path(const fs::path& home);                            // graphify-<pin>.lock
fs::path settings_path(const fs::path& home);
fs::path installed_path(const fs::path& home);
bool is_reserved(std::string_view name);

// The plain-name check of a folder name: 1 to 80 of letters, digits,
// "-", "_", "."; not beginning with ".". `word` names the thing.
std::optional<std::string> plain_name_failure(std::string_view word, std::string_view name);
// <home>/<application id>, or "application '<id>' is not a plain name ..."
// / "'<id>' is a folder of Graphify's own tools, not an application".
Result<fs::path> app_dir(const fs::path& home, std::string_view app);
// <app dir>/<key> for a source key or "merged".
Result<fs::path> view_dir(const fs::path& home, std::string_view app, std::string_view key);

// The two global switches.
struct Settings {
  bool smallViewPresentation = true;
  bool askBox = true;
  static const json::Record<Settings>& json_record();
};
Settings read_settings(const fs::path& home);
Result<void> write_settings(const fs::path& home, const Settings& s);

// One built graph of a source.
struct SourceState {
  std::string path;
  std::optional<std::string> lastBuild;
  std::optional<std::string> commit;
  std::string mode;
  std::optional<std::uint64_t> nodes;
  std::optional<std::uint64_t> edges;
  std::optional<std::uint64_t> communities;
  std::optional<std::string> graphifyVersion;
  std::optional<std::uint64_t> schemaVersion;
  std::optional<bool> sourceUntouched;
  static const json::Record<SourceState>& json_record();
};

// An application's switch and the state of its graphs (graphify.json).
struct Marker {
  bool enabled = false;
  std::map<std::string, SourceState> sources;
  std::optional<SourceState> merged;
  static const json::Record<Marker>& json_record();
};

// None: no file, or one that is not a marker. A failure: the application
// folder's, or "<path>: <error>" when the file is there but unreadable.
Result<std::optional<Marker>> read_marker(const fs::path& home, std::string_view app);
Result<void> write_marker(const fs::path& home, std::string_view app, const Marker& m);
// The process-wide lock held across every read-change-write of a marker.
std::mutex& marker_lock();

// The source of an application as the keys see it.
struct SourceRef {
  std::string path;
  std::optional<std::string> projectId;
  std::optional<std::string> sourceId;
};
// "p-<id>", "s-<id>" (cleaned: every character but ASCII letters, digits
// and "-" becomes "_"), else "h-" and ten hex digits of the path's SHA-256.
std::string source_key(const SourceRef& s);

// The commit the folder's git HEAD names, or none.
std::optional<std::string> head_commit(const fs::path& folder);
// "fresh", "stale" or "unknown".
std::string freshness(const fs::path& folder, const std::optional<std::string>& commit);

// Writes the whole file through <stem>.tmp<pid>-<n> and a rename.
Result<void> write_atomic(const fs::path& path, std::string_view bytes);
// The whole file as text, or none when it cannot be read.
std::optional<std::string> read_text(const fs::path& path);

// The application folders of the home that hold a marker, by name.
std::vector<std::pair<std::string, Marker>> list_applications(const fs::path& home);

// A graph chosen for an application: its key, folder and graph.json.
struct ResolvedGraph {
  std::string scope;
  fs::path dir;
  fs::path graph;
};
// With a scope: that view (built or "there is no Graphify graph for
// '<scope>' yet: build it first"); without: merged, else the largest
// built source graph.
Result<ResolvedGraph> resolve_graph(const fs::path& home, std::string_view app,
                                                 const std::optional<std::string>& scope);

// The built views of an application: {key, label, nodes, edges,
// communities, hasPage, hasReport, hasWiki, hasTree, hasCallflow}.
Result<json::Array> list_views(const fs::path& home, std::string_view app);

// Pointer files by-project/<project>.json for the application's graph:
// how many project ids got theirs; 0 when it has no graph.
Result<std::size_t> write_project_pointers(const fs::path& home, std::string_view app,
                                                        const std::vector<std::string>& projects);
void remove_project_pointers(const fs::path& home, std::string_view app);

// What a build is asked to do: "build", "rebuild" and "code-only" build
// the code graph, "update" refreshes it, "semantic" adds the semantic pass;
// any other word (the case counts) is none.
enum class BuildMode : std::uint8_t { Build, Update, Semantic };
std::optional<BuildMode> parse_mode(std::string_view text);
// The mode's word in job records: "code-only", "update" or "semantic".
std::string_view mode_word(BuildMode mode);

}  // namespace rez::graphify
