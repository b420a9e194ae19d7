// The manifests discovery reads besides package.json: Cargo, make, compose,
// .NET, Go, Flutter, Supabase and Python, each a phase of its own in that
// order; and the preview address of a dev or start script.
#include <algorithm>
#include <sstream>

#include "base/text/text.hpp"
#include "files/run_scripts/discover.hpp"
#include "files/run_scripts/entry.hpp"
#include "files/run_scripts/listings.hpp"
#include "files/run_scripts/recipes.hpp"
#include "files/run_scripts/toolchains.hpp"

namespace rez::run_scripts {

namespace fs = std::filesystem;

namespace {

// Used for the top-level crate search and the .NET walk. A workspace's "members" list does not
// pass through it, so a crate in "vendor" is still found when it is named there.
bool recipe_skipped(const std::string& name) {
  return name.empty() || name[0] == '.' || name == "node_modules" || name == "target" || name == "dist" ||
         name == "build" || name == "vendor";
}

// Works on the path text without touching the disk. With the repository "/r", "/r/a/../b/" gives
// "b"; a path outside the repository, whose relative form begins with "..", gives ".".
std::string recipe_rel(const fs::path& repo, const fs::path& dir) {
  std::string rel = dir.lexically_normal().lexically_relative(repo.lexically_normal()).generic_string();
  if (rel.empty() || rel == "." || rel.starts_with("..")) return ".";
  if (rel.ends_with('/')) rel.pop_back();
  return rel;
}

// What the phases share for one discovery. It holds references, so it must not outlive the call
// that made it. `limit` bounds the whole of `out`, including scripts that were there before these
// phases began.
struct Phase {
  const fs::path& repo;
  std::vector<RunScript>& out;
  std::size_t limit;
  Listings& seen;
  // A regular file (or a link to one) at the repository's top.
  bool top_file(std::string_view name) { return seen.regular_file(".", name); }
  void add(std::string source, std::string folder, std::string name, std::string label, std::vector<std::string> argv,
           std::optional<std::string> kind = std::nullopt) {
    // A full list drops the script without a word, so a caller that goes on to change `out.back()`
    // must first check that something was added.
    if (out.size() >= limit) return;
    RunScript s;
    s.id = source + ":" + folder + ":" + name;
    // The id is put together before `source` and `name` are moved from, for example
    // "cargo:crates/a:test".
    s.source = std::move(source);
    s.path = folder;
    s.kind = kind ? *kind : kind_of_name(name);
    s.name = std::move(name);
    s.label = std::move(label) + (folder == "." ? std::string() : " \u00b7 " + folder);
    // The display text joins the words with spaces and adds no quotes; `argv` keeps the exact word
    // boundaries.
    for (const auto& w : argv) s.display += (s.display.empty() ? "" : " ") + w;
    s.argv = std::move(argv);
    out.push_back(std::move(s));
  }
};

// After `key` at the start of a line (white space before it only) and an
// "=": the position right after the "=".
std::optional<std::size_t> toml_key_value(std::string_view text, std::string_view key, std::size_t from = 0) {
  for (std::size_t at = text.find(key, from); at != std::string_view::npos; at = text.find(key, at + 1)) {
    std::size_t line = text.rfind('\n', at);
    line = line == std::string_view::npos ? 0 : line + 1;
    // Rejects hits inside a longer key or a comment: for "members", the text "default-" stands
    // before the hit in "default-members", so the search goes on.
    if (!text::trim(text.substr(line, at - line)).empty()) continue;
    std::size_t after = at + key.size();
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    // Requiring "=" next rejects longer keys that begin with the same letters.
    if (after < text.size() && text[after] == '=') return after + 1;
  }
  return std::nullopt;
}

// The quoted strings between the first "[" after `from` and the "]" after it.
std::vector<std::string> toml_quoted_list(std::string_view text, std::size_t from) {
  std::vector<std::string> out;
  // The list may run over several lines. Without a closing "]" the rest of the text is read, and
  // an opening quote without its partner ends the list.
  const std::size_t open = text.find('[', from);
  if (open == std::string_view::npos) return out;
  const std::size_t close = text.find(']', open);
  const std::string_view body = text.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '"' && body[i] != '\'') continue;
    const std::size_t end = body.find(body[i], i + 1);
    if (end == std::string_view::npos) break;
    out.emplace_back(body.substr(i + 1, end - i - 1));
    // Jumping to the closing quote stops it from being taken for the opening of another string, so
    // ["a", 'b'] gives a and b.
    i = end;
  }
  return out;
}

