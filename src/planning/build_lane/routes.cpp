#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "planning/build_lane/build_lane.hpp"
#include "planning/build_lane/lane.hpp"
#include "planning/build_lane/lane_cache.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/task_checkpoint.hpp"
#include "project/plan/plan.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/project_store/project.hpp"
#include "service/exec/run_block.hpp"
#include "service/runs/runs.hpp"

namespace rez::build_lane {

namespace {

namespace fs = std::filesystem;
using Reply = Result<json::Value, api::Failure>;

std::shared_mutex g_open_lock;
OpenProjectWriter g_open_project;

struct LaneBody {
  std::optional<std::string> lane;
  std::optional<bool> trust_commands;
  static const json::Record<LaneBody>& json_record() {
    static const auto r = json::record<LaneBody>("LaneBody", json::field("lane", &LaneBody::lane),
                                                 json::field("trustCommands", &LaneBody::trust_commands));
    return r;
  }
};

struct BuildDoneBody {
  std::optional<std::string> block_id;
  std::optional<std::string> item_id;
  std::optional<bool> pass;
  static const json::Record<BuildDoneBody>& json_record() {
    using R = BuildDoneBody;
    static const auto r = json::record<R>("BuildDoneBody", json::field("blockId", &R::block_id),
                                          json::field("itemId", &R::item_id), json::field("pass", &R::pass));
    return r;
  }
};

struct RunBuildBody {
  std::optional<std::string> block_id;
  std::optional<bool> confirmed;
  std::optional<std::string> port;
  std::optional<std::uint64_t> wait_ms;
  static const json::Record<RunBuildBody>& json_record() {
    using R = RunBuildBody;
    static const auto r =
        json::record<R>("RunBuildBody", json::field("blockId", &R::block_id), json::field("confirmed", &R::confirmed),
                        json::field("port", &R::port), json::field("waitMs", &R::wait_ms));
    return r;
  }
};

const char* lane_word(const project_state::ProjectState& st) {
  return st.lane == project_state::Lane::Fast ? "fast" : "full";
}

Result<project::Project, api::Failure> load_project(const fs::path& root, std::string_view id) {
  auto p = project::get(root, id);
  if (!p) return std::unexpected(api::error_body(p.error().message));
  return std::move(*p);
}

// The window follows the cursor: the open project, and the cursor's step as
// the current one. Both writes are best effort.
void follow_cursor(const fs::path& root, std::string_view id, const lead::BuildCursor& c) {
  {
    std::shared_lock lk(g_open_lock);
    if (g_open_project) g_open_project(root, id);
  }
  if (!c.stage) return;
  const std::uint64_t step = c.stage->step_index;
  (void)project_state::update(root, id, [step](project_state::ProjectState& s) {
    if (s.current_step == step) return false;
    s.current_step = step;
    return true;
  });
}

struct Briefing {
  json::Value body;
  lead::BuildCursor cursor;
};

Result<Briefing> briefing_of(const fs::path& root, std::string_view id, lead::RowForm form) {
  auto p = project::get(root, id);
  if (!p) return std::unexpected(p.error());
  const auto st = project_state::load(root, id);
  const lead::LanePlan plan = lead::lane_plan(*p);
  const lead::DoneKeys done = lead::done_keys(plan, *p, st);
  Briefing b;
  b.cursor = lead::build_cursor(plan, done);
  json::Object o;
  o.push_back("projectId", std::string(id));
  o.push_back("title", p->meta.title);
  o.push_back("lane", lane_word(st));
  o.push_back("trustCommands", st.trust_commands);
  o.push_back("cursor", lead::stage_progress_json(b.cursor));
  o.push_back("stages", lead::stage_rows(plan, done, form));
  o.push_back("commands", json::Array(plan.commands.begin(), plan.commands.end()));
  b.body = json::Value(std::move(o));
  return b;
}

Result<lead::BuildCursor, api::Failure> cursor_of(const fs::path& root, std::string_view id) {
  auto p = load_project(root, id);
  if (!p) return std::unexpected(p.error());
  return lead::build_cursor(*p, project_state::load(root, id));
}

json::Value cursor_answer(const lead::BuildCursor& c) { return json::Value(json::Object{{"cursor", lead::stage_progress_json(c)}}); }

// GET /api/projects/:id/lane
Reply lane_view(api::Context& cx, const api::Project& ap) {
  auto read = lane_read(cx.state().root, ap.id);
  if (!read) return std::unexpected(api::error_body(read.error().message));
  json::Value out = **read;
  auto& o = out.as_object();
  json::Array runs;
  if (cx.state().runs)
    for (const auto& r : tab_agents::project_runs(*cx.state().runs, ap.id)) runs.push_back(r.to_json());
  o.push_back("runs", std::move(runs));
  return out;
}

// POST /api/projects/:id/lane
Reply lane_set(api::Context& cx, const LaneBody& body, const api::Project& ap) {
  if (body.lane && *body.lane != "fast" && *body.lane != "full")
    return std::unexpected(api::error_body(400, "lane '" + *body.lane + "' must be 'fast' or 'full'"));
  auto saved = project_state::update(cx.state().root, ap.id, [&](project_state::ProjectState& s) {
    if (body.lane) s.lane = *body.lane == "fast" ? project_state::Lane::Fast : project_state::Lane::Full;
    if (body.trust_commands) s.trust_commands = *body.trust_commands;
    return true;
  });
  if (!saved) return std::unexpected(api::error_body(saved.error().message));
  return json::Value(json::Object{{"lane", lane_word(*saved)}, {"trustCommands", saved->trust_commands}});
}

// GET /api/projects/:id/build
Reply build_view(api::Context& cx, const api::Project& ap) {
  auto b = build_briefing(cx.state().root, ap.id);
  if (!b) return std::unexpected(api::error_body(b.error().message));
  return std::move(*b);
}

// POST /api/projects/:id/build/lead
Reply build_lead(api::Context& cx, const api::Project& ap) {
  const fs::path& root = cx.state().root;
  auto fast = project_state::update(root, ap.id, [](project_state::ProjectState& s) {
    if (s.lane == project_state::Lane::Fast) return false;
    s.lane = project_state::Lane::Fast;
    return true;
  });
  if (!fast) return std::unexpected(api::error_body(fast.error().message));
  auto b = briefing_of(root, ap.id, lead::RowForm::Lane);
  if (!b) return std::unexpected(api::error_body(b.error().message));
  follow_cursor(root, ap.id, b->cursor);
  return std::move(b->body);
}

// POST /api/projects/:id/build/next
Reply build_next(api::Context& cx, const api::Project& ap) {
  auto c = cursor_of(cx.state().root, ap.id);
  if (!c) return std::unexpected(c.error());
  follow_cursor(cx.state().root, ap.id, *c);
  return cursor_answer(*c);
}

std::string trimmed(const std::string& s) { return std::string(text::trim(s)); }

// What a completion records, written; its failure is the answer.
Result<void, api::Failure> record_completion(const fs::path& root, std::string_view id,
                                             const lead::CompletionTarget& target, bool pass) {
  Status wrote;
  if (const auto* check = std::get_if<lead::CheckTarget>(&target)) {
    auto s = project_state::update(root, id, [&](project_state::ProjectState& st) {
      st.checks[check->key] = pass;
      return true;
    });
    if (!s) wrote = std::unexpected(s.error());
  } else if (const auto* verdict = std::get_if<lead::VerdictTarget>(&target)) {
    auto s = project_state::update(root, id, [&](project_state::ProjectState& st) {
      st.verdicts[verdict->block_id] = verdict->outcome;
      return true;
    });
    if (!s) wrote = std::unexpected(s.error());
  } else {
    const auto& human = std::get<lead::HumanVerdictTarget>(target);
    json::Object patch;
    patch.push_back("humanVerdict", pass ? json::Value("pass") : json::Value());
    patch.push_back("humanVerifiedAt", pass ? json::Value(time::now_rfc3339()) : json::Value());
    wrote = project::block_update(root, id, human.block_id, patch);
  }
  if (!wrote) return std::unexpected(api::error_body(wrote.error().message));
  return {};
}

// POST /api/projects/:id/build/done
Reply build_done(api::Context& cx, const BuildDoneBody& body, const api::Project& ap) {
  const fs::path& root = cx.state().root;
  auto p = load_project(root, ap.id);
  if (!p) return std::unexpected(p.error());
  const bool pass = body.pass.value_or(false);
  std::string block_id;
  std::optional<std::string> item_id = body.item_id;
  if (body.block_id) {
    block_id = *body.block_id;
  } else {
    const auto c = lead::build_cursor(*p, project_state::load(root, ap.id));
    if (!c.action) return std::unexpected(api::error_body(400, "nothing left to complete \u2014 the build is finished"));
    block_id = c.action->id;
    item_id = c.action->item_id;
  }
  auto target = lead::completion_target(*p, block_id, item_id, pass);
  if (!target) return std::unexpected(api::error_body(target.error().message));
  if (auto wrote = record_completion(root, ap.id, *target, pass); !wrote) return std::unexpected(wrote.error());

  json::Value checkpoint;
  if (pass) {
    std::string subject = "build " + trimmed(block_id);
    if (item_id && !trimmed(*item_id).empty()) subject += " / " + trimmed(*item_id);
    subject += ": done";
    checkpoint = tasks::step(root, ap.id, tasks::CheckpointMessage{std::move(subject), std::nullopt, std::nullopt});
  }
  auto c = cursor_of(root, ap.id);
  if (!c) return std::unexpected(c.error());
  follow_cursor(root, ap.id, *c);
  json::Object completed;
  completed.push_back("blockId", block_id);
  completed.push_back("itemId", item_id ? json::Value(*item_id) : json::Value());
  completed.push_back("pass", pass);
  json::Object out;
  out.push_back("completed", std::move(completed));
  out.push_back("cursor", lead::stage_progress_json(*c));
  out.push_back("checkpoint", std::move(checkpoint));
  return json::Value(std::move(out));
}

struct StartedRun {
  runs::BlockRun run;
  bool already_running = false;
};

// Starts one command block of the project document: only a command block
// with a command, approved by the caller or by the project's trust (never
// for a dangerous one); the run of the same block still going is answered
// instead of a second one.
Result<StartedRun, api::Failure> start_block_run(const state::ControlPlaneState& cs, std::string_view id,
                                                 std::string_view block_id, bool confirmed) {
  const fs::path& root = cs.root;
  auto p = load_project(root, id);
  if (!p) return std::unexpected(p.error());
  auto at = project::find_block(*p, block_id);
  if (!at) return std::unexpected(api::error_body(at.error().message));
  const project::Block& b = p->steps[at->step].blocks[at->block];
  const std::string bid(block_id);
  if (b.type != "command")
    return std::unexpected(api::error_body(400, "block " + bid + " is a '" + b.type +
                                                    "' block; only 'command' blocks can be run. (Sketch blocks and "
                                                    "board checks went with the electronics type in Rez 0.5.2.)"));
  const json::Value* run = b.rest.find("run");
  if (!run || !run->is_string() || text::trim(run->as_string()).empty())
    return std::unexpected(api::error_body(400, "block " + bid + " has an empty `run`"));
  const json::Value* danger_v = b.rest.find("danger");
  const bool danger = danger_v && danger_v->is_bool() && danger_v->as_bool();
  const bool trusted = project_state::load(root, id).trust_commands;
  if (!confirmed && !(trusted && !danger)) {
    if (danger)
      return std::unexpected(api::error_body(
          400, "block " + bid + " is marked dangerous \u2014 send {\"confirmed\": true} to run it. Project-wide trust "
                                "deliberately does not cover dangerous commands, which is the only thing the mark means."));
    return std::unexpected(api::error_body(
        400, "block " + bid + " has not been approved. Send {\"confirmed\": true} for this one command, or grant the "
                              "project blanket trust with POST /api/projects/" + std::string(id) +
                 "/lane {\"trustCommands\": true} \u2014 after showing the human every command it will run."));
  }
  if (!cs.runs) return std::unexpected(api::error_body(500, "the run registry is not there"));
  if (auto going = cs.runs->running_of(id, block_id)) return StartedRun{std::move(*going), true};
  json::Value block = json::Value(json::Object(b.rest));
  auto set_verdict = [root = root](const std::string& pid, const std::string& blk, const std::string& verdict) -> Status {
    auto s = project_state::update(root, pid, [&](project_state::ProjectState& st) {
      st.verdicts[blk] = verdict;
      return true;
    });
    if (!s) return std::unexpected(s.error());
    return {};
  };
  auto started = exec::start_block(cs.runs, std::string(id), root / std::string(id), bid, block, set_verdict);
  if (!started) return std::unexpected(api::error_body(started.error()));
  return StartedRun{std::move(*started), false};
}

// The action a build run does: the named one, else the cursor's; refused
// unless it is a command the machine may run.
Result<std::string, api::Failure> run_target(const fs::path& root, std::string_view id, const RunBuildBody& body) {
  auto p = load_project(root, id);
  if (!p) return std::unexpected(p.error());
  const lead::LanePlan plan = lead::lane_plan(*p);
  std::optional<lead::LaneAction> action;
  if (body.block_id) {
    const lead::LaneAction* a = lead::find_action(plan, *body.block_id);
    if (!a) return std::unexpected(api::error_body(404, "no such action: " + *body.block_id));
    action = *a;
  } else {
    auto c = lead::build_cursor(plan, lead::done_keys(plan, *p, project_state::load(root, id)));
    if (!c.action) return std::unexpected(api::error_body(400, "nothing left to run \u2014 the build is finished"));
    action = std::move(c.action);
  }
  if (!action->auto_)
    return std::unexpected(api::error_body(400, "\"" + action->label +
                                                    "\" needs a person, not the machine. Ask them to do it, then "
                                                    "record it with /build/done."));
  if (action->kind == "flash")
    return std::unexpected(api::error_body(
        400, "flashing a sketch to a board was removed in Rez 0.5.2 with the electronics project type; mark this step "
             "done by hand (rez_build_done) if it was done outside Rez"));
  if (action->kind == "verify") {
    if (auto at = project::find_block(*p, action->id); !at) return std::unexpected(api::error_body(at.error().message));
    const std::string check = action->verify.value_or("human");
    if (check == "serial" || check == "compile")
      return std::unexpected(api::error_body(
          400, "'" + check + "' checks needed a board and were removed in Rez 0.5.2 with the electronics project type"));
    return std::unexpected(api::error_body(400, "'" + check + "' checks are not machine-runnable"));
  }
  if (action->kind != "run")
    return std::unexpected(api::error_body(400, "nothing here knows how to run a '" + action->kind + "' action"));
  return action->id;
}

constexpr std::uint64_t kDefaultRunWaitMs = 120000;
constexpr std::uint64_t kMaxRunWaitMs = 600000;

// POST /api/projects/:id/build/run
api::Async<Reply> build_run(api::Context& cx, const RunBuildBody& body, const api::Project& ap) {
  auto cs = cx.shared_state();
  const std::string id = ap.id;
  auto first = co_await api::on_pool([cs, id, body]() -> Result<StartedRun, api::Failure> {
    auto block = run_target(cs->root, id, body);
    if (!block) return std::unexpected(block.error());
    return start_block_run(*cs, id, *block, body.confirmed.value_or(false));
  });
  if (!first) co_return std::unexpected(api::error_body(500, first.error()));
  if (!*first) co_return std::unexpected(first->error());
  StartedRun s = std::move(**first);
  const std::uint64_t limit = body.wait_ms ? std::min(*body.wait_ms, kMaxRunWaitMs) : kDefaultRunWaitMs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  while (s.run.state == "running" && std::chrono::steady_clock::now() < deadline) {
    api::Later<bool> nap;
    (void)co_await nap.wait(std::chrono::milliseconds(300));
    auto fresh = tab_agents::lookup_run(*cs->runs, s.run.id);
    if (!fresh) break;
    s.run = std::move(*fresh);
  }
  auto after = co_await api::on_pool([cs, id, run = s.run]() -> Result<lead::BuildCursor, api::Failure> {
    // The run's own verdict lands a moment after its outcome: a finished
    // run's is written here too, so the answer's cursor has moved past it.
    if (run.state != "running") {
      const std::string verdict = runs::is_passing(run) ? "pass" : "fail";
      (void)project_state::update(cs->root, id, [&](project_state::ProjectState& st) {
        auto at = st.verdicts.find(run.block_id);
        if (at != st.verdicts.end() && at->second == verdict) return false;
        st.verdicts[run.block_id] = verdict;
        return true;
      });
    }
    auto c = cursor_of(cs->root, id);
    if (c) follow_cursor(cs->root, id, *c);
    return c;
  });
  if (!after) co_return std::unexpected(api::error_body(500, after.error()));
  if (!*after) co_return std::unexpected(after->error());
  json::Object ordered;
  ordered.push_back("kind", "run");
  ordered.push_back("alreadyRunning", s.already_running);
  ordered.push_back("run", s.run.to_json());
  ordered.push_back("stillRunning", s.run.state == "running");
  json::Object out;
  out.push_back("outcome", std::move(ordered));
  out.push_back("cursor", lead::stage_progress_json(**after));
  co_return json::Value(std::move(out));
}

}  // namespace

void set_open_project_writer(OpenProjectWriter write) {
  std::unique_lock lk(g_open_lock);
  g_open_project = std::move(write);
}

Result<json::Value> build_briefing(const fs::path& root, std::string_view project_id) {
  auto b = briefing_of(root, project_id, lead::RowForm::BuildView);
  if (!b) return std::unexpected(b.error());
  return std::move(b->body);
}

void bind_briefing_routes(api::Routes& routes);

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/lane", &lane_view);
  routes.post("/api/projects/:id/lane", &lane_set);
  routes.get("/api/projects/:id/build", &build_view);
  routes.post("/api/projects/:id/build/lead", &build_lead);
  routes.post("/api/projects/:id/build/next", &build_next);
  routes.post("/api/projects/:id/build/done", &build_done);
  routes.post("/api/projects/:id/build/run", &build_run);
  bind_briefing_routes(routes);
}

}  // namespace rez::build_lane
