/*
 * Finds Worker projects on disk by their wrangler configuration and works out which project each
 * belongs to. list_folder_workers walks a folder tree through scan_workers, which summarises each
 * configuration and adds details from the folder's .rez record; find_wrangler_config does the
 * summary for a single folder. add_child_workers then takes such a list, drops entries outside the
 * project's scope or under skipped folders, and marks those claimed by descendant projects. Files
 * are only read, and one that is missing or does not parse counts as absent rather than as an
 * error.
 */
#include "providers/cloudflare_workers/folders.hpp"

#include <algorithm>
#include <system_error>

#include "base/filesys/regular_file.hpp"
#include "base/json/relaxed.hpp"
#include "base/text/text.hpp"

namespace rez::cloudflare {

namespace fs = std::filesystem;

namespace {

// 2 shifted left by 20 is 2,097,152 bytes, or 2 MiB; it bounds configurations and records alike.
constexpr std::size_t kMostConfigBytes = std::size_t{2} << 20;

std::optional<std::string> read_small_file(const fs::path& file) {
  return filesys::read_regular(file, kMostConfigBytes, false).bytes;
}

// Adds one summary for each object in the array whose member is a string, and passes over other
// shapes. With "r2_buckets", "binding" and [{"binding":"FILES"}] it adds {"r2_buckets", "FILES"}.
void add_bindings(const json::Value& config, std::string_view array, std::string_view member, std::string_view type,
                  std::vector<BindingSummary>& out) {
  const json::Value* a = config.find(array);
  if (!a || !a->is_array()) return;
  for (const auto& item : a->as_array())
    if (const json::Value* b = item.is_object() ? item.find(member) : nullptr; b && b->is_string())
      out.push_back({std::string(type), b->as_string()});
}

// A dir or scope text for the scope test: trimmed, leading "./" and
// trailing '/' removed (backslashes kept).
std::string scope_form(std::string_view text) {
  std::string s(text::trim(text));
  while (s.starts_with("./")) s.erase(0, 2);
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// The slash test keeps siblings apart: "apps/api/v1" is below "apps/api", "apps/api2" is not. The
// size test comes first so that dir[folder.size()] is in range.
bool at_or_below(std::string_view dir, std::string_view folder) {
  return dir == folder || (dir.size() > folder.size() && dir.starts_with(folder) && dir[folder.size()] == '/');
}

// One listing per folder: the configuration among its entries (the first of
// wrangler.json, wrangler.jsonc, wrangler.toml that is a file), its record
// when it has a .rez folder, then its sub-folders in name order.
void scan_workers(const fs::path& root, const fs::path& folder, int depth, std::vector<WorkerEntry>& out) {
  std::error_code ec;
  // With an error code, a folder that cannot be opened gives no entries and does not end the scan
  // of the others.
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::vector<fs::path> subs;
  // Flags in the order of kConfigs, since the directory lists its entries in no fixed order and
  // the choice must follow the preference.
  bool config_named[3] = {false, false, false};
  bool has_rez = false;
  static constexpr const char* kConfigs[3] = {"wrangler.json", "wrangler.jsonc", "wrangler.toml"};
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code kind_ec;
    const bool link = entry.is_symlink(kind_ec);
    if (name.starts_with("wrangler.")) {
      for (int i = 0; i < 3; ++i)
        if (name == kConfigs[i]) config_named[i] = entry.is_regular_file(kind_ec);
      continue;
    }
    if (name == ".rez") has_rez = true;
    // Linked folders are not entered, which keeps the walk from looping or leaving the tree.
    if (link || !entry.is_directory(kind_ec)) continue;
    if (name == ".git" || name == ".wrangler" || name == "node_modules") continue;
    subs.push_back(entry.path());
  }
  for (int i = 0; i < 3; ++i) {
    if (!config_named[i]) continue;
    const fs::path file = folder / kConfigs[i];
    auto text = read_small_file(file);
    // Index 2 is wrangler.toml, the one that needs the TOML reading.
    std::optional<WranglerSummary> summary = text ? summarize_wrangler_config(*text, i == 2) : std::nullopt;
    if (summary) {
      WorkerEntry e;
      std::string rel = folder.lexically_relative(root).generic_string();
      // An entry for the root folder itself is named ".".
      if (rel.empty()) rel = ".";
      e.dir = rel;
      e.summary = std::move(*summary);
      // has_rez spares a file lookup in folders without a record.
      if (auto record = has_rez ? read_worker_record(folder) : std::nullopt) {
        if (const json::Value* t = record->find("template"); t && !t->is_null()) e.template_value = *t;
        if (const json::Value* st = record->find("setup"); st && st->is_array())
          for (const auto& step : st->as_array())
            if (step.is_string()) e.has_setup = true;
      }
      out.push_back(std::move(e));
    }
    // Holds even when that file could not be read or parsed: a later name is not tried in its
    // place.
    break;  // only the first configuration that is a file counts
  }
  // The root has depth 0, so a/b/c/d at depth 4 is still examined, but its sub-folders are not.
  if (depth > 3) return;
  // Sorting gives the same result on every run; a folder's own entry comes before those of its
  // sub-folders.
  std::sort(subs.begin(), subs.end());
  for (const auto& sub : subs) scan_workers(root, sub, depth + 1, out);
}

}  // namespace

// Reads key = "value" from one line that is already trimmed. After the key only blanks and "=" may
// follow, so the key "name" does not match a line that starts with name_prefix. Text after the
// closing quote is ignored: name = "api" # main gives api.
std::optional<std::string> toml_string_value(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  std::size_t i = key.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || (line[i] != '"' && line[i] != '\'')) return std::nullopt;
  const auto end = line.find_first_of("\"'", i + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(i + 1, end - i - 1));
}

