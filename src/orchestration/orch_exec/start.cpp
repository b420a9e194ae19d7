// The node start: a ready node becomes a run of this machine (its row, its
// claim, then its seat or its check in a task of its own).
#include <algorithm>

#include "orchestration/orch_exec/exec.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"

namespace rez::orch_exec {

using orch_jobs::Job;

namespace {

// Returns null when the key is missing or holds no string. The pointer reaches into v, so it must
// not outlive it.
const std::string* start_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

void start_log(const std::string& orch, const std::string& node, const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) logs::info_with_details(kLog, orch + " " + node + ": " + w);
}

// The parallel settings of a claude seat: the orchestration's budget mode,
// the node's parallelism, speed and team size, the sub-agent model of the
// tier, within the governor's cap per seat. A team or workflows in economy
// run alone unless the node is fast, and say why.
seats::SeatParallel start_parallel(const NodeView& node, const TierTable& tiers, const LaunchPlan& plan,
                                   bool quality, const orch_governor::Governor& g) {
  std::optional<std::string> tier = plan.tier;
  // Without a tier an economy node takes the light tier's claude model for its sub-agents; a
  // quality node without one leaves subagent_model unset.
  if (!tier && !quality) tier = "light";
  seats::SeatParallel p;
  if (tier)
    if (auto t = tiers.find(*tier); t != tiers.end())
      if (auto c = t->second.find("claude"); c != t->second.end()) p.subagent_model = c->second.model;
  p.mode = quality ? seats::ParallelMode::Quality : seats::ParallelMode::Economy;
  p.fast = node.speed && text::trim(*node.speed) == "fast";
  p.max_agents = std::clamp<std::uint32_t>(g.max_agents_per_seat, 1, 5);
  const std::string wanted = node.parallelism ? std::string(text::trim(*node.parallelism)) : std::string();
  if (wanted == "team" || wanted == "workflow") {
    if (!quality && !p.fast) {
      // Refusing leaves p.kind at its default, so the node still starts, alone, and the reason
      // travels with the settings.
      p.refused = "a " + wanted + " needs the quality budget mode or speed fast; the node runs in one seat";
    } else if (wanted == "team") {
      p.kind = seats::ParallelKind::Team;
      // A missing team or a size of 0 becomes 3, and the clamp holds the rest to 1 to 5, so 9
      // gives 5.
      p.team_size = std::clamp<std::uint32_t>(node.team && node.team->size ? node.team->size : 3, 1, 5);
    } else {
      p.kind = seats::ParallelKind::Workflow;
    }
  }
  return p;
}

}  // namespace

