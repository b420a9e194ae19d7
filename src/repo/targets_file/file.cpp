#include "repo/targets_file/file.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/actor/actor.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::targets {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kKinds{"web", "worker", "tauri", "flutter", "rust", "library", "compose", "other"};
constexpr std::array<std::string_view, 6> kCommands{"run", "build", "test", "lint", "typecheck", "style"};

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

Status check_id(std::string_view id, std::string_view label) {
  bool ok = !id.empty() && id.size() <= 40 && id.front() != '-';
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) ok = false;
  if (ok) return {};
  return fail(lbl(label) + " " + q(id) +
              " must be lowercase letters, digits and '-', at most 40 (for example menu or account-portal)");
}

Status check_rel_path(std::string_view path, std::string_view label) {
  const std::string_view p = text::trim(path);
  if (p.empty()) return fail(lbl(label) + " is empty — '.' is the repository's root");
  if (p.front() == '/' || p.find('\\') != std::string_view::npos || (p.size() >= 2 && p[1] == ':'))
    return fail(lbl(label) + " " + q(p) + " must be relative to the repository (apps/menu, not an absolute path)");
  std::string_view rest = p;
  while (true) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return fail(lbl(label) + " " + q(p) + " leaves the repository (..)");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (p.find(':') != std::string_view::npos)
    return fail(lbl(label) + " " + q(p) + " has a ':', which a run-script id cannot carry");
  return {};
}

Status check_ref(const CommandRef& ref, std::string_view label) {
  if (const auto* s = std::get_if<ScriptRef>(&ref)) {
    if (text::trim(s->script).empty())
      return fail(lbl(label) + ": script is empty — name a run-script id such as package.json:.:lint");
    if (std::count(s->script.begin(), s->script.end(), ':') < 2)
      return fail(lbl(label) + ": " + q(s->script) +
                  " is not a run-script id — a full id is <source>:<folder>:<name>, such as "
                  "package.json:apps/menu:lint (rez_targets lists the candidates)");
    return {};
  }
  if (const auto* f = std::get_if<FileRef>(&ref)) {
    if (auto st = check_rel_path(f->file, lbl(label) + ".file"); !st) return st;
    if (f->entry && text::trim(*f->entry).empty())
      return fail(lbl(label) + ".entry is empty — leave it out to run the file as it is");
    return {};
  }
  const auto& t = std::get<TypedRef>(ref);
  if (text::trim(t.command).empty()) return fail(lbl(label) + ": command is empty");
  if (t.cwd)
    if (auto st = check_rel_path(*t.cwd, lbl(label) + ".cwd"); !st) return st;
  return {};
}

Status check_app(const App& app, std::string_view label, bool allow_empty_folder) {
  const std::string l(label);
  if (auto st = check_id(app.id, l + ".id"); !st) return st;
  if (!(allow_empty_folder && app.folder.empty()))
    if (auto st = check_rel_path(app.folder, l + ".folder"); !st) return st;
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
      if (auto st = check_rel_path(entry, l + ".scan." + name); !st) return st;
  for (const std::string& d : app.deploy)
    if (text::trim(d).empty()) return fail(l + ".deploy has an empty id");
  return {};
}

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
  if (file.version != kVersion) {
    const std::string v = std::to_string(kVersion);
    return fail("version " + std::to_string(file.version) + " is not one this REZ reads (it reads " + v +
                ") — a newer REZ wrote it; update REZ, or set \"version\": " + v + " if you wrote it by hand");
  }
  return check_apps(file.apps, "apps", false);
}

Status check_local(const Local& local) {
  if (auto st = check_apps(local.apps, "the project's own targets: apps", true); !st) return st;
  if (local.current)
    if (auto st = check_id(*local.current, "current"); !st) return st;
  return {};
}

std::string_view ref_kind(const CommandRef& ref) {
  if (std::holds_alternative<ScriptRef>(ref)) return "script";
  if (std::holds_alternative<FileRef>(ref)) return "file";
  return "command";
}

std::string ref_words(const CommandRef& ref) {
  if (const auto* s = std::get_if<ScriptRef>(&ref)) return s->script;
  if (const auto* f = std::get_if<FileRef>(&ref)) return f->entry ? f->file + " › " + *f->entry : f->file;
  return std::get<TypedRef>(ref).command;
}

std::string clean_rel_path(std::string_view path) {
  std::string_view p = text::trim(path);
  while (p.starts_with("./")) p.remove_prefix(2);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p.empty() ? std::string(".") : std::string(p);
}

std::string folder_label(std::string_view folder) {
  return folder == "." ? std::string("the repository's root") : std::string(folder);
}

std::string shown_label(const App& app) {
  if (!text::trim(app.label).empty()) return app.label;
  if (app.folder == ".") return "The repository's root";
  std::string_view f = app.folder;
  const auto slash = f.rfind('/');
  return std::string(slash == std::string_view::npos ? f : f.substr(slash + 1));
}

