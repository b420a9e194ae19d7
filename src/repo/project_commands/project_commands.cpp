/*
 * Collects the candidates for one command of one application. detect cleans the folder texts,
 * answers "style" from a fixed list of file names, and otherwise gathers run scripts matched by
 * name, or by kind when no name matches. It then adds matching recipes from task files in the
 * folder and its direct sub-folders, read by two line scanners rather than full parsers. If "run"
 * still has nothing and a pubspec.yaml exists, the function stored by set_start_command is asked.
 * That function is the shared state here, guarded by one mutex.
 */
#include "repo/project_commands/project_commands.hpp"

#include "repo/project_commands/file_entry.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "repo/targets_file/file.hpp"

namespace rez::project_commands {

namespace fs = std::filesystem;
using project::targets::FileRef;
using project::targets::ScriptRef;
using project::targets::TypedRef;
using run_scripts::RunScript;

namespace {

// A named array, because a string literal cannot itself be a template argument.
constexpr char kCommandRef[] = "CommandRef";
using RefCodec = json::Untagged<kCommandRef, ScriptRef, FileRef, TypedRef>;
bool is_false(const bool& b) { return !b; }

// Guards the function held by start_lookup(); both the setter and detect take it before touching
// that function.
std::mutex g_start_mutex;
// Created empty on first use, so a caller running during static initialisation still finds it
// ready.
StartCommand& start_lookup() {
  static StartCommand lookup;
  return lookup;
}

// The names a command word matches, and its kind word.
struct Wanted {
  std::vector<std::string_view> names;
  std::string_view kind;
};
// "run" looks for scripts and recipes called "dev", not "run". An unknown word gives no names and
// an empty kind, which matches nothing further on. The views point at string literals and stay
// valid.
Wanted wanted(std::string_view command) {
  if (command == "run") return {{"dev"}, "dev"};
  if (command == "build") return {{"build"}, "build"};
  if (command == "test") return {{"test"}, "test"};
  if (command == "lint") return {{"lint"}, "lint"};
  if (command == "typecheck") return {{"typecheck", "type-check", "check-types", "tsc"}, "typecheck"};
  return {};
}

bool within(std::string_view path, std::string_view folder) { return folder_contains(path, folder); }

// The whole-checkout folder adds no prefix: "." and "go.mod" give "go.mod", while "api" and
// "go.mod" give "api/go.mod".
std::string under(std::string_view folder, std::string_view name) {
  return folder == "." ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

// Names the file a script came from, relative to the checkout. A "custom" script gets
// .rez/run.json whatever its folder; a "go" script in "api" gets "api/go.mod".
std::string source_file(const RunScript& s, std::string_view folder) {
  static const std::array<std::pair<std::string_view, std::string_view>, 7> files{{{"go", "go.mod"},
                                                                                   {"make", "Makefile"},
                                                                                   {"cargo", "Cargo.toml"},
                                                                                   {"custom", ".rez/run.json"},
                                                                                   {"flutter", "pubspec.yaml"},
                                                                                   {"pyproject", "pyproject.toml"},
                                                                                   {"package.json", "package.json"}}};
  // A source that is not in the table stands as its own file name.
  std::string_view name = s.source;
  for (const auto& [src, file] : files)
    if (s.source == src) name = file;
  if (s.source == "custom") return std::string(name);
  return s.path == "." ? std::string(name) : under(folder, name);
}

// Missing, unreadable and non-UTF-8 files all give nothing, so the recipe scanners receive valid
// text or are not called.
std::optional<std::string> read_whole(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(out).str();
  if (!text::valid_utf8(text)) return std::nullopt;
  return text;
}

// Hands over each line without its "\n" or "\r\n". A final line without a newline is included, and
// a closing newline adds no empty line: "a\n" gives just "a".
template <class F> void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and repeat the
    // last line without end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool blank(std::string_view line) { return text::trim(line).empty(); }

// Takes off one matching pair at most; the size test keeps a lone quote from counting as both
// ends.
std::string_view strip_pair(std::string_view s, char q) {
  if (s.size() >= 2 && s.front() == q && s.back() == q) return s.substr(1, s.size() - 2);
  return s;
}

void add_once(std::vector<std::string>& out, std::string name) {
  if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
}

bool is_task_file(std::string_view name) { return name.size() > 7 && name.starts_with("Taskfile"); }

// The Makefile test is case-sensitive, while the justfile one is not, because Justfile, justfile
// and .justfile are all scanned.
std::string runner_of(std::string_view file) {
  if (file.ends_with("Makefile")) return "make";
  if (text::to_lower(file).find("justfile") != std::string::npos) return "just";
  return "task";
}

// A match by name is rated 0.9 and one by kind 0.6. Recipes (0.8) and the preview's start line
// (0.7) lie between, and style files sit at 0.5. The number is information for the reader of the
// list; detect does not sort by it.
TargetCandidate script_candidate(const RunScript& s, std::string folder, bool by_name) {
  TargetCandidate c;
  c.ref = ScriptRef{s.id};
  // Must stay ahead of the move below, which empties the folder text this call reads.
  c.file = source_file(s, folder);
  c.folder = std::move(folder);
  c.display = s.display;
  c.guarded = s.guarded;
  if (by_name) {
    c.why = "named '" + s.name + "' in " + c.file;
    c.confidence = 0.9f;
  } else {
    c.why = "'" + s.name + "' in " + c.file + " is of kind " + s.kind;
    c.confidence = 0.6f;
  }
  return c;
}

// Existence is all that is checked, and the files are not opened. The references carry no entry,
// and the order of the two lists is the order of the result.
std::vector<TargetCandidate> style_files(const fs::path& dir, const std::string& folder) {
  static const std::array<std::string_view, 4> configs{"tailwind.config.ts", "tailwind.config.js", "tailwind.config.mjs",
                                                       "tailwind.config.cjs"};
  static const std::array<std::string_view, 9> sheets{
      "src/styles.css",         "src/index.css",          "src/app.css",      "src/global.css", "src/globals.css",
      "src/styles/globals.css", "src/styles/tokens.css", "app/globals.css", "tokens.json"};
  std::vector<TargetCandidate> out;
  auto add = [&](std::string_view name, const char* why) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / name, ec)) return;
    TargetCandidate c;
    c.file = under(folder, name);
    c.ref = FileRef{c.file, std::nullopt};
    c.folder = folder;
    c.display = c.file;
    c.why = why;
    c.confidence = 0.5f;
    out.push_back(std::move(c));
  };
  for (auto n : configs) add(n, "the Tailwind config");
  for (auto n : sheets) add(n, "a stylesheet of the app");
  return out;
}

}  // namespace

