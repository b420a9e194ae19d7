/*
 * Decides which paths may not be changed and which may not be shown, and gives the reason as a
 * sentence; an empty optional means no objection. For changes, `build` takes a snapshot of the
 * projects and protected folders, and `why_not_move` and `why_not_write` compare a path with it,
 * so it has to be built again when projects change. For showing, `hidden_settings_path` needs no
 * snapshot: it checks the names in the path, then the service's own folders through a short-lived
 * cache. Both sides draw on the same lists of key and sign-in folders.
 */
#include "files/protected_paths/protected_paths.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::protected_paths {

namespace {

namespace fs = std::filesystem;

// The sizes of these arrays are written out, so they must follow the lists: a size too large
// leaves empty names at the end.
constexpr std::array<std::string_view, 6> kKeyFolders = {".ssh", ".gnupg", ".aws", ".kube", ".docker",
                                                         ".password-store"};
constexpr std::array<std::string_view, 3> kRoamingSignIns = {"GitHub CLI", "gcloud", "rclone"};
constexpr std::array<std::string_view, 6> kConfigSignIns = {"gh", "rclone", "gcloud", "op", "helm", "hub"};

// These lie directly in the folder of all projects, while `kSystemEntries` are names directly
// inside one project's folder.
constexpr std::array<std::string_view, 7> kOwnEntries = {".rez",    ".files",       ".trash",      "workspace",
                                                         "workspace.local.json", "session.json", "agent-roles"};
constexpr std::array<std::string_view, 12> kSystemEntries = {
    "project.json", "rez.json",       "changelog.jsonl", "tasks", "kg",             "log",
    "records",      "repo-sync.json", "migrated.json",   ".local", ".gitattributes", ".gitignore"};

// Follows links and so needs the path to exist; a missing one gives nothing, and each caller
// chooses what to do then.
std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return fs::path(paths::strip_verbatim_prefix(c.string()));
}

fs::path resolved_or_same(const fs::path& p) { return resolved(p).value_or(p); }

// Compares text only, so "a/./b" equals "a/b" but a link does not equal its target. Both sides
// should be resolved beforehand.
bool same(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

bool system_entry(const fs::path& name) {
  const std::string n = name.string();
  return std::find(kSystemEntries.begin(), kSystemEntries.end(), n) != kSystemEntries.end();
}

std::string project_folder_sentence(const std::string& title) {
  return "This is the folder of the project \u201c" + title +
         "\u201d; rename, copy or remove the project in Rez, not its folder here.";
}

std::string project_part_sentence(const std::string& title) {
  return "This is part of the project \u201c" + title +
         "\u201d (its document, tasks or records); change it in Rez, not here.";
}

constexpr std::string_view kOwnData = "Rez keeps its own data here; it is not changed from here.";

}  // namespace

ProtectedPaths build(const fs::path& projects_root) {
  ProtectedPaths out;
  out.root = resolved_or_same(projects_root);
  // If the projects cannot be listed, the snapshot has none, but the root, own entries, home and
  // credential folders are still filled in.
  if (auto metas = project_reads::list_meta(out.root)) {
    for (const auto& m : *metas) {
      ProtectedProject pp;
      pp.title = m.title;
      // `folder` stays unset when the project's folder cannot be resolved; its repository and
      // working folder are still recorded in `paths`, which is all that the folder test of
      // `why_not_move` needs.
      if (auto f = resolved(out.root / m.id)) {
        pp.paths.push_back(*f);
        pp.folder = *f;
      }
      for (const auto* extra : {&m.repo, &m.working_dir})
        if (*extra && !(*extra)->empty())
          if (auto r = resolved(fs::path(**extra))) pp.paths.push_back(*r);
      out.projects.push_back(std::move(pp));
    }
  }
  // Joined to the resolved root without a lookup, so an entry is covered even before it exists.
  for (auto name : kOwnEntries) out.own_entries.push_back(out.root / name);
  out.home = resolved_or_same(paths::home_dir());
  // Here folders that cannot be resolved are dropped, so only existing ones are compared.
  for (const auto& f : hidden_folders())
    if (auto r = resolved(f)) out.credential_folders.push_back(*r);
  return out;
}

