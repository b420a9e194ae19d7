// Git's ignore patterns and the stack of ignore files of a walk.
#include "kg/walk/ignore.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/paths/paths.hpp"

namespace rez::walk {

namespace fs = std::filesystem;

namespace {

// A missing file and an empty one both read as empty text, which gives an IgnoreFile without
// rules, so callers need not check for existence.
std::string ignore_read(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return {};
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// core.excludesFile of the user's git configuration, else git's default.
fs::path ignore_global_file() {
  const fs::path home = paths::home_dir();
  // The first file with a non-empty value wins, so .gitconfig in the home directory goes before
  // the XDG one.
  for (const fs::path& cfg : {home / ".gitconfig", paths::xdg_config_home() / "git" / "config"}) {
    std::istringstream in(ignore_read(cfg));
    std::string line;
    bool core = false;
    while (std::getline(in, line)) {
      std::string_view v(line);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      if (v.starts_with("[")) {
        core = v.starts_with("[core]");
        continue;
      }
      if (!core) continue;
      std::string lower;
      // Git's key names ignore case, so the key is compared in lower case while the value is cut
      // from the original line.
      for (char ch : v) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (!lower.starts_with("excludesfile")) continue;
      std::size_t eq = v.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view val = v.substr(eq + 1);
      while (!val.empty() && (val.front() == ' ' || val.front() == '\t')) val.remove_prefix(1);
      while (!val.empty() && (val.back() == ' ' || val.back() == '\t' || val.back() == '\r')) val.remove_suffix(1);
      // Quotes come off before the tilde is expanded, so a quoted "~/x" also lands in the home
      // directory.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      if (val.starts_with("~/")) return home / std::string(val.substr(2));
      if (!val.empty()) return fs::path(std::string(val));
    }
  }
  return paths::xdg_config_home() / "git" / "ignore";
}

}  // namespace

IgnoreFile::IgnoreFile(fs::path base, std::string_view text) : base_(std::move(base)) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string line(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    // One past the end stops the loop after a last line without a newline; stopping at the size
    // itself would go round once more.
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing spaces go unless escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    Rule r;
    std::string_view v(line);
    if (v.front() == '!') {
      r.negate = true;
      v.remove_prefix(1);
    } else if (v.starts_with("\\!") || v.starts_with("\\#")) {
      // Only the backslash is dropped, so "\#a" matches a name "#a" and "\!a" is not a negation.
      v.remove_prefix(1);
    }
    // The trailing slash must go before the anchoring test: "build/" then holds no slash and
    // matches at any depth, while "/build" and "a/b" are tied to the file's folder.
    if (!v.empty() && v.back() == '/') {
      r.dir_only = true;
      v.remove_suffix(1);
    }
    // A line of just "/" or "!" has nothing left to match.
    if (v.empty()) continue;
    r.anchored = v.find('/') != std::string_view::npos;
    // Dropped only after the test above has used it, since the relative paths to be matched have
    // no leading slash.
    if (v.front() == '/') v.remove_prefix(1);
    r.glob = std::string(v);
    rules_.push_back(std::move(r));
  }
}

// Returns 1 for ignored, -1 for taken back by a "!" rule and 0 when no rule applies. Rules are
// tried from the last to the first, so the later one wins: with "*.o" then "!keep.o", keep.o gives
// -1 and a.o gives 1.
int IgnoreFile::match(std::string_view rel, bool is_dir) const {
  std::string_view name = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    // Unanchored globs see only the last component, so "*.o" is tried on "c.o" for the path
    // "a/b/c.o".
    if (glob_match(it->glob, it->anchored ? rel : name)) return it->negate ? -1 : 1;
  }
  return 0;
}