// Built on the first call and shared from then on. The reference needs its own codec because it
// may hold a script, a file or a typed line.
const json::Record<TargetCandidate>& TargetCandidate::json_record() {
  using R = TargetCandidate;
  static const auto r = json::record<R>(
      "TargetCandidate", json::field<RefCodec>("ref", &R::ref), json::field("file", &R::file),
      json::field("folder", &R::folder), json::field("display", &R::display), json::field("why", &R::why),
      json::field("confidence", &R::confidence), json::field("guarded", &R::guarded).defaulted().skip_if(&is_false));
  return r;
}

json::Value to_json(const TargetCandidate& c) { return json::to_value(c); }

json::Array to_json(const std::vector<TargetCandidate>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& c : list) out.push_back(to_json(c));
  return out;
}

// Replaces any earlier function; an empty one switches the lookup off again, since detect tests it
// before calling.
void set_start_command(StartCommand lookup) {
  std::lock_guard lock(g_start_mutex);
  start_lookup() = std::move(lookup);
}

// Takes a bare folder name, not a path, and apart from the dot rule compares it whole: "build" is
// skipped, "builder" is not.
bool is_skipped_dir(std::string_view name) {
  if (name.starts_with('.')) return true;
  for (std::string_view s : {"node_modules", ".git", "target", "dist", "build", "vendor", ".svelte-kit", ".next", ".turbo",
                             "coverage"})
    if (name == s) return true;
  return false;
}

// With app "." and another application at "apps/web", "tools" is in scope and "apps/web/src" is
// not. Other applications outside this one have no say, and the application's own folder may
// appear in the list without shutting itself out.
bool in_app_scope(std::string_view folder, std::string_view app, const std::vector<std::string>& others) {
  if (!within(folder, app)) return false;
  for (const auto& o : others)
    if (o != app && o != "." && within(o, app) && within(folder, o)) return false;
  return true;
}

