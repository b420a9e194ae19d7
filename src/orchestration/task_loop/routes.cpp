// The task loop routes: read a loop, start, report done, stop and answer a
// loop's gate, list loops and templates. Every failure is {"error"} under
// 404 ("no such"), 409 ("already running") or 400.
#include "orchestration/task_loop/routes.hpp"

#include "orchestration/task_loop/seat_start.hpp"
#include "orchestration/task_loop/stages.hpp"
#include "orchestration/task_loop/task_loop.hpp"
#include "planning/interactive_cards/status_list.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/gate/gate.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "project/project_store/project.hpp"

namespace rez::task_loop {

namespace {

using Answer = Result<json::Value, api::Failure>;

// The status comes from the wording alone, so rewording an error in the functions called here can
// change the HTTP status. "no such project: p9" gives 404. "no such" is looked for first and wins
// if both phrases occur.
api::Failure loop_failure(std::string sentence) {
  std::uint16_t status = 400;
  if (sentence.find("no such") != std::string::npos) status = 404;
  else if (sentence.find("already running") != std::string::npos) status = 409;
  return api::error_body(status, std::move(sentence));
}

// Passes a value through and turns an error into the routes' failure form, so that the handlers
// can return it directly.
template <class T>
Result<T, api::Failure> loop_result(Result<T> r) {
  if (!r) return std::unexpected(loop_failure(std::move(r.error().message)));
  return std::move(*r);
}

Where where(api::Context& cx, std::string_view project) { return Where{cx.state().root, std::string(project)}; }

// Decided from the actor of the call, not from anything in the body, so a caller cannot claim it
// by sending a field.
bool person_in_window(const api::Context& cx) {
  return actor::is_window(cx.call().actor);
}

// The run the call was made under, or none when the actor has no run. The start routes hand it on
// as the request's `grant`.
std::optional<std::string> request_run(const api::Context& cx) {
  if (const auto& run = cx.call().actor.run) return run->run;
  return std::nullopt;
}

// ---------------------------------------------------------------- bodies

struct LoopStartBody {
  std::optional<std::string> from;
  // These initial values count when the body is blank, because then no JSON is read at all. They
  // must stay equal to the `defaults_to` values below, or a blank body and `{}` would behave
  // differently.
  bool spawn = true, autorun = true;
  std::optional<std::string> template_id;
  static const json::Record<LoopStartBody>& json_record() {
    // Built on the first call and shared afterwards. Because unknown keys are denied, a misspelt
    // key is an error and does not silently fall back to a default.
    static const auto r = json::record<LoopStartBody>(
        "StartBody", json::field("from", &LoopStartBody::from).defaulted(),
        json::field("spawn", &LoopStartBody::spawn).defaults_to(true),
        json::field("autorun", &LoopStartBody::autorun).defaults_to(true),
        json::field("templateId", &LoopStartBody::template_id).defaulted())
        .deny_unknown();
    return r;
  }
};

// Body for starting a loop when the path names no task: the task or the finding comes from here.
// Whether either is present is not checked in this file but left to `start_request`.
struct NewLoop {
  std::optional<std::string> template_id, task_id;
  std::optional<FindingInput> finding;
  std::optional<std::string> from;
  bool spawn = true, autorun = true;
  static const json::Record<NewLoop>& json_record() {
    static const auto r = json::record<NewLoop>(
        "NewLoop", json::field("templateId", &NewLoop::template_id), json::field("taskId", &NewLoop::task_id),
        json::field("finding", &NewLoop::finding), json::field("from", &NewLoop::from).defaulted(),
        json::field("spawn", &NewLoop::spawn).defaults_to(true), json::field("autorun", &NewLoop::autorun).defaults_to(true))
        .deny_unknown();
    return r;
  }
};

// The stage that is done and its evidence.
struct StageDoneFields {
  std::string stage;
  std::optional<std::string> note;
  std::vector<std::string> commits, checks;
  std::optional<std::string> verdict;
  std::vector<std::string> shots;
  // Read as part of `DoneRoute`, which flattens it, so these keys sit at the top level of the
  // body.
  static const json::Record<StageDoneFields>& json_record() {
    static const auto r = json::record<StageDoneFields>(
        "StageDoneFields", json::field("stage", &StageDoneFields::stage), json::field("note", &StageDoneFields::note),
        json::field("commits", &StageDoneFields::commits).defaulted(),
        json::field("checks", &StageDoneFields::checks).defaulted(),
        json::field("verdict", &StageDoneFields::verdict), json::field("shots", &StageDoneFields::shots).defaulted());
    return r;
  }
};

// The done body: `spawn` of its own, every other key the stage-done fields'.
struct DoneRoute {
  // Flattened, so a body looks like {"stage":"research","note":"n","spawn":false}, with no nested
  // `done` object.
  StageDoneFields done;
  std::optional<bool> spawn;  // none: the route starts the next seat
  static const json::Record<DoneRoute>& json_record() {
    static const auto r = json::record<DoneRoute>("DoneRoute", json::flatten(&DoneRoute::done),
                                                  json::field("spawn", &DoneRoute::spawn).defaulted());
    return r;
  }
};

// `answer` is plain text here. Only "skip" gets special treatment, in `gate_route`; other words go
// to `answer_gate` as they are.
struct GateBody {
  std::string answer;
  std::optional<std::string> stage, text;
  bool spawn = true;
  static const json::Record<GateBody>& json_record() {
    static const auto r = json::record<GateBody>(
        "GateBody", json::field("stage", &GateBody::stage), json::field("answer", &GateBody::answer),
        json::field("text", &GateBody::text), json::field("spawn", &GateBody::spawn).defaults_to(true));
    return r;
  }
};

// ---------------------------------------------------------------- the seat

using Asker = SeatAsker;

// The seat of the plan.
api::Async<Result<std::string, std::string>> launch_seat(std::shared_ptr<state::ControlPlaneState> st,
                                                         std::string project, json::Value plan, Asker asker) {
  using Out = Result<std::string, std::string>;
  // Only the plan is at hand, so an empty loop fills the other half of the answer; what the seat
  // needs must come from the plan.
  auto next = next_seat_of(LoopAnswer{Loop{}, plan});
  if (!next) {
    const json::Value* stage_v = plan.find("stage");
    const std::string stage = stage_v && stage_v->is_string() ? stage_v->as_string() : std::string();
    co_return Out(std::unexpect, "the " + stage + " stage is the platform's own — there is no seat to start");
  }
  // State, project, seat and asker are all moved away here and must not be used below.
  auto started = start_stage_seat(std::move(st), std::move(project), std::move(*next), std::move(asker));
  auto got = co_await std::move(started);
  if (!got) co_return Out(std::unexpect, got.error().message);
  co_return Out(std::move(*got));
}

// {loop, plan, spawn}: the seat of the plan started when asked.
api::Async<json::Value> answer_with_spawn(std::shared_ptr<state::ControlPlaneState> st, std::string project,
                                          LoopAnswer a, bool spawn, Asker asker) {
  // Stays null when there is no plan, when `spawn` is false or when the plan has no seat.
  // Otherwise it says whether the seat started, with the agent's name or the error.
  json::Value spawned;
  if (a.plan && spawn) {
    const json::Value* seat = a.plan->find("seat");
    if (seat && seat->is_string()) {
      auto launch = launch_seat(st, project, *a.plan, asker);
      auto got = co_await launch;
      if (got) spawned = json::Value(json::Object{{"started", true}, {"agent", *got}});
      else spawned = json::Value(json::Object{{"started", false}, {"error", got.error()}});
    }
  }
  json::Object out;
  out.push_back("loop", loop_json(a.loop));
  // The key is present even without a plan, as null, so clients can rely on all three keys.
  out.push_back("plan", a.plan ? *a.plan : json::Value());
  out.push_back("spawn", std::move(spawned));
  co_return json::Value(std::move(out));
}

// Collects who is asking for the seat. The grant id is set only when the call's seat is an agent;
// otherwise it keeps its default.
Asker asker_of(api::Context& cx) {
  Asker a;
  if (const auto& seat_of = cx.call().seat)
    if (const auto* agent = std::get_if<gate::Agent>(&*seat_of)) a.grant_id = agent->grant_id;
  a.client = cx.call().actor.client;
  a.by_terminal = cx.call().actor.credential == actor::Credential::Terminal;
  return a;
}

// The job's outcome as an answer; a job that did not finish is the
// worker's failure.
template <class T>
Result<T> loop_job(Result<Result<T>, std::string> r) {
  // There are two layers of failure: the outer one means the pool did not finish the job, the
  // inner one is the job's own refusal, which passes through unchanged.
  if (!r) return fail("the task-loop worker failed: " + r.error());
  return std::move(*r);
}

// Shared path of the start, done and gate routes: run the loop change on the pool, then start the
// next seat if asked, then answer. `job` runs on the pool, so it should own what it uses; the
// callers capture by value.
api::Async<Answer> act(api::Context& cx, std::string project, std::function<Result<LoopAnswer>()> job, bool spawn) {
  auto st = cx.shared_state();
  // State and asker are taken from the context before the first `co_await`; nothing after it
  // touches `cx`.
  Asker asker = asker_of(cx);
  auto ran = api::on_pool(std::move(job));
  auto done = loop_job(co_await ran);
  // A refused job returns here, so no seat is started for a step that did not happen.
  if (!done) co_return Answer(std::unexpect, loop_failure(std::move(done.error().message)));
  auto answering = answer_with_spawn(st, project, std::move(*done), spawn, std::move(asker));
  co_return Answer(co_await answering);
}

// ---------------------------------------------------------------- routes

Answer loop_of_task(api::Context& cx, const api::Param<"id">& id, const api::Param<"tid">& tid) {
  return loop_result(task_view(where(cx, id.value), std::string(tid.value)));
}

Answer loop_by_key(api::Context& cx, const api::Param<"id">& id, const api::Param<"key">& key) {
  return loop_result(view_by_key(where(cx, id.value), std::string(key.value)));
}

Answer project_loop_list(api::Context& cx, const interactive_cards::StatusListQuery& q, const api::Param<"id">& id) {
  // The filter is built first, so a bad status or limit is answered before any loops are read.
  auto f = loop_result(loop_filter(q.status, q.limit));
  if (!f) return std::unexpected(std::move(f.error()));
  auto rows = loop_result(project_loops(cx.state().root, id.value, *f));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return json::Value(json::Object{{"loops", json::Value(std::move(*rows))}});
}

// The same filter as the list of one project, but across the whole root, so there is no project id
// to resolve.
Answer every_loop(api::Context& cx, const interactive_cards::StatusListQuery& q) {
  auto f = loop_result(loop_filter(q.status, q.limit));
  if (!f) return std::unexpected(std::move(f.error()));
  return loop_result(all_loops(cx.state().root, *f));
}

Answer templates(api::Context&) { return builtin_templates(); }

Answer project_templates_route(api::Context& cx, const api::Param<"id">& id) {
  const Where w = where(cx, id.value);
  // Two different failures: the lookup itself can fail, or it can succeed and say false. The
  // second sentence contains "no such" so that it becomes a 404.
  auto e = project::exists(w.root, w.project);
  if (!e) return std::unexpected(loop_failure(e.error().message));
  if (!*e) return std::unexpected(loop_failure("no such project: " + w.project));
  return project_templates::list(repo_folder(w.root, w.project));
}

// Takes the raw request instead of a typed body, because a start may come with no body at all. A
// blank one means every default: no template or `from` named, with autorun and spawn on.
api::Async<Answer> start_route(api::Context& cx, const api::Param<"id">& id, const api::Param<"tid">& tid) {
  const std::string body = cx.request().body;
  LoopStartBody b;
  // Blank is space, tab, line feed, form feed and carriage return only.
  if (body.find_first_not_of(" \t\n\f\r") != std::string::npos) {
    auto read = json::read<LoopStartBody>(body);
    if (!read) co_return Answer(std::unexpect, loop_failure("the start body: " + read.error().text()));
    b = std::move(*read);
  }
  StartRequest r;
  r.key = std::string(tid.value);
  // A key such as "t1" is also the task id. A key such as "finding:f1" belongs to a finding, so
  // `task_id` stays empty and only the key is passed.
  if (!r.key->starts_with("finding:")) r.task_id = r.key;
  r.template_id = b.template_id;
  r.from = b.from;
  r.autorun = b.autorun;
  r.by_person = person_in_window(cx);
  r.grant = request_run(cx);
  const Where w = where(cx, id.value);
  // Captured by value because the lambda runs on a pool thread, apart from this function's locals.
  auto acting = act(cx, w.project, [w, r] { return start_request(w, r); }, b.spawn);
  co_return co_await acting;
}

// Unlike `start_route` it sets no key; `start_request` has only the task id or the finding to go
// by. The rest of the request is filled in the same way.
api::Async<Answer> begin_route(api::Context& cx, const NewLoop& b, const api::Param<"id">& id) {
  StartRequest r;
  r.task_id = b.task_id;
  r.finding = b.finding;
  r.template_id = b.template_id;
  r.from = b.from;
  r.autorun = b.autorun;
  r.by_person = person_in_window(cx);
  r.grant = request_run(cx);
  const Where w = where(cx, id.value);
  auto acting = act(cx, w.project, [w, r] { return start_request(w, r); }, b.spawn);
  co_return co_await acting;
}

api::Async<Answer> done_route(api::Context& cx, const DoneRoute& body, const api::Param<"id">& id,
                              const api::Param<"tid">& tid) {
  const StageDoneFields& b = body.done;
  // Filled by position, so the order must match the fields of `DoneRequest`. `commits`, `checks`
  // and `shots` share one type, and swapping them would still compile.
  DoneRequest r{b.stage, b.note, b.commits, b.checks, b.verdict, b.shots};
  const Where w = where(cx, id.value);
  const std::string key(tid.value);
  auto acting = act(cx, w.project, [w, key, r] { return stage_done(w, key, r); }, body.spawn.value_or(true));
  co_return co_await acting;
}

Answer stop_route(api::Context& cx, const api::Param<"id">& id, const api::Param<"tid">& tid) {
  // Stopping gives no plan and starts no seat, so it bypasses `act` and answers with the loop
  // alone.
  auto stopped = loop_result(stop_request(where(cx, id.value), std::string(tid.value)));
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  return json::Value(json::Object{{"loop", loop_json(*stopped)}});
}

api::Async<Answer> gate_route(api::Context& cx, const GateBody& b, const api::Param<"id">& id,
                              const api::Param<"tid">& tid) {
  // Checked before anything is read or changed. The sentence has neither of the phrases
  // `loop_failure` looks for, so the caller gets a 400.
  if (!person_in_window(cx))
    co_return Answer(std::unexpect,
                     loop_failure("a human gate is answered by a person in the window (or in the Inbox): this call did "
                                  "not come from it"));
  const Where w = where(cx, id.value);
  const std::string key(tid.value);
  auto job = [w, key, b]() -> Result<LoopAnswer> {
    // "skip" has two meanings. With no gate open it skips the stage; with one open it is an answer
    // to that gate and goes to `answer_gate` like any other word.
    if (b.answer == "skip") {
      // If the view cannot be read, control falls through to `answer_gate`, and its result is what
      // the caller sees. The view has to carry a `gate` key even when no gate is open, as null.
      auto v = view_by_key(w, key);
      if (v && v->find("gate")->is_null()) return skip_stage(w, key, b.stage, "a person");
    }
    return answer_gate(w, key, b.stage, b.answer, "a person", b.text);
  };
  auto acting = act(cx, w.project, std::move(job), b.spawn);
  co_return co_await acting;
}

// The knowledge update of one task; the body (note, status, review,
// decision) may be left out.
Answer knowledge_route(api::Context& cx, const api::Param<"id">& id, const api::Param<"tid">& tid) {
  const std::string body = cx.request().body;
  KnowledgeRequest r;
  // Blank is space, tab, line feed, form feed and carriage return only.
  if (body.find_first_not_of(" \t\n\f\r") != std::string::npos) {
    auto read = json::read<KnowledgeRequest>(body);
    if (!read) return std::unexpected(loop_failure("the knowledge body: " + read.error().text()));
    r = std::move(*read);
  }
  // Runs directly in the handler, not through `act`: there is no loop answer here and no seat to
  // start.
  auto report = loop_result(update_knowledge(where(cx, id.value), std::string(tid.value), r));
  if (!report) return std::unexpected(std::move(report.error()));
  return json::Value(json::Object{{"report", std::move(*report)}});
}

}  // namespace

// The names in the paths pair with the handlers' `Param` arguments, so renaming `:tid` or `:key`
// means changing both. In the start, done, stop and gate routes `:tid` is used as the loop key,
// which for a finding's loop is not a task id.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/tasks/:tid/loop", &loop_of_task);
  routes.post("/api/projects/:id/tasks/:tid/loop/start", &start_route);
  routes.post("/api/projects/:id/tasks/:tid/loop/done", &done_route);
  routes.post("/api/projects/:id/tasks/:tid/loop/stop", &stop_route);
  routes.post("/api/projects/:id/tasks/:tid/loop/gate", &gate_route);
  routes.post("/api/projects/:id/tasks/:tid/knowledge", &knowledge_route);
  routes.get("/api/projects/:id/loops", &project_loop_list);
  routes.post("/api/projects/:id/loops", &begin_route);
  routes.get("/api/projects/:id/loops/:key", &loop_by_key);
  routes.get("/api/loops", &every_loop);
  routes.get("/api/loop-templates", &templates);
  routes.get("/api/projects/:id/loop-templates", &project_templates_route);
}

}  // namespace rez::task_loop

// These stand outside the namespace, hence the full names. The record test reaches `NewLoop` and
// `DoneRoute` by name, so renaming either record affects that test too.
REZ_JSON_RECORD(rez::task_loop::NewLoop);
REZ_JSON_RECORD(rez::task_loop::DoneRoute);
REZ_JSON_RECORD(rez::task_loop::StageDoneFields);
REZ_JSON_RECORD(rez::task_loop::GateBody);
