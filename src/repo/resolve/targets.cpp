/*
 * Decides which folder a project works in and which of its applications is current.
 * target_working_dir picks the root from the worktree choice, repository and working folder;
 * resolve_targets then loads the targets file under that root, merges the project's own apps over
 * it, adds a scope or implicit app where needed and settles the current one.
 * target_working_dir_checked chains the two, and target_view flattens the outcome to JSON.
 * Ambiguity about the current app is carried in current_problem, not returned as a failure.
 */
#include "repo/resolve/targets.hpp"

#include <system_error>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "v2/project_records/ids.hpp"
#include "repo/targets_file/file.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::resolve {

using project::Meta;
using project::targets::App;

namespace {

std::optional<std::string> set_text(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  const std::string_view t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Resolves symlinks and requires the path to exist; a relative text is taken from the process's
// current directory.
Result<fs::path> canonical_of(std::string_view text) {
  std::error_code ec;
  fs::path c = fs::canonical(fs::path(std::string(text)), ec);
  if (ec) return fail(ec.message());
  return c;
}

// A worktree the caller names: an existing checkout, taken canonical.
Result<Root> named_worktree(std::string_view text) {
  auto c = canonical_of(text);
  if (!c) return fail("the worktree '" + std::string(text) + "' is no longer there: " + c.error().message);
  if (!is_git_checkout(*c)) return fail("the worktree '" + std::string(text) + "' is not a git checkout");
  return Root{*c, "worktree"};
}

Result<std::string> repo_path(const Meta& m) { return project_repo_path(m.repo, m.working_dir, m.id); }

}  // namespace

bool is_git_checkout(const fs::path& folder) { return has_git_dir(folder); }

// Gives a folder only when the project has no usable repository. A set working_dir is the sole
// candidate: if it is missing or holds .git the answer is empty, and repo is not tried instead.
std::optional<fs::path> plain_project_folder(const Meta& m) {
  if (repo_path(m)) return std::nullopt;
  std::optional<std::string> candidate = set_text(m.working_dir);
  if (!candidate) {
    auto repo = set_text(m.repo);
    if (repo && fs::path(*repo).is_absolute()) candidate = repo;
  }
  if (!candidate) return std::nullopt;
  auto c = canonical_of(*candidate);
  if (!c || !is_dir(*c) || is_git_checkout(*c)) return std::nullopt;
  return *c;
}

// Either the repository or the plain folder; empty means the project has no folder where code can
// be found.
std::optional<fs::path> project_code_folder(const Meta& m) {
  if (auto r = repo_path(m)) return fs::path(*r);
  return plain_project_folder(m);
}

WorktreeChoice WorktreeChoice::named(std::string_view t) {
  t = text::trim(t);
  // Blank text yields a default choice, so a Named or Selected one made here carries non-empty
  // text.
  if (t.empty()) return {};
  return {Kind::Named, std::string(t)};
}
WorktreeChoice WorktreeChoice::selected(std::string_view t) {
  t = text::trim(t);
  if (t.empty()) return {};
  return {Kind::Selected, std::string(t)};
}

// The settings ids come first and ignore the worktree choice. After that an explicit choice beats
// the project's settings in both modes, and a choice that fails is an error, with no fallback to
// another folder. The modes differ in whether working_dir or the repository is tried first.
Result<Root> target_working_dir(const Meta& m, const WorktreeChoice& choice, RootMode mode) {
  if (m.id == "__settings__") return Root{project::functions_dir(), "functions"};
  if (project::is_settings_key(m.id)) return Root{paths::home_dir(), "home"};
  if (mode == RootMode::WorkingDirFirst) {
    if (choice.kind != WorktreeChoice::Kind::None) return named_worktree(choice.text);
    // In this mode a working_dir that does not resolve is passed over in silence, whereas the
    // other mode reports it.
    if (m.working_dir)
      if (auto c = canonical_of(*m.working_dir); c && is_dir(*c)) return Root{*c, "workingDir"};
    auto repo = repo_path(m);
    if (repo) return Root{fs::path(*repo), "repository"};
    if (auto plain = plain_project_folder(m)) return Root{*plain, "workingDir"};
    return std::unexpected(repo.error());
  }
  if (choice.kind == WorktreeChoice::Kind::Named) return named_worktree(choice.text);
  if (choice.kind == WorktreeChoice::Kind::Selected) {
    // A selected worktree has to exist but, unlike a named one, is not checked for .git.
    auto c = canonical_of(choice.text);
    if (!c) return fail("the selected worktree '" + choice.text + "' is no longer there: " + c.error().message);
    return Root{*c, "worktree"};
  }
  auto repo = repo_path(m);
  if (repo) return Root{fs::path(*repo), "repository"};
  if (m.working_dir) {
    auto c = canonical_of(*m.working_dir);
    if (!c) return fail("workingDir '" + *m.working_dir + "' is no longer there: " + c.error().message);
    if (!is_dir(*c)) return fail("workingDir '" + *m.working_dir + "' is not a directory");
    return Root{*c, "workingDir"};
  }
  // Reached only without a working_dir, so what it can find is an absolute repo path whose folder
  // exists without .git.
  if (auto plain = plain_project_folder(m)) return Root{*plain, "workingDir"};
  return std::unexpected(repo.error());
}

const ResolvedApp* ResolvedTargets::find(std::string_view id) const {
  // The pointer refers into apps and is invalidated when that vector grows.
  for (const auto& a : apps)
    if (a.app.id == id) return &a;
  return nullptr;
}

// File apps come first in their own order, then project apps with new ids. On a shared id, the
// project's non-blank fields override the file's.
std::vector<ResolvedApp> merge_apps(const std::vector<App>& file, const std::vector<App>& project) {
  std::vector<ResolvedApp> out;
  for (const App& a : file) out.push_back(ResolvedApp{a, "file", {}});
  for (const App& p : project) {
    ResolvedApp* found = nullptr;
    // Only the leading file.size() entries are searched, so a project app merges with a file app
    // and never with another project app.
    for (std::size_t i = 0; i < file.size() && !found; ++i)
      if (out[i].app.id == p.id) found = &out[i];
    if (!found) {
      out.push_back(ResolvedApp{p, "project", {}});
      continue;
    }
    App& a = found->app;
    if (!text::trim(p.label).empty()) a.label = p.label;
    if (!text::trim(p.folder).empty()) a.folder = p.folder;
    if (p.kind) a.kind = p.kind;
    // Commands merge by name: build and test in the file plus test in the project leaves the
    // file's build and the project's test. Preview, deploy and scan below are replaced whole.
    for (const auto& [name, ref] : p.commands) a.commands[name] = ref;
    if (p.preview.url || p.preview.command) a.preview = p.preview;
    if (!p.deploy.empty()) a.deploy = p.deploy;
    if (!p.scan.features.empty() || !p.scan.graph.empty() || !p.scan.components.empty()) a.scan = p.scan;
    found->from = "file+project";
  }
  // Cleaning after the merge puts folders from both sources in one form before they are compared
  // with "." or the scope.
  for (auto& r : out) r.app.folder = targets::clean_rel_path(r.app.folder);
  return out;
}

bool folder_covers(std::string_view f, std::string_view s) {
  // The slash check keeps to whole path segments: "apps/web" covers "apps/web/src", but not
  // "apps/website", whose character at index 8 is 's'.
  return f == "." || s == f || (s.size() > f.size() && s.starts_with(f) && s[f.size()] == '/');
}

// Uses the last path segment, lowercased, with runs of other characters made one '-': "apps/My
// Web_2/" gives "my--web-2" and then "my-web-2".
std::string app_id_for_folder(std::string_view folder) {
  std::string_view f = folder;
  while (!f.empty() && f.back() == '/') f.remove_suffix(1);
  const auto slash = f.rfind('/');
  const std::string_view seg = slash == std::string_view::npos ? f : f.substr(slash + 1);
  std::string mapped;
  for (unsigned char c : seg) {
    if (c >= 'A' && c <= 'Z') mapped += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) mapped += static_cast<char>(c);
    else if (c < 0x80 || (c & 0xC0) == 0xC0) mapped += '-';  // one separator per character, not per byte
  }
  std::string id;
  std::size_t i = 0;
  while (i < mapped.size()) {
    while (i < mapped.size() && mapped[i] == '-') ++i;
    std::size_t j = i;
    while (j < mapped.size() && mapped[j] != '-') ++j;
    if (j > i) {
      if (!id.empty()) id += '-';
      id += mapped.substr(i, j - i);
    }
    i = j;
  }
  // The cut can land right after a separator, so trailing dashes are removed after it.
  if (id.size() > 40) id.resize(40);
  while (!id.empty() && id.back() == '-') id.pop_back();
  // A segment with no ASCII letter or digit leaves nothing, and falls back to "app".
  if (id.empty() || seg == ".") return "app";
  return id;
}

