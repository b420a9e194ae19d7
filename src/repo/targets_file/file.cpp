/*
 * Checks, reads and writes a repository's .rez/targets.json, and supplies helpers for labels,
 * cleaned paths, change notes and a JSON schema. The checks build on each other, from ids and
 * paths through command references to an application, a list and the whole file, and stop at the
 * first fault with a sentence naming its place. load_file and save both go through check_file, so
 * contents that break its rules are neither handed out nor written. A project's own targets go
 * through check_own_targets instead, which lets a folder be empty.
 */
#include "repo/targets_file/file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/actor/actor.hpp"

namespace rez::targets {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kKinds{"web", "worker", "tauri", "flutter", "rust", "library", "compose", "other"};
constexpr std::array<std::string_view, 6> kCommands{"run", "build", "test", "lint", "typecheck", "style"};
// A targets file is a few kilobytes; anything past this is not one.
constexpr std::uint64_t kMaxFileBytes = 8u << 20;

std::string joined(std::span<const std::string_view> words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }
std::string lbl(std::string_view s) { return std::string(s); }

}  // namespace

std::span<const std::string_view> kinds() { return kKinds; }
std::span<const std::string_view> command_names() { return kCommands; }
// Whatever starts with prod counts, while prd and live must be the whole name: ' Prod-EU ' is
// trimmed and lowered and matches, live-2 does not.
bool is_production_name(std::string_view name) {
  std::string t(text::trim(name));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t.rfind("prod", 0) == 0 || t == "prd" || t == "live";
}

bool is_command_name(std::string_view name) {
  for (std::string_view c : kCommands)
    if (c == name) return true;
  return false;
}
std::string command_names_joined() { return joined(kCommands); }

// Nothing is trimmed, so a space at either end fails. A '-' may end the id but not start it. The
// schema's id pattern states the same rule; change both together.
Status check_app_id(std::string_view id, std::string_view label) {
  bool ok = !id.empty() && id.size() <= 40 && id.front() != '-';
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) ok = false;
  if (ok) return {};
  return fail(lbl(label) + " " + q(id) +
              " must be lowercase letters, digits and '-', at most 40 (for example menu or account-portal)");
}

// The path is trimmed for the checks only; the caller's text stays as it was, and the message
// quotes it untrimmed. '.' passes as the root, and nothing here looks at the disk.
Status check_repo_path(std::string_view path, std::string_view label) {
  const std::string_view p = text::trim(path);
  if (p.empty()) return fail(lbl(label) + " is empty — '.' is the repository's root");
  // A drive letter ("C:") counts as absolute on every system: the file is
  // shared with machines of other kinds through the repository.
  if (p.front() == '/' || p.find('\\') != std::string_view::npos || (p.size() >= 2 && p[1] == ':'))
    return fail(lbl(label) + " " + q(path) + " must be relative to the repository (apps/menu, not an absolute path)");
  // Walks the '/'-parts one by one. Only a whole part of two dots is refused: apps/../x fails at
  // its second part, while apps/a..b passes. When no slash is left, substr takes the whole rest,
  // so the last part is checked too.
  std::string_view rest = p;
  while (true) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return fail(lbl(label) + " " + q(path) + " leaves the repository (..)");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A colon in second place has already been refused as a drive letter; this catches one further
  // along, as in apps/a:b.
  if (p.find(':') != std::string_view::npos)
    return fail(lbl(label) + " " + q(path) + " has a ':', which a run-script id cannot carry");
  return {};
}