// A pattern's folders: "dir/*" every sub-folder of dir, a plain pattern the
// folder it names; any other star nothing.
std::vector<std::string> recipe_expand(Phase& p, std::string_view raw) {
  std::vector<std::string> out;
  const std::string pattern(text::trim(raw));
  std::error_code ec;
  if (pattern.size() >= 2 && pattern.ends_with("/*")) {
    const std::string base = pattern.substr(0, pattern.size() - 2);
    // Plain names below the repository are already the relative folder.
    const bool plain = base != "." && plain_rel(base);
    for (const auto& name : p.seen.folders(base))
      out.push_back(plain ? base + "/" + name : recipe_rel(p.repo, p.repo / base / name));
    return out;
  }
  if (pattern.empty() || pattern.find('*') != std::string::npos) return out;
  if (p.seen.folder(pattern)) out.push_back(pattern != "." && plain_rel(pattern) ? pattern : recipe_rel(p.repo, p.repo / pattern));
  return out;
}

void add_unique(std::vector<std::string>& list, std::string v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
}

// Gathers candidate folders from the root, its "members" patterns, the top-level folders and the
// sub-folders of "crates" and "packages", then adds scripts for those that have a Cargo.toml.
void phase_cargo(Phase& p) {
  std::vector<std::string> crates;
  std::optional<std::string> top;  // the root manifest, read once
  if (p.top_file("Cargo.toml")) {
    crates.push_back(".");
    // An unreadable root manifest costs only its member list; the root stays a candidate.
    if ((top = read_manifest(p.repo / "Cargo.toml")))
      if (auto at = toml_key_value(*top, "members"))
        for (const auto& pattern : toml_quoted_list(*top, *at))
          for (auto& f : recipe_expand(p, pattern)) add_unique(crates, std::move(f));
  }
  // Finds crates that no "members" list names. "crates" and "packages" are opened one level deeper
  // only when they hold no Cargo.toml themselves.
  for (const auto& name : p.seen.folders(".")) {
    if (recipe_skipped(name)) continue;
    if (p.seen.regular_file(name, "Cargo.toml")) add_unique(crates, name);
    else if (name == "crates" || name == "packages")
      for (auto& f : recipe_expand(p, name + "/*"))
        if (p.seen.regular_file(f, "Cargo.toml")) add_unique(crates, std::move(f));
  }
  // Sorting makes the order independent of how a crate was found, which matters once the limit
  // cuts the list. The root "." comes before names that begin with a letter or digit.
  std::sort(crates.begin(), crates.end());
  for (const auto& c : crates) {
    const fs::path dir = c == "." ? p.repo : p.repo / c;
    // Folders taken from "members" have not been checked for a manifest until here.
    if (!p.seen.regular_file(c, "Cargo.toml")) continue;
    p.add("cargo", c, "run", "cargo run", {"cargo", "run"}, "dev");
    p.add("cargo", c, "build", "cargo build", {"cargo", "build"}, "build");
    p.add("cargo", c, "test", "cargo test", {"cargo", "test"}, "test");
    p.add("cargo", c, "clippy", "cargo clippy", {"cargo", "clippy"}, "lint");
    // The root text can be moved out because add_unique keeps "." in the list just once.
    auto text = c == "." && top ? std::move(top) : read_manifest(dir / "Cargo.toml");
    // The four general commands above stay even when the manifest cannot be read; only the
    // per-binary ones are lost.
    if (!text) continue;
    const std::string_view t = *text;
    for (std::size_t at = t.find("[[bin]]"); at != std::string_view::npos; at = t.find("[[bin]]", at + 1)) {
      // Finds where this table stops: at the next line that begins with "[", else at the end of
      // the text. For a "[[bin]]" at 0, then a ten-character name line, then "[deps]", the line
      // feeds are at 7 and 18 and `end` becomes 19.
      std::size_t end = at + 7;
      for (std::size_t nl = t.find('\n', end); nl != std::string_view::npos; nl = t.find('\n', nl + 1)) {
        const std::string_view rest = text::trim(t.substr(nl + 1, t.find('\n', nl + 1) - nl - 1));
        if (rest.starts_with('[')) {
          end = nl + 1;
          break;
        }
        end = t.size();
      }
      if (end <= at + 7) end = t.size();
      // The cut is made at the end only, so positions in `table` equal those in `t`. Searching
      // from `at + 7` passes over the package's own name, and the cut keeps out a name from a
      // later table.
      const std::string_view table = t.substr(0, end);
      auto value = toml_key_value(table, "name", at + 7);
      if (!value) continue;
      std::size_t q = *value;
      while (q < table.size() && (table[q] == ' ' || table[q] == '\t' || table[q] == '=')) ++q;
      // A value that is not a quoted string gives no script.
      if (q >= table.size() || (table[q] != '"' && table[q] != '\'')) continue;
      const std::size_t close = table.find(table[q], q + 1);
      if (close == std::string_view::npos) continue;
      const std::string bin(table.substr(q + 1, close - q - 1));
      // A name with a leading "-" could be read as an option on the cargo command line.
      if (bin.empty() || bin.starts_with('-')) continue;
      p.add("cargo", c, "run:" + bin, "cargo run --bin " + bin, {"cargo", "run", "--bin", bin}, "other");
    }
  }
}