// The row is written first, then the claim is sent, then the work is spawned, so each stage leaves
// a trace in the job list. Returns true once the claim is granted, even if the node is then failed
// for its profile, and false when the claim is refused or its answer is not heard. profile has
// three cases: absent, an error, or a resolved profile; tiers, arguments and parallel settings are
// worked out for the last alone.
bool start_node(ExecContext& cx, const json::Value& orch, const NodeView& node, const orch_governor::Governor& g,
                const std::optional<Result<ResolvedProfile>>& profile) {
  Runner& r = *cx.runner;
  const std::int64_t now = r.now_ms();
  const std::string orch_id = start_text(orch, "id") ? *start_text(orch, "id") : std::string();
  // The seat is named from this local count before the daemon is asked. The claim's answer may
  // replace job.attempt further down, but seat and agent keep the names made here.
  std::uint32_t attempt = node.attempts + 1;
  const std::string dispatch = new_dispatch_id();
  LaunchPlan plan = launch_plan(node);
  const ResolvedProfile* resolved = profile && *profile ? &**profile : nullptr;
  TierTable tiers;
  if (resolved) {
    tiers = r.tier_setting();
    start_log(orch_id, node.id, apply_tier(plan, resolved->program, tiers));
  }
  std::string seat, agent;
  if (node.kind == "agent") {
    seat = seat_name(orch_id, node.id, attempt);
    agent = worker_agent_name(seat);
  }
  std::vector<std::string> args;
  if (resolved) {
    auto made = agent_args(resolved->program, plan);
    start_log(orch_id, node.id, made.warnings);
    args = std::move(made.args);
  }
  Job job;
  if (resolved && node.kind == "agent" && resolved->program == "claude")
    job.parallel = start_parallel(node, tiers, plan, budget_mode_is_quality(orch.find("budgetMode")), g);
  job.orch = orch_id;
  job.node = node.id;
  job.dispatch = dispatch;
  job.attempt = attempt;
  job.kind = node.kind;
  job.project = start_text(orch, "project") ? *start_text(orch, "project") : std::string();
  job.seat = seat;
  job.agent = agent;
  job.role = node.role;
  job.worktree = node.worktree;
  job.title = node.title;
  job.orch_title = start_text(orch, "title") ? *start_text(orch, "title") : std::string();
  // A check keeps an empty profile, which also leaves it out of the claim's info below. When the
  // profile did not resolve, the row keeps plan.profile.
  if (node.kind != "check") job.profile = resolved ? resolved->name : plan.profile;
  if (resolved && resolved->vendor) job.vendor = *resolved->vendor;
  job.args = args;
  job.loadout = plan.loadout;
  job.state = "starting";
  job.started_at = now;
  if (const json::Value* nodes = orch.find("nodes"); nodes && nodes->is_array())
    for (const auto& n : nodes->as_array())
      if (const std::string* id = start_text(n, "id"); id && *id == node.id) {
        job.files = node_files(n);
        break;
      }
  // Stored before the claim goes out: if the process ends while the daemon is deciding, a row in
  // state "starting" without a brief remains and recovery can release it.
  orch_jobs::upsert(cx.jobs_path, job);

  json::Object info;
  info.push_back("host", "local");
  if (auto base = r.head_commit(job.project, std::nullopt)) info.push_back("base", *base);
  if (!job.profile.empty()) info.push_back("profile", job.profile);
  if (!seat.empty()) {
    info.push_back("seat", seat);
    info.push_back("agent", agent);
  }
  if (node.kind == "agent") {
    if (plan.model) info.push_back("model", *plan.model);
    if (plan.effort) info.push_back("effort", *plan.effort);
  }
  json::Object claim;
  claim.push_back("id", orch_id);
  claim.push_back("node", node.id);
  claim.push_back("executorId", std::string(kExecutorId));
  claim.push_back("dispatchId", dispatch);
  claim.push_back("info", json::Value(std::move(info)));
  auto answer = daemon_call(cx, "orch_claim", json::Value(std::move(claim)));
  if (!answer) {
    logs::info_with_details(kLog, "claiming " + orch_id + " " + node.id + ": " + error_text(answer.error()));
    // A refusal that was answered means nothing was claimed, so the row can vanish and no release
    // is posted. Any other error leaves open whether the daemon took the claim, so the dispatch is
    // released instead.
    if (answered_refusal(answer.error())) {
      orch_jobs::remove(cx.jobs_path, dispatch);
      return false;
    }
    finish_job(cx, job, "release", "released",
               json::Object{{"reason", "the executor did not hear the claim's answer"}});
    return false;
  }
  const json::Value& a = *answer;
  if (const json::Value* at = a.find("attempt")) {
    std::uint64_t n = 0;
    if (at->is_integer() && at->get_u64(n)) job.attempt = static_cast<std::uint32_t>(n);
  }
  // An unresolved profile is failed after the claim, since the failure is posted for a dispatch
  // the daemon then holds. No seat has been opened at this point.
  if (profile && !*profile) {
    finish_job(cx, job, "fail", "failed", json::Object{{"reason", cut(profile->error().message, 600)}});
    return true;
  }
  std::optional<std::string> task;
  if (const std::string* t = start_text(a, "task")) task = *t;
  if (const json::Value* n = a.find("node"); n && n->is_object())
    if (const json::Value* refs = n->find("taskRefs"); refs && refs->is_array())
      for (const auto& ref : refs->as_array())
        if (ref.is_string()) job.task_refs.push_back(ref.as_string());
  if (node.kind == "check") {
    job.state = "running";
    orch_jobs::upsert(cx.jobs_path, job);
    // The task gets its own copy of the job but reaches the context through a pointer, so cx must
    // outlive whatever spawn runs.
    ExecContext* self = &cx;
    cx.spawn([self, job] { check_run(*self, job); });
    return true;
  }
  // The brief is built after the claim because the task text and the final attempt come from the
  // answer. Storing it in the row keeps it for seat_launch and for typing the prompt later.
  job.preamble = worker_preamble(BriefFacts{orch_id, job.orch_title, node.id, node.title, dispatch, seat,
                                            task.value_or(std::string()), job.attempt});
  orch_jobs::upsert(cx.jobs_path, job);
  ExecContext* self = &cx;
  cx.spawn([self, job, profile, role = node.role, worktree = node.worktree] {
    seat_launch(*self, job, profile, role, worktree);
  });
  return true;
}

