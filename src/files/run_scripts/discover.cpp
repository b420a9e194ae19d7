#include "files/run_scripts/discover.hpp"
#include "files/run_scripts/toolchains.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstring>
#include <sstream>

#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "files/run_scripts/entry.hpp"
#include "files/run_scripts/launch.hpp"
#include "files/run_scripts/listings.hpp"
#include "files/run_scripts/recipes.hpp"
#include "files/run_scripts/run_file.hpp"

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

std::string discover_rel(const fs::path& repo, const fs::path& dir) {
  std::string rel = dir.lexically_relative(repo).generic_string();
  return rel.empty() || rel == "." ? std::string(".") : rel;
}

constexpr std::size_t kScriptsPerManifest = 20;

// A manifest's scripts by name in byte order, the first 20 of them (a note
// says so when there are more), each run by the repository's manager.
// `folder` is the package folder as discovery lists it ("." for the root).
void discover_package(const fs::path& repo, const std::string& folder, const json::Value* read, const std::string& pm,
                      std::vector<RunScript>& out, std::size_t limit, std::vector<std::string>& limits) {
  std::optional<json::Value> own;
  if (!read && (own = discover_read_json(repo / folder / "package.json"))) read = &*own;
  if (!read) return;
  const json::Value* scripts = read->find("scripts");
  if (!scripts || !scripts->is_object()) return;
  // The names point into the manifest, which outlives the loop.
  std::vector<std::pair<std::string_view, const json::Value*>> named;
  named.reserve(scripts->as_object().size());
  for (const auto& [name, line] : scripts->as_object()) named.emplace_back(name, &line);
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (named.size() > kScriptsPerManifest) {
    limits.push_back((folder == "." ? std::string("package.json") : folder + "/package.json") + " has " +
                     std::to_string(named.size()) + " scripts; the first " + std::to_string(kScriptsPerManifest) +
                     " by name are listed");
    named.resize(kScriptsPerManifest);
  }
  // What every script of the manifest shares, joined once.
  const std::string id_head = "package.json:" + folder + ":";
  const std::string label_head = pm + " ";
  const std::string label_tail = folder == "." ? std::string() : " \u00b7 " + folder;
  const bool yarn = pm == "yarn";
  const std::string display_head = yarn ? std::string("yarn ") : pm + " run ";
  for (const auto& [name, value] : named) {
    if (out.size() >= limit) return;
    // Built in its place in the list: a record is large, and a move of one
    // touches every member.
    RunScript& s = out.emplace_back();
    s.id.reserve(id_head.size() + name.size());
    s.id.append(id_head).append(name);
    s.source = "package.json";
    s.path = folder;
    s.name = name;
    s.label.reserve(label_head.size() + name.size() + label_tail.size());
    s.label.append(label_head).append(name).append(label_tail);
    s.argv.reserve(yarn ? 2 : 3);
    s.argv.emplace_back(pm);
    if (!yarn) s.argv.emplace_back("run");
    s.argv.emplace_back(name);
    s.kind = kind_of_name(name);
    if (value->is_string()) s.summary = value->as_string();
    else s.summary.emplace();
    s.display.reserve(display_head.size() + name.size());
    s.display.append(display_head).append(name);
    s.package_manager = pm;
    s.guarded = is_production_name(name);
  }
}

// within_repository with the repository's weakly canonical path worked out
// by the caller (once for many folders).
bool within_root(const fs::path& root, const fs::path& repository, std::string_view folder) {
  std::error_code ec;
  const fs::path inside = fs::weakly_canonical(repository / fs::path(folder), ec);
  if (ec) return false;
  // Whole components: /repo-other is not inside /repo.
  auto r = root.begin(), i = inside.begin();
  for (; r != root.end(); ++r, ++i)
    if (i == inside.end() || *r != *i) return false;
  return true;
}