// "Makefile" wins over "makefile". The first one present decides, so when it cannot be read the
// other is not tried.
void phase_make(Phase& p) {
  std::optional<std::string> text;
  for (const char* name : {"Makefile", "makefile"})
    if (p.top_file(name)) {
      text = read_manifest(p.repo / name);
      break;
    }
  if (!text) return;
  std::istringstream in(*text);
  // Caps the scripts taken from one makefile at 30, apart from the overall limit. Only targets
  // that pass the checks below count.
  int added = 0;
  for (std::string line; added < 30 && std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();
    // Recipe lines begin with white space, so this leaves the lines that can open a rule.
    if (line.empty() || std::isspace(static_cast<unsigned char>(line[0])) || line[0] == '#') continue;
    const std::size_t colon = line.find(':');
    // "CC := gcc" has "=" right after its colon and is an assignment, not a target.
    if (colon == std::string::npos || (colon + 1 < line.size() && line[colon + 1] == '=')) continue;
    const std::string target(text::trim(std::string_view(line).substr(0, colon)));
    // Drops special targets such as ".PHONY", and names that make would read as options.
    if (target.empty() || target[0] == '-' || target[0] == '.') continue;
    // Leaves out pattern rules ("%.o"), variables ("$(OUT)") and several targets on one line ("a
    // b"), since the "%", "$" or space fails the test.
    if (!std::all_of(target.begin(), target.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
        }))
      continue;
    if (p.out.size() >= p.limit) return;
    p.add("make", ".", target, "make " + target, {"make", target});
    ++added;
  }
}