// The last form is fetched with std::get, which throws when the variant holds another, so a new
// form needs its own branch before it.
Status check_ref(const CommandRef& ref, std::string_view label) {
  if (const auto* s = std::get_if<ScriptRef>(&ref)) {
    const std::string_view id = text::trim(s->script);
    if (id.empty()) return fail(lbl(label) + ": script is empty — name a run-script id such as package.json:.:lint");
    // Two colons separate the three parts; more are let through, so a name may hold colons itself,
    // as in package.json:.:test:unit.
    if (std::count(id.begin(), id.end(), ':') < 2)
      return fail(lbl(label) + ": " + q(id) +
                  " is not a run-script id — a full id is <source>:<folder>:<name>, such as "
                  "package.json:apps/menu:lint (rez_targets lists the candidates)");
    return {};
  }
  if (const auto* f = std::get_if<FileRef>(&ref)) {
    if (auto st = check_repo_path(f->file, lbl(label) + ".file"); !st) return st;
    if (f->entry && text::trim(*f->entry).empty())
      return fail(lbl(label) + ".entry is empty — leave it out to run the file as it is");
    return {};
  }
  const auto& t = std::get<TypedRef>(ref);
  if (text::trim(t.command).empty()) return fail(lbl(label) + ": command is empty");
  if (t.cwd)
    if (auto st = check_repo_path(*t.cwd, lbl(label) + ".cwd"); !st) return st;
  return {};
}

// The label grows with each level, so a message can name apps[0].commands.lint.cwd.
// allow_empty_folder is for a project's own targets, where an empty folder keeps the one from the
// file.
Status check_app(const App& app, std::string_view label, bool allow_empty_folder) {
  const std::string l(label);
  if (auto st = check_app_id(app.id, l + ".id"); !st) return st;
  // Only a truly empty folder is excused; one of spaces alone still goes to check_repo_path and
  // fails there as empty.
  if (!(allow_empty_folder && app.folder.empty()))
    if (auto st = check_repo_path(app.folder, l + ".folder"); !st) return st;
  if (app.kind) {
    bool known = false;
    for (std::string_view k : kKinds) known = known || k == *app.kind;
    if (!known) return fail(l + ".kind " + q(*app.kind) + " is not one REZ knows — one of " + joined(kKinds));
  }
  for (const auto& [name, ref] : app.commands) {
    if (!is_command_name(name))
      return fail(l + ".commands has " + q(name) + ", which is not a command REZ runs — one of " + joined(kCommands) +
                  " (the preview has its own field)");
    if (auto st = check_ref(ref, l + ".commands." + name); !st) return st;
  }
  if (app.preview.command)
    if (auto st = check_ref(*app.preview.command, l + ".preview.command"); !st) return st;
  if (app.preview.url && !app.preview.url->starts_with("http://") && !app.preview.url->starts_with("https://"))
    return fail(l + ".preview.url " + q(*app.preview.url) + " must start with http:// or https://");
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"features", &app.scan.features}, {"graph", &app.scan.graph}, {"components", &app.scan.components}};
  for (const auto& [name, list] : lists)
    for (const std::string& entry : *list)
      if (auto st = check_repo_path(entry, l + ".scan." + name); !st) return st;
  for (const std::string& d : app.deploy)
    if (text::trim(d).empty()) return fail(l + ".deploy has an empty id");
  return {};
}

// Each application is checked before its id is compared, so a malformed id is reported as such and
// not as used twice. The set holds views into the caller's ids, not copies.
Status check_apps(std::span<const App> apps, std::string_view list, bool allow_empty_folder) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const std::string at = std::string(list) + "[" + std::to_string(i) + "]";
    if (auto st = check_app(apps[i], at, allow_empty_folder); !st) return st;
    if (!seen.insert(apps[i].id).second)
      return fail(at + ".id " + q(apps[i].id) + " is used twice — every application needs its own id");
  }
  return {};
}

Status check_file(const TargetsFile& file) {
  // Any version but kVersion is refused, lower ones included, and before the applications are
  // looked at, so a file of another version gets this sentence and not a complaint about its
  // applications.
  if (file.version != kVersion) {
    const std::string v = std::to_string(kVersion);
    return fail("version " + std::to_string(file.version) + " is not one this REZ reads (it reads " + v +
                ") — a newer REZ wrote it; update REZ, or set \"version\": " + v + " if you wrote it by hand");
  }
  return check_apps(file.apps, "apps", false);
}

// The current id is checked for its form only. It may name an application of the targets file,
// which is not at hand here; an id that matches nothing shows up when the targets are resolved.
Status check_own_targets(const Local& local) {
  if (auto st = check_apps(local.apps, "the project's own targets: apps", true); !st) return st;
  if (local.current)
    if (auto st = check_app_id(*local.current, "current"); !st) return st;
  return {};
}

