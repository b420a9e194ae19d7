/*
 * Serves the HTTP side of review runs: listing them, starting one, reading one and taking a seat's
 * report. A start checks the request and stores the run on a pool thread, then hands its ids to a
 * background driver; reads and reports load or change the stored run and kick the driver, so a run
 * left without one goes on. The driver reaches the service through a ReviewHost, implemented here
 * over the seat functions. The stored run is what the routes and the driver share, so it must
 * exist before a driver is spawned.
 */
#include "seats/review_run/routes.hpp"

#include <filesystem>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "governance/grants/grants.hpp"
#include "project/changelog/changelog.hpp"
#include "repo/resolve/repo_report.hpp"
#include "seats/agent_roles/agent_roles.hpp"
#include "seats/agent_worktree/agent_worktree.hpp"
#include "seats/review_run/change.hpp"
#include "seats/review_run/driver.hpp"
#include "seats/seat_supervisor/seat_supervisor.hpp"
#include "seats/seats/end.hpp"
#include "seats/seats/seats.hpp"
#include "seats/seats/start.hpp"
#include "service/actor_slots/actor_slots.hpp"
#include "service/paths/spawn.hpp"
#include "base/clock/clock.hpp"

namespace rez::review_run {

const json::Record<ReviewRunQuery>& ReviewRunQuery::json_record() {
  static const auto r = json::record<ReviewRunQuery>("ReviewRunQuery", json::field("wait", &ReviewRunQuery::wait));
  return r;
}

// A seat known from its grant wins over the header, so a caller with a grant cannot pass as
// another seat by sending a different name. Without a grant the trimmed header is used if it holds
// only printable ASCII or tabs and is a valid agent name: " r1 " gives "r1". A missing, empty or
// rejected header gives "lead".
std::string caller_seat(const std::optional<std::string>& grant_seat, std::optional<std::string_view> agent_header) {
  if (grant_seat) return *grant_seat;
  if (agent_header) {
    // Bytes above 0x7e are refused whether char is signed or not: as signed values they are
    // negative and fail the lower bound, as unsigned ones they fail the upper bound.
    const bool visible = std::all_of(agent_header->begin(), agent_header->end(), [](char c) {
      return (c >= 0x20 && c <= 0x7e) || c == '\t';
    });
    const auto name = text::trim(*agent_header);
    if (visible && !name.empty() && !seats::check_agent_name(name)) return std::string(name);
  }
  return "lead";
}

namespace {

// Holds the state by shared pointer because the driver goes on using the host after the request
// that made it has been answered.
class ServiceHost final : public ReviewHost {
 public:
  explicit ServiceHost(std::shared_ptr<state::ControlPlaneState> st) : st_(std::move(st)) {}

  api::Async<Said<void>> start_seat(SeatLaunch l) override {
    // The profile to check: the run's, else the role's own.
    auto checked = co_await api::on_pool([root = st_->root, l]() -> Said<std::string> {
      std::string profile;
      if (l.profile) {
        profile = *l.profile;
      } else {
        auto role = agent_roles::find(root, l.role);
        if (!role) return std::unexpected("role " + l.role + ": " + role.error().message);
        profile = role->profile;
      }
      auto program = terminal_profiles::resolve_program(profile);
      if (!program) return std::unexpected("profile " + profile + ": " + program.error());
      // Read-only is enforced on Claude seats only.
      if (program->program != "claude" && std::filesystem::path(program->program).filename() != "claude")
        return std::unexpected("profile " + profile + " runs " + program->program +
                               ", and a review seat must be read-only, which REZ enforces on Claude seats only: use "
                               "a Claude profile");
      return profile;
    });
    // There are two layers of failure: the outer one means the pool job itself failed, the inner
    // one carries the refusal sentence. Both end up as the reason the driver gets.
    if (!checked) co_return Said<void>(std::unexpect, Error{checked.error()});
    if (!*checked) co_return Said<void>(std::unexpect, checked->error());
    seats::SeatStarter who;
    who.state = st_;
    who.coordinator = l.by;
    who.grant_id = l.grant;
    // A run with no client name counts as "mcp". It is then not "ui", so its profile is held to
    // the configured level and not taken as asked.
    who.client = l.client.empty() ? "mcp" : l.client;
    // A run started from the window keeps its profile; any other start is
    // held to the level the person configured for the profile's agent.
    who.profile_as_asked = who.client == "ui";
    seats::StartAgentBody body;
    body.name = l.seat;
    // The profile is passed on as the run has it, empty included; the role's own profile looked up
    // above serves the check only.
    body.profile = l.profile;
    body.role = l.role;
    body.project_id = l.project;
    body.task = l.brief;
    if (l.worktree && !text::trim(*l.worktree).empty()) body.worktree = std::string(text::trim(*l.worktree));
    http::Response answer = co_await seats::start_seat(std::move(who), std::move(body));
    if (answer.status >= 200 && answer.status < 300) co_return Said<void>{};
    // This fallback is used when the answer is not a JSON object with a text "error". A 409 with
    // {"error":"x"} gives "x"; a 409 with plain text gives "the seat did not start (409)".
    std::string sentence = "the seat did not start (" + std::to_string(answer.status) + ")";
    if (auto v = json::parse(answer.body); v && v->is_object())
      if (const auto* e = v->as_object().find("error"); e && e->is_string()) sentence = e->as_string();
    co_return Said<void>(std::unexpect, Error{sentence});
  }

