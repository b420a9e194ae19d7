/*
 * Builds the JSON picture of a project's targets and answers lookups about its current
 * application. view() calls scan_repository once and hands the scripts it found through app_view
 * to command_view, which settles one command of one application. The typed structs are filled
 * first and turn into JSON at the end, through their json_record() tables. add_offered edits that
 * finished JSON by key name, so it has to come after view(). current_app, app_env and scan_folders
 * do not use the scan: they start from the project's meta and resolve the targets again on each
 * call.
 */
#include "project/targets/view.hpp"

#include <algorithm>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "files/run_scripts/run_script.hpp"
#include "repo/project_commands/file_entry.hpp"

namespace rez::targets {

namespace fs = std::filesystem;

namespace {

// Sent only with an entry whose guarded flag is true; other entries leave guardedNote unset.
constexpr std::string_view kGuardedNote =
    "a production step: an agent may point the target at it, only a person starts it, with Run in its tab";

// One marks map serves three kinds of key: an application id, "<application id>.<command>", and
// "_card". A key without a mark gives JSON null, not an error.
json::Value mark_or_null(const Local& local, const std::string& key) {
  auto it = local.marks.find(key);
  return it == local.marks.end() ? json::Value() : json::to_value(it->second);
}

// The last line takes whatever is neither a script nor a file as typed, so a fourth alternative in
// CommandRef would make std::get throw here until it gets its own branch.
json::Value ref_value(const CommandRef& ref) {
  if (const auto* s = std::get_if<ScriptRef>(&ref)) return json::to_value(*s);
  if (const auto* f = std::get_if<FileRef>(&ref)) return json::to_value(*f);
  return json::to_value(std::get<TypedRef>(ref));
}

// The address test drops the application itself and the id test also drops it when the caller
// passes a copy. With web in "web" and api in "api", asking for web gives {"api"}.
std::vector<std::string> other_folders(const ResolvedTargets& t, const ResolvedApp& app) {
  std::vector<std::string> out;
  for (const auto& a : t.apps)
    if (&a != &app && a.app.id != app.app.id) out.push_back(a.app.folder);
  return out;
}

// Declared ahead because app_view calls it before its definition further down. Both unnamed
// namespace blocks are the same namespace within this source file, so this is that very function.
CommandView command_view(const ResolvedTargets& t, const Local& local, const std::vector<DetectedScript>& scripts,
                         const ResolvedApp& a, std::string_view command);

AppView app_view(const ResolvedTargets& t, const Local& local, const std::vector<DetectedScript>& scripts,
                 const ResolvedApp& a) {
  AppView v;
  v.id = a.app.id;
  v.label = shown_label(a.app);
  v.folder = a.app.folder;
  v.dir = a.dir.string();
  // With an error code, a folder that is missing or cannot be examined reads as exists = false
  // instead of throwing and losing the whole view.
  std::error_code ec;
  v.exists = fs::is_directory(a.dir, ec);
  v.kind = a.app.kind;
  v.from = a.from;
  v.current = t.current && *t.current == a.app.id;
  v.mark = mark_or_null(local, a.app.id);
  // A command with no definition still gets an entry, which is what lets add_offered find it by
  // name and add candidates to it.
  for (std::string_view c : command_names()) v.commands.set(std::string(c), command_view(t, local, scripts, a, c));
  v.preview = json::to_value(a.app.preview);
  v.deploy = a.app.deploy;
  v.scan = json::to_value(a.app.scan);
  return v;
}

}  // namespace

const json::Record<CommandView>& CommandView::json_record() {
  using C = CommandView;
  // The table is built on the first call and shared afterwards. The quoted names are the JSON
  // keys, and add_offered looks up "from", "candidates" and "candidateCount" by the same strings,
  // so a renamed key must change in both places.
  static const auto r = json::record<C>(
      "CommandView", json::field("ref", &C::ref), json::field("how", &C::how), json::field("words", &C::words),
      json::field("from", &C::from), json::field("display", &C::display), json::field("cwd", &C::cwd),
      json::field("guarded", &C::guarded), json::field("guardedNote", &C::guarded_note), json::field("mark", &C::mark),
      json::field("problem", &C::problem), json::field("candidates", &C::candidates),
      json::field("candidateCount", &C::candidate_count));
  return r;
}

const json::Record<AppView>& AppView::json_record() {
  using A = AppView;
  // add_offered reads "folder" and "commands" back out of the finished JSON under these names.
  static const auto r = json::record<A>(
      "AppView", json::field("id", &A::id), json::field("label", &A::label), json::field("folder", &A::folder),
      json::field("dir", &A::dir), json::field("exists", &A::exists), json::field("kind", &A::kind),
      json::field("from", &A::from), json::field("current", &A::current), json::field("mark", &A::mark),
      json::field("commands", &A::commands), json::field("preview", &A::preview), json::field("deploy", &A::deploy),
      json::field("scan", &A::scan));
  return r;
}

const json::Record<TargetsFileView>& TargetsFileView::json_record() {
  using F = TargetsFileView;
  static const auto r =
      json::record<F>("TargetsFileView", json::field("path", &F::path), json::field("absolutePath", &F::absolute_path),
                      json::field("exists", &F::exists), json::field("error", &F::error));
  return r;
}

const json::Record<TargetsView>& TargetsView::json_record() {
  using V = TargetsView;
  // "apps" is the key through which add_offered enters the view; without it that function returns
  // with nothing added.
  static const auto r = json::record<V>(
      "TargetsView", json::field("projectId", &V::project_id), json::field("version", &V::version),
      json::field("file", &V::file), json::field("repository", &V::repository), json::field("root", &V::root),
      json::field("rootFrom", &V::root_from), json::field("scope", &V::scope), json::field("current", &V::current),
      json::field("currentFrom", &V::current_from), json::field("currentProblem", &V::current_problem),
      json::field("folder", &V::folder), json::field("dir", &V::dir), json::field("apps", &V::apps),
      json::field("proposals", &V::proposals), json::field("limits", &V::limits),
      json::field("migrated", &V::migrated), json::field("handWritten", &V::hand_written),
      json::field("confirmed", &V::confirmed), json::field("card", &V::card));
  return r;
}

const json::Record<OfferedCandidate>& OfferedCandidate::json_record() {
  using O = OfferedCandidate;
  static const auto r = json::record<O>(
      "OfferedCandidate", json::field("ref", &O::ref), json::field("file", &O::file),
      json::field("folder", &O::folder), json::field("display", &O::display), json::field("why", &O::why),
      json::field("confidence", &O::confidence), json::field("guarded", &O::guarded));
  return r;
}

const json::Record<DetectedFor>& DetectedFor::json_record() {
  using D = DetectedFor;
  // The key is "for", a reserved word in C++, hence the member's different name.
  static const auto r = json::record<D>("DetectedFor", json::field("for", &D::for_command), json::field("app", &D::app),
                                        json::field("folder", &D::folder), json::field("candidates", &D::candidates),
                                        json::field("limits", &D::limits));
  return r;
}

// File references, typed lines and offered lines all go through this one test. A script reference
// does not: command_view takes the production flag the scan set on the script.
bool is_production_step(std::string_view line_or_path) { return run_scripts::is_production_command(line_or_path); }

std::string unknown_app_error(const ResolvedTargets& t, std::string_view id) {
  std::string ids;
  // The separator goes in front of each id but the first, so web and api read "web, api".
  for (const auto& a : t.apps) ids += (ids.empty() ? "" : ", ") + a.app.id;
  return "no application '" + std::string(id) + "' in this project — it has " + ids;
}

// Gives one entry exactly as view() would show it, without building the rest. The caller brings
// the scripts, and a script reference is looked up among those alone.
json::Value command_entry(const ResolvedTargets& t, const Local& local, const std::vector<DetectedScript>& scripts,
                          const ResolvedApp& a, std::string_view command) {
  return json::to_value(command_view(t, local, scripts, a, command));
}

namespace {

// Works in three steps: find the reference (defined, or the single detected candidate), derive
// display, cwd and guarded from the kind of reference, then decide whether the entry is open and
// needs its candidates. A problem found on the way does not stop it; the entry is returned with
// the problem in it.
CommandView command_view(const ResolvedTargets& t, const Local& local, const std::vector<DetectedScript>& scripts,
                         const ResolvedApp& a, std::string_view command) {
  const std::string cmd(command);
  std::optional<CommandRef> ref;
  if (auto it = a.app.commands.find(cmd); it != a.app.commands.end()) ref = it->second;
  // "file" is only the starting value. It becomes "project" when the project's own list defines
  // this command for the same application id, and is replaced below when there is no reference at
  // all.
  std::string from = "file";
  for (const App& own : local.apps)
    if (own.id == a.app.id && own.commands.contains(cmd)) from = "project";
  // Detection runs for a defined command too, because candidateCount is reported for each entry,
  // and the list itself is needed if the definition turns out to have a problem.
  json::Array candidates = detect_commands(t.root, scripts, a.app.folder, other_folders(t, a), command);
  std::optional<std::string> problem;
  if (!ref) {
    if (candidates.size() == 1) {
      if (const json::Value* r = candidates.front().find("ref")) {
        // The candidate holds its reference as JSON. Wrapping it in a minimal App lets the App
        // reader parse it by the same rules as a defined command; the id and folder are fillers
        // and only the command is read back. If it does not parse, ref stays empty while from is
        // still "detected".
        auto read = json::from_value<App>(json::Value(json::Object{
            {"id", "x"}, {"folder", "."}, {"commands", json::Object{{cmd, *r}}}}));
        if (read && read->commands.contains(cmd)) ref = read->commands.at(cmd);
      }
      from = "detected";
    } else if (candidates.size() > 1) {
      // With two or more candidates ref stays empty, so no display or cwd is derived and the entry
      // waits for a choice.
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
      // A script reference holds only an id, so the rest comes from this scan. The loop does not
      // stop at a match: with a repeated id the last script wins.
      const DetectedScript* found = nullptr;
      for (const auto& d : scripts)
        if (d.id == s->script) found = &d;
      if (found) {
        display = found->display;
        cwd = clean_rel_path(found->folder);
        guarded = found->production;
      } else {
        // The reference is kept, so the reader still sees what was chosen, while display and cwd
        // stay null. The problem makes the entry open, which brings the current candidates along.
        problem = s->script + " is not in the repository any more (renamed or removed) — choose again";
      }
    } else if (const auto* f = std::get_if<FileRef>(&*ref)) {
      display = ref_display(*ref);
      // The working folder is the part before the last slash: "tools/gen/run.py" gives
      // "tools/gen", and "run.py", having no slash, gives ".".
      const auto slash = f->file.rfind('/');
      cwd = clean_rel_path(slash == std::string::npos ? std::string(".") : f->file.substr(0, slash));
      // When the reference names an entry inside the file, that entry is tested instead of the
      // path.
      guarded = is_production_step(f->entry ? *f->entry : f->file);
      // Only success or failure matters here; the built command is dropped and a failure becomes
      // the entry's problem. Inside this statement cmd is that result and hides the command name
      // above.
      if (auto cmd = project_commands::file_entry_command(t.root, f->file, f->entry); !cmd) problem = cmd.error().message;
    } else {
      const auto& c = std::get<TypedRef>(*ref);
      display = c.command;
      // A typed line without a folder of its own runs in the application's folder.
      cwd = clean_rel_path(c.cwd ? *c.cwd : a.app.folder);
      guarded = is_production_step(c.command);
    }
  }
  // A problem opens any entry, a defined one included: from can be "file" and the candidates are
  // still sent. A detected command also stays open, since nobody has chosen it yet.
  const bool open = from == "none" || from == "choose" || from == "detected" || problem;
  CommandView v;
  if (ref) {
    v.ref = ref_value(*ref);
    v.how = std::string(ref_kind(*ref));
    v.words = ref_display(*ref);
  }
  v.from = from;
  v.display = std::move(display);
  v.cwd = std::move(cwd);
  v.guarded = guarded;
  if (guarded) v.guarded_note = std::string(kGuardedNote);
  // The mark of one command, not of the application: for command c of application web the key is
  // "web.c".
  v.mark = mark_or_null(local, a.app.id + "." + cmd);
  v.problem = problem;
  // The count is taken before the move below, because the array's size is not to be relied on
  // after it. An entry that is not open therefore reports a count beside an empty list.
  v.candidate_count = candidates.size();
  if (open) v.candidates = std::move(candidates);
  return v;
}

}  // namespace

// Naming an application narrows the apps list and nothing else; proposals, limits and the card
// state are the same either way. An id that matches no application gives an empty list, not an
// error.
json::Value view(const ResolvedTargets& t, const Local& local, const std::optional<std::string>& app) {
  const RepoScan scan = scan_repository(t.root);
  TargetsView v;
  v.project_id = t.project_id;
  v.version = kVersion;
  // Filled by position, so the values must follow the member order of TargetsFileView: path,
  // absolute_path, exists, error.
  v.file = {std::string(kFileRel), t.file.path.string(), t.file.exists, t.file.error};
  v.repository = t.repository;
  v.root = t.root.string();
  v.root_from = t.root_from;
  v.scope = t.scope;
  v.current = t.current;
  v.current_from = t.current_from;
  v.current_problem = t.current_problem;
  v.folder = t.folder;
  v.dir = t.dir.string();
  // Folders that real definitions already cover. They are gathered before the filter on the name,
  // otherwise a view of one application would propose the folders of the others.
  std::vector<std::string> defined;
  for (const auto& a : t.apps) {
    // An application that is implicit or comes from the scope does not count as defined, so its
    // folder can still be proposed.
    if (a.from != "implicit" && a.from != "scope") defined.push_back(a.app.folder);
    if (!app || *app == a.app.id) v.apps.push_back(app_view(t, local, scan.scripts, a));
  }
  for (const auto& c : scan.candidates) {
    const json::Value* f = c.find("folder");
    // A candidate without a text folder is compared as the empty string and is proposed unless a
    // defined application has an empty folder too.
    const std::string folder = f && f->is_string() ? f->as_string() : std::string();
    if (std::find(defined.begin(), defined.end(), folder) == defined.end()) v.proposals.push_back(c);
  }
  v.limits = scan.limits;
  if (local.migrated) v.migrated = json::to_value(*local.migrated);
  v.hand_written = local.hand_written;
  auto card = local.marks.find("_card");
  // Any one of three is enough: the targets file exists, the project has applications of its own,
  // or the card's mark says "confirmed". A card mark with another value is still sent as card but
  // does not confirm.
  v.confirmed = t.file.exists || !local.apps.empty() || (card != local.marks.end() && card->second.how == "confirmed");
  if (card != local.marks.end()) v.card = json::to_value(card->second);
  return json::to_value(v);
}

// Changes the view in place and skips whatever lacks the expected shape, so a partial view is left
// as it is rather than refused. Each call appends again, so run it once for a view.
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
    // Each offered line goes to the command of that name in each application shown; a name the
    // application has no entry for is passed over.
    for (const auto& [name, line] : offered.commands) {
      json::Value* entry = commands->as_object().find(name);
      if (!entry || !entry->is_object()) continue;
      json::Object& eo = entry->as_object();
      const json::Value* from = eo.find("from");
      const std::string fw = from && from->is_string() ? from->as_string() : "";
      // Looks at from alone. An entry from "file" or "project" gets no offers, even when a problem
      // has opened it.
      if (fw != "detected" && fw != "choose" && fw != "none") continue;
      json::Value* list = eo.find("candidates");
      if (!list || !list->is_array()) continue;
      // Filled by position: ref, file, folder, display, why. The source of the offer stands in the
      // file field, and confidence keeps its default of 0.4.
      OfferedCandidate c{json::Object{{"command", line}}, offered.by, f, line, "offered by " + offered.by};
      c.guarded = is_production_step(line);
      list->as_array().push_back(json::to_value(c));
      // Counted again after the append, so that two detected candidates and one offer give 3. The
      // entry's from and problem stay as they were: "none" remains "none".
      const auto n = static_cast<std::uint64_t>(list->as_array().size());
      eo.set("candidateCount", n);
    }
  }
}

