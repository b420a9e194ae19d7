/*
 * Reads, checks and saves the two folder settings in files.json and turns them into the folders
 * the Files view shows. A read goes through with_settings, which reuses the parsed file while its
 * stat stays the same. A saved path must then pass validate_folder; one that fails leaves a
 * problem text while a default stands in. For the root that default comes from automatic_root,
 * which searches the home folder on disk. One lock guards the two root caches and another the
 * parsed settings, and save_setting empties all three.
 */
#include "files/files_top/root.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/config_path/config_path.hpp"
#include "files/protected_paths/protected_paths.hpp"
#include "v2/project_reads/reads.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::files_top {

namespace fs = std::filesystem;

namespace {

// The well-known code folders of the home folder, in the order they are tried.
constexpr const char* kCodeFolders[] = {"Projects",         "Desktop/Projects", "Developer",          "dev",
                                        "code",             "src",              "source/repos",       "repos",
                                        "GitHub",           "Documents/GitHub", "Documents/Projects", "Documents/Code"};

// The last automatic choice together with the two folders it was made for, so that a change of
// either makes it stale. A failed choice is kept the same way as a good one.
struct Outcome {
  fs::path home, projects;
  Result<std::pair<std::string, std::string>> chosen;  // path and rule
  std::chrono::steady_clock::time_point at;
};

// Guards cache_slot and saved_root_slot. The mutex is not recursive: code that runs while it is
// held must not call validated_root, resolve_root or save_setting, or the thread waits for itself.
std::mutex& cache_mutex() {
  static std::mutex mu;
  return mu;
}
std::optional<Outcome>& cache_slot() {
  static std::optional<Outcome> slot;
  return slot;
}

// The saved Files root as validate_folder judged it, judged again when the
// setting changes and at least once a second: every request of the Files
// view resolves the root.
struct SavedRoot {
  // The setting's own text, not the canonical path, since it is compared with what read_setting
  // gives next time.
  std::string saved;
  // A refusal is kept too, so a folder that comes back is noticed only at the next check.
  Result<std::string> checked;
  std::chrono::steady_clock::time_point at;
};
std::optional<SavedRoot>& saved_root_slot() {
  static std::optional<SavedRoot> slot;
  return slot;
}
Result<std::string> validated_root(const std::string& saved) {
  std::lock_guard lk(cache_mutex());
  auto& slot = saved_root_slot();
  const auto now = std::chrono::steady_clock::now();
  // With a check at 0 s and the folder deleted at 0.3 s, the old answer stands until 1 s. The
  // steady clock keeps that span right when the wall clock is set.
  if (!slot || slot->saved != saved || now - slot->at >= std::chrono::seconds(1))
    slot = SavedRoot{saved, validate_folder(saved), now};
  return slot->checked;
}

// Compares whole components, so repo/.git/objects matches and repo/.github does not.
bool has_git_part(const fs::path& p) {
  for (const auto& c : p)
    if (c == ".git") return true;
  return false;
}

// The link itself is looked at, not its target, and any kind of entry counts: worktrees and
// submodules have a .git file instead of a folder. A look that fails counts as no entry.
bool has_git_entry(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(dir / ".git", ec));
}

// The first `limit` readable sub-folders of a folder, in the disk's order.
std::vector<fs::path> first_subfolders(const fs::path& dir, std::size_t limit) {
  std::vector<fs::path> out;
  std::error_code ec;
  std::size_t seen = 0;
  for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    // The limit counts entries of every kind, files included, which bounds the work in a very
    // large folder.
    if (++seen > limit) break;
    // A separate error code, so that an entry whose type cannot be read is passed over without
    // ending the loop.
    std::error_code sec;
    if (it->is_directory(sec)) out.push_back(it->path());
  }
  return out;
}

// Looks at the folder, then at all its sub-folders, and only then one level deeper, so the cheap
// looks come first. A dot folder counts when it holds .git itself but is not searched further:
// code/.cache/x/.git does not make code a match.
bool holds_repository(const fs::path& v) {
  if (has_git_entry(v)) return true;
  const auto subs = first_subfolders(v, 400);
  for (const auto& s : subs)
    if (has_git_entry(s)) return true;
  std::size_t looked = 0;
  for (const auto& s : subs) {
    if (s.filename().string().starts_with('.')) continue;
    if (++looked > 1500) break;
    for (const auto& g : first_subfolders(s, 400))
      if (has_git_entry(g)) return true;
  }
  return false;
}