// Whether folders of the repository exist and stay inside it once links
// are followed, for one discovery. A folder named by plain components (no
// link on the way, no "." or "..") is inside exactly when each of them
// exists, which one lstat per component tells, and the many folders under
// one parent share that parent's; any other folder is judged by its
// resolved path.
class Containment {
 public:
  // A component's kind comes from the discovery's listing of its folder
  // when there is one, else from an lstat of its own.
  Containment(const fs::path& repository, const Listings& seen) : repo_(repository), seen_(seen) {}

  // The folder (relative to the repository) exists and is inside it.
  bool inside(const std::string& folder) {
    // Scripts come folder by folder: the last answer is asked for most.
    if (last_ != answers_.end() && last_->first == folder) return last_->second;
    if (auto known = answers_.find(folder); known != answers_.end()) return (last_ = known)->second;
    bool in = false;
    if (folder.find(':') == std::string::npos) {
      if (const auto plain = plain_inside(folder)) {
        in = *plain;
      } else {
        std::error_code ec;
        in = fs::exists(folder == "." ? repo_ : repo_ / folder, ec) && root() && within_root(*root(), repo_, folder);
      }
    }
    last_ = answers_.emplace(folder, in).first;
    return in;
  }

  // The answer for a folder of plain components; none when one of them is
  // a link, "." or "..", or the folder is absolute or the root itself.
  std::optional<bool> plain_inside(std::string_view folder) {
    if (folder.empty() || folder == "." || folder.front() == '/') return std::nullopt;
    for (std::size_t end = 0; end != std::string_view::npos;) {
      const std::size_t from = end == 0 ? 0 : end + 1;
      end = folder.find('/', from);
      const std::string_view part = folder.substr(from, end == std::string_view::npos ? end : end - from);
      if (part.empty() || part == "." || part == "..") return std::nullopt;
      const std::string_view prefix = folder.substr(0, end);
      auto known = kinds_.find(prefix);
      if (known == kinds_.end()) known = kinds_.emplace(std::string(prefix), kind_of(prefix, from)).first;
      if (known->second == Kind::missing) return false;
      if (known->second == Kind::link) return std::nullopt;
    }
    return true;
  }

  // The kind of `prefix`, whose last component starts at `from`.
  enum class Kind { missing, link, plain };
  Kind kind_of(std::string_view prefix, std::size_t from) const {
    const std::string_view up = from == 0 ? std::string_view(".") : prefix.substr(0, from - 1);
    if (const auto* list = seen_.listed(up)) {
      const Listed* e = Listings::entry_in(*list, prefix.substr(from));
      if (!e) return Kind::missing;
      if (e->type == DT_LNK) return Kind::link;
      if (e->type != DT_UNKNOWN) return Kind::plain;
    }
    struct stat st;
    const fs::path at = repo_ / prefix;
    return ::lstat(at.c_str(), &st) != 0 ? Kind::missing : S_ISLNK(st.st_mode) ? Kind::link : Kind::plain;
  }

  // The repository's own resolved path, worked out once.
  const std::optional<fs::path>& root() {
    if (!root_) {
      std::error_code ec;
      fs::path r = fs::weakly_canonical(repo_, ec);
      root_.emplace(ec ? std::nullopt : std::optional<fs::path>(std::move(r)));
    }
    return *root_;
  }

 private:
  const fs::path& repo_;
  const Listings& seen_;
  std::optional<std::optional<fs::path>> root_;
  std::map<std::string, bool, std::less<>> answers_;
  std::map<std::string, bool, std::less<>>::iterator last_ = answers_.end();
  std::map<std::string, Kind, std::less<>> kinds_;
};