// A line scan that serves make and just files alike: it takes the first word before a colon on an
// unindented line and drops whatever looks like an assignment, a directive or a pattern.
std::vector<std::string> make_recipes(std::string_view text) {
  static const std::set<std::string_view> keywords{"set",     "alias", "export", "import", "mod",
                                                   "include", "ifeq",  "ifneq",  "define"};
  std::vector<std::string> out;
  each_line(text, [&](std::string_view line) {
    // The blank test comes first because front() needs a non-empty line. Indented lines are recipe
    // bodies, and the leading dot rules out .PHONY and its like.
    if (blank(line) || line.front() == ' ' || line.front() == '\t' || line.front() == '#' || line.front() == '.') return;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // An assignment such as "X := 1", not a recipe.
    if (colon + 1 < line.size() && line[colon + 1] == '=') return;
    std::istringstream words{std::string(line.substr(0, colon))};
    std::string name, second;
    words >> name;
    // Assignments whose value holds a colon: "X=a:b" is caught here, "X = a:b" by the second word
    // on the next line.
    if (name.find('=') != std::string::npos) return;
    if (words >> second && second.starts_with('=')) return;
    // A just recipe may be marked quiet with "@", so "@dev:" yields "dev". A name made of nothing
    // but "@" becomes empty and is dropped below.
    name.erase(0, name.find_first_not_of('@') == std::string::npos ? name.size() : name.find_first_not_of('@'));
    if (name.empty() || keywords.contains(name)) return;
    // Leaves out pattern rules such as "%.o", variables such as "$(BIN)" and names holding a dot
    // or slash.
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return;
    add_once(out, std::move(name));
  });
  return out;
}

// Works by indentation instead of parsing YAML: names are the keys exactly two blanks deep under
// an unindented "tasks:" line.
std::vector<std::string> taskfile_recipes(std::string_view text) {
  std::vector<std::string> out;
  bool in_tasks = false;
  each_line(text, [&](std::string_view line) {
    // Indented and blank lines leave the section state as it is, so an empty line between two
    // tasks does not end the list.
    if (line.empty() || line.front() == ' ' || blank(line)) {
      if (!in_tasks || !line.starts_with("  ")) return;
      // A third blank means a key inside a task, such as "cmds:", and "#" a comment.
      if (line.size() > 2 && (line[2] == ' ' || line[2] == '#')) return;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return;
      // The two leading blanks put the colon at index 2 or later, so the length cannot go below
      // zero.
      std::string_view name = text::trim(line.substr(2, colon - 2));
      name = strip_pair(strip_pair(name, '"'), '\'');
      if (!name.empty()) add_once(out, std::string(name));
      return;
    }
    // A line at the margin opens the section when it is "tasks:", trailing blanks allowed, and
    // closes it otherwise.
    in_tasks = text::trim_end(line) == "tasks:";
  });
  return out;
}

