/*
 * Answers for a project's checks over HTTP: runs a declared check, lists the checks with their
 * runs, and reads what is ticked in the guide. The two run handlers load the project together with
 * the process it follows, then find its repository. run_check opens the run with start_declared in
 * the request, so refusals are answered at once, and leaves finish_declared to a thread that hands
 * its result back through a shared promise. Each handler gives a JSON value or an api::Failure
 * holding the status and the sentence.
 */
#include "planning/checks/routes.hpp"

#include <future>
#include <memory>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "planning/process_status/process.hpp"
#include "planning/verify/check_launch.hpp"
#include "planning/verify/check_start.hpp"
#include "proc/launch/spawn.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/project_store/project.hpp"
#include "repo/git/run.hpp"
#include "repo/resolve/repo_report.hpp"
#include "repo/resolve/targets.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::checks {

namespace {

namespace fs = std::filesystem;
using Reply = Result<json::Value, api::Failure>;

// A worktree that is absent or blank stands for the repository itself.
struct CheckRunBody {
  std::string check_id;
  std::optional<std::string> worktree;
  static const json::Record<CheckRunBody>& json_record();
};

const json::Record<CheckRunBody>& CheckRunBody::json_record() {
  using R = CheckRunBody;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto r =
      json::record<R>("CheckRunBody", json::field("checkId", &R::check_id), json::field("worktree", &R::worktree));
  return r;
}

// The status follows from the wording of the error, so rewording a store's message can change what
// the client receives.
constexpr api::StatusRule kCheckRunRules[] = {{"no such", 404}, {"No such file", 404}};

api::Failure check_routes_error(const std::string& sentence) {
  return api::error_body(api::status_by(sentence, kCheckRunRules), sentence);
}

// The project with the process it follows (its own, else the inherited one).
Result<project::Project, api::Failure> check_routes_project(const fs::path& root, std::string_view id) {
  auto p = project::get(root, id);
  if (!p) return std::unexpected(check_routes_error(p.error().message));
  auto eff = process_status::effective(root, id);
  if (!eff) return std::unexpected(check_routes_error(eff.error().message));
  // Replaced in this loaded copy, so that check_by_id and checks_view also find checks the project
  // inherits.
  p->process = eff->spec;
  return std::move(*p);
}

// The folder a run goes in: the repository, or one of its current worktrees.
Result<fs::path, api::Failure> check_routes_folder(const project::Project& p, const std::optional<std::string>& worktree) {
  auto repo = resolve::project_repo_path(p.meta.repo, p.meta.working_dir, p.meta.id);
  if (!repo) return std::unexpected(check_routes_error(repo.error().message));
  if (!worktree) return fs::path(*repo);
  std::error_code ec;
  // With the error code given, a path that cannot be examined counts as no directory and does not
  // throw.
  if (!fs::is_directory(*worktree, ec))
    return std::unexpected(api::error_body(400, "'" + *worktree + "' is not a directory that exists"));
  // If git cannot be run or fails, the loop is skipped and the folder is refused below as not a
  // current worktree.
  auto out = git::run(fs::path(*repo), {"worktree", "list", "--porcelain"}, git::kQueryLimit);
  // Both sides are made canonical, so a path through a symbolic link or ".." still matches the one
  // git prints.
  const auto want = fs::weakly_canonical(*worktree, ec);
  if (out && out->success)
    for (std::string_view rest = out->stdout_bytes; !rest.empty();) {
      // In the porcelain format each worktree starts with a line "worktree <path>"; the path
      // begins after those 9 characters. A last line without a newline is taken whole and ends the
      // loop.
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.starts_with("worktree ") && fs::weakly_canonical(fs::path(line.substr(9)), ec) == want) return want;
    }
  return std::unexpected(api::error_body(400, "'" + *worktree + "' is not a current worktree of this project's repository"));
}

Reply run_check(api::Context& cx, const CheckRunBody& body, const api::Project& ap) {
  const fs::path root = cx.state().root;
  auto p = check_routes_project(root, ap.id);
  if (!p) return std::unexpected(p.error());
  std::optional<std::string> worktree;
  // A blank text must become no worktree here, or the folder lookup would refuse it as no
  // directory.
  if (body.worktree && !text::trim(*body.worktree).empty()) worktree = std::string(text::trim(*body.worktree));
  // An undeclared check is named before anything else is looked at.
  if (auto check = check_by_id(*p, body.check_id); !check) return std::unexpected(api::error_body(404, check.error().message));
  auto folder = check_routes_folder(*p, worktree);
  if (!folder) return std::unexpected(folder.error());
  // Opened before the thread starts, so a check that is already running is refused with its own
  // status, such as 409.
  auto started = start_declared(root, *p, body.check_id, *folder, worktree);
  if (!started) return std::unexpected(api::error_body(static_cast<std::uint16_t>(started.error().status), started.error().message));
  // The run goes on on a thread of its own; the answer waits for it 25 s.
  auto done = std::make_shared<std::promise<Result<CheckRun>>>();
  // The promise is shared with the thread, so it outlives this handler when the wait runs out.
  // Dropping a future made from a promise does not block, so the answer is not held up.
  auto finished = done->get_future();
  // The thread captures copies and takes nothing from cx or body, as it may still run after the
  // request has been answered.
  runtime_threads::start_thread("check-run", [root, s = *started, done] {
    done->set_value(finish_declared(root, s, std::chrono::minutes(10), "Rez check"));
  });
  // After 25 s the answer holds the run as it was when started; the client follows it with GET.
  if (finished.wait_for(std::chrono::seconds(25)) != std::future_status::ready)
    return json::Value(json::Object{{"run", json::to_value(started->run)}});
  auto run = finished.get();
  // This is a failure to finish the run. A check that ends with a non-zero code arrives here as a
  // successful result.
  if (!run) return std::unexpected(api::error_body(500, run.error().message));
  return json::Value(json::Object{{"run", json::to_value(*run)}});
}

Reply check_runs(api::Context& cx, const api::Project& ap) {
  const fs::path root = cx.state().root;
  auto p = check_routes_project(root, ap.id);
  if (!p) return std::unexpected(p.error());
  // Stays empty when the repository cannot be resolved or is not an absolute path; the view is
  // built all the same.
  std::optional<fs::path> repo;
  if (auto r = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, p->meta.id); r && fs::path(*r).is_absolute())
    repo = fs::path(*r);
  auto view = checks_view(root, *p, repo);
  if (!view) return std::unexpected(check_routes_error(view.error().message));
  view->as_object().set("target", resolve::target_view(p->meta));
  return std::move(*view);
}

// GET /api/projects/:id/checks: everything ticked in the guide, by block or
// item id, in the order of the ids.
Reply ticked_checks(api::Context& cx, const api::Project& ap) {
  const fs::path root = cx.state().root;
  // The state loaded below is used without an error test, so an unknown project has to be refused
  // here.
  if (auto p = project::get(root, ap.id); !p) return std::unexpected(check_routes_error(p.error().message));
  json::Object ticks;
  for (const auto& [id, ticked] : project_state::load(root, ap.id).checks) ticks.push_back(id, ticked);
  return json::Value(json::Object{{"checks", std::move(ticks)}});
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/checks", &ticked_checks);
  routes.post("/api/projects/:id/check-runs", &run_check);
  routes.get("/api/projects/:id/check-runs", &check_runs);
  // Ticking and unticking come with the project views and the record routes.
  routes.later({"POST /api/projects/:id/checks"}, "API handlers: project views and record routes");
}

}  // namespace rez::checks
