#include "files/run_scripts/discover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"

namespace rez::run_scripts {

namespace fs = std::filesystem;

namespace {

std::optional<json::Value> discover_read_json(const fs::path& p) {
  auto text = read_manifest(p);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

bool discover_skipped_dir(const std::string& name) {
  return name.empty() || name[0] == '.' || name == "node_modules" || name == "dist" || name == "build" ||
         name == "target" || name == "vendor";
}

// The package manager a folder's lock file names, else npm.
std::string discover_manager(const fs::path& repo, const fs::path& dir) {
  std::error_code ec;
  for (const fs::path& d : {dir, repo}) {
    if (fs::exists(d / "pnpm-lock.yaml", ec)) return "pnpm";
    if (fs::exists(d / "yarn.lock", ec)) return "yarn";
    if (fs::exists(d / "bun.lockb", ec) || fs::exists(d / "bun.lock", ec)) return "bun";
  }
  return "npm";
}

std::string discover_rel(const fs::path& repo, const fs::path& dir) {
  std::string rel = dir.lexically_relative(repo).generic_string();
  return rel.empty() || rel == "." ? std::string(".") : rel;
}

constexpr std::size_t kScriptsPerManifest = 20;

// A manifest's scripts by name in byte order, the first 20 of them (a note
// says so when there are more).
void discover_package(const fs::path& repo, const fs::path& dir, std::vector<RunScript>& out, std::size_t limit,
                      std::vector<std::string>& limits) {
  auto doc = discover_read_json(dir / "package.json");
  if (!doc) return;
  const json::Value* scripts = doc->find("scripts");
  if (!scripts || !scripts->is_object()) return;
  const std::string folder = discover_rel(repo, dir);
  const std::string pm = discover_manager(repo, dir);
  std::vector<std::pair<std::string, const json::Value*>> named;
  for (const auto& [name, line] : scripts->as_object()) named.emplace_back(name, &line);
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (named.size() > kScriptsPerManifest) {
    limits.push_back((folder == "." ? std::string("package.json") : folder + "/package.json") + " has " +
                     std::to_string(named.size()) + " scripts; the first " + std::to_string(kScriptsPerManifest) +
                     " by name are listed");
    named.resize(kScriptsPerManifest);
  }
  for (const auto& [name, value] : named) {
    const json::Value& line = *value;
    if (out.size() >= limit) return;
    if (!line.is_string()) continue;
    RunScript s;
    s.id = "package.json:" + folder + ":" + name;
    s.source = "package.json";
    s.kind = kind_of_name(name);
    s.title = name;
    s.cwd = dir.string();
    s.argv = {pm, "run", name};
    s.command = shell_join(s.argv);
    s.production = is_production_command(name) || is_production_command(line.as_string());
    out.push_back(std::move(s));
  }
}

// A folder a pattern gives, kept only when it lies inside the repository
// once links are resolved: a workspace never points discovery elsewhere.
void discover_keep(const fs::path& repo, const fs::path& folder, std::vector<std::string>& out) {
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return;
  const fs::path top = fs::canonical(repo, ec);
  if (ec) return;
  const fs::path rel = real.lexically_relative(top);
  if (rel.empty() || *rel.begin() == "..") return;
  out.push_back(discover_rel(repo, folder.lexically_normal()));
}

// A workspace pattern's folders: "dir/*" gives every sub-folder of dir
// (hidden ones included), a pattern without a star the folder it names
// when there is one; any other star ("**", a star inside a name) and a
// negation give none.
void discover_expand(const fs::path& repo, std::string_view raw, std::vector<std::string>& out) {
  const std::string pattern(text::trim(raw));
  if (pattern.empty() || pattern.starts_with('!') || pattern.starts_with('/')) return;
  std::error_code ec;
  if (pattern.size() >= 2 && pattern.ends_with("/*")) {
    const std::string base = pattern.substr(0, pattern.size() - 2);
    if (base.find('*') != std::string::npos) return;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(repo / base, ec), end; !ec && it != end; it.increment(ec))
      if (std::error_code e2; it->is_directory(e2)) found.push_back(it->path());
    std::sort(found.begin(), found.end());
    for (const auto& f : found) discover_keep(repo, f, out);
    return;
  }
  if (pattern.find('*') != std::string::npos) return;
  std::string_view named = pattern;
  while (named.size() > 1 && named.ends_with('/')) named.remove_suffix(1);
  if (fs::is_directory(repo / named, ec)) discover_keep(repo, repo / named, out);
}

// The patterns of the root manifest's "workspaces" (a list, or an object's
// "packages" list) and of pnpm-workspace.yaml's "packages:" list.
std::vector<std::string> discover_workspace_patterns(const fs::path& repo) {
  std::vector<std::string> patterns;
  if (auto doc = discover_read_json(repo / "package.json")) {
    const json::Value* w = doc->find("workspaces");
    if (w && w->is_object()) w = w->find("packages");
    if (w && w->is_array())
      for (const auto& e : w->as_array())
        if (e.is_string()) patterns.push_back(e.as_string());
  }
  std::istringstream yaml(read_manifest(repo / "pnpm-workspace.yaml").value_or(std::string()));
  bool in_list = false;
  for (std::string line; yaml && std::getline(yaml, line);) {
    if (line.ends_with('\r')) line.pop_back();
    const std::size_t lead = line.find_first_not_of(" \t");
    const std::string_view l = lead == std::string::npos ? std::string_view() : std::string_view(line).substr(lead);
    if (!in_list) {
      in_list = l.starts_with("packages:");
      continue;
    }
    if (l.empty() || l.starts_with('#')) continue;
    if (!l.starts_with('-')) break;
    std::string_view item = text::trim(l.substr(1));
    while (!item.empty() && (item.front() == '"' || item.front() == '\'')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == '"' || item.back() == '\'')) item.remove_suffix(1);
    if (!item.empty()) patterns.emplace_back(item);
  }
  return patterns;
}

// The package folders, relative, in byte order, "." first: the root, the
// folders the workspaces name (at any depth), and the folders one and two
// levels down that hold a manifest.
std::vector<std::string> discover_package_dirs(const fs::path& repo) {
  std::vector<std::string> dirs{"."};
  for (const auto& p : discover_workspace_patterns(repo)) discover_expand(repo, p, dirs);
  std::error_code ec;
  auto children = [&](const fs::path& d) {
    std::vector<fs::path> v;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec) && !discover_skipped_dir(it->path().filename().string())) v.push_back(it->path());
    std::sort(v.begin(), v.end());
    return v;
  };
  for (const auto& a : children(repo)) {
    if (fs::is_regular_file(a / "package.json", ec)) dirs.push_back(discover_rel(repo, a));
    for (const auto& b : children(a))
      if (fs::is_regular_file(b / "package.json", ec)) dirs.push_back(discover_rel(repo, b));
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

void discover_custom(const fs::path& repo, std::vector<RunScript>& out) {
  auto doc = discover_read_json(repo / ".rez" / "run.json");
  if (!doc) return;
  const json::Value* list = doc->find("scripts");
  if (!list || !list->is_array()) return;
  for (const auto& e : list->as_array()) {
    // The entry's authored id; files of the older form name it `name`.
    const json::Value* name = e.find("id");
    if (!name || !name->is_string() || text::trim(name->as_string()).empty()) name = e.find("name");
    if (!name || !name->is_string() || text::trim(name->as_string()).empty()) continue;
    const std::string n(text::trim(name->as_string()));
    std::string folder = ".";
    if (const json::Value* c = e.find("cwd"); c && c->is_string() && !text::trim(c->as_string()).empty())
      folder = std::string(text::trim(c->as_string()));
    if (folder.starts_with("/") || folder.find("..") != std::string::npos || !within_repository(repo, folder)) continue;
    RunScript s;
    s.id = "custom:" + folder + ":" + n;
    s.source = "custom";
    const json::Value* k = e.find("kind");
    s.kind = k && k->is_string() ? k->as_string() : kind_of_name(n);
    const json::Value* label = e.find("label");
    s.title = label && label->is_string() ? label->as_string() : n;
    s.cwd = (repo / folder).lexically_normal().string();
    if (const json::Value* argv = e.find("argv"); argv && argv->is_array()) {
      for (const auto& a : argv->as_array())
        if (a.is_string()) s.argv.push_back(a.as_string());
      s.command = shell_join(s.argv);
    } else if (const json::Value* cmd = e.find("command"); cmd && cmd->is_string() && !text::trim(cmd->as_string()).empty()) {
      s.command = std::string(text::trim(cmd->as_string()));
      s.argv = {"/bin/sh", "-c", s.command};
    } else if (const json::Value* sc = e.find("script");
               sc && sc->is_string() && !text::trim(sc->as_string()).empty()) {
      s.command = sc->as_string();
      s.argv = {"/bin/sh", "-c", s.command};
      s.shell = true;
    }
    if (const json::Value* sh = e.find("shell"); sh && sh->is_string() && !text::trim(sh->as_string()).empty()) {
      s.shell = true;
      if (s.argv.size() == 3 && s.argv[0] == "/bin/sh") s.argv[0] = std::string(text::trim(sh->as_string()));
    }
    if (const json::Value* env = e.find("env"); env && env->is_object()) {
      for (const auto& [k, v] : env->as_object()) s.env.push_back(k);
      std::sort(s.env.begin(), s.env.end());
    }
    const json::Value* g = e.find("guarded");
    s.production = (g && g->is_bool() && g->as_bool()) || is_production_command(s.command);
    if (s.argv.empty()) s.explanation = "Script " + s.id + " has no command";
    out.push_back(std::move(s));
  }
}

}  // namespace