// Runs in the spawned task with its own copy of the job. A missing or bad profile, a refused
// dispatch and an exception all end in the fail lambda, which releases the dispatch with
// failedStart set and the reason cut to 600.
void seat_launch(ExecContext& cx, Job job, const std::optional<Result<ResolvedProfile>>& profile,
                 std::optional<std::string> role, std::optional<std::string> worktree) {
  auto fail = [&](const std::string& reason) {
    logs::info_with_details(kLog, job.orch + " " + job.node + " did not start: " + reason);
    json::Object more;
    more.push_back("failedStart", true);
    more.push_back("reason", cut(reason, 600));
    finish_job(cx, job, "release", "released", more);
  };
  try {
    if (!profile) return fail("no profile");
    if (!*profile) return fail(profile->error().message);
    SeatDispatch d;
    d.seat = job.seat;
    d.agent = job.agent;
    d.orchestration_id = job.orch;
    d.node_id = job.node;
    d.dispatch_id = job.dispatch;
    d.profile = (*profile)->name;
    d.project_id = job.project;
    d.task = job.preamble;
    d.history_ref = run_id(job.orch, job.node, job.attempt);
    d.task_refs = job.task_refs;
    d.args = job.args;
    d.role = std::move(role);
    d.worktree = std::move(worktree);
    d.loadout = job.loadout;
    d.parallel = job.parallel;
    // Calls recorded under this seat name by an earlier run must go first, or the new agent could
    // be judged as looping by them.
    forget_stall_record(job.seat);
    auto launched = cx.runner->dispatch_seat(d);
    if (!launched) return fail(launched.error().message);
    // When the launch did not deliver the prompt, the false stored here lets a later tick type
    // job.preamble into the seat.
    job.prompt_sent = launched->prompt_sent;
    job.state = "running";
    job.session = launched->session;
    // Silence is counted from the launch; a zero would make the new seat look quiet since the
    // epoch.
    job.live.last_activity = cx.runner->now_ms();
    orch_jobs::upsert(cx.jobs_path, job);
    if (launched->session || launched->worktree) {
      json::Object info;
      if (launched->session) info.push_back("session", *launched->session);
      if (launched->worktree) info.push_back("worktree", *launched->worktree);
      (void)post_action(cx, job, "info", json::Object{{"info", json::Value(std::move(info))}});
    }
    cx.runner->show_seat_tab(job.project, job.seat, job.title, job.orch);
  } catch (const std::exception& e) {
    fail(std::string("the seat launch failed: ") + e.what());
  }
}

void check_run(ExecContext& cx, Job job) {
  auto fail = [&](const std::string& text) {
    // A busy check is no failed start: the dispatch is released without failedStart. Repeated
    // prefixes are all stripped, so "busy: busy: x" gives the reason "x".
    if (text.size() > 5 && text.starts_with("busy: ")) {
      std::string_view rest = text;
      while (rest.starts_with("busy: ")) rest.remove_prefix(6);
      finish_job(cx, job, "release", "released", json::Object{{"reason", cut(rest, 600)}});
      return;
    }
    json::Object more;
    more.push_back("failedStart", true);
    more.push_back("reason", cut(text, 600));
    finish_job(cx, job, "release", "released", more);
  };
  try {
    std::string prompt;
    // The job row does not carry the node's prompt, so it is read from the orchestration.
    if (auto got = daemon_call(cx, "orch_get", json::Value(json::Object{{"id", job.orch}}))) {
      const json::Value* wf = got->find("workflow");
      const json::Value* nodes = wf ? wf->find("nodes") : nullptr;
      if (nodes && nodes->is_array())
        for (const auto& n : nodes->as_array())
          if (const std::string* id = start_text(n, "id"); id && *id == job.node) {
            if (const std::string* p = start_text(n, "prompt")) prompt = *p;
            break;
          }
    }
    const auto check = check_id(prompt);
    if (!check) return fail("a check node names the project check it runs (its id, from the project's process) as its prompt");
    CheckDispatch c;
    c.project_id = job.project;
    c.check_id = *check;
    // "name:wt1" runs in wt1; any other form leaves c.worktree unset.
    if (job.worktree && job.worktree->starts_with("name:")) c.worktree = job.worktree->substr(5);
    auto ran = cx.runner->run_check(c);
    if (!ran) return fail(ran.error().message);
    const std::string status = ran->exit_code ? "exited " + std::to_string(*ran->exit_code) : "was killed or lost";
    std::string tail;
    if (!ran->lines.empty()) {
      tail = "\n";
      // At most the first 20 lines are kept, and the cut to 7000 then bounds the whole summary.
      for (std::size_t i = 0; i < ran->lines.size() && i < 20; ++i) tail += (i ? "\n" : "") + ran->lines[i];
    }
    const std::string summary = cut("check " + *check + " " + status + " (run " + ran->run_id + ")" + tail, 7000);
    // No exit code means the run was killed or lost, and that counts as a failure just like a
    // nonzero code.
    const bool ok = ran->exit_code && *ran->exit_code == 0;
    json::Object more;
    more.push_back("outcome", ok ? "success" : "failure");
    more.push_back("summary", summary);
    finish_job(cx, job, "complete", ok ? "done" : "failed", more);
  } catch (const std::exception& e) {
    fail(std::string("the check run failed: ") + e.what());
  }
}

}  // namespace rez::orch_exec