  // A seat without a state name counts as done here and as not waiting in seat_waiting, so a seat
  // that has vanished is not taken for one that is still held up by a question.
  bool seat_done(const std::string& seat) override {
    const auto name = seats::state_name_or_done(seat);
    return !name || *name == "done";
  }
  bool seat_waiting(const std::string& seat) override {
    const auto name = seats::state_name(seat);
    return name && (*name == "blocked" || *name == "waiting");
  }
  void stop_seat(const std::string& seat) override {
    // The seat name is captured by value because the job may run after this call has returned. The
    // outcome of ending the seat is not reported back.
    paths::post_blocking([seat] {
      recorder::EndReason reason;
      reason.kind = recorder::EndReason::Kind::Closed;
      reason.closed_by = "review";
      (void)seats::end_seat(seat, reason);
    });
  }
  std::int64_t now_ms() override { return clock::now_unix_ms(); }
  bool stopping() override { return seat_supervisor::stopping(); }

 private:
  std::shared_ptr<state::ControlPlaneState> st_;
};

// A start's refusal: its status and sentence; and what a start made.
struct Refused {
  std::uint16_t status = 400;
  std::string message;
};
struct Made {
  Run run;
  std::string text;  // the full diff
};

http::Response fail(std::uint16_t status, std::string text) { return api::render(api::error_body(status, std::move(text))); }

http::Response ok(json::Object o) { return http::Response::json_text(200, json::write(json::Value(std::move(o)))); }

http::Response run_answer(const Run& run) {
  json::Object o;
  o.push_back("run", detail_json(run));
  return ok(std::move(o));
}

std::optional<std::string> grant_seat() {
  if (auto g = grants::current_task_grant()) return g->name;
  return std::nullopt;
}

// A missing key, a value that is not text and metadata that is not an object all give nullopt, so
// the path lookup treats them alike.
std::optional<std::string> meta_text(const json::Value& meta, const char* key) {
  const auto* v = meta.is_object() ? meta.find(key) : nullptr;
  return v && v->is_string() ? std::optional(v->as_string()) : std::nullopt;
}

Result<json::Value, api::Failure> list_runs(api::Context& cx, const api::Project& project) {
  json::Array runs;
  const auto all = list(cx.state().root, project.id);
  // At most 50 runs are answered, in the order list() gives them; with 51 the last one is left
  // out.
  for (std::size_t i = 0; i < all.size() && i < 50; ++i) runs.push_back(summary_json(all[i]));
  json::Object o;
  o.push_back("runs", json::Value(std::move(runs)));
  return json::Value(std::move(o));
}

api::Async<http::Response> start_work(api::Context& cx, StartBody body, api::Param<"id"> path_id) {
  // What belongs to the request is read before the first suspension.
  const std::string by = caller_seat(grant_seat(), cx.request().headers.get("x-rez-agent"));
  const std::string client = actor::current_name();
  const std::optional<std::string> grant = actor::current_task_grant_id();
  const bool not_person = actor::client_is_not_ui();
  const auto st = cx.shared_state();
  auto project = api::Project::resolve(cx, path_id.value);
  if (!project) co_return api::render(project.error());
  // The job works on copies, since it runs on another thread. It is mutable so that it can replace
  // the profile in its own copy of the body before new_run reads it. The outer result tells
  // whether the job ran; the inner one is 400 for input that cannot be used and 500 for failures
  // to hold the profile or store the run.
  auto made = co_await api::on_pool([st, p = *project, body, by, client, grant, not_person]() mutable -> Result<Made, Refused> {
    // A start that is not the person's runs its profile no higher than the
    // level the person allows for that agent.
    if (not_person && body.profile && !text::trim(*body.profile).empty()) {
      auto held = seats::held_for_start(st->root, std::string(text::trim(*body.profile)));
      if (!held) return std::unexpected(Refused{500, held.error().message});
      body.profile = std::move(*held);
    }
    auto repo = resolve::project_repo_path(meta_text(p.meta, "repo"), meta_text(p.meta, "workingDir"), p.id);
    if (!repo) return std::unexpected(Refused{400, repo.error().message});
    std::filesystem::path folder = *repo;
    std::optional<std::string> worktree;
    if (body.worktree && !text::trim(*body.worktree).empty()) {
      auto opened = agent_worktree::open_for(st->root, p.id, text::trim(*body.worktree));
      if (!opened) return std::unexpected(Refused{400, opened.error()});
      // With an error code, a folder that cannot be examined gives false and so the refusal below,
      // where the other overload would throw.
      std::error_code ec;
      if (!std::filesystem::is_directory(opened->folder, ec))
        return std::unexpected(Refused{400, "project " + p.id + " has no worktree '" + std::string(text::trim(*body.worktree)) +
                                                  "' (looked in " + opened->folder.string() + ")"});
      folder = opened->folder;
      worktree = opened->name;
    }
    auto change = resolve_diff(folder, body.base, body.head, body.paths, worktree);
    if (!change) return std::unexpected(Refused{400, change.error().message});
    // Counted now because the diff is moved into the run on the next line, while the changelog
    // entry needs the number later.
    const std::size_t files = change->diff.files.size();
    auto run = new_run(p.id, by, body, std::move(change->diff), clock::now_unix_ms());
    if (!run) return std::unexpected(Refused{400, run.error().message});
    // Both are set before create() writes the run, since the driver is later given only the
    // project and run ids and needs them to start seats on the caller's behalf.
    run->grant = grant;
    run->client = client;
    auto created = create(st->root, std::move(*run), &fresh_run_id);
    if (!created) return std::unexpected(Refused{500, created.error().message});
    json::Array dims;
    for (const auto& d : created->dimensions) dims.push_back(json::Value(d.id));
    json::Object args;
    args.push_back("id", json::Value(created->id));
    args.push_back("by", json::Value(by));
    args.push_back("dimensions", json::Value(std::move(dims)));
    args.push_back("files", json::Value(static_cast<std::uint64_t>(files)));
    (void)changelog::append(st->root, p.id, "review_run", json::Value(std::move(args)));
    return Made{std::move(*created), std::move(change->text)};
  });
  if (!made) co_return fail(500, made.error());
  if (!*made) co_return fail(made->error().status, made->error().message);
  Run run = std::move((*made)->run);
  std::string text = std::move((*made)->text);
  // A diff of up to and including kMaxPastedDiff goes to the driver as text; for a larger one it
  // gets nullopt. The size is read before the move, because a condition is evaluated before the
  // branch it selects.
  spawn_driver(st->root, run.project, run.id, service_host(st),
               text.size() <= kMaxPastedDiff ? std::optional<std::string>(std::move(text)) : std::nullopt);
  if (body.wait.value_or(0) > 0) {
    auto waited = co_await wait_done(st->root, run.project, run.id, *body.wait);
    if (!waited) co_return fail(500, waited.error().message);
    run = std::move(*waited);
  }
  co_return run_answer(run);
}

api::Async<http::Response> get_work(api::Context& cx, ReviewRunQuery q, api::Param<"id"> path_id,
                                    api::Param<"rid"> path_rid) {
  const auto st = cx.shared_state();
  const std::string project = path_id.value, id = path_rid.value;
  auto loaded = co_await api::on_pool([root = st->root, project, id] { return load(root, project, id); });
  if (!loaded) co_return fail(500, loaded.error());
  if (!*loaded) co_return fail(404, loaded->error().message);
  Run run = std::move(**loaded);
  // Kicked before the wait: after a service restart the stored run may have no driver, and waiting
  // first would mean waiting for a run that nobody advances.
  kick(st->root, run, service_host(st));
  if (q.wait.value_or(0) > 0) {
    auto waited = co_await wait_done(st->root, project, id, *q.wait);
    if (!waited) co_return fail(500, waited.error().message);
    run = std::move(*waited);
  }
  co_return run_answer(run);
}

api::Async<http::Response> report_work(api::Context& cx, ReportBody body, api::Param<"id"> path_id,
                                       api::Param<"rid"> path_rid) {
  const std::string caller = caller_seat(grant_seat(), cx.request().headers.get("x-rez-agent"));
  const auto st = cx.shared_state();
  const std::string project = path_id.value, id = path_rid.value;
  auto report = read_report(body);
  if (!report) co_return fail(400, report.error().message);
  auto applied = co_await api::on_pool([root = st->root, project, id, caller, body, r = *report] {
    return apply_report(root, project, id, caller, body.slot, body.key, r, clock::now_unix_ms());
  });
  if (!applied) co_return fail(500, applied.error());
  if (!*applied) co_return fail(400, applied->error().message);
  // Waiters are woken and the driver is kicked only after the report is stored, so whoever looks
  // at the run next finds it there. A refused report returns earlier and disturbs neither.
  wake(project, id);
  kick(st->root, **applied, service_host(st));
  json::Object o;
  o.push_back("ok", json::Value(true));
  o.push_back("slot", json::Value(body.slot));
  o.push_back("run", detail_json(**applied));
  co_return ok(std::move(o));
}

// A failure that escapes a route's work is answered like its others.
api::Async<http::Response> held(api::Async<http::Response> work) {
  // An exception thrown inside the work comes out at this co_await, even if the work had been
  // suspended in between, so one handler covers the whole route.
  try {
    co_return co_await work;
  } catch (const std::exception& e) {
    co_return fail(500, std::string("the review-run job failed: ") + e.what());
  }
}

// The wrappers are plain functions: they move their arguments into the inner coroutine, whose
// frame keeps them across suspensions. The context is passed by reference and has to outlive the
// answer.
api::Async<http::Response> start_route(api::Context& cx, StartBody body, api::Param<"id"> id) {
  return held(start_work(cx, std::move(body), std::move(id)));
}
api::Async<http::Response> get_route(api::Context& cx, ReviewRunQuery q, api::Param<"id"> id, api::Param<"rid"> rid) {
  return held(get_work(cx, std::move(q), std::move(id), std::move(rid)));
}
api::Async<http::Response> report_route(api::Context& cx, ReportBody body, api::Param<"id"> id, api::Param<"rid"> rid) {
  return held(report_work(cx, std::move(body), std::move(id), std::move(rid)));
}

}  // namespace

std::shared_ptr<ReviewHost> service_host(std::shared_ptr<state::ControlPlaneState> st) {
  return std::make_shared<ServiceHost>(std::move(st));
}

// The names :id and :rid must match the api::Param names in the handlers' signatures. The list
// handler is synchronous and takes a project already resolved; the other three are coroutines that
// take the raw id.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/review-runs", &list_runs);
  routes.post("/api/projects/:id/review-runs", &start_route);
  routes.get("/api/projects/:id/review-runs/:rid", &get_route);
  routes.post("/api/projects/:id/review-runs/:rid/report", &report_route);
}

}  // namespace rez::review_run

REZ_QUERY_RECORD(rez::review_run::ReviewRunQuery);