std::string_view ref_kind(const CommandRef& ref) {
  if (std::holds_alternative<ScriptRef>(ref)) return "script";
  if (std::holds_alternative<FileRef>(ref)) return "file";
  return "command";
}

std::string ref_display(const CommandRef& ref) {
  if (const auto* s = std::get_if<ScriptRef>(&ref)) return s->script;
  if (const auto* f = std::get_if<FileRef>(&ref)) return f->entry ? f->file + " › " + *f->entry : f->file;
  return std::get<TypedRef>(ref).command;
}

// Works on the two ends only: ' ./apps/web/ ' becomes apps/web and ./ becomes '.', while a double
// slash in the middle stays.
std::string clean_rel_path(std::string_view path) {
  std::string_view p = text::trim(path);
  while (p.starts_with("./")) p.remove_prefix(2);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p.empty() ? std::string(".") : std::string(p);
}

std::string folder_label(std::string_view folder) {
  return folder == "." ? std::string("the repository's root") : std::string(folder);
}

// Expects a folder already put through clean_rel_path: apps/menu gives menu, but apps/menu/ would
// give an empty text.
std::string shown_label(const App& app) {
  if (!text::trim(app.label).empty()) return app.label;
  if (app.folder == ".") return "The repository's root";
  std::string_view f = app.folder;
  const auto slash = f.rfind('/');
  return std::string(slash == std::string_view::npos ? f : f.substr(slash + 1));
}

bool is_empty(const Local& l) {
  return !l.current && l.apps.empty() && l.marks.empty() && !l.migrated && l.hand_written.empty();
}

std::string change_author() {
  std::string name = actor::current_name();
  return name == "ui" ? std::string("person") : name;
}

// Goes by the word change_author returns for the actor ui, so the two must change together.
std::string actor_how() { return change_author() == "person" ? "chosen" : "set"; }

Mark new_mark(std::string_view how) { return Mark{change_author(), time::now_rfc3339(), std::string(how)}; }

// The static is built on the first call and shared after that. The strings are the JSON keys, so
// renaming one changes the written form.
const json::Record<TargetsChangeNote>& TargetsChangeNote::json_record() {
  using S = TargetsChangeNote;
  static const auto r =
      json::record<S>("TargetsChangeNote", json::field("by", &S::by), json::field("at", &S::at), json::field("text", &S::text));
  return r;
}

TargetsChangeNote change_note(std::string_view text) {
  return TargetsChangeNote{change_author(), time::now_rfc3339(), std::string(text)};
}

// Has three outcomes: no file (only the path is filled in), a file that cannot be used (present,
// with a problem), and a good one (present, with targets). The targets are set last, after parsing
// and check_file, so they never come together with a problem.
TargetsLoad load_file(const fs::path& repository) {
  TargetsLoad out;
  out.path = repository / ".rez" / "targets.json";
  const std::string shown = out.path.string();
  // Non-blocking and checked by fstat: a FIFO or a folder in the file's
  // place is refused, never waited on.
  const filesys::SmallRead read = filesys::read_regular(out.path, kMaxFileBytes, false);
  if (!read.bytes) {
    // ENOENT also covers a missing .rez or repository folder. Other errors count as a file that is
    // there but unreadable, so they are not mistaken for an absent one.
    if (read.error == ENOENT) return out;
    out.present = true;
    const std::string why = read.error == EINVAL ? std::string("it is not a regular file") : std::strerror(read.error);
    out.problem = shown + " cannot be read: " + why;
    return out;
  }
  out.present = true;
  auto file = json::read<TargetsFile>(*read.bytes);
  if (!file) {
    out.problem = shown + " is not valid: " + file.error().detail() + " — fix it, or delete it and set the targets again";
    return out;
  }
  if (auto checked = check_file(*file); !checked) {
    out.problem = shown + ": " + checked.error().message;
    return out;
  }
  out.targets = std::move(*file);
  return out;
}