// The first rule that matches gives the sentence, so the order runs from the root and home to the
// single projects.
std::optional<std::string> why_not_move(const ProtectedPaths& p, std::string_view text) {
  const fs::path path = resolved_or_same(fs::path(text));
  if (same(path, p.root)) return "This is the folder that holds all of Rez's projects; Rez needs it where it is.";
  // The root is the inner path here: this catches folders above it, whose move would carry all the
  // projects along.
  if (paths::is_within(p.root, path)) return "This folder holds Rez's projects; Rez needs it where it is.";
  if (same(path, p.home)) return "This is your home folder; it is not moved, copied or removed from here.";
  // Again the protected folder is the inner one: moving ~/.config is refused when ~/.config/gh
  // exists, because it would go along.
  for (const auto& c : p.credential_folders)
    if (paths::is_within(c, path))
      return "This holds keys, sign-ins or Rez's own settings; it is not moved, copied or removed from here.";
  for (const auto& o : p.own_entries)
    if (same(path, o)) return std::string(kOwnData);
  for (const auto& project : p.projects) {
    for (const auto& q : project.paths)
      if (same(path, q)) return project_folder_sentence(project.title);
    // Only direct children of the project's folder count: p1/tasks is refused, p1/src/tasks is
    // not.
    if (project.folder && same(path.parent_path(), *project.folder) && system_entry(path.filename()))
      return project_part_sentence(project.title);
  }
  return std::nullopt;
}

std::optional<std::string> why_not_write(const ProtectedPaths& p, std::string_view text) {
  const fs::path given(text);
  fs::path path = given;
  // A file about to be created cannot be resolved itself, so its parent is resolved and the name
  // put back. This way a new file reached through a linked folder is still compared by its real
  // place.
  if (auto r = resolved(given)) {
    path = *r;
  } else if (auto parent = resolved(given.parent_path()); parent && given.has_filename()) {
    path = *parent / given.filename();
  }
  // Unlike a move, a write is refused at any depth below an own entry.
  for (const auto& o : p.own_entries)
    if (paths::is_within(path, o)) return std::string(kOwnData);
  for (const auto& project : p.projects) {
    if (!project.folder || same(path, *project.folder) || !paths::is_within(path, *project.folder)) continue;
    // The first name below the project's folder decides: p1/tasks/a.json gives "tasks/a.json" and
    // is refused for "tasks", while p1/src/tasks gives "src" and passes.
    const fs::path below = path.lexically_normal().lexically_relative(project.folder->lexically_normal());
    if (!below.empty() && system_entry(*below.begin())) return project_part_sentence(project.title);
  }
  return std::nullopt;
}

std::span<const std::string_view> key_folder_names() { return kKeyFolders; }
std::span<const std::string_view> config_sign_in_names() { return kConfigSignIns; }
std::span<const std::string_view> roaming_sign_in_names() { return kRoamingSignIns; }

// XDG_CONFIG_HOME can point away from ~/.config, so both places are listed; when they agree the
// same folder appears twice, which only repeats a comparison.
std::vector<fs::path> own_folders() {
  const fs::path config = paths::xdg_config_home();
  std::vector<fs::path> out = {config / "rez-zevireru", paths::home_dir() / ".config" / "rez-zevireru",
                               config / "rez-suite"};
  out.push_back(paths::rez_data_dir());
  return out;
}

std::vector<fs::path> hidden_folders() {
  std::vector<fs::path> out;
  const fs::path home = paths::home_dir();
  for (auto f : kKeyFolders) out.push_back(home / f);
  for (const fs::path& base : {home / ".config", paths::xdg_config_home()})
    for (auto n : kConfigSignIns) out.push_back(base / n);
  // Without APPDATA there is no roaming folder to add; an empty value is skipped since it would
  // give relative paths.
  if (auto appdata = paths::env_text("APPDATA"); appdata && !appdata->empty())
    for (auto n : kRoamingSignIns) out.push_back(fs::path(*appdata) / n);
  // An own folder that cannot be resolved is kept as written instead of dropped.
  for (auto& f : own_folders()) {
    std::error_code ec;
    fs::path canon = fs::canonical(f, ec);
    out.push_back(ec ? f : canon);
  }
  return out;
}