fs::path join_unless_dot(const fs::path& base, std::string_view rel) {
  if (rel == ".") return base;
  return base / std::string(rel);
}

ResolvedTargets resolve_targets(const Meta& m, const Root& root) {
  ResolvedTargets t;
  t.project_id = m.id;
  t.root = root.folder;
  t.root_from = root.from;
  const auto loaded = targets::load_file(root.folder);
  t.file = TargetsFileState{loaded.path, loaded.present, loaded.problem};
  const project::targets::Local local = m.targets.value_or(project::targets::Local{});
  t.scope = m.scope;
  t.apps = merge_apps(loaded.targets.apps, local.apps);
  for (auto& a : t.apps) a.dir = join_unless_dot(root.folder, a.app.folder);

  // Needs a non-empty scope. With suffix set, a taken id is extended: if "web" exists, scope
  // "services/web" becomes "web-scope".
  auto scope_app = [&](bool suffix) {
    const std::string& s = t.scope.front();
    std::string id = app_id_for_folder(s);
    if (suffix && t.find(id)) id += "-scope";
    ResolvedApp a;
    a.app.id = std::move(id);
    a.app.folder = s;
    a.from = "scope";
    a.dir = join_unless_dot(root.folder, s);
    return a;
  };
  if (!t.scope.empty() && !t.apps.empty()) {
    bool covered = false;
    // An app at "." is not counted as covering, so a project with just a root app still gets an
    // app for its scope.
    for (const auto& a : t.apps)
      if (a.app.folder != "." && folder_covers(a.app.folder, t.scope.front())) covered = true;
    if (!covered) t.apps.push_back(scope_app(true));
  }
  for (auto& a : t.apps)
    if (a.app.folder == "." && text::trim(a.app.label).empty()) a.app.label = m.title;
  if (t.apps.empty()) {
    if (t.scope.empty()) {
      ResolvedApp a;
      a.app.id = "app";
      a.app.folder = ".";
      a.app.label = m.title;
      a.from = "implicit";
      a.dir = root.folder;
      t.apps.push_back(std::move(a));
    } else {
      t.apps.push_back(scope_app(false));
    }
  }

  // A stored choice holds only while its id exists; otherwise selection goes on as if none had
  // been made, and the stale id is named in the problem text.
  if (local.current && t.find(*local.current)) {
    t.current = local.current;
    t.current_from = "chosen";
  } else if (!t.scope.empty()) {
    const std::string& s = t.scope.front();
    const ResolvedApp* best = nullptr;
    bool best_exact = false;
    // An exact folder wins, then the longest covering one, and a tie goes to the later app. For
    // scope "apps/web/src", the folders ".", "apps" and "apps/web" have lengths 1, 4 and 8, so
    // "apps/web" is chosen.
    for (const auto& a : t.apps) {
      if (!folder_covers(a.app.folder, s)) continue;
      const bool exact = a.app.folder == s;
      if (!best || (exact && !best_exact) ||
          (exact == best_exact && a.app.folder.size() >= best->app.folder.size())) {
        best = &a;
        best_exact = exact;
      }
    }
    if (best) {
      t.current = best->app.id;
      t.current_from = "scope";
    }
  }
  if (!t.current) {
    if (t.apps.size() == 1) {
      t.current = t.apps.front().app.id;
      t.current_from = "only";
    } else {
      // Reached only without a scope and with two or more apps, since the steps above guarantee an
      // app that covers a given scope.
      t.current_from = "none";
      std::string ids;
      for (const auto& a : t.apps) ids += (ids.empty() ? "" : ", ") + a.app.id;
      const std::string stale =
          local.current ? " (the one chosen before, '" + *local.current + "', is not defined any more)" : "";
      t.current_problem = "this project has " + std::to_string(t.apps.size()) + " applications and none is chosen" +
                          stale + ": " + ids +
                          " — choose one with rez_target_set (current) or PATCH …/targets {\"current\": <id>}";
    }
  }
  // This problem can stand beside a settled current app, so a set current_problem does not mean
  // that current is empty.
  if (!t.current_problem && t.scope.size() > 1) {
    std::string rest;
    for (std::size_t i = 1; i < t.scope.size(); ++i) rest += (rest.empty() ? "" : ", ") + t.scope[i];
    t.current_problem = "this sub-project owns " + std::to_string(t.scope.size()) +
                        " folders; its application is the first, " + t.scope.front() + " — the others (" + rest +
                        ") are not an application of their own yet";
  }
  t.dir = root.folder;
  if (t.current)
    if (const auto* a = t.find(*t.current)) {
      t.folder = a->app.folder;
      t.dir = a->dir;
    }
  // Recorded apart from root, which may be a worktree or plain folder; it stays unset when the
  // project has no usable repository.
  if (auto r = repo_path(m)) t.repository = *r;
  return t;
}

Result<ResolvedTargets> target_working_dir_checked(const Meta& meta, const WorktreeChoice& choice) {
  auto root = target_working_dir(meta, choice);
  if (!root) return std::unexpected(root.error());
  return resolve_targets(meta, *root);
}

json::Value target_view(const Meta& meta) {
  auto t = target_working_dir_checked(meta, WorktreeChoice::none());
  // A root that cannot be resolved becomes JSON null, and its sentence is dropped; callers needing
  // the reason use target_working_dir_checked.
  if (!t) return json::Value();
  auto opt = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); };
  return json::Value(json::Object{{"root", t->root.string()},
                                  {"rootFrom", t->root_from},
                                  {"app", opt(t->current)},
                                  {"appFrom", t->current_from},
                                  {"folder", t->folder},
                                  {"dir", t->dir.string()},
                                  {"problem", opt(t->current_problem)}});
}

}  // namespace rez::resolve
