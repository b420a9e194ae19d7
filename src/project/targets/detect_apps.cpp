/*
 * Finds the folders of a checkout that look like applications and turns each into a JSON proposal.
 * `detect_applications` first collects the run scripts, then walks the tree to a fixed depth and
 * adds the deeper folders that a dev or build script points to. Each folder on that list is judged
 * on its own by `detect_apps_one`, and the hits are sorted by folder, stripped of duplicates and
 * given ids from `folder_slug`. The path helpers below compare "/" separated relative paths in
 * which "." stands for the project folder.
 */
#include "project/targets/detect_apps.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "project/pipeline_detect/pipeline_detect.hpp"
#include "files/run_scripts/discover.hpp"
#include "repo/project_commands/project_commands.hpp"
#include "repo/targets_file/file.hpp"

namespace rez::targets {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDetectMaxFolders = 4000;
// The deepest level whose children are still listed, with the root at 0. Folders at level 3 are
// therefore judged but not opened: "a/b/c" is reached by the walk, "a/b/c/d" is not.
constexpr std::size_t kDetectReadDepth = 2;
constexpr std::size_t kDetectScriptCap = 2000;

// The `error_code` overload keeps an unreadable folder from throwing; it counts as the file being
// absent.
bool detect_apps_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A manifest is read only as a plain file of at most 1 MiB: a FIFO or a
// link to a device in a checkout neither stalls the walk nor fills memory.
std::optional<std::string> detect_apps_read(const fs::path& p) { return run_scripts::read_manifest(p); }

// The "/" after the prefix is required so that "apps/webby" does not count as lying in "apps/web".
bool detect_apps_within(std::string_view path, std::string_view folder) {
  return folder == "." || path == folder || (path.starts_with(folder) && path.size() > folder.size() &&
                                             path[folder.size()] == '/');
}

struct DetectProposal {
  std::string folder, kind, why;
  std::vector<std::string> files;
  double confidence = 0;
  std::optional<std::string> pipeline;
};

// The order of the checks picks the kind, and the first match returns: pubspec.yaml wins over a
// package.json beside it. The folder and pipeline of the result are left for the caller to fill
// in.
std::optional<DetectProposal> detect_apps_one(const fs::path& dir) {
  std::optional<std::string> worker;
  for (const char* w : {"wrangler.toml", "wrangler.jsonc", "wrangler.json"})
    if (detect_apps_exists(dir / w)) {
      worker = w;
      break;
    }
  // A Tauri configuration directly inside "src-tauri" belongs to the application one folder up,
  // which finds it by the longer path. Without this check that one application would be proposed
  // twice.
  const std::string own = dir.filename().string();
  std::optional<std::string> tauri;
  if (detect_apps_exists(dir / "src-tauri/tauri.conf.json"))
    tauri = "src-tauri/tauri.conf.json";
  else if (detect_apps_exists(dir / "tauri.conf.json") && own != "src-tauri")
    tauri = "tauri.conf.json";
  auto make = [](std::string kind, std::vector<std::string> files, std::string why, double c) {
    return DetectProposal{"", std::move(kind), std::move(why), std::move(files), c};
  };
  if (detect_apps_exists(dir / "pubspec.yaml")) return make("flutter", {"pubspec.yaml"}, "a Flutter app (pubspec.yaml)", 0.9);
  if (detect_apps_exists(dir / "package.json")) {
    // Both stay false when the manifest cannot be read or parsed, so a Tauri or Wrangler file
    // beside it can still decide the kind.
    bool dev = false, build = false;
    if (auto text = detect_apps_read(dir / "package.json"))
      if (auto v = json::parse(*text); v && v->is_object())
        if (const json::Value* s = v->find("scripts"); s && s->is_object()) {
          dev = s->find("dev") != nullptr;
          build = s->find("build") != nullptr;
        }
    if (tauri) return make("tauri", {"package.json", *tauri}, "a Tauri app (" + *tauri + ")", 0.9);
    if (worker) return make("worker", {"package.json", *worker}, "a Cloudflare Worker (" + *worker + ")", 0.85);
    if (dev) return make("web", {"package.json"}, "package.json has a dev script", 0.8);
    if (build) return make("library", {"package.json"}, "package.json has a build script and no dev script", 0.6);
    // A package.json settles the matter: with neither script, a Cargo.toml or compose file in the
    // same folder is not considered.
    return std::nullopt;
  }
  if (tauri) return make("tauri", {*tauri}, "a Tauri app (" + *tauri + ")", 0.85);
  if (worker) return make("worker", {*worker}, "a Cloudflare Worker (" + *worker + ")", 0.8);
  // The crate in "src-tauri" is part of the Tauri application above it, not one of its own.
  if (own != "src-tauri")
    if (auto cargo = detect_apps_read(dir / "Cargo.toml")) {
      std::istringstream lines(*cargo);
      // The whole trimmed line must match, so a manifest that only declares a workspace is no
      // crate.
      for (std::string line; std::getline(lines, line);)
        if (text::trim(line) == "[package]") return make("rust", {"Cargo.toml"}, "a Rust crate (Cargo.toml with [package])", 0.6);
    }
  for (const char* c : {"compose.yaml", "compose.yml", "docker-compose.yml", "docker-compose.yaml"})
    if (detect_apps_exists(dir / c)) return make("compose", {c}, std::string("services in ") + c, 0.5);
  return std::nullopt;
}

}  // namespace

bool is_skipped_folder(std::string_view name) { return project_commands::is_skipped_dir(name); }