IgnoreStack::IgnoreStack(const fs::path& root) {
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec).lexically_normal();
  // A trailing slash leaves an empty last component; without this "/a/b/" would have "/a/b" as its
  // parent, and comparing with the repository's folder would fail.
  if (!abs.empty() && !abs.has_filename()) abs = abs.parent_path();
  // The repository holding root, if any.
  fs::path repo;
  // Climbs from the root itself, so the nearest folder holding a .git entry wins.
  for (fs::path d = abs;; d = d.parent_path()) {
    if (fs::exists(d / ".git", ec)) {
      repo = d;
      break;
    }
    if (d == d.parent_path() || d.empty()) break;
  }
  in_repo_ = !repo.empty();
  // Anchored patterns of the global file count from the repository's top, or from the walk's root
  // outside a repository.
  global_ = IgnoreFile(repo.empty() ? abs : repo, ignore_read(ignore_global_file()));
  if (in_repo_) exclude_ = IgnoreFile(repo, ignore_read(repo / ".git" / "info" / "exclude"));
  // The parents' ignore files (outermost first), the root's own comes with enter().
  // Inside a repository its own folders up to its top; elsewhere every
  // ancestor (their .ignore files only).
  std::vector<fs::path> parents;
  if (!(in_repo_ && abs == repo)) {
    for (fs::path d = abs.parent_path(); !d.empty(); d = d.parent_path()) {
      parents.push_back(d);
      if ((in_repo_ && d == repo) || d == d.parent_path()) break;
    }
  }
  // Collected innermost first, so pushed in reverse to put deeper folders nearer the back, where
  // ignored() starts. For root /r/a/b in repository /r the levels are /r, then /r/a.
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    Level l{IgnoreFile(*it, ignore_read(*it / ".ignore")), IgnoreFile()};
    if (in_repo_) l.gitignore = IgnoreFile(*it, ignore_read(*it / ".gitignore"));
    if (!l.ignore.empty() || !l.gitignore.empty()) levels_.push_back(std::move(l));
  }
}

void IgnoreStack::enter(const fs::path& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec).lexically_normal();
  if (!abs.has_filename()) abs = abs.parent_path();
  Level l{IgnoreFile(abs, ignore_read(abs / ".ignore")), IgnoreFile()};
  if (in_repo_) l.gitignore = IgnoreFile(abs, ignore_read(abs / ".gitignore"));
  // Pushed even when both files are empty, unlike the parents' levels above, because each leave()
  // pops exactly one level.
  levels_.push_back(std::move(l));
}

// Must pair with enter(): one call too many would drop a level of the parent folders.
void IgnoreStack::leave() {
  if (!levels_.empty()) levels_.pop_back();
}

bool IgnoreStack::has_rules() const {
  return !exclude_.empty() || !global_.empty() ||
         std::any_of(levels_.begin(), levels_.end(), [](const Level& l) { return !l.ignore.empty() || !l.gitignore.empty(); });
}

bool IgnoreStack::ignored(const fs::path& path, bool is_dir) const {
  // No rule anywhere (the common case outside repositories with ignore
  // files): nothing to match, and no path to work out.
  if (!has_rules()) return false;
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec).lexically_normal();
  auto rel_to = [&](const fs::path& base) -> std::optional<std::string> {
    fs::path r = abs.lexically_relative(base);
    std::string s = r.generic_string();
    // A path outside the file's folder, or the folder itself, is beyond the reach of its rules and
    // counts as unmatched.
    if (s.empty() || s == "." || s.starts_with("..")) return std::nullopt;
    return s;
  };
  auto check = [&](const IgnoreFile& f) -> int {
    if (f.empty()) return 0;
    auto rel = rel_to(f.base());
    return rel ? f.match(*rel, is_dir) : 0;
  };
  // .ignore files first, then .gitignore files, deepest first; then the
  // repository's exclude file and the global file.
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    // Either sign settles the question: -1 is nonzero and returns false, so a "!x" in a .ignore
    // file beats an "x" in a deeper .gitignore.
    if (int m = check(it->ignore)) return m > 0;
  }
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    if (int m = check(it->gitignore)) return m > 0;
  }
  if (int m = check(exclude_)) return m > 0;
  if (int m = check(global_)) return m > 0;
  return false;
}

// Checks a single path as a walk from the root would, folder by folder. An ignored folder settles
// it for everything below, whatever deeper files take back.
bool path_ignored(const fs::path& root, const fs::path& relative) {
  IgnoreStack stack(root);
  stack.enter(root);
  fs::path dir = root;
  auto last = relative.end();
  // Also guards the decrement below, which an empty path would not allow.
  if (relative.begin() == last) return false;
  --last;
  for (auto it = relative.begin(); it != last; ++it) {
    dir /= *it;
    if (stack.ignored(dir, true)) return true;
    stack.enter(dir);
  }
  // The last component is taken as a file: with the rule "build/", the path "build/x.o" is ignored
  // through its folder, but "build" alone is not.
  return stack.ignored(dir / *last, false);
}

bool is_ignore_file_name(std::string_view name) { return name == ".gitignore" || name == ".ignore"; }

}  // namespace rez::walk