// TOML always gives a summary, limited to name and main. JSON gives none when it does not parse,
// an empty one when it is valid but no object, and otherwise the bindings as well.
std::optional<WranglerSummary> summarize_wrangler_config(std::string_view text, bool toml) {
  WranglerSummary s;
  if (toml) {
    std::size_t from = 0;
    // Using <= lets the last line be read whether or not a newline ends it; from may then equal
    // the size and gives an empty line.
    while (from <= text.size()) {
      const auto nl = text.find('\n', from);
      std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = text::trim(line);
      // The first table header ends the top-level keys, so a name inside a later table is not
      // taken for the Worker's.
      if (line.starts_with('[')) break;
      if (!line.empty() && !line.starts_with('#')) {
        if (auto v = toml_string_value(line, "name")) s.name = std::move(v);
        if (auto v = toml_string_value(line, "main")) s.main = std::move(v);
      }
      if (nl == std::string_view::npos) break;
      from = nl + 1;
    }
    return s;
  }
  auto config = json::parse_relaxed(text);
  if (!config) return std::nullopt;
  if (!config->is_object()) return s;
  if (const json::Value* n = config->find("name"); n && n->is_string()) s.name = n->as_string();
  if (const json::Value* m = config->find("main"); m && m->is_string()) s.main = m->as_string();
  add_bindings(*config, "r2_buckets", "binding", "r2_buckets", s.bindings);
  add_bindings(*config, "d1_databases", "binding", "d1_databases", s.bindings);
  add_bindings(*config, "kv_namespaces", "binding", "kv_namespaces", s.bindings);
  // Durable Objects sit one level deeper than the others, in durable_objects.bindings, and are
  // named by "name" instead of "binding".
  if (const json::Value* d = config->find("durable_objects"); d && d->is_object())
    add_bindings(*d, "bindings", "name", "durable_objects", s.bindings);
  if (const json::Value* v = config->find("vars"); v && v->is_object())
    for (const auto& [k, _] : v->as_object()) s.bindings.push_back({"vars", k});
  return s;
}

std::optional<std::string> first_existing_config(const fs::path& folder, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    std::error_code ec;
    // symlink_status does not follow links, so even a link to nothing counts as existing.
    // wrangler_config_path below is stricter and wants a regular file.
    if (fs::exists(fs::symlink_status(folder / n, ec))) return n;
  }
  return std::nullopt;
}

std::optional<fs::path> wrangler_config_path(const fs::path& folder) {
  for (const char* n : {"wrangler.json", "wrangler.jsonc", "wrangler.toml"}) {
    std::error_code ec;
    if (fs::is_regular_file(folder / n, ec)) return folder / n;
  }
  return std::nullopt;
}

// No file, an unreadable one and one that does not parse all give the same empty result.
std::optional<WranglerSummary> find_wrangler_config(const fs::path& folder) {
  auto file = wrangler_config_path(folder);
  if (!file) return std::nullopt;
  auto text = read_small_file(*file);
  if (!text) return std::nullopt;
  return summarize_wrangler_config(*text, file->extension() == ".toml");
}