bool is_visible_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  // The link test has to come first, since `is_directory` follows links and would accept a link to
  // a folder.
  if (entry.is_symlink(ec) || !entry.is_directory(ec)) return false;
  return !is_skipped_folder(text::lossy_utf8(entry.path().filename().string()));
}

std::string relative_folder(const fs::path& project, const fs::path& folder) {
  std::string rel = folder.lexically_relative(project).generic_string();
  const fs::path r = folder.lexically_relative(project);
  // A folder outside the project keeps its full path instead of a "../" one. The empty test guards
  // `begin()`, which must not be dereferenced on an empty path.
  if (r.empty() || r.begin()->string() == "..") rel = folder.generic_string();
  rel = text::lossy_utf8(rel);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return clean_rel_path(rel);
}

std::string folder_slug(std::string_view folder) {
  std::string_view f = folder;
  while (f.ends_with('/')) f.remove_suffix(1);
  if (f.empty() || f == ".") return "app";
  if (auto slash = f.rfind('/'); slash != std::string_view::npos) f = f.substr(slash + 1);
  std::string out;
  // Remembers a gap until the next kept character, so runs collapse and none is written at either
  // end: "My App!" becomes "my-app".
  bool dash = false;
  for (char c : f) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    if (keep) {
      if (dash && !out.empty()) out.push_back('-');
      dash = false;
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else {
      dash = true;
    }
  }
  // The cut at 40 can fall right after a "-", which is why the trailing ones are removed
  // afterwards.
  if (out.size() > 40) out.resize(40);
  while (out.ends_with('-')) out.pop_back();
  return out.empty() ? "app" : out;
}

bool path_belongs_to_app(std::string_view raw, std::string_view app_folder, const std::vector<std::string>& folders) {
  const std::string path = clean_rel_path(raw);
  if (!detect_apps_within(path, app_folder)) return false;
  if (folders.empty()) return true;
  // Looks for a nested application that also holds the path: "apps/web/src" lies in ".", but with
  // "apps/web" in the list it is not the root's. The application itself and "." are passed over,
  // as they would otherwise claim the path.
  for (const auto& g : folders)
    if (g != app_folder && g != "." && detect_apps_within(g, app_folder) && detect_apps_within(path, g)) return false;
  return true;
}

AppDetection detect_applications(const fs::path& project) {
  AppDetection d;
  auto discovered = discover_scripts(project, kDetectScriptCap);
  d.scripts = std::move(discovered.scripts);
  d.limits = std::move(discovered.limits);
  std::vector<fs::path> list;
  std::vector<std::pair<fs::path, std::size_t>> stack{{project, 0}};
  std::size_t count = 0;
  while (!stack.empty()) {
    auto [dir, depth] = stack.back();
    stack.pop_back();
    // Folder 4001 is counted but not listed; the walk ends there and what is still on the stack is
    // dropped.
    if (++count > kDetectMaxFolders) {
      d.limits.push_back("the search for applications stopped after " + std::to_string(kDetectMaxFolders) +
                         " folders; an application deeper in is proposed only when its scripts are found");
      break;
    }
    list.push_back(dir);
    if (depth > kDetectReadDepth) continue;
    std::vector<fs::path> children;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_visible_folder(*it)) children.push_back(it->path());
    }
    std::sort(children.begin(), children.end());
    // Pushed in reverse because the stack pops from its end. Folders are thus visited depth first
    // in name order, which makes it predictable which ones fit under the cap.
    for (auto c = children.rbegin(); c != children.rend(); ++c) stack.emplace_back(*c, depth + 1);
  }
  // Applications deeper than the walk reaches (or past its cap) show
  // themselves by a dev or build script of their package.json.
  for (const auto& s : d.scripts) {
    const std::string manifest = "package.json:" + s.folder + ":";
    if (!s.id.starts_with(manifest)) continue;
    // What follows the prefix is compared whole, so a script named "dev:x" does not count as
    // "dev".
    const std::string_view name = std::string_view(s.id).substr(manifest.size());
    if (name != "dev" && name != "build") continue;
    // `project / "."` would not compare equal to the `project` already in the list, since paths
    // are compared by their parts.
    const fs::path f = s.folder == "." ? project : project / s.folder;
    if (std::find(list.begin(), list.end(), f) == list.end()) list.push_back(f);
  }
  std::vector<DetectProposal> found;
  for (const auto& dir : list)
    if (auto p = detect_apps_one(dir)) {
      p->folder = relative_folder(project, dir);
      p->pipeline = pipeline::detect_template(dir);
      found.push_back(std::move(*p));
    }
  // `unique` drops only neighbours, so the sort must come first. It also fixes the order in which
  // ids are handed out below.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.folder < b.folder; });
  found.erase(std::unique(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.folder == b.folder; }),
              found.end());
  std::map<std::string, int> taken;
  for (const auto& p : found) {
    const std::string base = p.folder == "." ? "app" : folder_slug(p.folder);
    // Counts how often a slug has come up: "apps/web" gets "web" and "packages/web" gets "web-2".
    const int n = ++taken[base];
    json::Array files;
    for (const auto& f : p.files) files.push_back(f);
    json::Object o;
    o.push_back("id", n == 1 ? base : base + "-" + std::to_string(n));
    o.push_back("folder", p.folder);
    o.push_back("kind", p.kind);
    o.push_back("files", json::Value(std::move(files)));
    o.push_back("why", p.why);
    o.push_back("confidence", p.confidence);
    if (p.pipeline) o.push_back("pipeline", *p.pipeline);
    d.proposals.push_back(json::Value(std::move(o)));
  }
  return d;
}

}  // namespace rez::targets