// The first name found gives one pair of scripts, so a folder with several compose files does not
// list them twice. The file is not named in the commands, and its content is not read.
void phase_compose(Phase& p) {
  for (const char* name : {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"})
    if (p.top_file(name)) {
      p.add("compose", ".", "up", "docker compose up", {"docker", "compose", "up"});
      p.add("compose", ".", "down", "docker compose down", {"docker", "compose", "down"});
      return;
    }
}

// The extension of a file name as std::filesystem gives it: from its last
// dot, none for a name whose only dot leads it.
std::string_view name_extension(std::string_view name) {
  // "App.Tests.csproj" gives ".csproj", while a file named just ".csproj" has no extension and is
  // not taken for a project.
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 || name == ".." ? std::string_view() : name.substr(dot);
}

// Walks the tree first and adds scripts afterwards, so project files are read only once the walk
// is over. Scripts follow the order of the walk: a folder's own projects, then those of its
// sub-folders by name.
void phase_dotnet(Phase& p) {
  struct Project {
    std::string folder;
    fs::path file;
  };
  std::vector<Project> projects;
  bool solution = false;
  // Each folder is listed once (shared with the other phases) with no link
  // on its way; an entry's kind comes from the listing itself, so a folder
  // that is no link is walked without a stat of its own (one is made only
  // where the listing tells no kind), and a link is never followed.
  auto walk = [&](auto&& self, const std::string& rel, int depth) -> void {
    // This pointer is held across the recursion, which lists more folders. Listings keeps folders
    // in an unordered_map, whose elements stay in place when it grows.
    const std::vector<Listed>* entries = p.seen.entries(rel, false);
    if (!entries) return;
    const fs::path dir = rel == "." ? p.repo : p.repo / rel;
    for (const auto& e : *entries) {
      const std::string_view ext = name_extension(e.name);
      // Only a solution at the repository's top counts, because the build script is added for ".".
      if (depth == 0 && ext == ".sln") solution = true;
      if (ext == ".csproj" && p.seen.regular_file(rel, e.name)) projects.push_back({recipe_rel(p.repo, dir), dir / e.name});
    }
    // The top is depth 0, so "a/b/c/x.csproj" is still found at depth 3, but "a/b/c/d" is not
    // entered.
    if (depth >= 3) return;
    for (const auto& e : *entries)
      if (!recipe_skipped(e.name) && p.seen.plain_folder(rel, e)) self(self, rel == "." ? e.name : rel + "/" + e.name, depth + 1);
  };
  walk(walk, ".", 0);
  for (const auto& pr : projects) {
    // The bare file name suffices from the project's own folder, which is the script's path. No
    // kind is passed, so kind_of_name derives it from "run".
    p.add("dotnet", pr.folder, "run", "dotnet run", {"dotnet", "run", "--project", pr.file.filename().string()});
    // A mention of the test SDK anywhere in the project file marks it as a test project. An
    // unreadable file keeps its run script and gets no test script.
    if (auto text = read_manifest(pr.file); text && text->find("Microsoft.NET.Test.Sdk") != std::string::npos)
      p.add("dotnet", pr.folder, "test", "dotnet test", {"dotnet", "test"});
  }
  if (solution) p.add("dotnet", ".", "build", "dotnet build", {"dotnet", "build"});
}

// Go scripts come from the presence of go.mod alone. "run" takes the package at the top, while
// "build" and "test" cover the packages below it too through "./...".
void phase_go(Phase& p) {
  if (!p.top_file("go.mod")) return;
  p.add("go", ".", "run", "go run", {"go", "run", "."});
  p.add("go", ".", "build", "go build", {"go", "build", "./..."});
  p.add("go", ".", "test", "go test", {"go", "test", "./..."});
}

void phase_flutter(Phase& p) {
  if (!p.top_file("pubspec.yaml")) return;
  // Asked once, since both Android build rows share the answer.
  const auto sdk = unavailable_reason({}, {"android-sdk"});
  struct Row {
    const char* name;
    const char* kind;
    const char* label;
    std::vector<std::string> argv;
  };
  const Row rows[] = {
      {"run-linux", "dev", "flutter run (Linux)", {"flutter", "run", "-d", "linux"}},
      {"run-chrome", "dev", "flutter run (Chrome)", {"flutter", "run", "-d", "chrome"}},
      {"test", "test", "flutter test", {"flutter", "test"}},
      {"analyze", "lint", "flutter analyze", {"flutter", "analyze"}},
      {"pub-get", "build", "flutter pub get", {"flutter", "pub", "get"}},
      {"build-apk", "build", "flutter build apk", {"flutter", "build", "apk"}},
      {"build-appbundle", "build", "flutter build appbundle", {"flutter", "build", "appbundle"}},
      {"build-web", "build", "flutter build web", {"flutter", "build", "web"}},
      {"build-linux", "build", "flutter build linux", {"flutter", "build", "linux"}},
      {"format", "build", "dart format", {"dart", "format", "."}},
      {"outdated", "build", "flutter pub outdated", {"flutter", "pub", "outdated"}},
      {"run-web", "dev", "flutter run (web server, preview)", {"flutter", "run", "-d", "web-server", "--web-port=5173"}},
  };
  for (const auto& r : rows) {
    const std::size_t before = p.out.size();
    p.add("flutter", ".", r.name, r.label, r.argv, std::string(r.kind));
    // At the limit nothing was added and `out.back()` would be some other script, which must not
    // get this row's toolchain or reason.
    if (p.out.size() == before) continue;
    RunScript& s = p.out.back();
    const std::string name = r.name;
    if (name == "build-apk" || name == "build-appbundle") {
      s.toolchains = {"android-sdk"};
      s.unavailable = sdk;
    } else if (name == "build-linux") {
      // The Linux build depends on the platform rather than on a toolchain, so only the platform
      // list is filled.
      s.unavailable = unavailable_reason(implied_platforms("flutter", name), {});
    }
  }
}

// The config file sits in the "supabase" folder, but the scripts belong to the repository's top.
// Each label is the full command, joined from its words.
void phase_supabase(Phase& p) {
  if (!p.seen.regular_file("supabase", "config.toml")) return;
  const std::tuple<const char*, const char*, std::vector<std::string>> rows[] = {
      {"start", "dev", {"supabase", "start"}},
      {"stop", "other", {"supabase", "stop"}},
      {"status", "other", {"supabase", "status"}},
      {"db-reset", "other", {"supabase", "db", "reset"}},
      {"db-lint", "lint", {"supabase", "db", "lint"}},
      {"test-db", "test", {"supabase", "test", "db"}},
      {"functions-serve", "dev", {"supabase", "functions", "serve"}},
      {"migration-list", "other", {"supabase", "migration", "list"}},
  };
  for (const auto& [name, kind, argv] : rows) {
    std::string label;
    for (const auto& w : argv) label += (label.empty() ? "" : " ") + w;
    p.add("supabase", ".", name, label, argv, std::string(kind));
  }
}

// The keys of a TOML table, in file order.
std::vector<std::string> toml_table_keys(std::string_view text, std::string_view table) {
  // Reads the first table with this header, up to the next line that begins with "[". A line such
  // as serve = "app:main" gives "serve"; the values are not looked at.
  std::vector<std::string> keys;
  const std::string head = "[" + std::string(table) + "]";
  std::size_t at = text.find(head);
  if (at == std::string_view::npos) return keys;
  std::size_t pos = at + head.size();
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view t = text::trim(line);
    // The first piece read is what remains of the header line itself, so it is not allowed to end
    // the table.
    if (t.starts_with('[') && line.data() != text.data() + at + head.size()) break;
    if (t.empty() || t.starts_with('#') || t.find('=') == std::string_view::npos) continue;
    std::string_view key = text::trim(t.substr(0, t.find('=')));
    while (!key.empty() && (key.front() == '"' || key.front() == '\'')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == '"' || key.back() == '\'')) key.remove_suffix(1);
    // Keys with other characters, a dot or a space for instance, are left out rather than put into
    // an id and a command.
    if (!key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        }))
      keys.emplace_back(key);
  }
  return keys;
}