Result<json::Value> detect_for_command(const ResolvedTargets& t, std::string_view command,
                                       const std::optional<std::string>& app) {
  // Tested before the scan, so an unknown command is refused without reading the repository.
  if (!is_command_name(command))
    return fail("'" + std::string(command) + "' is not a command REZ runs — one of " + command_names_joined());
  const RepoScan scan = scan_repository(t.root);
  // Without an application the detection is for the root folder "." and no other folders are named
  // to it.
  std::string folder = ".";
  std::vector<std::string> others;
  if (app) {
    // The id must belong to a resolved application; the refusal lists the ids that do.
    const ResolvedApp* a = t.find(*app);
    if (!a) return fail(unknown_app_error(t, *app));
    folder = a->app.folder;
    others = other_folders(t, *a);
  }
  DetectedFor d{std::string(command), app, folder, detect_commands(t.root, scan.scripts, folder, others, command),
                scan.limits};
  return json::to_value(d);
}

// Empty when the targets cannot be resolved, when no current application is set or found, when it
// is the implicit one, and when the meta itself records no choice. Callers cannot tell these cases
// apart.
std::optional<CurrentApp> current_app(const project::Meta& meta) {
  auto t = resolve::target_working_dir_checked(meta, resolve::WorktreeChoice::none());
  if (!t || !t->current) return std::nullopt;
  const ResolvedApp* a = t->find(*t->current);
  if (!a || a->from == "implicit") return std::nullopt;
  // Only a choice counts: the one application of a project is not chosen.
  if (!meta.targets || !meta.targets->current) return std::nullopt;
  return CurrentApp{a->app.id, shown_label(a->app), a->app.folder, a->dir, 0};
}