std::string file_text(const TargetsFile& file) { return json::to_json_pretty(file) + "\n"; }

// The check comes first, so a file that breaks the rules leaves the disk untouched. A new .rez is
// open to its owner only, and EEXIST from mkdir counts as success, since another process may have
// made it after the lstat.
Result<fs::path> save(const fs::path& repository, const TargetsFile& file) {
  if (auto st = check_file(file); !st) return std::unexpected(st.error());
  const fs::path dir = repository / ".rez";
  // The entry's own kind, links not followed: writing through a link would
  // put the file wherever the link points.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(".rez exists and is a symlink — refusing to write through it");
    if (!S_ISDIR(st.st_mode)) return fail(".rez exists and is not a directory");
  } else if (errno == ENOENT) {
    // Only .rez itself: a repository that is not there is not made here.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("create .rez: " + std::string(std::strerror(errno)));
  } else {
    return fail("create .rez: " + std::string(std::strerror(errno)));
  }
  const std::string bytes = file_text(file);
  const fs::path path = dir / "targets.json";
  if (auto written = paths::write_atomic(path, bytes); !written) return std::unexpected(written.error());
  return path;
}

// Kinds, command names and the version come from the same constants as the checks; the id and URL
// patterns are written out again and must be kept in step by hand. Path rules such as no '..' are
// not expressed, so a document can fit the schema and still fail check_file.
json::Value schema() {
  using json::Array;
  using json::Object;
  using json::Value;
  auto typed = [](std::string_view type) { return Value(Object{{"type", std::string(type)}}); };
  const Value path_piece(Object{{"type", "string"}, {"description", "relative to the repository; '.' is its root"}});
  auto strict = [](Array required, Object properties) {
    Object o{{"type", "object"}};
    if (!required.empty()) o.push_back("required", std::move(required));
    o.push_back("additionalProperties", false);
    o.push_back("properties", std::move(properties));
    return Value(std::move(o));
  };
  auto array_of = [](Value items) { return Value(Object{{"type", "array"}, {"items", std::move(items)}}); };
  // Each form refuses the keys of the others, so an object with both script and command fits none
  // of the three.
  const Value reference(Object{
      {"oneOf",
       Array{strict(Array{"script"},
                    Object{{"script", Object{{"type", "string"}, {"description", "a run-script id <source>:<folder>:<name>"}}}}),
             strict(Array{"file"}, Object{{"file", path_piece}, {"entry", typed("string")}}),
             strict(Array{"command"}, Object{{"command", typed("string")}, {"cwd", path_piece}})}}});
  Object commands;
  for (std::string_view c : kCommands) commands.push_back(std::string(c), reference);
  Array kinds_enum;
  for (std::string_view k : kKinds) kinds_enum.push_back(std::string(k));
  Object app_properties{
      {"id", Object{{"type", "string"}, {"pattern", "^[a-z0-9][a-z0-9-]{0,39}$"}}},
      {"label", typed("string")},
      {"folder", path_piece},
      {"kind", Object{{"enum", std::move(kinds_enum)}}},
      {"commands", strict({}, std::move(commands))},
      {"preview", strict({}, Object{{"command", reference}, {"url", Object{{"type", "string"}, {"pattern", "^https?://"}}}})},
      {"deploy", array_of(typed("string"))},
      {"scan", strict({}, Object{{"features", array_of(path_piece)},
                                 {"graph", array_of(path_piece)},
                                 {"components", array_of(path_piece)}})},
  };
  Object root{
      {"$schema", "https://json-schema.org/draft/2020-12/schema"},
      {"title", "Rez targets (.rez/targets.json)"},
      {"type", "object"},
      {"required", Array{"version"}},
      {"additionalProperties", false},
      {"properties", Object{{"version", Object{{"const", kVersion}}},
                            {"apps", array_of(strict(Array{"id", "folder"}, std::move(app_properties)))}}},
  };
  return Value(std::move(root));
}

}  // namespace rez::targets

REZ_JSON_RECORD(rez::targets::TargetsChangeNote);
