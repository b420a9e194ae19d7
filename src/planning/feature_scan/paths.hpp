#pragma once
// The text rules of the feature scan: route paths from router files and
// folders, titles and slugs, import statements, and the bounded walk of a
// project folder. Pure, except the walk and the import resolution, which
// look at the file system (never through a link).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rez::hash {
class Hasher;
}

namespace rez::features_scan {

inline constexpr std::size_t WALK_CAP = 20000;

// Regular files below `folder` down to `depth` levels (1: its own files),
// entries sorted by path, dependency and build folders and dot folders
// skipped, links never followed; no folder is read once the list holds more
// than WALK_CAP paths.
void walk_files(const std::filesystem::path& folder, std::size_t depth, std::vector<std::filesystem::path>& out);
// A plain file's text (never through a link); empty for a file past `cap`
// or one that cannot be read. A scan's walk and reads are kept with the
// stamps of what they saw and served again while those hold, so a rescan of
// an unchanged tree lists no folder and reads no file; an entry changed in
// the last moments before it was seen is looked at afresh next time.
std::string read_scanned_text(const std::filesystem::path& file, std::size_t cap);
// The stamps (device, inode, kind, size, change and modification times) of
// everything walk_files would see below `folder` — each folder it lists and
// each file it finds, names in `skip` left out of the top folder — mixed
// into `into`, without reading any file: a change to any of them gives
// another hash. False when one of them changed too lately to be trusted.
bool walk_stamps(const std::filesystem::path& folder, std::size_t depth, hash::Hasher& into,
                 std::span<const std::string_view> skip = {});
// The stamp of one entry (an absent one too), never through a link; false
// when it changed too lately to be trusted.
bool path_stamp(const std::filesystem::path& path, hash::Hasher& into);
std::vector<std::filesystem::path> files_named(const std::filesystem::path& folder, std::string_view name);

std::string route_to_path(std::string_view route);
std::string join_route(std::string_view parent, std::string_view child);
std::string strip_extension_index(std::string_view path);
std::optional<std::string> route_from_file(std::string_view path);
std::optional<std::string> next_segment_route(std::string_view folder);
std::optional<std::string> astro_page_route(std::string_view path);
std::string layout_title(std::string_view folder);
std::optional<std::string> route_role(std::string_view route);
bool is_route_ancestor(std::string_view route, std::string_view candidate);

std::string route_title(std::string_view route);

// The non-empty pieces of `text` between `sep` characters.
std::vector<std::string_view> pieces_of(std::string_view text, char sep);

// ---- route helpers ("/" separated paths throughout)
// The rest of `path` after the folder prefix `dir` (at its start, or after
// a "/"), or none.
std::optional<std::string> after_dir(std::string_view path, std::string_view dir);
// The file the import map gives for the first tag after "element" in `text`.
std::optional<std::string> element_component(std::string_view text, const std::map<std::string, std::string>& imports);
// "dir/name" when that is a plain file under `root`.
std::optional<std::string> existing_file(const std::filesystem::path& root, std::string_view dir, std::string_view name);
// The id of the deepest route or group path enclosing `path` (routes first,
// then groups; the last of equal depth wins), else the fallback.
std::string enclosing_route_id(std::string_view path, const std::vector<std::string>& routes,
                               const std::vector<std::string>& groups, std::string_view group_base,
                               std::string_view fallback);
// An app-router folder's place in its folder map.
struct AppFolder {
  bool page = false;
  bool layout = false;
};
// The nearest ancestor folder that is a page ("route:" + its URL) or, with
// no page, a layout ("route-layout:/" + the folder); none above.
std::optional<std::string> enclosing_app_route_id(std::string_view folder,
                                                  const std::map<std::string, AppFolder>& folders);
// The text quoted (either quote) right after `key: ` in `text`, or none.
std::optional<std::string> quoted_value(std::string_view text, std::string_view key);
// A generated route tree's route: its name, id and path and its parent's name.
struct TreeRoute {
  std::string alias;
  std::optional<std::string> id;
  std::optional<std::string> path;
  std::optional<std::string> parent;
};
// The URL path of route `name` from its own and its ancestors' paths (or,
// in id mode, ids first), at most 65 routes up; "/" when none.
std::string route_tree_path(const std::set<std::string>& known, const std::map<std::string, TreeRoute>& routes,
                            std::string_view name, bool by_id);
// The base itself for ".", else base/name as text.
std::string folder_text(const std::filesystem::path& base, std::string_view name);
// Lower case, runs of white space as one blank, none at the ends.
std::string normalize_label(std::string_view text);
std::string slugify(std::string_view text);
std::string humanize(std::string_view name);

std::optional<std::pair<std::string, std::string>> string_literal(std::string_view text);
std::optional<std::pair<std::string, std::string>> identifier(std::string_view text);
std::set<std::string> quoted_identifiers(std::string_view text);

struct Import {
  std::vector<std::string> names;
  std::string specifier;
};
std::vector<Import> parse_imports(std::string_view source);
// The project-relative path of the file a relative or "@/" import names.
std::optional<std::string> resolve_import(const std::filesystem::path& folder, std::string_view importing,
                                          std::string_view specifier);

// While one lives on a thread, resolve_import there remembers which
// candidate paths are plain files, so that a scan of many pages naming the
// same modules asks the file system once per candidate; the memory goes
// with the last of them on the thread.
class ImportProbes {
 public:
  ImportProbes();
  ~ImportProbes();
  ImportProbes(const ImportProbes&) = delete;
  ImportProbes& operator=(const ImportProbes&) = delete;
};

}  // namespace rez::features_scan
