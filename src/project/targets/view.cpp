#include "project/targets/view.hpp"

#include <algorithm>
#include <system_error>

#include "base/json/record_fwd.hpp"
#include "base/text/text.hpp"
#include "project/run_scripts/run_script.hpp"

namespace rez::targets {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGuardedNote =
    "a production step: an agent may point the target at it, only a person starts it, with Run in its tab";

json::Value mark_or_null(const Local& local, const std::string& key) {
  auto it = local.marks.find(key);
  return it == local.marks.end() ? json::Value() : json::to_value(it->second);
}

json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value ref_value(const CommandRef& ref) {
  if (const auto* s = std::get_if<ScriptRef>(&ref)) return json::to_value(*s);
  if (const auto* f = std::get_if<FileRef>(&ref)) return json::to_value(*f);
  return json::to_value(std::get<TypedRef>(ref));
}

std::vector<std::string> other_folders(const ResolvedTargets& t, const ResolvedApp& app) {
  std::vector<std::string> out;
  for (const auto& a : t.apps)
    if (&a != &app && a.app.id != app.app.id) out.push_back(a.app.folder);
  return out;
}

json::Value app_entry(const ResolvedTargets& t, const Local& local, const std::vector<DetectedScript>& scripts,
                      const ResolvedApp& a) {
  json::Object o;
  o.push_back("id", a.app.id);
  o.push_back("label", shown_label(a.app));
  o.push_back("folder", a.app.folder);
  o.push_back("dir", a.dir.string());
  std::error_code ec;
  o.push_back("exists", fs::is_directory(a.dir, ec));
  o.push_back("kind", text_or_null(a.app.kind));
  o.push_back("from", a.from);
  o.push_back("current", t.current && *t.current == a.app.id);
  o.push_back("mark", mark_or_null(local, a.app.id));
  json::Object commands;
  for (std::string_view c : command_names())
    commands.push_back(std::string(c), command_entry(t, local, scripts, a, c));
  o.push_back("commands", std::move(commands));
  o.push_back("preview", json::to_value(a.app.preview));
  json::Array deploy;
  for (const auto& d : a.app.deploy) deploy.push_back(d);
  o.push_back("deploy", std::move(deploy));
  o.push_back("scan", json::to_value(a.app.scan));
  return json::Value(std::move(o));
}

}  // namespace

bool is_production_step(std::string_view line_or_path) { return run_scripts::is_production_command(line_or_path); }

std::string unknown_app_error(const ResolvedTargets& t, std::string_view id) {
  std::string ids;
  for (const auto& a : t.apps) ids += (ids.empty() ? "" : ", ") + a.app.id;
  return "no application '" + std::string(id) + "' in this project — it has " + ids;
}

