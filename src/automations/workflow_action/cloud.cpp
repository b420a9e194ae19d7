/*
 * Sends requests to the hosted builder through a client function and turns each answer into a
 * value or a CloudError. Answers pass through read_reply, which sorts them into success, signed
 * out, unreachable or refused. Requests made for an agent also leave a workflow origin, which is
 * kept or withdrawn according to what the answer proves about the cloud's state. Running a
 * workflow again builds on these pieces: a draft is started in place, an ended one is rebuilt
 * command by command as a copy.
 */
#include "automations/workflow_action/cloud.hpp"

#include "automations/texts.hpp"
#include "base/json/write.hpp"
#include "project/workflow_origins/workflow_origins.hpp"
#include "service/logs/logs.hpp"

namespace rez::workflow_action {

namespace {

std::string text_or(const json::Value* v, std::string fallback) {
  return v && v->is_string() ? v->as_string() : std::move(fallback);
}

CloudError refused(std::uint16_t status, std::string message, std::optional<json::Value> body) {
  CloudError e;
  e.kind = CloudError::Kind::Refused;
  e.status = status;
  e.message = std::move(message);
  e.body = std::move(body);
  return e;
}

std::string command_path(std::string_view id) { return "/api/zevireru/workflows/" + std::string(id) + "/commands"; }

// A refusal the builder will not change its mind on: a 4xx other than the
// ones that ask to be tried again.
bool final_refusal(long status) { return status >= 400 && status < 500 && status != 408 && status != 425 && status != 429; }

json::Value command_of(std::string_view type) { return json::Value(json::Object{{"type", std::string(type)}}); }

// The reply may wrap the workflow in a "workflow" member or be the workflow itself; both come out
// bare.
json::Value started_of(json::Value reply) {
  if (const json::Value* w = reply.find("workflow")) return *w;
  return reply;
}

}  // namespace

std::string CloudError::sentence() const {
  switch (kind) {
    case Kind::SignedOut:
      return std::string(kSignedOutSentence);
    case Kind::Unreachable:
      return "could not reach the cloud: " + automations::summary_line(text, 300);
    case Kind::Refused:
      break;
  }
  return "the cloud refused it (HTTP " + std::to_string(status) + "): " + automations::summary_line(message, 300);
}

const Client& builder_client() {
  static const Client c = [](std::string_view method, std::string_view path, const std::optional<json::Value>& body) {
    return builder::request(method, path, body);
  };
  return c;
}

Cloud<json::Value> read_reply(const Result<builder::Answer>& answer) {
  if (!answer) {
    const std::string& why = answer.error().message;
    CloudError e;
    // The kind of failure is read from its wording. Anything that does not speak of signing in
    // counts as unreachable and keeps its text for sentence().
    if (why.find("not signed in") != std::string::npos || why == builder::kSignedOut) {
      e.kind = CloudError::Kind::SignedOut;
    } else {
      e.kind = CloudError::Kind::Unreachable;
      e.text = why;
    }
    return std::unexpected(std::move(e));
  }
  // Only 200 to 299 is success. A 401 becomes SignedOut, and every other status, 3xx and 5xx
  // included, is a refusal that keeps its number for callers to decide on.
  if (answer->status >= 200 && answer->status <= 299) return answer->body;
  if (answer->status == 401) return std::unexpected(CloudError{CloudError::Kind::SignedOut, {}, 0, {}, {}});
  const json::Value* error = answer->body.find("error");
  std::string message = error && error->is_string() ? error->as_string() : json::write(answer->body);
  return std::unexpected(refused(static_cast<std::uint16_t>(answer->status), std::move(message), answer->body));
}

Cloud<json::Value> fetch_workflow(const Client& client, std::string_view id) {
  auto reply = read_reply(client("GET", "/api/zevireru/workflows/" + std::string(id), std::nullopt));
  if (!reply) return std::unexpected(reply.error());
  if (const json::Value* w = reply->find("workflow")) return *w;
  // This 502 is set here, not received. It puts a success without a workflow among the 5xx
  // refusals, which WorkflowAction::poll waits on instead of ending the run.
  return std::unexpected(refused(502, "the cloud's answer has no workflow in it", *reply));
}

Cloud<json::Value> send_command(const Client& client, std::string_view id, const json::Value& command,
                                std::optional<std::uint64_t> version) {
  json::Object body{{"command", command}};
  if (version) body.push_back("expectedVersion", *version);
  return read_reply(client("POST", command_path(id), json::Value(std::move(body))));
}

Cloud<json::Value> send_command_for_agent(const Client& client, std::string_view id, const json::Value& command,
                                          const std::optional<StepGrant>& grant) {
  std::optional<workflow_origins::Receipt> note;
  // Noted before the request goes out, so the origin is in place by the time the command starts
  // steps. It takes a named agent and an id of 1 to 200 bytes.
  if (grant && !grant->agent.empty() && !id.empty() && id.size() <= 200)
    if (auto made = workflow_origins::record(id, {grant->grant_id, grant->agent, grant->seat})) note = std::move(*made);
  auto answer = client("POST", command_path(id), json::Value(json::Object{{"command", command}}));
  // Withdrawn only when the answer settles the matter: a 409 undoes the note, while a 429, a 503
  // or no answer leaves it, since the command may still have taken effect.
  if (note && answer && final_refusal(answer->status)) (void)workflow_origins::undo(id, *note);
  return read_reply(answer);
}

Cloud<json::Value> create_workflow(const Client& client, std::string_view platform, const json::Value& body,
                                   const std::optional<StepGrant>& grant) {
  // Released on every way out, a client that throws included.
  std::optional<workflow_origins::PendingOrigin> pending;
  // The new id is unknown until the reply arrives, so the origin is first held against the
  // platform project.
  if (grant) pending.emplace(std::string(platform), workflow_origins::Origin{grant->grant_id, grant->agent, grant->seat});
  auto answer = client("POST", "/api/zevireru/projects/" + std::string(platform) + "/workflows", body);
  if (pending) {
    // Uncertain means a workflow may exist although no clear answer says so. A 422 releases the
    // pending origin, a 503, a 408 or no answer keeps it, and a 201 with an id records the origin
    // under that id instead.
    bool uncertain = !answer || (answer->status / 100 != 2 && answer->status / 100 != 4) || answer->status == 408 ||
                     answer->status == 425 || answer->status == 429;
    if (!uncertain && answer->status / 100 == 2) {
      if (auto id = workflow_origins::workflow_id_of(answer->body)) {
        if (auto noted = workflow_origins::record(*id, {grant->grant_id, grant->agent, grant->seat}); !noted)
          logs::warn("automations", "could not note which agent workflow " + *id + " runs for: " + noted.error().message);
      } else {
        // A success that yields no id: there is nothing to record the origin under, so the pending
        // one stays.
        uncertain = true;
      }
    }
    if (uncertain) pending->keep();
  }
  return read_reply(answer);
}

json::Value pick_keys(const json::Value& value, const std::vector<std::string_view>& names) {
  json::Object out;
  if (!value.is_object()) return json::Value(std::move(out));
  for (const auto name : names)
    if (const json::Value* v = value.find(name); v && !v->is_null()) out.push_back(std::string(name), *v);
  return json::Value(std::move(out));
}

const std::vector<std::string_view>& node_keys() {
  // What a copy carries over. Ids stay, so a copied edge's "from" and "to" still match the copied
  // nodes; "status" and "error" are absent, so the earlier run's results do not travel along.
  static const std::vector<std::string_view> k{"id",     "kind",     "title", "role",     "prompt",
                                               "executor", "join", "maxAttempts", "position", "meta"};
  return k;
}
const std::vector<std::string_view>& edge_keys() {
  static const std::vector<std::string_view> k{"id", "from", "to", "condition", "loop", "label"};
  return k;
}

Cloud<json::Value> run_again(const Client& client, std::string_view platform, const json::Value& w,
                             const std::optional<StepGrant>& grant) {
  const std::string title = text_or(w.find("title"), "Untitled workflow");
  const std::string status = text_or(w.find("status"), "");
  // Refused without asking the cloud, in the shape of a 409 reply, so outcome_from_error treats it
  // like a real conflict.
  if (status == "running" || status == "paused")
    return std::unexpected(refused(409,
                                   "workflow '" + automations::summary_line(title, 80) + "' is " + status +
                                       ": wait for it to end (or cancel it) before running it again",
                                   json::Value(json::Object{{"error", "invalid_state"}, {"status", status}})));
  const std::string id = text_or(w.find("id"), "");
  if (status == "draft") {
    auto started = send_command_for_agent(client, id, command_of("start"), grant);
    if (!started) return std::unexpected(started.error());
    return started_of(std::move(*started));
  }
  // Any other status comes here, a missing one included. A workflow of 3 nodes and 2 edges takes 7
  // blocking requests: create, 3 add_node, 2 add_edge, start.
  json::Object body;
  const json::Value* t = w.find("title");
  body.push_back("title", t ? *t : json::Value("Untitled workflow"));
  const json::Value* k = w.find("kind");
  body.push_back("kind", k ? *k : json::Value("custom"));
  if (const json::Value* g = w.find("goal"); g && g->is_string() && !g->as_string().empty()) body.push_back("goal", *g);
  auto made = create_workflow(client, platform, json::Value(std::move(body)), grant);
  if (!made) return std::unexpected(made.error());
  const json::Value copy = started_of(*made);
  const json::Value* cid = copy.find("id");
  // The id becomes part of the request paths below, so it has to be a plain one.
  if (!cid || !cid->is_string() || !automations::is_plain_id(cid->as_string()))
    return std::unexpected(refused(502, "the cloud made a workflow but named none", *made));
  const std::string copy_id = cid->as_string();
  auto each = [](const json::Value& v, std::string_view member) {
    const json::Value* a = v.find(member);
    return a && a->is_array() ? a->as_array() : json::Array{};
  };
  std::optional<CloudError> first;
  // Nodes go before edges, because edges refer to them by id. The first failure stops the building
  // and, through "first", skips the start as well.
  for (const auto& node : each(w, "nodes")) {
    auto r = send_command(client, copy_id,
                          json::Value(json::Object{{"type", "add_node"}, {"node", pick_keys(node, node_keys())}}),
                          std::nullopt);
    if (!r) {
      first = r.error();
      break;
    }
  }
  if (!first)
    for (const auto& edge : each(w, "edges")) {
      auto r = send_command(client, copy_id,
                            json::Value(json::Object{{"type", "add_edge"}, {"edge", pick_keys(edge, edge_keys())}}),
                            std::nullopt);
      if (!r) {
        first = r.error();
        break;
      }
    }
  std::optional<json::Value> started;
  if (!first) {
    auto r = send_command_for_agent(client, copy_id, command_of("start"), grant);
    if (r) started = std::move(*r);
    else first = r.error();
  }
  // Cancels the half-built copy so that it is not left open. The result is ignored, because the
  // caller should get the error that stopped the build.
  if (first) {
    (void)send_command(client, copy_id,
                       json::Value(json::Object{{"type", "cancel"}, {"reason", "the copy could not be built"}}),
                       std::nullopt);
    return std::unexpected(std::move(*first));
  }
  return started_of(std::move(*started));
}

}  // namespace rez::workflow_action
