/*
 * Turns a preview request into a folder and a command without starting anything. resolve_app picks
 * the application, default_command derives what it runs, and plan_preview joins the two with what
 * the request's body names. appdir_document takes the same two steps but reports a failure as data
 * instead of returning it. Nothing is cached here, so each call works from the meta and the disk
 * as they are then.
 */
#include "terminals/previews/plan.hpp"

#include <system_error>

#include "base/text/text.hpp"
#include "files/run_scripts/discover.hpp"
#include "project/targets/commands.hpp"
#include "repo/resolve/repo_report.hpp"
#include "repo/resolve/targets.hpp"
#include "terminals/previews/queries.hpp"
#include "terminals/previews/resolve.hpp"

namespace rez::previews {

namespace fs = std::filesystem;

namespace {

bool has_repository(const project::Meta& meta) { return meta.repo && !text::trim(*meta.repo).empty(); }

// The repository folder when the project names one that is usable.
std::optional<std::string> repo_folder(const project::Meta& meta) {
  if (!has_repository(meta)) return std::nullopt;
  auto r = resolve::project_repo_path(meta.repo, meta.working_dir, meta.id);
  // A relative path counts as no repository, since its meaning would depend on the process's
  // working folder.
  if (!r || !fs::path(*r).is_absolute()) return std::nullopt;
  return *r;
}

AppChoice of_target(const resolve::ResolvedTargets& t, const resolve::ResolvedApp& a) {
  AppChoice c{a.app.id, a.dir, "target", a.app.preview.url, std::nullopt, std::nullopt};
  // A run command that cannot be prepared does not fail the choice: the message is kept, and a
  // start that names its own command or script still works.
  if (auto run = targets::run_script(t, a); !run) {
    c.run_target_problem = run.error().message;
  } else {
    c.run_target = std::move(*run);
  }
  return c;
}

// The text as a quoted literal: a"b becomes "a\"b".
std::string quoted_escaped(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

Result<AppChoice> resolve_app(const fs::path& root, const project::Meta& meta,
                                           const std::optional<std::string>& requested) {
  // A requested name either resolves or fails; it never falls through to the defaults below, so a
  // mistyped name cannot start another application.
  if (requested) {
    if (!has_repository(meta)) return std::unexpected("this project has no repository, so it has no application '" + *requested + "'");
    auto t = resolve::target_working_dir_checked(meta, resolve::WorktreeChoice::none());
    if (!t) return std::unexpected(t.error().message);
    if (const auto* a = t->find(*requested)) return of_target(*t, *a);
    std::string names;
    for (const auto& a : t->apps) names += (names.empty() ? "" : ", ") + a.app.id;
    return std::unexpected("no application '" + *requested + "' in this project — it has " +
                           (names.empty() ? std::string("none") : names));
  }
  // The override wins over the targets and carries no application id or address.
  if (meta.app_dir && !text::trim(*meta.app_dir).empty()) {
    const auto f = app_folder(root, meta.id, meta.app_dir, std::nullopt);
    return AppChoice{std::nullopt, f.dir, f.source, std::nullopt, std::nullopt, std::nullopt};
  }
  // Targets that fail to resolve, or have no current application, are no error here; the choice
  // moves on to the folder lookup.
  if (has_repository(meta))
    if (auto t = resolve::target_working_dir_checked(meta, resolve::WorktreeChoice::none()); t && t->current)
      if (const auto* a = t->find(*t->current)) return of_target(*t, *a);
  const auto f = app_folder(root, meta.id, std::nullopt, repo_folder(meta));
  return AppChoice{std::nullopt, f.dir, f.source, std::nullopt, std::nullopt, std::nullopt};
}

Result<ScriptCommand> default_command(const AppChoice& choice) {
  // The kept problem is reported before the development command is considered, so a broken target
  // is not silently replaced by it.
  if (choice.run_target_problem) return std::unexpected(*choice.run_target_problem);
  // A run target with an empty argv counts as none and leads to the development command.
  if (const auto& run = choice.run_target; run && !run->argv.empty()) {
    if (auto refusal = run_scripts::guarded_refusal(*run))
      return std::unexpected("the preview command '" + run->display + "' " + *refusal);
    // A target naming a run script that sets its own shell or variables.
    if (run_scripts::needs_run_tab(*run))
      return std::unexpected("the preview command '" + run->display +
                             "' needs its own shell or environment, which a Run tab sets up and the preview does not — "
                             "run it there, or type the command on the chip");
    // The target's own cwd goes before the application's folder.
    return ScriptCommand{run->cwd ? fs::path(*run->cwd) : choice.dir, run->argv};
  }
  auto c = dev_command(choice.dir, bun_program());
  if (!c) return std::unexpected(c.error());
  return ScriptCommand{choice.dir, std::move(*c)};
}

Result<Plan> plan_preview(const fs::path& root, const project::Meta& meta, const PreviewBody& body) {
  auto choice = resolve_app(root, meta, body.app);
  if (!choice) return std::unexpected(choice.error());
  std::error_code ec;
  // With the error code, a folder that cannot be examined is refused like a missing one instead of
  // throwing.
  if (!fs::is_directory(choice->dir, ec))
    return std::unexpected("no such app directory: " + choice->dir.string() +
                           " — build the app there first, or point the project elsewhere via POST /api/projects/" +
                           meta.id + "/appdir");
  if (body.command && body.script) return std::unexpected(std::string("pass `command` or `script`, not both"));
  // The plan starts in the application's folder; a script or the default command replaces it
  // below, an explicit command keeps it.
  Plan plan{{}, choice->dir, choice->app, choice->url};
  if (body.script) {
    auto s = script_command(choice->dir, *body.script);
    if (!s) return std::unexpected(s.error());
    plan.command = std::move(s->argv);
    plan.dir = std::move(s->dir);
  } else if (body.command) {
    // Only the program must not be empty: {""} is refused, {"ls", ""} passes.
    if (body.command->empty() || body.command->front().empty())
      return std::unexpected(std::string("`command` is the program and its arguments, and it is empty"));
    plan.command = *body.command;
  } else {
    auto c = default_command(*choice);
    if (!c) return std::unexpected(c.error());
    plan.command = std::move(c->argv);
    plan.dir = std::move(c->dir);
  }
  return plan;
}

json::Value appdir_document(const fs::path& root, const project::Meta& meta) {
  auto choice = resolve_app(root, meta, std::nullopt);
  // Without a name the choice never fails; the default folder stands in.
  const AppChoice c =
      choice ? *choice : AppChoice{std::nullopt, root / meta.id / "app", "default", std::nullopt, std::nullopt, std::nullopt};
  std::error_code ec;
  const bool exists = fs::is_directory(c.dir, ec);
  json::Value command, problem;
  // One of command and problem is filled and the other stays null, even when the folder does not
  // exist.
  if (auto cmd = default_command(c)) {
    json::Array argv;
    for (auto& a : cmd->argv) argv.emplace_back(a);
    command = json::Value(std::move(argv));
  } else {
    problem = json::Value(cmd.error().message);
  }
  json::Array dev;
  // A missing folder gives an empty list.
  if (exists)
    for (const auto& s : run_scripts::dev_scripts(c.dir)) dev.push_back(run_scripts::to_json(s));
  return json::Value(json::Object{{"dir", c.dir.string()},
                                  {"exists", exists},
                                  {"source", c.source},
                                  {"command", std::move(command)},
                                  {"commandProblem", std::move(problem)},
                                  {"devScripts", json::Value(std::move(dev))},
                                  {"target", resolve::target_view(meta)}});
}

Result<json::Value> appdir_value(const std::optional<std::string>& dir) {
  if (!dir) return json::Value();
  // The trimmed text is what is checked and stored: " /srv/app " gives "/srv/app".
  const std::string d(text::trim(*dir));
  if (d.empty()) return json::Value();
  if (!fs::path(d).is_absolute()) return std::unexpected("appDir must be an absolute path, got " + quoted_escaped(d));
  return json::Value(d);
}

}  // namespace rez::previews