json::Value command_entry(const ResolvedTargets& t, const Local& local, const std::vector<DetectedScript>& scripts,
                          const ResolvedApp& a, std::string_view command) {
  const std::string cmd(command);
  std::optional<CommandRef> ref;
  if (auto it = a.app.commands.find(cmd); it != a.app.commands.end()) ref = it->second;
  std::string from = "file";
  for (const App& own : local.apps)
    if (own.id == a.app.id && own.commands.contains(cmd)) from = "project";
  json::Array candidates = detect_commands(t.root, scripts, a.app.folder, other_folders(t, a), command);
  std::optional<std::string> problem;
  if (!ref) {
    if (candidates.size() == 1) {
      if (const json::Value* r = candidates.front().find("ref")) {
        auto read = json::from_value<App>(json::Value(json::Object{
            {"id", "x"}, {"folder", "."}, {"commands", json::Object{{cmd, *r}}}}));
        if (read && read->commands.contains(cmd)) ref = read->commands.at(cmd);
      }
      from = "detected";
    } else if (candidates.size() > 1) {
      from = "choose";
      problem = std::to_string(candidates.size()) + " candidates for " + cmd + " in " + folder_label(a.app.folder) +
                " — choose one; REZ does not run a guess";
    } else {
      from = "none";
      problem = "no " + cmd + " command found in " + folder_label(a.app.folder) + " — choose a file or type a command";
    }
  }
  json::Value display, cwd;
  bool guarded = false;
  if (ref) {
    if (const auto* s = std::get_if<ScriptRef>(&*ref)) {
      const DetectedScript* found = nullptr;
      for (const auto& d : scripts)
        if (d.id == s->script) found = &d;
      if (found) {
        display = found->display;
        cwd = clean_rel_path(found->folder);
        guarded = found->production;
      } else {
        problem = s->script + " is not in the repository any more (renamed or removed) — choose again";
      }
    } else if (const auto* f = std::get_if<FileRef>(&*ref)) {
      display = ref_words(*ref);
      const auto slash = f->file.rfind('/');
      cwd = clean_rel_path(slash == std::string::npos ? std::string(".") : f->file.substr(0, slash));
      guarded = is_production_step(f->entry ? *f->entry : f->file);
      std::error_code ec;
      if (!fs::is_regular_file(t.root / f->file, ec)) problem = f->file + " is not in the repository — choose again";
    } else {
      const auto& c = std::get<TypedRef>(*ref);
      display = c.command;
      cwd = clean_rel_path(c.cwd ? *c.cwd : a.app.folder);
      guarded = is_production_step(c.command);
    }
  }
  const bool open = from == "none" || from == "choose" || from == "detected" || problem;
  const std::size_t count = candidates.size();
  json::Object o;
  o.push_back("ref", ref ? ref_value(*ref) : json::Value());
  o.push_back("how", ref ? json::Value(std::string(ref_kind(*ref))) : json::Value());
  o.push_back("words", ref ? json::Value(ref_words(*ref)) : json::Value());
  o.push_back("from", from);
  o.push_back("display", std::move(display));
  o.push_back("cwd", std::move(cwd));
  o.push_back("guarded", guarded);
  o.push_back("guardedNote", guarded ? json::Value(std::string(kGuardedNote)) : json::Value());
  o.push_back("mark", mark_or_null(local, a.app.id + "." + cmd));
  o.push_back("problem", text_or_null(problem));
  o.push_back("candidates", open ? json::Value(std::move(candidates)) : json::Value(json::Array{}));
  o.push_back("candidateCount", static_cast<std::uint64_t>(count));
  return json::Value(std::move(o));
}

json::Value view(const ResolvedTargets& t, const Local& local, const std::optional<std::string>& app) {
  const RepoScan scan = scan_repository(t.root);
  json::Object file;
  file.push_back("path", std::string(kFileRel));
  file.push_back("absolutePath", t.file.path.string());
  file.push_back("exists", t.file.exists);
  file.push_back("error", text_or_null(t.file.error));
  json::Array scope, apps, proposals, limits, hand;
  for (const auto& s : t.scope) scope.push_back(s);
  std::vector<std::string> defined;
  for (const auto& a : t.apps) {
    if (a.from != "implicit" && a.from != "scope") defined.push_back(a.app.folder);
    if (!app || *app == a.app.id) apps.push_back(app_entry(t, local, scan.scripts, a));
  }
  for (const auto& c : scan.candidates) {
    const json::Value* f = c.find("folder");
    const std::string folder = f && f->is_string() ? f->as_string() : std::string();
    if (std::find(defined.begin(), defined.end(), folder) == defined.end()) proposals.push_back(c);
  }
  for (const auto& l : scan.limits) limits.push_back(l);
  for (const auto& h : local.hand_written) hand.push_back(h);
  auto card = local.marks.find("_card");
  const bool confirmed = t.file.exists || !local.apps.empty() || (card != local.marks.end() && card->second.how == "confirmed");
  json::Object o;
  o.push_back("projectId", t.project_id);
  o.push_back("version", static_cast<std::uint64_t>(kVersion));
  o.push_back("file", std::move(file));
  o.push_back("repository", text_or_null(t.repository));
  o.push_back("root", t.root.string());
  o.push_back("rootFrom", t.root_from);
  o.push_back("scope", std::move(scope));
  o.push_back("current", text_or_null(t.current));
  o.push_back("currentFrom", t.current_from);
  o.push_back("currentProblem", text_or_null(t.current_problem));
  o.push_back("folder", t.folder);
  o.push_back("dir", t.dir.string());
  o.push_back("apps", std::move(apps));
  o.push_back("proposals", std::move(proposals));
  o.push_back("limits", std::move(limits));
  o.push_back("migrated", local.migrated ? json::to_value(*local.migrated) : json::Value());
  o.push_back("handWritten", std::move(hand));
  o.push_back("confirmed", confirmed);
  o.push_back("card", card == local.marks.end() ? json::Value() : json::to_value(card->second));
  return json::Value(std::move(o));
}

