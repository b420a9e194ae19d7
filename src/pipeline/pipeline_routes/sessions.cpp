// The manual-test session routes: the list and one session, a step's
// verdict, screenshots the caller has, the decision with the release
// workflow's start, the start again after a refusal, the cancel, and the
// test flows kept and run.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "pipeline/pipeline_routes/answer.hpp"
#include "pipeline/pipeline_routes/bodies.hpp"
#include "pipeline/pipeline_routes/releases.hpp"
#include "pipeline/pipeline_routes/sessions.hpp"
#include "pipeline/session_shots/session_shots.hpp"
#include "pipeline/spec/spec.hpp"
#include "pipeline/test_sessions/open_run.hpp"
#include "pipeline/test_sessions/steps.hpp"
#include "pipeline/test_sessions/test_sessions.hpp"
#include "proc/launch/spawn.hpp"
#include "project/project_store/project.hpp"
#include "repo/resolve/repo_report.hpp"
#include "service/actor_slots/actor_slots.hpp"
#include "sync/keys/keys.hpp"
#include "terminals/child_env/env_rules.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::pipeline_routes {

namespace {

namespace fs = std::filesystem;
using SessionAnswer = Result<json::Value, api::Failure>;

// Folds two result shapes into one answer: a bare Session, or a struct with a session member. The
// choice must be made by if constexpr, because r->session would not compile for a bare Session.
template <class T>
SessionAnswer session_answer(const Result<T>& r) {
  if (!r) return failed(r.error().message);
  if constexpr (std::is_same_v<T, test_sessions::Session>) return test_sessions::answer(*r);
  else return test_sessions::answer(r->session);
}

const fs::path& root_of(api::Context& cx) { return cx.state().root; }

// Finds the checkout by project id for the flow handlers; a failed lookup and a failed path
// resolution both come back as a ready Failure.
Result<fs::path, api::Failure> checkout_of(api::Context& cx, std::string_view project_id) {
  auto p = project_reads::get(cx.state().root, project_id);
  if (!p) return failed(std::move(p.error().message));
  auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, p->meta.id);
  if (!repo) return failed(std::move(repo.error().message));
  return std::move(*repo);
}

}  // namespace