std::vector<TargetCandidate> detect(const fs::path& root, const std::vector<RunScript>& scripts, std::string_view app_folder,
                                    const std::vector<std::string>& other_folders, std::string_view command) {
  // Cleaned in the same way as the script and scan folders below, because scope is decided by
  // comparing texts.
  const std::string folder = targets::clean_rel_path(app_folder);
  std::vector<std::string> others;
  for (const auto& o : other_folders) others.push_back(targets::clean_rel_path(o));
  const fs::path dir = folder == "." ? root : root / folder;
  if (command == "style") return style_files(dir, folder);

  const Wanted w = wanted(command);
  auto named = [&](const RunScript& s) { return std::find(w.names.begin(), w.names.end(), s.name) != w.names.end(); };
  // The pointers lead into the caller's list, which stays unchanged during the call; the cleaned
  // folder is kept beside each.
  std::vector<std::pair<const RunScript*, std::string>> scoped;
  for (const auto& s : scripts) {
    std::string f = targets::clean_rel_path(s.path);
    if (in_app_scope(f, folder, others)) scoped.emplace_back(&s, std::move(f));
  }
  std::vector<TargetCandidate> out;
  for (const auto& [s, f] : scoped) {
    if (!named(*s)) continue;
    // A custom script hides scripts of the same name from other sources in the same folder. A
    // custom "dev" in apps/web hides the package.json "dev" there, but not one in apps/web/sub.
    const bool shadowed = s->source != "custom" && std::any_of(scoped.begin(), scoped.end(), [&](const auto& o) {
                            return o.first->source == "custom" && named(*o.first) && o.first->name == s->name && o.second == f;
                          });
    if (!shadowed) out.push_back(script_candidate(*s, f, true));
  }
  // Kind is tried when no name matched at all. The empty-kind guard keeps an unknown command from
  // matching scripts whose kind is empty.
  if (out.empty() && !w.kind.empty())
    for (const auto& [s, f] : scoped)
      if (s->kind == w.kind) out.push_back(script_candidate(*s, f, false));

  std::vector<fs::path> folders{dir};
  std::error_code ec;
  std::vector<fs::path> subs;
  // An error on opening or advancing ends the loop and keeps the sub-folders found so far; nothing
  // is thrown.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Separate from the loop's own code, so an entry that cannot be examined is passed over
    // without ending the scan.
    std::error_code e2;
    if (!it->is_directory(e2) || is_skipped_dir(it->path().filename().string())) continue;
    subs.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(subs.begin(), subs.end());
  folders.insert(folders.end(), subs.begin(), subs.end());
  static const std::array<std::string_view, 6> task_files{"justfile",     "Justfile",      ".justfile",
                                                          "Taskfile.yml", "Taskfile.yaml", "Makefile"};
  for (const auto& d : folders) {
    // Both sides are normalised as text, so links are not resolved: root/apps/web becomes
    // "apps/web" and the root itself ".".
    std::string rel = d.lexically_normal().lexically_relative(root.lexically_normal()).generic_string();
    rel = targets::clean_rel_path(rel);
    // A direct sub-folder may be another application, whose recipes do not belong here.
    if (!in_app_scope(rel, folder, others)) continue;
    for (auto name : task_files) {
      // A Makefile at the checkout's root adds no recipe candidates, while one in a deeper folder
      // does.
      if (name == "Makefile" && rel == ".") continue;
      const auto body = read_whole(d / name);
      if (!body) continue;
      const std::string file = under(rel, name);
      for (const auto& recipe : is_task_file(name) ? taskfile_recipes(*body) : make_recipes(*body)) {
        if (std::find(w.names.begin(), w.names.end(), recipe) == w.names.end()) continue;
        TargetCandidate c;
        c.ref = FileRef{file, recipe};
        c.file = file;
        c.folder = rel;
        c.display = runner_of(file) + " " + recipe;
        c.why = "recipe '" + recipe + "' in " + file;
        c.confidence = 0.8f;
        out.push_back(std::move(c));
      }
    }
  }
  // A stable sort groups by folder and keeps the order within each, so scripts stay ahead of
  // recipes of the same folder.
  if (out.size() >= 2)
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.folder < b.folder; });

  // The last resort, for "run" alone and just when neither scripts nor recipes gave a candidate.
  if (command == "run" && out.empty() && fs::is_regular_file(dir / "pubspec.yaml", ec)) {
    // Copied under the lock and called after its release, so a slow lookup does not hold up
    // set_start_command, and one that calls it cannot deadlock.
    StartCommand lookup;
    {
      std::lock_guard lock(g_start_mutex);
      lookup = start_lookup();
    }
    // No function, no answer and an empty word list all end the same way, without a candidate.
    if (auto words = lookup ? lookup(dir) : std::nullopt; words && !words->empty()) {
      std::string line;
      // Joined by single blanks with no quoting: the words "flutter" and "run" become "flutter
      // run", which is both stored and displayed.
      for (const auto& word : *words) line += (line.empty() ? "" : " ") + word;
      TargetCandidate c;
      c.ref = TypedRef{line, folder};
      c.file = under(folder, "pubspec.yaml");
      c.folder = folder;
      c.display = line;
      c.why = "the preview's detector for a Flutter app";
      c.confidence = 0.7f;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace rez::project_commands