// Gives up without a readable pyproject.toml. The word "pytest" anywhere in the text is enough for
// the test script; the other scripts come from the keys of two tables.
void phase_python(Phase& p) {
  if (!p.top_file("pyproject.toml")) return;
  auto text = read_manifest(p.repo / "pyproject.toml");
  if (!text) return;
  if (text->find("pytest") != std::string::npos) p.add("pyproject", ".", "test", "pytest", {"pytest"});
  for (const auto& key : toml_table_keys(*text, "tool.poetry.scripts"))
    p.add("pyproject", ".", key, "poetry run " + key, {"poetry", "run", key});
  // "project.scripts" entries are started through uv, so they are listed only when a uv.lock shows
  // that the project uses it.
  if (p.top_file("uv.lock"))
    for (const auto& key : toml_table_keys(*text, "project.scripts"))
      p.add("pyproject", ".", key, "uv run " + key, {"uv", "run", key});
}

// The path is appended as it stands, so it has to bring its own leading "/".
std::string loopback(std::uint32_t port, std::string_view path) {
  return "http://localhost:" + std::to_string(port) + std::string(path);
}

}  // namespace

// The order of the phases decides who loses when the limit is reached: scripts of the later
// manifests are the first to be missing.
void discover_other_manifests(const fs::path& repo, std::vector<RunScript>& out, std::size_t limit, Listings& seen) {
  Phase p{repo, out, limit, seen};
  phase_cargo(p);
  phase_make(p);
  phase_compose(p);
  phase_dotnet(p);
  phase_go(p);
  phase_flutter(p);
  phase_supabase(p);
  phase_python(p);
}

// Sources are tried from the most to the least specific: the entry's own preview, a port in the
// command, the project's address, then a default port. The second text in the result tells which
// kind of source it was.
std::optional<ScriptPreview> resolve_preview(const RunScript& s, const std::optional<std::string>& project_url) {
  if (s.entry && s.entry->preview) {
    const AuthoredPreview& a = *s.entry->preview;
    // An authored preview is taken before the kind is looked at, so it works for scripts that are
    // neither dev nor start. A URL wins over a port, and a port without a path gets "/".
    if (a.url) return ScriptPreview{*a.url, "authored"};
    if (a.port) return ScriptPreview{loopback(*a.port, a.path.value_or("/")), "authored"};
  }
  if (s.kind != "dev" && s.kind != "start") return std::nullopt;
  std::string line;
  // Picks the text to search for a port: the entry's main step, else a summary that is not blank,
  // else the argv words joined by spaces.
  if (s.entry) line = main_step_display(*s.entry);
  else if (s.summary && !text::trim(*s.summary).empty()) line = *s.summary;
  else
    for (const auto& w : s.argv) line += (line.empty() ? "" : " ") + w;
  if (auto port = explicit_port(line)) return ScriptPreview{loopback(*port, "/"), "guessed"};
  // A "flutter run" without a port in its text gets no preview at all, so this check must come
  // before the project's address and the default port.
  std::istringstream words(line);
  std::string prev;
  for (std::string w; words >> w; prev = w)
    if (w == "run" && (prev == "flutter" || prev.ends_with("/flutter"))) return std::nullopt;
  if (project_url) return ScriptPreview{*project_url, "project"};
  if (auto port = default_port(line)) return ScriptPreview{loopback(*port, "/"), "guessed"};
  return std::nullopt;
}

}  // namespace rez::run_scripts
