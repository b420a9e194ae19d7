/*
 * Answers two HTTP requests about the local orchestration executor. One gathers the stored job
 * list, the governor and, while an executor is published, its snapshot into a single JSON object;
 * the other applies a change to the governor and returns the outcome. Stored jobs are first copied
 * into a flatter view type, and the record tables beside the view types give the JSON keys.
 * Neither function holds state between calls: each reads afresh through the job store, the
 * executor and the governor.
 */
#include "orchestration/orchestrations/executor.hpp"

#include "orchestration/orch_exec/exec.hpp"
#include "governance/orch_governor/governor.hpp"
#include "orchestration/orch_jobs/jobs.hpp"
#include "orchestration/orch_backend/backend.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"

namespace rez::orchestrations {

namespace {

// A job as the answer shows it: blocked and nudges are lifted out of the job's live part, owed
// shrinks to a yes or no, and members such as args and preamble are left out.
struct ExecutorJob {
  std::string orch, node, dispatch;
  std::uint32_t attempt = 0;
  std::string kind, seat, agent, title, profile, vendor;
  std::optional<seats::SeatParallel> parallel;
  std::string state;
  std::int64_t started_at = 0;
  bool prompt_sent = false;
  std::optional<std::string> blocked;
  std::uint32_t nudges = 0;
  std::optional<std::string> ended;
  bool owed = false;
  static const json::Record<ExecutorJob>& json_record() {
    using J = ExecutorJob;
    static const auto r = json::record<J>(
        "ExecutorJob", json::field("orch", &J::orch), json::field("node", &J::node),
        json::field("dispatch", &J::dispatch), json::field("attempt", &J::attempt), json::field("kind", &J::kind),
        json::field("seat", &J::seat), json::field("agent", &J::agent), json::field("title", &J::title),
        json::field("profile", &J::profile), json::field("vendor", &J::vendor), json::field("parallel", &J::parallel),
        json::field("state", &J::state), json::field("startedAt", &J::started_at),
        json::field("promptSent", &J::prompt_sent), json::field("blocked", &J::blocked),
        json::field("nudges", &J::nudges), json::field("ended", &J::ended), json::field("owed", &J::owed));
    return r;
  }
};

// With no executor published, running stays false, lastTick stays 0 and waiting stays empty; the
// jobs and the governor are filled either way.
struct ExecutorView {
  orch_governor::Governor governor;
  bool running = false;
  std::vector<ExecutorJob> jobs;
  std::vector<orch_exec::WaitingEntry> waiting;
  orch_governor::Load load;
  std::int64_t last_tick = 0;
  std::optional<std::string> error;
  static const json::Record<ExecutorView>& json_record() {
    using V = ExecutorView;
    static const auto r = json::record<V>(
        "ExecutorView", json::field("governor", &V::governor), json::field("running", &V::running),
        json::field("jobs", &V::jobs), json::field("waiting", &V::waiting), json::field("load", &V::load),
        json::field("lastTick", &V::last_tick), json::field("error", &V::error));
    return r;
  }
};

struct GovernorAnswer {
  orch_governor::Governor governor;
  static const json::Record<GovernorAnswer>& json_record() {
    static const auto r = json::record<GovernorAnswer>("GovernorAnswer", json::field("governor", &GovernorAnswer::governor));
    return r;
  }
};

// Copied member by member, so a new member needs a line here and one in the record, or it shows
// its default or not at all.
ExecutorJob executor_job_of(const orch_jobs::Job& j) {
  ExecutorJob v;
  v.orch = j.orch;
  v.node = j.node;
  v.dispatch = j.dispatch;
  v.attempt = j.attempt;
  v.kind = j.kind;
  v.seat = j.seat;
  v.agent = j.agent;
  v.title = j.title;
  v.profile = j.profile;
  v.vendor = j.vendor;
  v.parallel = j.parallel;
  v.state = j.state;
  v.started_at = j.started_at;
  v.prompt_sent = j.prompt_sent;
  v.blocked = j.live.blocked;
  v.nudges = j.live.nudges;
  v.ended = j.ended;
  // Tells presence alone: a stored owed value that names no action still counts as true.
  v.owed = j.owed.has_value();
  return v;
}

}  // namespace

http::Response executor_view() {
  ExecutorView v;
  for (const auto& j : orch_jobs::load()) v.jobs.push_back(executor_job_of(j));
  // The jobs above come from the store, so they are listed even when nothing is published.
  if (auto cx = orch_exec::published()) {
    v.running = true;
    auto s = cx->snapshot();
    v.waiting = std::move(s.waiting);
    v.load = std::move(s.load);
    v.last_tick = s.last_tick;
    v.error = std::move(s.error);
  }
  v.governor = orch_governor::load();
  return http::Response::json_text(200, json::write(json::to_value(v)));
}

http::Response executor_change(const http::Request& req) {
  auto body = json::parse(req.body);
  // An empty body and one that does not parse get the same refusal.
  if (!body || req.body.empty()) return error_json(400, "send {governor: {…}}");
  // Points into the parsed body, which must therefore outlive the update call below.
  const json::Value* change = &*body;
  if (body->is_object())
    if (const json::Value* g = body->find("governor")) change = g;
  auto changed = orch_governor::update(*change);
  if (!changed) return error_json(400, changed.error().message);
  return http::Response::json_text(200, json::write(json::to_value(GovernorAnswer{std::move(*changed)})));
}

}  // namespace rez::orchestrations