bool local_is_empty(const Local& l) {
  return !l.current && l.apps.empty() && l.marks.empty() && !l.migrated && l.hand_written.empty();
}

std::string actor_name() {
  std::string name = actor::current_name();
  return name == "ui" ? std::string("person") : name;
}

std::string actor_how() { return actor_name() == "person" ? "chosen" : "set"; }

Mark new_mark(std::string_view how) { return Mark{actor_name(), time::now_rfc3339(), std::string(how)}; }

LoadedFile load_file(const fs::path& repository) {
  LoadedFile out;
  out.path = repository / ".rez" / "targets.json";
  std::error_code ec;
  const auto st = fs::status(out.path, ec);
  if (st.type() == fs::file_type::not_found) return out;
  out.exists = true;
  const std::string shown = out.path.string();
  std::string text;
  {
    std::ifstream in(out.path, std::ios::binary);
    if (ec || !in || fs::is_directory(st)) {
      const std::string why = ec ? ec.message() : fs::is_directory(st) ? "it is a directory" : std::strerror(errno);
      out.error = shown + " cannot be read: " + why;
      return out;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  auto file = json::read<TargetsFile>(text);
  if (!file) {
    out.error = shown + " is not valid: " + file.error().detail() + " — fix it, or delete it and set the targets again";
    return out;
  }
  if (auto checked = check_file(*file); !checked) {
    out.error = shown + ": " + checked.error().message;
    return out;
  }
  out.file = std::move(*file);
  return out;
}

std::string file_text(const TargetsFile& file) { return json::to_json_pretty(file) + "\n"; }

Result<fs::path> write_file(const fs::path& repository, const TargetsFile& file) {
  if (auto st = check_file(file); !st) return std::unexpected(st.error());
  const fs::path dir = repository / ".rez";
  std::error_code ec;
  const auto st = fs::symlink_status(dir, ec);
  if (st.type() == fs::file_type::symlink) return fail(".rez exists and is a symlink — refusing to write through it");
  if (st.type() != fs::file_type::not_found && !ec && st.type() != fs::file_type::directory)
    return fail(".rez exists and is not a directory");
  if (st.type() == fs::file_type::not_found || ec) {
    std::error_code mk;
    // Only .rez itself: a repository that is not there is not made here.
    if (!fs::create_directory(dir, mk) && mk) return fail("create .rez: " + mk.message());
  }
  const fs::path path = dir / "targets.json";
  if (auto written = project::write_file_mkdirs(path, file_text(file)); !written)
    return std::unexpected(written.error());
  return path;
}

json::Value schema() {
  auto str = [] { return json::Value(json::Object{{"type", "string"}}); };
  auto list_of = [](json::Value items) { return json::Value(json::Object{{"type", "array"}, {"items", std::move(items)}}); };
  auto obj = [](json::Object props, json::Array required) {
    json::Object o{{"type", "object"}, {"properties", std::move(props)}, {"additionalProperties", false}};
    if (!required.empty()) o.push_back("required", std::move(required));
    return json::Value(std::move(o));
  };
  json::Value ref(json::Object{{"oneOf", json::Array{
      obj(json::Object{{"script", str()}}, json::Array{"script"}),
      obj(json::Object{{"file", str()}, {"entry", str()}}, json::Array{"file"}),
      obj(json::Object{{"command", str()}, {"cwd", str()}}, json::Array{"command"})}}});
  json::Object commands;
  for (std::string_view c : kCommands) commands.push_back(std::string(c), ref);
  json::Array kinds_enum;
  for (std::string_view k : kKinds) kinds_enum.push_back(std::string(k));
  json::Object app{
      {"id", json::Object{{"type", "string"}, {"pattern", "^[a-z0-9][a-z0-9-]{0,39}$"}}},
      {"label", str()},
      {"folder", str()},
      {"kind", json::Object{{"enum", std::move(kinds_enum)}}},
      {"commands", obj(std::move(commands), {})},
      {"preview", obj(json::Object{{"command", ref}, {"url", json::Object{{"type", "string"}, {"pattern", "^https?://"}}}}, {})},
      {"deploy", list_of(str())},
      {"scan", obj(json::Object{{"features", list_of(str())}, {"graph", list_of(str())}, {"components", list_of(str())}}, {})},
  };
  json::Object root{
      {"$schema", "http://json-schema.org/draft-07/schema#"},
      {"title", ".rez/targets.json"},
      {"type", "object"},
      {"properties", json::Object{{"version", json::Object{{"const", kVersion}}},
                                  {"apps", list_of(obj(std::move(app), json::Array{"id", "folder"}))}}},
      {"required", json::Array{"version"}},
      {"additionalProperties", false},
  };
  return json::Value(std::move(root));
}

}  // namespace rez::targets