// A folder inside the home folder that may be shown: canonical, below (or
// at) the home folder, not a hidden settings folder.
std::optional<std::string> within_home(const fs::path& d, const fs::path& home) {
  auto c = canonical_display(d);
  if (!c) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*c, ec)) return std::nullopt;
  // Tested on the canonical path, so a link in the home folder that leads to another disk is
  // judged by where it leads and refused.
  if (!paths::is_within(fs::path(*c), home)) return std::nullopt;
  if (protected_paths::hidden_settings_path(*c)) return std::nullopt;
  return *c;
}

Result<std::pair<std::string, std::string>> automatic_root(const fs::path& home0, const fs::path& projects) {
  // Canonical because the repository paths below are. Were /home/me a link to /data/me,
  // lexically_relative would give ../../data/me/work for a repository folder there, and the parts
  // check would turn it down.
  const fs::path home = canonical_display(home0).value_or(home0.string());
  std::error_code ec;
  for (const char* name : kCodeFolders) {
    const fs::path d = home / name;
    if (!fs::is_directory(d, ec)) continue;
    auto v = within_home(d, home);
    if (v && holds_repository(*v)) return std::pair{*v, std::string("code-folder")};
  }
  std::optional<fs::path> parent;
  if (auto metas = project_reads::list_meta(projects)) {
    for (const auto& m : *metas) {
      if (!m.repo) continue;
      const std::string_view t = text::trim(*m.repo);
      if (t.empty() || !fs::path(std::string(t)).is_absolute()) continue;
      auto c = canonical_display(fs::path(std::string(t)));
      if (!c) continue;
      // The folder that holds the repository, not the repository: a single project at
      // /home/me/work/app gives /home/me/work. A second one at /home/me/work/x/lib adds
      // /home/me/work/x, and the common part stays /home/me/work.
      const fs::path up = fs::path(*c).parent_path();
      parent = parent ? common_ancestor(*parent, up) : up;
    }
  }
  if (parent) {
    // Projects in /home/me/a/x and /home/me/b/y share only /home/me, so this is "." and the choice
    // falls to the home rule below. Parts that begin with a dot, such as .local/src, are turned
    // down as well.
    const fs::path rest = parent->lexically_relative(home);
    bool plain = !rest.empty() && rest != "." && paths::is_within(*parent, home);
    for (const auto& c : rest)
      if (c == ".." || c == "." || c.string().starts_with('.')) plain = false;
    if (plain)
      if (auto v = within_home(*parent, home)) return std::pair{*v, std::string("projects-parent")};
  }
  if (auto v = within_home(home, home)) return std::pair{*v, std::string("home")};
  return fail("the home folder " + home0.string() + " cannot be shown");
}

// Any rule not named here reads as the home folder, so a new rule needs its own line.
std::string rule_text(std::string_view rule) {
  if (rule == "saved") return "your choice";
  if (rule == "code-folder") return "a code folder that holds repositories";
  if (rule == "projects-parent") return "the folder that holds your projects' repositories";
  return "your home folder";
}

// An absent text still gets its key in the document, with an empty Value.
json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

}  // namespace

Result<std::string> canonical_display(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return fail(ec.message());
  return c.string();
}

// Works on components and not characters: /a/b/c and /a/bc share /a. Two absolute paths share at
// least the root.
fs::path common_ancestor(const fs::path& a, const fs::path& b) {
  fs::path out;
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end() && *i == *j; ++i, ++j) out /= *i;
  return out;
}

namespace {

// What files.json held when it was last read, and how the file looked
// then: while it looks the same (its inode, size and times), it is not read
// again. Every Files route asks for it, most on every request. A file's
// times move in ticks of a few milliseconds, so a rewrite of the same size
// in the tick of the last one would look the same: a file changed in the
// last 100 ms is read each time.
struct KeptSettings {
  // Part of the match, so that settings kept for one configuration folder do not answer for
  // another.
  fs::path file;
  bool there = false;
  // True when the file's times were already more than 100 ms old at the look; only then may the
  // copy of an existing file be used again.
  bool settled = false;
  struct stat st {};
  json::Object settings;
};
constexpr std::int64_t kSettledNs = 100'000'000;
std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
// The kept settings behind their lock.
std::pair<std::mutex, std::optional<KeptSettings>>& kept_settings() {
  static std::pair<std::mutex, std::optional<KeptSettings>> slot;
  return slot;
}
// The change time is compared too because a program can set the modification time back, while the
// write still moves the change time. Device and inode show a file renamed over the old one.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
void forget_settings() {
  std::lock_guard lk(kept_settings().first);
  kept_settings().second.reset();
}

}  // namespace