bool within_repository(const fs::path& repository, std::string_view folder) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(repository, ec);
  if (ec) return false;
  const fs::path inside = fs::weakly_canonical(repository / fs::path(folder), ec);
  if (ec) return false;
  // Whole components: /repo-other is not inside /repo.
  auto r = root.begin(), i = inside.begin();
  for (; r != root.end(); ++r, ++i)
    if (i == inside.end() || *r != *i) return false;
  return true;
}

std::optional<std::string> read_manifest(const fs::path& file) {
  return filesys::read_regular(file, kManifestMaxBytes, false).bytes;
}

std::string kind_of_name(std::string_view name) {
  const std::string n = text::ascii_lower(name);
  auto has = [&](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return n.find(w) != std::string::npos; });
  };
  if (has({"dev", "start", "serve", "watch"})) return "dev";
  if (has({"build", "compile"})) return "build";
  if (has({"lint"})) return "lint";
  if (has({"typecheck", "tsc"})) return "typecheck";
  if (has({"test", "check"})) return "test";
  return "other";
}

std::string folder_of_id(std::string_view id) {
  const auto a = id.find(':'), b = id.rfind(':');
  if (a == std::string_view::npos || a == b) return ".";
  return std::string(id.substr(a + 1, b - a - 1));
}

std::string name_of_id(std::string_view id) {
  const auto b = id.rfind(':');
  return std::string(b == std::string_view::npos ? id : id.substr(b + 1));
}