namespace {

// Lists the open sessions first and, within each group, those stored later first. The reversal
// must come before the partition, and the partition must be stable, or that order would be lost.
// With 1 open, 2 closed, 3 open and 4 closed in the file, the reversal gives 4, 3, 2, 1 and the
// answer is 3, 1, 4, 2.
SessionAnswer list_sessions(api::Context& cx, const api::Project& project) {
  auto file = test_sessions::load_all(root_of(cx), project.id);
  if (!file) return failed(file.error().message);
  std::vector<test_sessions::Session>& all = file->sessions;
  std::reverse(all.begin(), all.end());
  std::stable_partition(all.begin(), all.end(), [](const test_sessions::Session& s) { return s.status == "open"; });
  json::Array out;
  for (const auto& s : all) out.push_back(test_sessions::answer(s));
  return json::Value(json::Object{{"sessions", std::move(out)}});
}

SessionAnswer get_session(api::Context& cx, const api::Project& project, const api::Param<"sid">& sid) {
  return session_answer(test_sessions::get(root_of(cx), project.id, sid.value));
}

// The name passed along with the verdict comes from actor::current_name(), not from the body.
SessionAnswer mark_step(api::Context& cx, const MarkBody& body, const api::Project& project, const api::Param<"sid">& sid) {
  return session_answer(
      test_sessions::mark(root_of(cx), project.id, sid.value, body.item, body.status, body.note, actor::current_name()));
}

SessionAnswer attach_shot(api::Context& cx, const ShotBody& body, const api::Project& project, const api::Param<"sid">& sid) {
  // Blanks around the text are trimmed, but a "data:" prefix is not stripped here, so the client
  // has to send plain padded base64. The decoded bytes must then pass the PNG check before the
  // store sees them.
  auto bytes = keys::from_base64(text::trim(body.png), /*padded=*/true);
  if (!bytes) return failed("png is not base64");
  if (auto ok = session_shots::check_png(*bytes); !ok) return failed(ok.error().message);
  return session_answer(test_sessions::attach_shot(root_of(cx), project.id, sid.value, body.item, *bytes));
}

SessionAnswer finish_session(api::Context& cx, const FinishBody& body, const api::Project& project,
                      const api::Param<"sid">& sid) {
  // Checked up front because the verdict shrinks to one bool below, where a misspelt "pas" would
  // count as a fail.
  if (body.verdict != "pass" && body.verdict != "fail")
    return failed("verdict must be 'pass' or 'fail', not '" + body.verdict + "'");
  const bool pass = body.verdict == "pass";
  // Only a pass is held to the window, as it goes on to dispatch_release below; a fail is recorded
  // without this check.
  if (pass)
    if (auto refused = api::window_only(
            "passing a manual test (an agent records each step with rez_test_mark and tells the tester) is the human's "
            "act — an agent can dry-run it (dryRun: true) and tell the person what it would do"))
      return std::unexpected(api::Failure(std::move(*refused)));
  auto decided = test_sessions::finish(root_of(cx), project.id, sid.value, pass, body.note.value_or(""), actor::current_name());
  if (!decided) return failed(decided.error().message);
  test_sessions::Session last = std::move(decided->session);
  json::Value release = std::move(decided->release);
  if (pass) {
    // The verdict is decided before the release workflow is started. If the start fails, the
    // request fails too, and the resume route makes this same call again without asking for a new
    // verdict.
    auto resumed = test_sessions::dispatch_release(root_of(cx), project.id, sid.value);
    if (!resumed) return failed(resumed.error().message);
    // The session from the dispatch replaces the one from the decision, so the answer shows the
    // state after the start; "release" still comes from the decision.
    last = std::move(*resumed);
  }
  return json::Value(json::Object{{"session", test_sessions::answer(last)}, {"release", std::move(release)}});
}

SessionAnswer resume_session(api::Context& cx, const api::Project& project, const api::Param<"sid">& sid) {
  return session_answer(test_sessions::dispatch_release(root_of(cx), project.id, sid.value));
}

SessionAnswer cancel_session(api::Context& cx, const api::Project& project, const api::Param<"sid">& sid) {
  return session_answer(test_sessions::cancel(root_of(cx), project.id, sid.value));
}

SessionAnswer keep_flow(api::Context& cx, const FlowBody& body, const api::Project& project, const api::Param<"sid">& sid) {
  auto repo = checkout_of(cx, project.id);
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto saved = test_sessions::save_flow(root_of(cx), project.id, sid.value, *repo, body.kind, body.name, body.content,
                                        body.overwrite);
  if (!saved) return failed(saved.error().message);
  auto doc = pipeline_spec::load(*repo);
  // The flow is saved by now, so a document that does not load must not fail the request.
  // tests_off is true only for a document that loads, exists and has its tests stage switched off.
  const bool tests_off = doc && *doc && !(*doc)->stages.tests.enabled;
  return json::Value(json::Object{
      {"path", saved->path},
      {"session", test_sessions::answer(saved->session)},
      {"hint", tests_off ? "Switch the tests stage on in Ship > Pipeline so the pipeline runs this flow every time."
                         : "The tests stage runs flows from this folder."}});
}

constexpr std::chrono::seconds kFlowLimit{300};
// Limits the answer, not the capture: the whole output is collected first and then cut to its last
// 8192 bytes.
constexpr std::size_t kTailBytes = 8192;

SessionAnswer run_flow(api::Context& cx, const FlowRunBody& body, const api::Project& project, const api::Param<"sid">& sid) {
  // The session is looked up only to fail early when it does not exist. Nothing in this handler
  // writes the run's outcome back to it.
  if (auto s = test_sessions::get(root_of(cx), project.id, sid.value); !s) return failed(s.error().message);
  auto repo = checkout_of(cx, project.id);
  if (!repo) return std::unexpected(std::move(repo.error()));
  // The command must have at least one element, since front() and begin() + 1 are undefined on an
  // empty vector. The first element is the program and the rest are its arguments: {"tool",
  // "test", "a"} runs tool with test and a.
  auto argv = test_sessions::flow_command(*repo, body.path);
  if (!argv) return failed(argv.error().message);
  // Argument list only, in a group of its own that the limit ends whole;
  // the service's secrets stay out of the child's environment.
  launch::Command cmd(argv->front(), std::vector<std::string>(argv->begin() + 1, argv->end()));
  // Relative paths in the command and in the flow resolve against the checkout, not the service's
  // own folder.
  cmd.cwd = *repo;
  cmd.new_session = true;
  for (std::string& name : terminal_scope::stripped_names(terminal_scope::env_rules())) cmd.remove_env(std::move(name));
  launch::RunLimits limits;
  limits.timeout = kFlowLimit;
  limits.end_job_on_exit = true;
  // The steady clock is not moved by changes to the system time, so the duration cannot come out
  // negative.
  const auto started = std::chrono::steady_clock::now();
  auto ran = launch::run(std::move(cmd), limits);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // A command that could not be run still gets a normal answer with the same keys as a finished
  // run: the exit code is null and the reason stands in "tail".
  if (!ran)
    return json::Value(json::Object{{"path", body.path}, {"exitCode", nullptr}, {"passed", false},
                                    {"durationMs", ms.count()}, {"timedOut", false}, {"tail", ran.error()}});
  // All of stdout comes before all of stderr, and the cut keeps the end. With 2000 bytes of stdout
  // and 8192 of stderr, only stderr is left in the tail.
  std::string output = ran->out + ran->err;
  if (output.size() > kTailBytes) output = output.substr(output.size() - kTailBytes);
  // The exit code counts only for a normal exit within the limit; otherwise it is sent as null. A
  // run that hit the limit therefore never passes, whatever code its status holds.
  const bool exited = ran->status.exited && !ran->timed_out;
  return json::Value(json::Object{{"path", body.path},
                                  {"exitCode", exited ? json::Value(ran->status.code) : json::Value()},
                                  {"passed", exited && ran->status.code == 0},
                                  {"durationMs", ms.count()},
                                  {"timedOut", ran->timed_out},
                                  {"tail", std::move(output)}});
}

}  // namespace

// ":sid" has to match the api::Param<"sid"> that the session handlers take.
void session_routes(api::Routes& routes) {
  routes.get("/api/projects/:id/pipeline/sessions", &list_sessions);
  routes.get("/api/projects/:id/pipeline/sessions/:sid", &get_session);
  routes.post("/api/projects/:id/pipeline/sessions/:sid/mark", &mark_step);
  routes.post("/api/projects/:id/pipeline/sessions/:sid/shot", &attach_shot);
  routes.post("/api/projects/:id/pipeline/sessions/:sid/finish", &finish_session);
  routes.post("/api/projects/:id/pipeline/sessions/:sid/resume", &resume_session);
  routes.post("/api/projects/:id/pipeline/sessions/:sid/cancel", &cancel_session);
  routes.post("/api/projects/:id/pipeline/sessions/:sid/flows", &keep_flow);
  routes.post("/api/projects/:id/pipeline/sessions/:sid/flows/run", &run_flow);
}

}  // namespace rez::pipeline_routes