void add_offered(json::Value& view, const Offered& offered) {
  json::Object* v = view.get_object();
  json::Value* apps = v ? v->find("apps") : nullptr;
  if (!apps || !apps->is_array()) return;
  for (json::Value& a : apps->as_array()) {
    json::Object* ao = a.get_object();
    if (!ao) continue;
    const json::Value* folder = ao->find("folder");
    const std::string f = folder && folder->is_string() ? folder->as_string() : std::string(".");
    json::Value* commands = ao->find("commands");
    if (!commands || !commands->is_object()) continue;
    for (const auto& [name, line] : offered.commands) {
      json::Value* entry = commands->as_object().find(name);
      if (!entry || !entry->is_object()) continue;
      json::Object& eo = entry->as_object();
      const json::Value* from = eo.find("from");
      const std::string fw = from && from->is_string() ? from->as_string() : "";
      if (fw != "detected" && fw != "choose" && fw != "none") continue;
      json::Value* list = eo.find("candidates");
      if (!list || !list->is_array()) continue;
      json::Object c;
      c.push_back("ref", json::Object{{"command", line}});
      c.push_back("file", offered.by);
      c.push_back("folder", f);
      c.push_back("display", line);
      c.push_back("why", "offered by " + offered.by);
      c.push_back("confidence", 0.4);
      c.push_back("guarded", is_production_step(line));
      list->as_array().push_back(json::Value(std::move(c)));
      const auto n = static_cast<std::uint64_t>(list->as_array().size());
      eo.set("candidateCount", n);
    }
  }
}

Result<json::Value> detect_for_command(const ResolvedTargets& t, std::string_view command,
                                       const std::optional<std::string>& app) {
  if (!is_command_name(command))
    return fail("'" + std::string(command) + "' is not a command REZ runs — one of " + command_names_joined());
  const RepoScan scan = scan_repository(t.root);
  std::string folder = ".";
  std::vector<std::string> others;
  if (app) {
    const ResolvedApp* a = t.find(*app);
    if (!a) return fail(unknown_app_error(t, *app));
    folder = a->app.folder;
    others = other_folders(t, *a);
  }
  json::Array limits;
  for (const auto& l : scan.limits) limits.push_back(l);
  json::Object o;
  o.push_back("for", std::string(command));
  o.push_back("app", text_or_null(app));
  o.push_back("folder", folder);
  o.push_back("candidates", detect_commands(t.root, scan.scripts, folder, others, command));
  o.push_back("limits", std::move(limits));
  return json::Value(std::move(o));
}

std::optional<CurrentApp> current_app(const project::Meta& meta) {
  auto t = resolve::target_working_dir_checked(meta, resolve::WorktreeChoice::none());
  if (!t || !t->current) return std::nullopt;
  const ResolvedApp* a = t->find(*t->current);
  if (!a || a->from == "implicit") return std::nullopt;
  // Only a choice counts: the one application of a project is not chosen.
  if (!meta.targets || !meta.targets->current) return std::nullopt;
  return CurrentApp{a->app.id, shown_label(a->app), a->app.folder, a->dir, 0};
}

std::optional<std::vector<std::string>> scan_folders(const project::Meta& meta, std::string_view reader) {
  auto t = resolve::target_working_dir_checked(meta, resolve::WorktreeChoice::none());
  if (!t) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& a : t->apps) {
    if (a.from == "implicit") continue;
    const auto& list = reader == "graph" ? a.app.scan.graph : reader == "components" ? a.app.scan.components
                                                                                      : a.app.scan.features;
    if (list.empty()) out.push_back(a.app.folder);
    else out.insert(out.end(), list.begin(), list.end());
  }
  if (out.empty() || std::find(out.begin(), out.end(), ".") != out.end()) return std::nullopt;
  return out;
}

}  // namespace rez::targets
