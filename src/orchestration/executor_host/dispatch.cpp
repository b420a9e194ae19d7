// The hub's dispatches and aborts: a seat started for the node in its
// project, the job stored and the node claimed; an aborted node's seat
// closed and its job forgotten. Each runs on the blocking pool, apart from
// the session that read it.
#include <cstdio>
#include <future>

#include "governance/agent_grants/revoke_agent.hpp"
#include "governance/agent_grants/store.hpp"
#include "orchestration/executor_host/host.hpp"
#include "orchestration/executor_host/session.hpp"
#include "orchestration/executor_host/trailer_hook.hpp"
#include "orchestration/orch_exec/names.hpp"
#include "seats/seats/start.hpp"
#include "governance/standing_order/standing_order.hpp"
#include "orchestration/workflow_agents/workflow_agents.hpp"
#include "project/workflow_origins/workflow_origins.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/runner.hpp"
#include "service/runtime/runtime.hpp"
#include "control/errors/errors.hpp"

namespace rez::executor_host {

namespace {

constexpr const char* kNodeToolsets[] = {"core", "knowledge", "history-edit", "workflow"};

void host_line(const std::string& text) {
  std::fprintf(stderr, "[executor-host] %s\n", text.c_str());
  std::fflush(stderr);
}

Result<std::string, std::string> git_dispatch(const std::string& repo, std::vector<std::string> args) {
  auto r = git::run_text(repo, args, std::chrono::seconds(30));
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

// The coroutine run to its end from a thread of the blocking pool.
template <class R>
std::optional<R> wait_dispatch(api::Async<R> a) {
  std::promise<std::optional<R>> done;
  auto got = done.get_future();
  std::move(a).start([&done](std::optional<R> v, std::exception_ptr e) { done.set_value(e ? std::nullopt : std::move(v)); });
  return got.get();
}

}  // namespace

std::string prepare_run_repo(const std::string& repo) {
  return history::install_trailer_hook(repo).value_or("before-first-commit");
}

NodeLauncher real_node_launcher(std::weak_ptr<state::ControlPlaneState> weak) {
  return [weak](const LaunchRequest& r) -> Status {
    auto st = weak.lock();
    if (!st) return fail("the service is stopping");
    seats::StartAgentBody body;
    body.name = r.agent_name;
    body.profile = "claude";
    body.project_id = r.project_id;
    body.task = r.brief;
    body.timeout_ms = 45000;
    (void)agent_grants::revoke_for_agent(r.agent_name);
    json::Object origin{{"workflow", r.dispatch.workflow_id}, {"node", r.dispatch.node_id}};
    if (r.owner) origin.push_back("owner", r.owner->agent);
    auto grant = agent_grants::mint(r.agent_name, std::vector<std::string>(std::begin(kNodeToolsets), std::end(kNodeToolsets)),
                                    {r.project_id}, agent_grants::seat_grant_ttl_secs(), standing_order::default_order(),
                                    std::move(origin));
    if (!grant) return fail(grant.error().message);
    body.spawn_env["REZ_API_TOKEN"] = grant->token;
    body.spawn_env["REZ_ACTOR"] = "agent:" + r.agent_name;
    body.spawn_env["MOSSGATE_HISTORY_REF"] = r.history_ref;
    seats::SeatStarter who{st, "executor-host", std::nullopt, nullptr};
    who.profile_as_asked = true;
    auto answer = wait_dispatch(seats::start_seat(std::move(who), std::move(body)));
    auto failed = [&](std::string why) -> Status {
      (void)agent_grants::revoke_for_agent(r.agent_name);
      return fail(std::move(why));
    };
    if (!answer) return failed("the seat start failed");
    if (answer->status != 200) return failed(api::error_of(*answer).message);
    return {};
  };
}

void on_dispatch(std::shared_ptr<state::ControlPlaneState> st, DispatchMsg d) {
  HostState& h = host();
  auto local = local_project_for_dispatch(*st, d);
  if (!local) {
    auto hosted = dispatch_zevireru_project(d);
    host_line("dispatch for workflow " + d.workflow_id + " node " + d.node_id + ": no local project matches " +
              (hosted ? "\"" + *hosted + "\"" : std::string("none")));
    return;
  }
  LaunchRequest r;
  r.agent_name = seat_name_for_node(d.workflow_id, d.node_id);
  r.history_ref = orch_exec::run_id(d.workflow_id, d.node_id, dispatch_attempt(d));
  r.brief = node_brief(d, r.history_ref);
  r.project_id = *local;
  std::optional<std::string> start_sha;
  for (const auto& p : list_projects(*st))
    if (p.id == *local && p.repo && !p.repo->empty()) start_sha = prepare_run_repo(*p.repo);
  // Who the workflow runs for: its note or a pending create for the
  // project; a used note is refreshed.
  if (auto origin = workflow_origins::owner_for(d.workflow_id, dispatch_zevireru_project(d))) {
    r.owner = WorkflowOwner{origin->grant, origin->agent, origin->seat};
    (void)workflow_origins::touch(d.workflow_id);
  } else if (auto noted = workflow_agents::find(d.workflow_id)) {
    r.owner = WorkflowOwner{noted->entry.grant, noted->entry.agent, !noted->entry.lead};
  }
  r.dispatch = d;
  NodeLauncher launch = h.launcher ? h.launcher : real_node_launcher(st);
  if (auto started = launch(r); !started) {
    host_line("spawning '" + r.agent_name + "' for workflow " + d.workflow_id + ": " + started.error().message);
    return;
  }
  executor_jobs::Job job;
  job.workflow_id = d.workflow_id;
  job.node_id = d.node_id;
  job.project_id = *local;
  job.agent_name = r.agent_name;
  job.claimed_at = clock::now_unix_ms();
  job.history_ref = r.history_ref;
  job.start_sha = start_sha;
  if (auto saved = executor_jobs::upsert(job); !saved)
    host_line("could not persist job for workflow " + d.workflow_id + ": " + saved.error().message);
  h.send_to_hub(node_message(HostKind::Claim, job));
}

void on_abort(AbortMsg a) {
  auto job = executor_jobs::find(a.workflow_id, a.node_id);
  if (!job) return;
  if (auto why = close_node_seat(job->agent_name)) host_line("abort: closing '" + job->agent_name + "' : " + *why);
  (void)executor_jobs::remove(a.workflow_id, a.node_id);
}

void route_hub_message(std::shared_ptr<state::ControlPlaneState> st, HubMessage m) {
  std::visit(
      [&](auto& msg) {
        using M = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<M, DispatchMsg>) {
          runtime::global().pool().post([st, d = std::move(msg)]() mutable {
            try {
              on_dispatch(st, std::move(d));
            } catch (const std::exception& e) {
              host_line(std::string("dispatch failed: ") + e.what());
            }
          });
        } else if constexpr (std::is_same_v<M, AbortMsg>) {
          runtime::global().pool().post([a = std::move(msg)]() mutable {
            try {
              on_abort(std::move(a));
            } catch (const std::exception& e) {
              host_line(std::string("abort failed: ") + e.what());
            }
          });
        } else {
          const std::string id = msg.request_id;
          host().resolve_request(id, Reply(std::move(msg)));
        }
      },
      m);
}

}  // namespace rez::executor_host