namespace {

// Runs f on the settings as files.json holds them (what was kept while the
// file looks the same, else what it now holds, kept for the next look),
// without copying them.
template <class F>
auto with_settings(F&& f) {
  // f runs while the settings lock is held, so it must not call load_settings, read_setting or
  // save_setting. The plain auto return type hands its result back by value, but a pointer or view
  // into the settings would outlive the lock.
  KeptSettings now;
  now.file = config::json_file_path("files.json");
  // Looked at before it is read: a write after the look shows at the next.
  now.there = ::stat(now.file.c_str(), &now.st) == 0;
  if (now.there) {
    struct timespec clock {};
    ::clock_gettime(CLOCK_REALTIME, &clock);
    // The later of the two times counts. A file changed 40 ms ago is not settled, and neither is
    // one whose time lies in the future, since the difference is then negative.
    now.settled = ns_of(clock) - std::max(ns_of(now.st.st_mtim), ns_of(now.st.st_ctim)) > kSettledNs;
  }
  {
    std::lock_guard lk(kept_settings().first);
    // A file that was missing and still is needs no settled check: the kept empty object answers.
    if (const auto& k = kept_settings().second; k && k->file == now.file && k->there == now.there &&
                                              (!now.there || (k->settled && same_file(k->st, now.st))))
      return f(k->settings);
  }
  // The file is read with the lock released. Two threads may therefore read it at the same time,
  // and the one that finishes last leaves its copy.
  if (now.there) {
    std::ifstream in(now.file, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      if (auto doc = json::parse(ss.str()); doc && doc->is_object()) now.settings = doc->as_object();
    }
  }
  std::lock_guard lk(kept_settings().first);
  kept_settings().second = std::move(now);
  return f(kept_settings().second->settings);
}

}  // namespace

json::Object load_settings() {
  return with_settings([](const json::Object& o) { return o; });
}

std::optional<std::string> read_setting(std::string_view key) {
  return with_settings([key](const json::Object& o) -> std::optional<std::string> {
    const json::Value* v = o.find(key);
    if (!v || !v->is_string() || text::trim(v->as_string()).empty()) return std::nullopt;
    return std::string(text::trim(v->as_string()));
  });
}

Result<std::string> validate_folder(std::string_view folder) {
  const std::string t(text::trim(folder));
  if (t.empty()) return fail("name a folder, or go back to the projects folder");
  // System calls end a path at the first NUL, so "/a\0b" would be looked up as "/a".
  if (t.find('\0') != std::string::npos || t.size() > 4096) return fail("that is not a path");
  if (!fs::path(t).is_absolute())
    return fail("'" + t + "' is not a full path; start it with / (or ~ is not understood here: write the whole path)");
  auto c = canonical_display(t);
  if (!c) return fail("'" + t + "' is not a folder that exists");
  std::error_code ec;
  if (!fs::is_directory(*c, ec)) return fail("'" + t + "' is not a folder");
  // Both forms are checked: the text may name a hidden place that is a link to elsewhere, and a
  // plain name may be a link into one.
  if (auto why = protected_paths::hidden_settings_path(t)) return fail(*why);
  if (auto why = protected_paths::hidden_settings_path(*c)) return fail(*why);
  if (has_git_part(*c)) return fail("a .git folder cannot be the top folder");
  return *c;
}