namespace {

// Names are lowered before they are compared with this list, so an entry with a capital letter
// would not match anything.
constexpr std::array<std::string_view, 14> kCredentialFiles = {
    "secrets.json", "credentials.json", ".credentials.json", "auth.json",       "token.json",
    "tokens.json",  ".netrc",           ".npmrc",            ".pgpass",         ".git-credentials",
    ".pypirc",      "known_hosts",      "authorized_keys",   "rclone.conf"};
constexpr std::string_view kOwnFolder = "this is REZ's own settings folder; it is not shown";

bool hidden_one_of_ci(std::string_view s, std::span<const std::string_view> list) {
  for (auto e : list)
    if (text::ascii_iequals(s, e)) return true;
  return false;
}

// The ordinary components of a path: no root, no empty, "." or ".." parts.
std::vector<std::string> hidden_components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p.relative_path()) {
    const std::string s = c.string();
    if (s.empty() || s == "." || s == "..") continue;
    out.push_back(s);
  }
  return out;
}

// The service's own folders where links lead (as they are when they do not
// exist), looked up again when the folders change and at least once a
// second: every path check of a request asks for them.
std::vector<std::string> own_folder_texts() {
  // The statics are shared by all threads and guarded by `mu`; callers get a copy, so they read it
  // without the lock.
  static std::mutex mu;
  static std::vector<fs::path> raw;
  static std::vector<std::string> resolved;
  static std::chrono::steady_clock::time_point at{};
  std::vector<fs::path> folders = own_folders();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu);
  // The first call fills the cache because `raw` is empty while `own_folders` is not. Later a
  // changed list counts at once, a link that was redirected after a second at most.
  if (folders != raw || now - at >= std::chrono::seconds(1)) {
    resolved.clear();
    for (const auto& f : folders) {
      std::error_code ec;
      const fs::path canon = fs::canonical(f, ec);
      resolved.push_back((ec ? f : canon).generic_string());
    }
    raw = std::move(folders);
    at = now;
  }
  return resolved;
}

// The text after the folder must start with a slash, so "/a/rez2" is not inside "/a/rez". A folder
// that itself ends in a slash, such as "/", needs the last test. An empty folder is ruled out
// first, since every absolute path would seem to lie in it.
bool hidden_inside(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path == folder) return true;
  if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') return true;
  return folder.back() == '/' && path.starts_with(folder);
}

}  // namespace

// Key folders are refused wherever they occur, sign-in folders only right below their usual
// parent: ".config/gh" is refused, a folder "gh" elsewhere is not. `previous` is empty for the
// first name of a path.
std::optional<std::string> hidden_entry_name(std::string_view previous, std::string_view c) {
  if (hidden_one_of_ci(c, key_folder_names())) return "'" + std::string(c) + "' holds keys and sign-ins; REZ does not show what is in it";
  if ((text::ascii_iequals(previous, "Roaming") && hidden_one_of_ci(c, roaming_sign_in_names())) ||
      (text::ascii_iequals(previous, ".config") && hidden_one_of_ci(c, config_sign_in_names())))
    return "'" + std::string(previous) + "/" + std::string(c) + "' holds a sign-in; REZ does not show what is in it";
  return std::nullopt;
}

// Lowering the name makes "ID_RSA.pub" match by its beginning and "server.PEM" by its end; the
// sentence keeps the name as given.
std::optional<std::string> hidden_credential_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  bool credential = false;
  for (auto f : kCredentialFiles) credential = credential || lower == f;
  credential = credential || lower.starts_with("id_rsa") || lower.starts_with("id_ed25519") ||
               lower.starts_with("id_ecdsa");
  for (std::string_view end : {".pem", ".key", ".p12", ".pfx"}) credential = credential || lower.ends_with(end);
  if (credential) return "'" + std::string(name) + "' looks like a key or a credential; REZ does not show it";
  return std::nullopt;
}

// Names are checked from the top down, so ~/.ssh/id_ed25519 is refused for ".ssh" and not for the
// file. Only the last name is tested as a credential. Links are not followed here, so the path
// should arrive resolved to be comparable with the own folders.
std::optional<std::string> hidden_settings_path(const std::filesystem::path& path) {
  const auto parts = hidden_components(path);
  std::string previous;
  for (const auto& c : parts) {
    if (auto why = hidden_entry_name(previous, c)) return why;
    previous = c;
  }
  if (!parts.empty())
    if (auto why = hidden_credential_name(parts.back())) return why;
  // Forward slashes on both sides, as `hidden_inside` looks for that separator.
  const std::string p = path.generic_string();
  for (const auto& folder : own_folder_texts())
    if (hidden_inside(p, folder)) return std::string(kOwnFolder);
  return std::nullopt;
}

}  // namespace rez::protected_paths