// Both variables are set or neither is, so a program may take REZ_APP as a sign that REZ_APP_DIR
// is there.
std::map<std::string, std::string> app_env(const project::Meta& meta) {
  std::map<std::string, std::string> out;
  if (auto app = current_app(meta)) {
    out["REZ_APP"] = app->id;
    out["REZ_APP_DIR"] = app->dir.string();
  }
  return out;
}

// Unresolved targets also give nullopt, the same answer as no limit on the folders.
std::optional<std::vector<std::string>> scan_folders(const project::Meta& meta, std::string_view reader) {
  auto t = resolve::target_working_dir_checked(meta, resolve::WorktreeChoice::none());
  if (!t) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& a : t->apps) {
    if (a.from == "implicit") continue;
    // Any reader name other than "graph" and "components" gets the features list, an unknown one
    // included.
    const auto& list = reader == "graph" ? a.app.scan.graph : reader == "components" ? a.app.scan.components
                                                                                      : a.app.scan.features;
    // An empty list stands for the application's own folder. With web listing "web/src" and api
    // listing nothing, the result is {"web/src", "api"}.
    if (list.empty()) out.push_back(a.app.folder);
    else out.insert(out.end(), list.begin(), list.end());
  }
  // A single "." already covers the repository, so the other folders no longer narrow anything.
  // Only implicit applications leave the list empty, with the same outcome.
  if (out.empty() || std::find(out.begin(), out.end(), ".") != out.end()) return std::nullopt;
  return out;
}

}  // namespace rez::targets