std::optional<json::Value> read_worker_record(const fs::path& folder) {
  const fs::path file = folder / ".rez" / "function.json";
  std::error_code ec;
  // A .rez that is itself a link is refused, so a record is not taken from a folder linked in from
  // elsewhere.
  if (fs::is_symlink(folder / ".rez", ec) || !fs::is_regular_file(file, ec)) return std::nullopt;
  auto text = read_small_file(file);
  if (!text) return std::nullopt;
  auto v = json::parse_relaxed(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// Compares whole segments: "apps/templates/x" is skipped, "apps/templates2" is not.
bool is_skipped_path(std::string_view dir) {
  std::size_t from = 0;
  while (from <= dir.size()) {
    const auto slash = dir.find('/', from);
    const std::string_view seg = dir.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (seg == "templates" || seg == ".build" || seg == ".worktrees" || seg == ".claude" || seg == ".git" ||
        seg == "node_modules")
      return true;
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return false;
}

std::vector<WorkerEntry> list_folder_workers(const fs::path& folder) {
  std::vector<WorkerEntry> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  // The folder is passed as both root and start, so each dir comes out relative to it.
  scan_workers(folder, folder, 0, out);
  return out;
}

std::string normalise_folder(std::string_view text) {
  std::string s(text::trim(text));
  // Must run before the prefix and suffix are stripped: ".\apps\" first becomes "./apps/" and then
  // "apps".
  for (auto& c : s)
    if (c == '\\') c = '/';
  while (s.starts_with("./")) s.erase(0, 2);
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// Works in three steps: gather the descendants, turn their folders into claims relative to this
// project, then filter the entries and set their owners. Entries that no descendant claims keep
// the owner they came with.
std::vector<WorkerEntry> add_child_workers(const std::vector<project::Meta>& all, const project::Meta& project,
                                           std::vector<WorkerEntry> entries) {
  // The descendants, nearest first: children in list order, then theirs.
  std::vector<const project::Meta*> descendants;
  // Goes level by level. A project already gathered is not added again, so parent ids that form a
  // circle still end the loop. The pointers stay valid because all is not changed here.
  std::vector<std::string> frontier{project.id};
  while (!frontier.empty() && descendants.size() < all.size()) {
    std::vector<std::string> next;
    for (const auto& parent : frontier)
      for (const auto& m : all)
        if (m.parent_id && *m.parent_id == parent && m.id != project.id &&
            std::find(descendants.begin(), descendants.end(), &m) == descendants.end()) {
          descendants.push_back(&m);
          next.push_back(m.id);
        }
    frontier = std::move(next);
  }
  struct Claim {
    std::string folder;
    std::string owner;
  };
  std::vector<Claim> claims;
  const std::optional<std::string> own_repo =
      project.repo ? std::optional<std::string>(normalise_folder(*project.repo)) : std::nullopt;
  for (const auto* d : descendants) {
    const std::optional<std::string> repo =
        d->repo ? std::optional<std::string>(normalise_folder(*d->repo)) : std::nullopt;
    // Without a repo of its own, or with the same one, a descendant's scope is already relative to
    // this project's folder.
    if (!repo || (own_repo && *repo == *own_repo)) {
      for (const auto& s : d->scope) claims.push_back({normalise_folder(s), d->id});
    } else if (own_repo && repo->starts_with(*own_repo + "/")) {
      // With /w/shop as own repo and /w/shop/apps/api as the child's, rel is "apps/api"; the 1
      // skips the slash. Without a scope the child claims all of rel, with scope "src" it claims
      // apps/api/src. A repo elsewhere claims nothing.
      const std::string rel = repo->substr(own_repo->size() + 1);
      if (d->scope.empty()) claims.push_back({rel, d->id});
      for (const auto& s : d->scope) claims.push_back({rel + "/" + normalise_folder(s), d->id});
    }
  }
  // A claim on "." would take the project's own root entry, whose dir is also ".".
  std::erase_if(claims, [](const Claim& c) { return c.folder.empty() || c.folder == "."; });
  std::vector<std::string> scope;
  // Only a project with a parent is narrowed to its scope. If no usable scope is left, the list
  // stays empty and nothing is filtered out.
  if (project.parent_id)
    for (const auto& s : project.scope)
      if (auto f = scope_form(s); !f.empty() && f != ".") scope.push_back(std::move(f));
  std::vector<WorkerEntry> kept;
  for (auto& e : entries) {
    if (is_skipped_path(e.dir)) continue;
    const std::string dir = scope_form(e.dir);
    if (!scope.empty() && std::none_of(scope.begin(), scope.end(), [&](const std::string& s) { return at_or_below(dir, s); }))
      continue;
    // The last match wins, and claims run from near to far descendants: if a child claims "apps"
    // and a grandchild "apps/api", a Worker in apps/api belongs to the grandchild.
    for (const auto& c : claims)
      if (at_or_below(dir, scope_form(c.folder))) e.owner = c.owner;
    kept.push_back(std::move(e));
  }
  return kept;
}

}  // namespace rez::cloudflare