// A folder a pattern gives, kept only when it lies inside the repository
// once links are resolved: a workspace never points discovery elsewhere.
// `given` is the folder as the pattern names it, relative; one of plain
// names is kept as it is named.
void discover_keep(const fs::path& repo, Containment& within, const std::string& given, std::vector<std::string>& out) {
  const auto plain = within.plain_inside(given);
  if (plain) {
    if (*plain) out.push_back(given);
    return;
  }
  const fs::path folder = repo / given;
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
void discover_expand(const fs::path& repo, Containment& within, Listings& seen, std::string_view raw,
                     std::vector<std::string>& out) {
  const std::string pattern(text::trim(raw));
  if (pattern.empty() || pattern.starts_with('!') || pattern.starts_with('/')) return;
  std::error_code ec;
  if (pattern.size() >= 2 && pattern.ends_with("/*")) {
    const std::string base = pattern.substr(0, pattern.size() - 2);
    if (base.find('*') != std::string::npos) return;
    for (const auto& name : seen.folders(base)) discover_keep(repo, within, base + "/" + name, out);
    return;
  }
  if (pattern.find('*') != std::string::npos) return;
  std::string_view named = pattern;
  while (named.size() > 1 && named.ends_with('/')) named.remove_suffix(1);
  if (seen.folder(named)) discover_keep(repo, within, std::string(named), out);
}

// The patterns of the root manifest's "workspaces" (a list, or an object's
// "packages" list) and of pnpm-workspace.yaml's "packages:" list.
std::vector<std::string> discover_workspace_patterns(const fs::path& repo, const json::Value* doc) {
  std::vector<std::string> patterns;
  if (doc) {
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
std::vector<std::string> discover_package_dirs(const fs::path& repo, const json::Value* root, Containment& within,
                                               Listings& seen) {
  std::vector<std::string> dirs{"."};
  for (const auto& p : discover_workspace_patterns(repo, root)) discover_expand(repo, within, seen, p, dirs);
  for (const auto& a : seen.folders(".")) {
    if (discover_skipped_dir(a)) continue;
    if (seen.regular_file(a, "package.json")) dirs.push_back(a);
    for (const auto& b : seen.folders(a)) {
      if (discover_skipped_dir(b)) continue;
      const std::string rel = a + "/" + b;
      if (seen.regular_file(rel, "package.json")) dirs.push_back(rel);
    }
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

// The run file's entries, each validated: a good one whose folder stays
// inside the repository once links are followed is listed, every other one
// is named in the state's error ("entry {n}: {why}").
void discover_custom(const fs::path& repo, std::vector<RunScript>& out, CustomState& state) {
  const auto read = read_run_json_noted(repo);
  state.present = read.present;
  if (!state.present) return;
  std::vector<std::string> problems;
  const auto& doc = read.document;
  if (read.error != 0) {
    state.error = "could not read " + std::string(kRunFile) + " (" + std::strerror(read.error) +
                  "; it is read as a plain file, never through a link)";
    return;
  }
  if (!doc) {
    state.error = std::string(kRunFile) + " is not valid JSON — fix it by hand first";
    return;
  }
  const json::Value* list = doc->is_object() ? doc->find("scripts") : nullptr;
  if (!list || !list->is_array()) {
    state.error = "missing a \"scripts\" array";
    return;
  }
  std::set<std::string> taken;
  ManagersUpward managers;
  std::size_t n = 0;
  out.reserve(out.size() + list->as_array().size());
  for (const auto& e : list->as_array()) {
    const std::size_t at = n++;
    auto s = validate_entry(repo, e, managers);
    if (!s) {
      problems.push_back("entry " + std::to_string(at) + ": " + s.error().message);
      continue;
    }
    if (!taken.insert(s->name).second) {
      problems.push_back("entry " + std::to_string(at) + ": duplicate id '" + s->name + "'");
      continue;
    }
    state.entries.push_back(*s->entry);
    out.push_back(std::move(*s));
  }
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    state.error = std::move(joined);
  }
}

}  // namespace

bool within_repository(const fs::path& repository, std::string_view folder) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(repository, ec);
  return !ec && within_root(root, repository, folder);
}

std::optional<std::string> read_manifest(const fs::path& file) {
  return filesys::read_regular(file, kManifestMaxBytes, false).bytes;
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

Discovery discover_noted(const fs::path& repository, std::size_t limit, const std::optional<std::string>& preview_url) {
  Discovery d;
  const auto root = discover_read_json(repository / "package.json");
  const std::string pm = package_manager_of(repository, root ? &*root : nullptr);
  Listings seen(repository);
  Containment within(repository, seen);
  // The root manifest, read once for the manager, the workspaces and its own scripts.
  const json::Value* top = root ? &*root : nullptr;
  const auto dirs = discover_package_dirs(repository, top, within, seen);
  // Room for every manifest's scripts and the other manifests' few, so the
  // records (large ones) are built in place and not moved on each growth.
  d.scripts.reserve(std::min(limit, dirs.size() * kScriptsPerManifest + 64));
  for (const auto& folder : dirs)
    if (folder == ".") {
      if (top) discover_package(repository, folder, top, pm, d.scripts, limit, d.limits);
    } else {
      discover_package(repository, folder, nullptr, pm, d.scripts, limit, d.limits);
    }
  discover_other_manifests(repository, d.scripts, limit, seen);
  const std::size_t found = d.scripts.size();
  discover_custom(repository, d.scripts, d.custom);
  // Containment: a script whose folder leads out of the repository (through
  // a link, or not there at all) is left out and named.
  std::string escaped;
  std::size_t kept = 0, kept_found = 0;
  for (std::size_t i = 0; i < d.scripts.size(); ++i) {
    RunScript& s = d.scripts[i];
    // Many scripts share a folder: each folder's answer is worked out once.
    const bool inside = within.inside(s.path);
    if (!inside) {
      escaped += (escaped.empty() ? "" : ", ") + s.id;
      if (s.entry)
        std::erase_if(d.custom.entries, [&](const CustomEntry& e) { return e.id == s.entry->id && e.cwd == s.entry->cwd; });
      continue;
    }
    if (i < found) ++kept_found;
    // Kept in place: a record moves only once one before it has gone.
    if (kept != i) d.scripts[kept] = std::move(s);
    ++kept;
  }
  d.scripts.erase(d.scripts.begin() + static_cast<std::ptrdiff_t>(kept), d.scripts.end());
  if (!escaped.empty()) {
    const std::string sentence = "skipped (path escapes the repository): " + escaped;
    d.custom.error = d.custom.error ? *d.custom.error + "; " + sentence : sentence;
  }
  // The run file's entries all stay; the discovered ones fill what room
  // they leave.
  const std::size_t authored = d.scripts.size() - kept_found;
  const std::size_t room = authored > limit ? 0 : limit - authored;
  if (kept_found > 0 && kept_found >= room) {
    d.limits.push_back("the list stops at " + std::to_string(limit) +
                       " scripts; this repository may have more than are listed (every entry of .rez/run.json is)");
    d.scripts.erase(d.scripts.begin() + static_cast<std::ptrdiff_t>(room),
                    d.scripts.begin() + static_cast<std::ptrdiff_t>(kept_found));
  }
  for (auto& s : d.scripts) s.preview = resolve_preview(s, preview_url);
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

Discovery discover_noted(const fs::path& repository) { return discover_noted(repository, list_limit(), std::nullopt); }

Discovery discover_noted(const fs::path& repository, std::size_t limit) {
  return discover_noted(repository, limit, std::nullopt);
}

Discovery discover_with_limit(const fs::path& repository) {
  const ListLimit raised(kLongListLimit);
  return discover_noted(repository);
}

std::vector<RunScript> dev_scripts(const fs::path& folder) {
  std::vector<RunScript> out;
  for (auto& s : discover(folder))
    if (s.kind == "dev" && !s.shell && s.env.empty() && !s.unavailable && !guarded_refusal(s)) out.push_back(std::move(s));
  std::stable_sort(out.begin(), out.end(), [](const RunScript& a, const RunScript& b) {
    const bool ra = a.path == ".", rb = b.path == ".";
    if (ra != rb) return ra;
    if (a.path != b.path) return a.path < b.path;
    return a.name < b.name;
  });
  if (out.size() > 24) out.resize(24);
  return out;
}

Result<RunScript> build_launch(const std::vector<RunScript>& scripts, const fs::path& repository, std::string_view id) {
  auto it = std::find_if(scripts.begin(), scripts.end(), [&](const RunScript& s) { return s.id == id; });
  if (it == scripts.end())
    return fail("Script " + std::string(id) + " is not defined in " + repository.string() + " any more");
  std::vector<std::string> platforms = it->entry ? it->entry->platforms : std::vector<std::string>{};
  for (auto& p : implied_platforms(it->source, it->name))
    if (std::find(platforms.begin(), platforms.end(), p) == platforms.end()) platforms.push_back(std::move(p));
  if (auto no = unavailable_reason(platforms, it->toolchains)) return fail(std::move(*no));
  if (it->unavailable) return fail(*it->unavailable);
  RunScript ready = *it;
  ready.unavailable.reset();
  // The toolchains' variables, under what the script sets itself.
  if (!ready.toolchains.empty())
    for (auto& [k, v] : toolchain_env(ready.toolchains).env) ready.env.try_emplace(k, EnvValue::literal(std::move(v)));
  std::optional<std::string> path;
  if (auto p = ready.env.find("PATH"); p != ready.env.end() && !p->second.vault) path = p->second.value;
  if (ready.argv.empty()) return fail("Script " + std::string(id) + " has no command");
  // A program named by a relative path ("./ship", "bin/dev") is the one in
  // the folder the script runs in, not in the service's own.
  const fs::path cwd = folder_of(*it, repository);
  const std::string& program = ready.argv.front();
  const bool in_folder = program.find('/') != std::string::npos && !fs::path(program).is_absolute();
  if (!program_on_path(in_folder ? (cwd / program).string() : program, path))
    return fail("`" + program + "` is not on PATH");
  // A composed shell line: its first word is a program too, unless the
  // shell knows it or it is no plain word.
  if (ready.shell && ready.entry) {
    static constexpr std::string_view kBuiltins[] = {"cd", "export", "source", "set", "exit", "return", "local", "read",
                                                     "test", "echo", "true", "false", "unset", "eval", ":", "if",
                                                     "for", "while", "until", "case", "do", "then"};
    const std::string shown = main_step_display(*ready.entry);
    std::string first;
    for (char c : shown) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!first.empty()) break;
        continue;
      }
      first += c;
    }
    const bool exempt = first.find_first_of("/$'\"|&;()<>=`") != std::string::npos ||
                        std::find(std::begin(kBuiltins), std::end(kBuiltins), first) != std::end(kBuiltins);
    if (!first.empty() && !exempt && !program_on_path(first, path)) return fail("`" + first + "` is not on PATH");
  }
  ready.cwd = cwd.string();
  return ready;
}

namespace {
std::atomic<ProvidedScripts> g_provided{nullptr};
}  // namespace

void set_provided_scripts(ProvidedScripts reader) { g_provided.store(reader, std::memory_order_release); }

Result<RunScript> resolve(const fs::path& working_folder, std::string_view id) {
  if (const auto reader = g_provided.load(std::memory_order_acquire))
    if (auto provided = reader(working_folder, id)) return std::move(*provided);
  return build_launch(discover(working_folder), working_folder, id);
}

Result<std::map<std::string, std::string>> vault_env(const RunScript& launch, const fs::path&, std::string_view project) {
  return vault_env(project, launch.env);
}

std::set<std::string, std::less<>> production_ids(const fs::path& repo) {
  std::set<std::string, std::less<>> out;
  for (const auto& id : guarded_ids(repo)) out.insert(id);
  for (const auto& s : discover_with_limit(repo).scripts)
    if (s.guarded) out.insert(s.id);
  return out;
}

}  // namespace rez::run_scripts
