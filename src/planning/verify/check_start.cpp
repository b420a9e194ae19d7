/*
 * Takes a declared check from request to recorded result, and builds the view that shows all
 * declared checks. Starting and finishing are two calls: the first does every refusable step and
 * hands back the opened run with its command and environment, the second executes that command and
 * closes the run. The steps that can refuse for a missing check, a busy check, an unresolved
 * command or its environment come before the run is opened, so such refusals leave no run behind.
 * Both halves share the stored runs document and the project's changelog.
 */
#include "planning/verify/check_start.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "planning/verify/check_exec.hpp"
#include "planning/verify/check_launch.hpp"
#include "proc/launch/spawn.hpp"
#include "project/changelog/changelog.hpp"
#include "files/run_scripts/discover.hpp"
#include "repo/git/run.hpp"

namespace rez::checks {

namespace fs = std::filesystem;

namespace {

// The folder's HEAD commit, when it has one.
std::optional<std::string> start_head(const fs::path& folder) {
  // With --verify -q, git fails quietly in a folder without a commit or repository, which becomes
  // "no head" here. The ten seconds bound how long a start can wait on git.
  auto out = git::output_with(folder, {"rev-parse", "--verify", "-q", "HEAD"}, std::chrono::seconds(10));
  if (!out || !out->ok) return std::nullopt;
  std::string head(text::trim(out->text));
  if (head.empty()) return std::nullopt;
  return head;
}

// A run script as the checks view lists a candidate.
json::Value start_summary(const run_scripts::RunScript& s) {
  const std::string& id = s.id;
  const auto a = id.find(':'), b = id.rfind(':');
  // The id is cut at its first and last colon: "package.json:apps/web:test" gives source
  // "package.json" and path "apps/web". Without a colon the script's own source is used, and with
  // fewer than two the path is ".".
  const std::string source = a == std::string::npos ? s.source : id.substr(0, a);
  const std::string path = a == std::string::npos || a == b ? std::string(".") : id.substr(a + 1, b - a - 1);
  return json::Value(json::Object{{"id", id},
                                  {"source", source},
                                  {"path", path},
                                  {"name", run_scripts::name_of_id(id)},
                                  {"label", s.label},
                                  {"display", s.display},
                                  {"kind", s.kind}});
}

std::string start_relative(const fs::path& repo, const std::string& cwd) {
  std::error_code ec;
  auto rel = fs::relative(cwd, repo, ec);
  // A folder outside the repository is shown as it was given instead of as a climb through "..".
  // For a repository at /r, /r/apps/web becomes "apps/web" and /r itself ".".
  if (ec || rel.empty() || rel.string().starts_with("..")) return cwd;
  return rel == "." ? std::string(".") : rel.generic_string();
}

}  // namespace

Result<Started, StartRefusal> start_declared(const fs::path& root, const project::Project& project,
                                             std::string_view check_id, const fs::path& folder,
                                             const std::optional<std::string>& worktree, bool orchestration) {
  const std::string pid = project.meta.id;
  auto refuse = [](unsigned status, std::string message) {
    return std::unexpected(StartRefusal{status, std::move(message)});
  };
  auto check = check_by_id(project, check_id);
  if (!check) return refuse(404, check.error().message);
  // Checked before the command is resolved, so a busy check answers 409 even when its script can
  // no longer be found.
  auto running = find_running(root, pid, check_id);
  if (!running) return refuse(400, running.error().message);
  if (*running)
    return refuse(409, "check '" + std::string(check_id) + "' is already running as " + (*running)->id +
                           " — poll GET /api/projects/:id/check-runs until it finishes");
  auto launch = resolve_command(check_id, *check, project.meta, folder);
  if (!launch) return refuse(404, launch.error().message);
  auto env = run_scripts::vault_env(*launch, launch->cwd.value_or(std::string()), pid);
  if (!env) return refuse(400, env.error().message);
  auto begun = begin_run(root, pid, NewRun{std::string(check_id), run_kind(*check, *launch), launch->id, launch->display,
                                           worktree});
  if (!begun) return refuse(400, begun.error().message);
  // The head is extra information: when git gives none or it cannot be saved, the run goes on
  // without it. The returned copy gets the head only once the stored run has it, so the two agree.
  if (auto head = start_head(folder)) {
    if (set_run_head(root, pid, begun->id, head)) begun->head = head;
  }
  json::Object logged_args{{"checkId", std::string(check_id)}, {"runId", begun->id}, {"script", launch->id}};
  if (orchestration) logged_args.push_back("orchestration", true);
  if (auto logged = changelog::append(root, pid, "check_run", json::Value(std::move(logged_args)));
      !logged && !orchestration) {
    // The opened run is closed before the refusal: left open, it would
    // keep every later run of the check busy.
    (void)finish_run(root, pid,
                     FinishedRun{begun->id, {"the check did not start: " + logged.error().message}, std::nullopt, 0});
    return refuse(400, logged.error().message);
  }
  // Set on the returned copy only; begin_run has already saved the run without the mark, and later
  // loads work it out again.
  begun->still_running = true;
  return Started{pid, std::move(*begun), std::move(*launch), std::move(*env)};
}

Result<CheckRun> finish_declared(const fs::path& root, const Started& s, std::chrono::milliseconds limit,
                                 std::string_view label) {
  // Blocks until the command ends or the limit cuts it off. A failing command is still a
  // successful result here, with its verdict in exit_code; an error means the run could not be
  // recorded.
  const auto outcome = execute(limit, s.launch.argv, s.launch.cwd.value_or(std::string()), s.env, false, label);
  auto finished =
      finish_run(root, s.project, FinishedRun{s.run.id, outcome.tail, outcome.exit_code, outcome.duration_ms});
  // Returning here keeps "check_done" out of the changelog for a run whose end was not stored.
  // Once it is stored, a failed changelog entry does not change the answer.
  if (!finished) return finished;
  (void)changelog::append(
      root, s.project, "check_done",
      json::Value(json::Object{{"runId", s.run.id},
                               {"exitCode", outcome.exit_code ? json::Value(static_cast<std::int64_t>(*outcome.exit_code))
                                                              : json::Value()}}));
  return finished;
}

Result<json::Value> checks_view(const fs::path& root, const project::Project& project,
                                const std::optional<fs::path>& repo) {
  auto runs = load_runs(root, project.meta.id);
  if (!runs) return std::unexpected(runs.error());
  std::vector<run_scripts::RunScript> scripts;
  if (repo) scripts = runnable_scripts(project.meta, *repo);
  json::Object checks;
  if (project.process)
    for (const auto& [id, spec] : project.process->checks) {
      const CheckRun* last = nullptr;
      for (const auto& r : runs->runs)
        if (r.check_id == id) last = &r;
      json::Value problem, candidates, what;
      if (repo) {
        auto launch = resolve_command(id, spec, project.meta, *repo);
        if (!launch) {
          problem = launch.error().message;
          // Candidates are offered only when the name or kind fits several scripts. A guarded
          // script or one that is not found gives a problem with null candidates.
          if (auto pick = pick_script(scripts, spec); pick.kind == Pick::Kind::Several) {
            json::Array list;
            for (const auto& c : pick.scripts) list.push_back(start_summary(c));
            candidates = json::Value(std::move(list));
          }
        } else {
          what = json::Value(json::Object{
              {"id", launch->id}, {"display", launch->display}, {"folder", start_relative(*repo, launch->cwd.value_or(std::string()))}});
        }
      }
      // A passing last run does not count while the command no longer resolves. Without a
      // repository nothing is resolved, so the last run alone decides. This must be worked out
      // before problem is moved into the entry below.
      const bool green = problem.is_null() && last && last->finished_at && last->exit_code == 0;
      json::Object entry;
      entry.push_back("spec", json::to_value(spec));
      entry.push_back("last", last ? json::to_value(*last) : json::Value());
      entry.push_back("green", green);
      entry.push_back("problem", std::move(problem));
      entry.push_back("candidates", std::move(candidates));
      // Inside an entry "runs" is the command the check runs; the outer "runs" is the list of
      // recorded runs.
      entry.push_back("runs", std::move(what));
      checks.push_back(id, json::Value(std::move(entry)));
    }
  json::Array all;
  for (auto it = runs->runs.rbegin(); it != runs->runs.rend(); ++it) all.push_back(json::to_value(*it));
  return json::Value(json::Object{{"checks", json::Value(std::move(checks))}, {"runs", json::Value(std::move(all))}});
}

}  // namespace rez::checks
