/*
 * Works out where a project's repository, clones, worktrees and sub-projects lie on disk, and
 * handles the first-start answer that sets the code folder. Lookups that depend on a configured
 * code folder go through pick, which takes the first source naming one, passes it through
 * check_folder and reports no folder when no source names one; callers then fall back to the
 * projects root. Workspace settings are reached through two process-wide function pointers, so the
 * reader and writer have to be installed before those settings count. answer_projects_folder
 * creates the chosen folder and ensure_ignored rewrites a .gitignore, while the path functions
 * join names and test what exists.
 */
#include "repo/code_folder/code_folder.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "repo/git/worktree.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::code_folder {

namespace {

// Trims both kinds of separator at both ends and leaves inner ones alone: "/web/\" becomes "web",
// and "//" becomes empty, which callers treat as no scope. The result is a view into the argument,
// so the argument must outlive it.
std::string_view strip_separators(std::string_view s) {
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return s;
}

// Blank text counts as unset. Trimming serves the test alone: the text comes back as stored,
// surrounding spaces included, so a caller that needs it trimmed does that itself.
std::optional<std::string> not_blank(const std::optional<std::string>& s) {
  if (!s || text::trim(*s).empty()) return std::nullopt;
  return s;
}

// Null means not installed. The release store in the setter pairs with the acquire load at the
// use, so a thread that sees the pointer also sees what was written before it was set.
std::atomic<WorkspaceReader> g_workspace_reader{nullptr};
std::atomic<AnswerWriter> g_answer_writer{nullptr};

// Changes A to Z only and keeps the byte length, so an offset found in the lowered copy is valid
// in the original too; suggested_windows depends on that when it cuts.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trailing separators go as well, so the last component is never empty: "C:/Users/ana/" becomes
// "C:\Users\ana", and a bare drive root "D:\" becomes "D:".
std::string backslashed(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '/') c = '\\';
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Whether `inner` lies at or below `outer`, component by component.
bool inside(const fs::path& inner, const fs::path& outer) {
  // Comparing whole components keeps "/root-old" from counting as inside "/root". Equal paths
  // count as inside. Both arguments should be in the same form, since symlinks and ".." are not
  // resolved here.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // A trailing separator on outer gives an empty last component, which must not have to match:
    // "/r/app" lies inside "/r/".
    if (o->empty() && std::next(o) == outer.end()) break;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The path resolved as far as it exists: the canonical form of its nearest
// existing ancestor, the names below it appended ("." skipped, ".." one up).
fs::path resolved_as_far_as_exists(const fs::path& t) {
  std::vector<fs::path> left;
  fs::path at = t;
  std::error_code ec;
  while (true) {
    // Each failed attempt moves one name from the path to the list, so the loop ends at an
    // existing ancestor or when only a root, or nothing, is left.
    fs::path c = fs::canonical(at, ec);
    if (!ec) {
      // Names were collected from the end of the path, so they are put back in reverse. With /link
      // pointing to /root, "/link/new/x" collects x, then new, and comes out as /root/new/x.
      for (auto it = left.rbegin(); it != left.rend(); ++it) {
        if (*it == "..") c = c.parent_path();
        else if (*it != ".") c /= *it;
      }
      return c;
    }
    // Nothing is left to climb, so the path is returned unchanged.
    if (!at.has_relative_path()) return t;
    left.push_back(at.filename());
    at = at.parent_path();
  }
}

// A path that cannot be canonicalised, such as one that does not exist, is returned as given, so
// the caller always has something to compare against.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

void set_workspace_reader(WorkspaceReader reader) { g_workspace_reader.store(reader, std::memory_order_release); }

Result<WorkspaceFolders> workspace_folders(const fs::path& root) {
  // The pointer is loaded once and called through that copy, so a concurrent reset to null cannot
  // come between the test and the call.
  if (auto reader = g_workspace_reader.load(std::memory_order_acquire)) return reader(root);
  return WorkspaceFolders{};
}

void set_answer_writer(AnswerWriter writer) { g_answer_writer.store(writer, std::memory_order_release); }

std::string suggested_folder() {
  const std::string home = paths::home_dir().string();
  return (fs::path(home) / "Projects").string();
}

std::string suggested_windows(std::string_view userprofile, std::string_view home_dir, std::string_view appdata_text) {
  // A blank profile falls back to the home folder. Separators are unified first because the climb
  // below looks for backslashes alone.
  std::string home = backslashed(!text::trim(userprofile).empty() ? userprofile : home_dir);
  std::optional<std::string> appdata;
  if (!text::trim(appdata_text).empty()) {
    std::string a = ascii_lower(backslashed(appdata_text));
    if (a.size() > 15 && a.ends_with("\\appdata\\roaming")) a.resize(a.size() - 8);
    appdata = a;
  }
  // Goes up one folder per pass until the path is acceptable. From
  // "C:\Users\ana\AppData\Roaming\x" it takes three passes to reach "C:\Users\ana".
  while (true) {
    const std::string low = ascii_lower(home);
    // The added separator keeps a sibling such as "appdata2" from matching as a prefix.
    const bool in_appdata = appdata && (low == *appdata || low.starts_with(*appdata + "\\"));
    const auto cut = low.rfind('\\');
    const std::string last = cut == std::string::npos ? low : low.substr(cut + 1);
    // The prefix test also covers names with a suffix, such as "OneDrive - Work".
    const bool docs = last == "documents" || last == "my documents" || last.starts_with("onedrive");
    if (!in_appdata && !docs) break;
    // In "D:\Documents" the last separator is at index 2, directly after the drive, so the climb
    // stops and the suggestion stays "D:\Documents\Projects".
    if (cut == std::string::npos || cut < 3) break;
    home.resize(cut);
  }
  return home + "\\Projects";
}

// Messages quote the folder as it was given, while the tests use the trimmed text. The order
// matters: canonical needs an existing path, so the directory test comes before the comparison
// with the projects folder.
Result<fs::path> check_folder(std::string_view folder, std::string_view label, const fs::path& root) {
  const std::string shown(folder);
  const fs::path t(std::string(text::trim(folder)));
  const std::string src(label);
  if (!t.is_absolute()) return fail("the code folder '" + shown + "' (" + src + ") must be an absolute path");
  std::error_code ec;
  if (!fs::is_directory(t, ec))
    return fail("the code folder '" + shown + "' (" + src +
                ") is not there — create it (or mount its drive), or choose another");
  // Both sides are canonical here, so a symlink that leads into the projects folder is refused
  // like the folder itself.
  const fs::path c = fs::canonical(t, ec);
  std::error_code rec;
  const fs::path r = fs::canonical(root, rec);
  if (!ec && !rec && inside(c, r))
    return fail("the code folder '" + shown + "' (" + src + ") is inside Rez's projects folder (" + r.string() +
                "), which already is where code goes without one — choose a folder outside it");
  // The trimmed path is returned as the user spelled it, not in its canonical form, so symlinks
  // stay in the paths built from it.
  return t;
}

json::Object projects_folder_view(const fs::path& root) {
  std::optional<std::string> folder;
  bool asked = false;
  // A workspace that does not load is shown as one with no folder and no answer given, so the view
  // never fails.
  if (auto ws = workspace_folders(root)) {
    folder = not_blank(ws->code_folder);
    asked = ws->projects_folder_asked;
  }
  std::error_code ec;
  const bool exists = folder && fs::is_directory(fs::path(*folder), ec);
  json::Object o;
  o.push_back("folder", folder ? json::Value(*folder) : json::Value());
  o.push_back("exists", json::Value(exists));
  // A configured folder counts as an answer even when the asked flag was never stored.
  o.push_back("asked", json::Value(asked || folder.has_value()));
  o.push_back("suggested", json::Value(suggested_folder()));
  o.push_back("projectsRoot", json::Value(root.string()));
  return o;
}

const json::Record<FolderChoice>& FolderChoice::json_record() {
  static const auto r = json::record<FolderChoice>("FolderChoice", json::field("folder", &FolderChoice::folder).defaulted(),
                                                   json::field("keep", &FolderChoice::keep).defaulted());
  return r;
}

// The order keeps a failure from leaving traces: the workspace must load and a writer must exist
// before a folder is made, and the folder must pass check_folder before the answer is saved. With
// keep set, the folder field is ignored and the writer receives no folder.
Result<json::Object> answer_projects_folder(const fs::path& root, const FolderChoice& choice) {
  auto ws = workspace_folders(root);
  if (!ws) return std::unexpected(std::move(ws.error()));
  auto writer = g_answer_writer.load(std::memory_order_acquire);
  if (!writer) return fail("the workspace settings are not here to record the answer");
  std::optional<std::string> chosen;
  if (!choice.keep) {
    if (!choice.folder || text::trim(*choice.folder).empty())
      return fail(R"(send {"folder": "<an absolute folder>"} or {"keep": true})");
    const std::string t(text::trim(*choice.folder));
    const std::string suggested = suggested_folder();
    if (!t.starts_with("/")) return fail("'" + t + "' is not a full path; choose a folder such as " + suggested);
    const fs::path plain_root = canonical_or_same(root);
    const auto refused = [&] {
      return fail("'" + t + "' is inside Rez's projects folder (" + plain_root.string() +
                  "); choose a folder outside it, such as " + suggested);
    };
    // Two tests run before anything is created, so a refused answer makes no directory inside the
    // projects folder. This one compares the text with ".." folded away; the next follows symlinks
    // in the part of the path that exists.
    if (inside(fs::path(t).lexically_normal(), root.lexically_normal())) return refused();
    if (inside(resolved_as_far_as_exists(fs::path(t)), plain_root)) return refused();
    if (auto made = paths::create_dirs(fs::path(t)); !made)
      return fail("could not make the folder " + t + ": " + made.error().message);
    // The folder exists now, so the general rules can be applied to the real directory before it
    // is recorded.
    if (auto ok = check_folder(t, "asked for", root); !ok) return std::unexpected(std::move(ok.error()));
    chosen = t;
  }
  if (auto saved = writer(root, chosen); !saved) return std::unexpected(std::move(saved.error()));
  return projects_folder_view(root);
}

// The id is validated before it becomes part of a path. An existing repository under the projects
// root wins over the code folder, so configuring one later does not move a project away from its
// code. The given code folder is only trimmed and joined, not run through check_folder.
Result<fs::path> repo_dir(const fs::path& root, std::string_view id, const std::optional<std::string>& code_folder) {
  auto dir = project::project_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path own = *dir / "repo";
  if (resolve::has_git_dir(own)) return own;
  if (auto code = not_blank(code_folder)) return fs::path(std::string(text::trim(*code))) / std::string(id);
  return own;
}

namespace {

// The first source that names a folder decides; a folder it names that
// cannot be used is the answer, the next source is not tried.
Result<std::optional<fs::path>> pick(const fs::path& root, const project::Meta* meta, std::string_view asked,
                                     bool workspace_error_counts) {
  // The outer Result carries a refusal and the inner optional an absent setting; callers have to
  // keep the two apart.
  auto checked = [&](std::string_view folder, std::string_view label) -> Result<std::optional<fs::path>> {
    auto ok = check_folder(folder, label, root);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return std::optional<fs::path>(std::move(*ok));
  };
  if (!text::trim(asked).empty()) return checked(asked, "asked for");
  if (meta)
    if (auto own = not_blank(meta->code_folder)) return checked(*own, "the project's codeFolder");
  auto ws = workspace_folders(root);
  if (!ws) {
    // This flag is the sole difference between the two resolve overloads: the one taking a Meta
    // reference reports a broken workspace, the one taking an asked folder treats it as setting
    // nothing.
    if (workspace_error_counts) return std::unexpected(ws.error());
    return std::optional<fs::path>();
  }
  if (auto code = not_blank(ws->code_folder))
    return checked(*code, "the workspace's files.codeFolder, Settings \u25b8 General");
  return std::optional<fs::path>();
}

// A path whose metadata can be read, links followed.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// A parent's or project's plain folder: its working folder when not blank,
// else its repository text when that is absolute.
std::optional<fs::path> plain_folder(const std::optional<std::string>& working_dir,
                                     const std::optional<std::string>& repo) {
  if (auto w = not_blank(working_dir)) return fs::path(*w);
  if (auto r = not_blank(repo); r && fs::path(*r).is_absolute()) return fs::path(*r);
  return std::nullopt;
}

}  // namespace

Result<std::optional<fs::path>> resolve(const fs::path& root, const project::Meta& meta) {
  return pick(root, &meta, {}, true);
}

Result<std::optional<fs::path>> resolve(const fs::path& root, const project::Meta* meta, std::string_view asked) {
  return pick(root, meta, asked, false);
}

fs::path worktrees_dir(const fs::path& base, std::string_view id) { return base / ".worktrees" / std::string(id); }

// The search runs from the code folder to the projects folder to git's own list, and only then
// names a place for a new worktree. A worktree that exists is therefore found even after the code
// folder setting has changed.
Result<fs::path> worktree_path(const fs::path& root, std::string_view id, const project::Meta* meta,
                               std::string_view name) {
  const fs::path fallback = worktrees_dir(root, id) / std::string(name);
  // A refusal is held back, not returned at once, because the worktree may still exist somewhere
  // that does not need the code folder.
  auto choice = resolve(root, meta, {});
  if (choice && *choice) {
    const fs::path there = worktrees_dir(**choice, id) / std::string(name);
    if (present(there)) return there;
  }
  if (present(fallback)) return fallback;
  if (meta) {
    if (auto repo = resolve::project_repo_path(meta->repo, meta->working_dir, id))
      for (const auto& w : repo_worktree_paths(fs::path(*repo)))
        if (w.filename() == std::string(name)) return w;
  }
  if (!choice) return std::unexpected(std::move(choice.error()));
  if (!*choice) return fallback;
  return worktrees_dir(**choice, id) / std::string(name);
}

// An existing repository is not looked for here; repo_dir does that first. Resolving comes before
// the id check, so when both are bad the folder's refusal is the one reported.
Result<fs::path> clone_dir(const fs::path& root, std::string_view id, const project::Meta* meta) {
  auto choice = resolve(root, meta, {});
  if (!choice) return std::unexpected(std::move(choice.error()));
  if (*choice) {
    if (auto dir = project::project_dir(root, id); !dir) return std::unexpected(dir.error());
    return **choice / std::string(id);
  }
  auto dir = project::project_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "repo";
}

Result<fs::path> repo_dir(const fs::path& root, std::string_view id, const project::Meta* meta) {
  auto dir = project::project_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  // Returns before the code folder is resolved, so a refused setting does not block a project
  // whose repository is already here.
  if (const fs::path own = *dir / "repo"; present(own / ".git")) return own;
  return clone_dir(root, id, meta);
}

// A repository takes precedence over a plain folder, and the scope applies in the repository case
// only. With scope "/apps/web\" and "src/a.txt", the repository-relative text is
// "apps/web/src/a.txt". Under path_only that text and the repository stay empty, though
// in_repository is still set.
std::optional<CodePath> code_path(const project::Meta& meta, std::string_view relative, bool path_only) {
  auto repo = resolve::project_repo_path(meta.repo, meta.working_dir, meta.id);
  if (!repo) {
    auto plain = plain_folder(meta.working_dir, meta.repo);
    if (!plain) return std::nullopt;
    return CodePath{*plain / std::string(relative), false, std::nullopt, {}};
  }
  const fs::path repository(*repo);
  const std::string_view scope = meta.scope.empty() ? std::string_view() : strip_separators(meta.scope.front());
  CodePath out;
  out.in_repository = true;
  if (!scope.empty()) {
    out.path = repository / std::string(scope) / std::string(relative);
    if (!path_only) out.repo_relative = std::string(scope) + "/" + std::string(relative);
  } else {
    out.path = repository / std::string(relative);
    if (!path_only) out.repo_relative = std::string(relative);
  }
  if (!path_only) out.repository = repository;
  return out;
}

std::vector<fs::path> repo_worktree_paths(const fs::path& repository) {
  std::vector<fs::path> out;
  auto listed = git::list_worktrees(repository);
  // A failed listing looks the same as an empty one, which lets worktree_path go on to its last
  // step.
  if (!listed) return out;
  for (const auto& w : *listed) out.emplace_back(w.path);
  return out;
}

std::optional<SubProjectFolder> sub_project_folder(const ParentFolders& parent, std::string_view id, bool own_repo) {
  if (parent.repository) {
    const std::string_view scope = parent.scope.empty() ? std::string_view() : strip_separators(parent.scope.front());
    SubProjectFolder s;
    if (!scope.empty()) {
      s.folder = *parent.repository / std::string(scope) / std::string(id);
      s.child_scope = std::string(scope) + "/" + std::string(id);
    } else {
      s.folder = *parent.repository / std::string(id);
      s.child_scope = std::string(id);
    }
    // A repository of its own sits in the same folder, but its paths start at its own root, so the
    // scope built above is dropped.
    if (own_repo) {
      s.kind = SubProjectFolder::Kind::OwnRepository;
      s.child_scope.clear();
    } else {
      s.kind = SubProjectFolder::Kind::InParentRepository;
      s.parent_repo = *parent.repository;
    }
    return s;
  }
  auto plain = plain_folder(parent.working_dir, parent.repo);
  if (!plain) return std::nullopt;
  // own_repo has no effect here: without a parent repository the kind is Plain either way.
  return SubProjectFolder{SubProjectFolder::Kind::Plain, *plain / std::string(id), {}, {}};
}

Status ensure_ignored(const fs::path& repository, std::string_view relative) {
  std::string path(strip_separators(relative));
  for (auto& c : path)
    if (c == '\\') c = '/';
  // The leading slash anchors the pattern at the repository's top and the trailing one limits it
  // to directories, as git reads ignore files.
  const std::string entry = "/" + path + "/";
  const fs::path file = repository / ".gitignore";
  std::string content;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("write " + file.string() + ": " + std::strerror(errno));
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    // On a last line without a newline the search returns npos, and substr(0, npos) then takes the
    // whole remainder, so that line is compared before the loop ends.
    const auto nl = rest.find('\n');
    if (text::trim(rest.substr(0, nl)) == entry) return {};
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Without this an entry added to a file ending in "dist" would join that line as "dist/c/".
  if (!content.empty() && content.back() != '\n') content.push_back('\n');
  content += entry + "\n";
  return paths::write_atomic(file, content);
}

}  // namespace rez::code_folder