Status save_setting(std::string_view key, const std::optional<std::string>& path) {
  const fs::path file = config::json_file_path("files.json");
  // The whole object is taken and written back, so the other key survives.
  json::Object o = load_settings();
  if (path && !text::trim(*path).empty()) {
    auto ok = validate_folder(*path);
    if (!ok) return std::unexpected(std::move(ok.error()));
    // The canonical path is stored, not the text that was given.
    o.set(std::string(key), json::Value(*ok));
  } else {
    auto& m = o.members();
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (m[i].first != key) continue;
      // Removing a from the keys a, b, c leaves c, b.
      m[i] = std::move(m.back());  // the key that stood last takes its place
      m.pop_back();
      break;
    }
  }
  {
    // Done for either key and before the write. A refused folder has returned above and leaves the
    // caches as they were.
    std::lock_guard lk(cache_mutex());
    cache_slot().reset();
    saved_root_slot().reset();
  }
  // Forgotten on every way out, written or not: a rewrite may look the same.
  struct Forget {
    ~Forget() { forget_settings(); }
  } forget;
  if (o.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail("remove " + file.string() + ": " + ec.message());
    return {};
  }
  const std::string text = json::write_pretty(json::Value(std::move(o)));
  Status last;
  // Ten tries with a pause after each: a write that keeps failing holds the caller for at least a
  // second before the last error is returned.
  for (int attempt = 0; attempt < 10; ++attempt) {
    last = project::write_file_mkdirs(file, text);
    if (last) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

Result<TopFolder> resolve_top(const fs::path& projects_root) {
  TopFolder out;
  out.source = "default";
  if (auto saved = read_setting("top")) {
    auto ok = validate_folder(*saved);
    if (ok) return TopFolder{*ok, std::nullopt, "setting"};
    // The setting itself stays in the file, so the choice works again once the folder is back.
    out.problem = "The top folder you chose (" + *saved + ") cannot be used: " + ok.error().message +
                  ". The projects folder is used instead.";
  }
  auto c = canonical_display(projects_root);
  if (!c) return fail("the projects folder " + projects_root.string() + " is not there: " + c.error().message);
  out.path = *c;
  return out;
}

Result<FilesRoot> resolve_root(const fs::path& projects_root) {
  FilesRoot out;
  out.source = "default";
  if (auto saved = read_setting("root")) {
    auto ok = validated_root(*saved);
    if (ok) return FilesRoot{*ok, "setting", std::nullopt, "saved"};
    out.problem = "The Files folder you chose (" + *saved + ") cannot be used: " + ok.error().message +
                  ". The automatic folder is used instead.";
  }
  const fs::path home = paths::home_dir();
  // Taken only after validated_root has returned, since that takes the same lock. It is held
  // through the search, so requests that arrive together wait for one search instead of each
  // starting their own.
  std::lock_guard lk(cache_mutex());
  auto& slot = cache_slot();
  const auto now = std::chrono::steady_clock::now();
  if (!slot || slot->home != home || slot->projects != projects_root || now - slot->at >= std::chrono::seconds(5))
    slot = Outcome{home, projects_root, automatic_root(home, projects_root), now};
  // Copied, not moved: the slot answers later calls with the same error.
  if (!slot->chosen) return std::unexpected(slot->chosen.error());
  out.path = slot->chosen->first;
  out.rule = slot->chosen->second;
  return out;
}

Result<json::Value> top_state(const fs::path& projects_root) {
  auto top = resolve_top(projects_root);
  if (!top) return std::unexpected(std::move(top.error()));
  json::Object o;
  o.push_back("path", top->path);
  o.push_back("source", top->source);
  o.push_back("saved", opt(read_setting("top")));
  o.push_back("problem", opt(top->problem));
  // The projects folder may be missing while a saved top folder works, so its plain text stands in
  // for the canonical one.
  o.push_back("projectsRoot", canonical_display(projects_root).value_or(projects_root.string()));
  o.push_back("home", paths::home_dir().string());
  return json::Value(std::move(o));
}

Result<json::Value> root_state(const fs::path& projects_root) {
  auto root = resolve_root(projects_root);
  if (!root) return std::unexpected(std::move(root.error()));
  json::Object o;
  o.push_back("path", root->path);
  o.push_back("source", root->source);
  o.push_back("rule", root->rule);
  o.push_back("ruleText", rule_text(root->rule));
  // The raw setting, which differs from "path" when the saved folder could not be used.
  o.push_back("saved", opt(read_setting("root")));
  o.push_back("problem", opt(root->problem));
  o.push_back("home", paths::home_dir().string());
  return json::Value(std::move(o));
}

}  // namespace rez::files_top