Discovery discover_noted(const fs::path& repository, std::size_t limit) {
  Discovery d;
  for (const auto& folder : discover_package_dirs(repository))
    discover_package(repository, folder == "." ? repository : repository / folder, d.scripts, limit, d.limits);
  const std::size_t found = d.scripts.size();
  discover_custom(repository, d.scripts);
  // The run file's entries all stay; the discovered ones fill what room
  // they leave.
  const std::size_t authored = d.scripts.size() - found;
  const std::size_t room = authored > limit ? 0 : limit - authored;
  if (found > 0 && found >= room) {
    d.limits.push_back("the list stops at " + std::to_string(limit) +
                       " scripts; this repository may have more than are listed (every entry of .rez/run.json is)");
    d.scripts.erase(d.scripts.begin() + static_cast<std::ptrdiff_t>(room),
                    d.scripts.begin() + static_cast<std::ptrdiff_t>(found));
  }
  return d;
}

namespace {
thread_local std::size_t t_list_limit = kListLimit;
}  // namespace

std::size_t list_limit() { return t_list_limit; }

ListLimit::ListLimit(std::size_t limit) : previous_(t_list_limit) { t_list_limit = limit; }
ListLimit::~ListLimit() { t_list_limit = previous_; }

std::vector<RunScript> discover(const fs::path& repository, std::size_t limit) {
  return discover_noted(repository, limit).scripts;
}

std::vector<RunScript> discover(const fs::path& repository) { return discover_noted(repository, list_limit()).scripts; }

Discovery discover_noted(const fs::path& repository) { return discover_noted(repository, list_limit()); }

Discovery discover_with_limit(const fs::path& repository) {
  const ListLimit raised(kLongListLimit);
  return discover_noted(repository);
}

Result<RunScript> build_launch(const std::vector<RunScript>& scripts, const fs::path& repository, std::string_view id) {
  auto it = std::find_if(scripts.begin(), scripts.end(), [&](const RunScript& s) { return s.id == id; });
  if (it == scripts.end())
    return fail("Script " + std::string(id) + " is not defined in " + repository.string() + " any more");
  if (it->argv.empty()) return fail("Script " + std::string(id) + " has no command");
  return *it;
}

std::optional<std::string> guarded_refusal(const RunScript& s) {
  if (!s.production) return std::nullopt;
  return std::string(
      "is guarded (a production step): only a person starts it, with Run in its tab, so a check or an automation "
      "cannot run it");
}

Result<std::map<std::string, std::string>> vault_env(const RunScript&, const fs::path&, std::string_view) {
  return std::map<std::string, std::string>{};
}

std::set<std::string, std::less<>> run_file_production_ids(const fs::path& repo) {
  std::set<std::string, std::less<>> out;
  const fs::path file = repo / ".rez" / "run.json";
  // Never through a link, never waiting on a pipe: a regular file or none.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 1024 * 1024) {
    ::close(fd);
    return out;
  }
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto doc = json::parse(text);
  const json::Value* scripts = doc ? doc->find("scripts") : nullptr;
  if (!scripts || !scripts->is_array()) return out;
  for (const auto& e : scripts->as_array()) {
    auto read = read_run_entry(e);
    if (!read.problem && read.production) out.insert(e.find("id")->as_string());
  }
  return out;
}

std::set<std::string, std::less<>> production_ids(const fs::path& repo) {
  std::set<std::string, std::less<>> out = run_file_production_ids(repo);
  for (const auto& s : discover_with_limit(repo).scripts)
    if (s.production) out.insert(s.id);
  return out;
}

}  // namespace rez::run_scripts
