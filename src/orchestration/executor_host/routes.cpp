#include "orchestration/executor_host/routes.hpp"

#include <cstdio>

#include "governance/agent_grants/grant.hpp"
#include "governance/agent_grants/store.hpp"
#include "orchestration/executor_host/host.hpp"
#include "orchestration/workflow_agents/workflow_agents.hpp"
#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/percent.hpp"
#include "control/api/adapter.hpp"
#include "control/gate/gate.hpp"
#include "control/state/state.hpp"
#include "project/collections/task_checkpoint.hpp"
#include "project/workflow_origins/workflow_origins.hpp"
#include "control/errors/errors.hpp"

namespace rez::executor_host {

namespace {

using Ctx = api::Context;
using Id = api::Param<"id">;

constexpr std::chrono::seconds kHubAckLimit{10};

struct NodeCompleteBody {
  std::string workflow_id, node_id, outcome;
  std::optional<std::string> summary;
  std::optional<json::Value> decisions, artifacts;
  static const json::Record<NodeCompleteBody>& json_record() {
    using B = NodeCompleteBody;
    static const auto r = json::record<B>(
        "NodeCompleteBody", json::field("workflowId", &B::workflow_id), json::field("nodeId", &B::node_id),
        json::field("outcome", &B::outcome), json::field("summary", &B::summary).defaulted(),
        json::field("decisions", &B::decisions).defaulted(), json::field("artifacts", &B::artifacts).defaulted());
    return r;
  }
};

http::Response answer_json(long status, const json::Value& body) {
  return http::Response::json_text(static_cast<http::StatusCode>(status), json::write(body));
}

BuilderResult call_builder(std::string_view method, const std::string& path, std::optional<json::Value> body) {
  try {
    return host().builder(method, path, body);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<json::Value, http::Response> any_body(Ctx& cx) {
  auto v = json::read_body<json::Value>(cx.request().headers.get("content-type"), cx.request().body);
  if (!v) return std::unexpected(http::Response::text(v.error().status, v.error().text,
                                                      std::string(json::kFailureContentType)));
  return std::move(*v);
}

// The agent that made the request, when an agent grant did.
std::optional<gate::Agent> calling_agent(Ctx& cx) {
  if (!cx.call().seat) return std::nullopt;
  if (const auto* a = std::get_if<gate::Agent>(&*cx.call().seat)) return *a;
  return std::nullopt;
}

// A note of which agent the workflow runs for, made for an agent's request;
// what it replaced, so a definite refusal can take it back.
struct MadeNote {
  std::string workflow_id;
  workflow_agents::Entry entry;
  std::optional<workflow_agents::Noted> before;
};

std::optional<MadeNote> note_owner_for_route(Ctx& cx, const std::string& workflow_id) {
  auto agent = calling_agent(cx);
  if (!agent) return std::nullopt;
  MadeNote made{workflow_id, workflow_agents::Entry{agent->agent, agent->grant_id, false},
                workflow_agents::find(workflow_id)};
  if (!note_workflow_agent(workflow_id, made.entry)) return std::nullopt;
  return made;
}

// Taking back a workflow's note after the builder refused for good (4xx
// other than 408, 425 and 429): the earlier note put back, or the note
// removed, while the note still names the agent this request noted.
void take_back_note(const std::optional<MadeNote>& made, const BuilderResult& r) {
  if (!made || !r) return;
  const long s = r->status;
  if (s < 400 || s > 499 || s == 408 || s == 425 || s == 429) return;
  auto done = workflow_agents::take_back(made->workflow_id, made->entry, made->before);
  if (!done) {
    std::fprintf(stderr, "[executor-host] could not take back a note about which agent a workflow runs for: %s\n",
                 done.error().message.c_str());
    std::fflush(stderr);
  }
}

http::Response list_workflows(Ctx& cx, const Id& id) {
  const std::string hosted = zevireru_project_id(cx.state(), id.value);
  return proxy_answer(call_builder("GET", "/api/zevireru/projects/" + encode_segment(hosted) + "/workflows", std::nullopt));
}

void forward_line(const std::string& text) {
  std::fprintf(stderr, "[executor-host] %s\n", text.c_str());
  std::fflush(stderr);
}

// One create forwarded, its owner bookkeeping settled once: while the
// create is in flight, and ten minutes after an answer that names no
// workflow, nodes dispatched for the project run for the calling agent;
// an answer naming the workflow leaves a durable note instead.
// The calling agent's origin: its grant's agent and whether the grant is a
// seat's; a grant that no longer exists reads as "grant-<id>", a seat.
workflow_origins::Origin origin_of(const gate::Agent& agent) {
  if (auto g = agent_grants::find_grant(agent.grant_id))
    return {agent.grant_id, g->agent, grant_meta::seat(*g).has_value()};
  return {agent.grant_id, "grant-" + agent.grant_id, true};
}

BuilderResult forward_create(const std::string& project_id, const std::string& path, json::Value body,
                             const std::optional<gate::Agent>& agent) {
  // Released on every way out of here, a throw included.
  std::optional<workflow_origins::PendingOrigin> pending;
  std::optional<workflow_origins::Origin> origin;
  if (agent) {
    origin = origin_of(*agent);
    pending.emplace(project_id, *origin);
  }
  auto r = call_builder("POST", path, std::move(body));
  if (!pending) return r;
  const std::string tail = "nodes dispatched for project " + project_id + ", in the next ten minutes run for that agent";
  if (!r) {
    pending->keep();
    forward_line("a create by '" + agent->agent + "' was not answered (" + r.error().message + "): " + tail);
  } else if (r->status >= 200 && r->status <= 299) {
    if (auto id = workflow_origins::workflow_id_of(r->body)) {
      try {
        if (auto noted = workflow_origins::record(*id, *origin); !noted)
          forward_line("could not note which agent a workflow runs for: " + noted.error().message);
      } catch (const std::exception& e) {
        forward_line(std::string("noting which agent a workflow runs for panicked: ") + e.what());
      }
    } else {
      pending->keep();
      forward_line("the cloud's answer to a create by '" + agent->agent + "' names no workflow: " + tail);
    }
  } else if (r->status >= 400 && r->status <= 499 && r->status != 408 && r->status != 425 && r->status != 429) {
    // A definite refusal: nothing was made.
  } else {
    pending->keep();
    forward_line("a create by '" + agent->agent + "' was not answered (HTTP " + std::to_string(r->status) + "): " + tail);
  }
  return r;
}

http::Response create_workflow(Ctx& cx, const Id& id) {
  auto body = any_body(cx);
  if (!body) return std::move(body.error());
  const std::string hosted = zevireru_project_id(cx.state(), id.value);
  return proxy_answer(forward_create(hosted, "/api/zevireru/projects/" + encode_segment(hosted) + "/workflows",
                                     std::move(*body), calling_agent(cx)));
}

http::Response get_workflow(Ctx&, const Id& id) {
  return proxy_answer(call_builder("GET", "/api/zevireru/workflows/" + encode_segment(id.value), std::nullopt));
}

http::Response plan_workflow(Ctx& cx, const Id& id) {
  auto body = any_body(cx);
  if (!body) return std::move(body.error());
  auto made = note_owner_for_route(cx, id.value);
  auto r = call_builder("POST", "/api/zevireru/workflows/" + encode_segment(id.value) + "/plan", std::move(*body));
  take_back_note(made, r);
  return proxy_answer(r);
}

}  // namespace

http::Response proxy_answer(const BuilderResult& r) {
  if (!r) return api::error_reply(502, r.error().message);
  const long status = r->status >= 100 && r->status <= 999 ? r->status : 502;
  return answer_json(status, r->body);
}

std::string command_type(const json::Value& body) {
  const json::Value* command = body.find("command");
  if (const json::Value* t = command ? command->find("type") : nullptr) return t->is_string() ? t->as_string() : "";
  if (const json::Value* top = body.find("type"); top && top->is_string()) return top->as_string();
  return {};
}

bool command_notes_owner(const json::Value& body) {
  const std::string type = command_type(body);
  return type != "pause" && type != "cancel" && type != "block";
}

std::string encode_segment(std::string_view s) {
  return text::percent_encode(s);
}

namespace {

http::Response workflow_command(Ctx& cx, const Id& id) {
  auto body = any_body(cx);
  if (!body) return std::move(body.error());
  std::optional<MadeNote> made;
  if (command_notes_owner(*body)) made = note_owner_for_route(cx, id.value);
  auto r = call_builder("POST", "/api/zevireru/workflows/" + encode_segment(id.value) + "/commands", std::move(*body));
  take_back_note(made, r);
  return proxy_answer(r);
}

http::Response workflow_ws_ticket(Ctx&, const Id& id) {
  json::Object body{{"resourceType", "workflow"}, {"resourceId", id.value}};
  return proxy_answer(call_builder("POST", "/api/ws-ticket", json::Value(std::move(body))));
}

// What node-complete does before the hub is told: the job found (404), the
// caller checked (403), the job marked reported, the checkpoint and the
// commit report. The answer to give at once, or the job and checkpoint.
struct BeforeHub {
  std::optional<http::Response> answer;
  executor_jobs::Job job;
  json::Value checkpoint;
};

BeforeHub complete_before_hub(const std::shared_ptr<state::ControlPlaneState>& st, const std::optional<gate::Agent>& agent,
                              const NodeCompleteBody& b) {
  BeforeHub out;
  auto job = executor_jobs::find(b.workflow_id, b.node_id);
  if (!job) {
    out.answer = api::error_reply(404, "no claimed job for workflow " + b.workflow_id + " node " + b.node_id);
    return out;
  }
  if (agent && agent->agent != job->agent_name) {
    out.answer = api::refusal(403, json::Object{{"error", "workflow " + b.workflow_id + " node " + b.node_id +
                                                              " is run by another agent"},
                                                {"code", "not_your_node"}});
    return out;
  }
  (void)executor_jobs::mark_reported(b.workflow_id, b.node_id);
  auto message = tasks::node_commit_message(job->node_id, b.outcome, b.summary);
  message.ref = job->history_ref;
  out.checkpoint = tasks::step(st->root, job->project_id, message);
  report_job_commits(*st, *job);
  out.job = std::move(*job);
  return out;
}

// The node's seat stopped with its grants revoked, and the job forgotten.
void complete_after_hub(const executor_jobs::Job& job) {
  if (auto why = close_node_seat(job.agent_name)) {
    std::fprintf(stderr, "[executor-host] node-complete: closing '%s': %s\n", job.agent_name.c_str(), why->c_str());
    std::fflush(stderr);
  }
  (void)executor_jobs::remove(job.workflow_id, job.node_id);
}

// Waits for the hub's answer without holding a thread.
api::Async<http::Response> node_complete(Ctx& cx, const NodeCompleteBody& b) {
  const auto st = cx.shared_state();
  const auto agent = calling_agent(cx);
  const NodeCompleteBody body = b;
  auto before_job = api::on_pool([st, agent, body] { return complete_before_hub(st, agent, body); });
  auto before = co_await std::move(before_job);
  if (!before) co_return api::error_reply(500, before.error());
  if (before->answer) co_return std::move(*before->answer);

  HostState& h = host();
  const std::string request_id = new_request_id();
  auto slot = h.expect_reply(request_id);
  const bool driving = h.driving();
  h.send_to_hub(HostMessage::complete(
      {request_id, body.workflow_id, body.node_id, body.outcome, body.summary, body.decisions, body.artifacts}));
  std::optional<std::string> warning, hub_error;
  if (!driving) {
    h.forget_reply(request_id);
    warning = "the executor host is not running";
  } else {
    api::Later<std::optional<Reply>> later;
    slot->on_reply([later](std::optional<Reply> r) { later.give(std::move(r)); });
    auto waited = co_await later.wait(kHubAckLimit);
    if (!waited) {
      h.forget_reply(request_id);
      warning = "timed out waiting for the hub to acknowledge";
    } else if (!*waited) {
      warning = "the executor host dropped the reply";
    } else if (const auto* nack = std::get_if<NackMsg>(&**waited)) {
      hub_error = nack->message ? *nack->message : nack->code ? *nack->code : std::string();
    }
  }
  auto after_job = api::on_pool([job = before->job] { complete_after_hub(job); });
  (void)co_await std::move(after_job);
  json::Object out;
  out.push_back("ok", true);
  out.push_back("checkpoint", std::move(before->checkpoint));
  if (hub_error) out.push_back("hubError", *hub_error);
  if (warning) out.push_back("warning", "recorded locally; the hub did not confirm: " + *warning);
  co_return answer_json(200, json::Value(std::move(out)));
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/workflow/node-complete", &node_complete);
  routes.get("/api/workflow/projects/:id", &list_workflows);
  routes.post("/api/workflow/projects/:id", &create_workflow);
  routes.get("/api/workflow/:id", &get_workflow);
  routes.post("/api/workflow/:id/plan", &plan_workflow);
  routes.post("/api/workflow/:id/commands", &workflow_command);
  routes.post("/api/workflow/:id/ws-ticket", &workflow_ws_ticket);
}

}  // namespace rez::executor_host
