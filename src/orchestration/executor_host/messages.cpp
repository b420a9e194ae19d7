#include "orchestration/executor_host/messages.hpp"

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/machine_token/machine_token.hpp"

namespace rez::executor_host {

const json::Record<Hello>& Hello::json_record() {
  static const auto r = json::record<Hello>(
      "Hello", json::field("hostId", &Hello::host_id), json::field("name", &Hello::name),
      json::field("zevireru", &Hello::zevireru), json::field("projectIds", &Hello::project_ids));
  return r;
}
const json::Record<NodeRef>& NodeRef::json_record() {
  static const auto r = json::record<NodeRef>("NodeRef", json::field("requestId", &NodeRef::request_id),
                                              json::field("workflowId", &NodeRef::workflow_id),
                                              json::field("nodeId", &NodeRef::node_id));
  return r;
}
const json::Record<CompleteMsg>& CompleteMsg::json_record() {
  using C = CompleteMsg;
  static const auto r = json::record<C>(
      "CompleteMsg", json::field("requestId", &C::request_id), json::field("workflowId", &C::workflow_id),
      json::field("nodeId", &C::node_id), json::field("outcome", &C::outcome),
      json::field("summary", &C::summary).skip_if_empty(), json::field("decisions", &C::decisions).skip_if_empty(),
      json::field("artifacts", &C::artifacts).skip_if_empty());
  return r;
}
const json::Record<BlockMsg>& BlockMsg::json_record() {
  static const auto r = json::record<BlockMsg>(
      "BlockMsg", json::field("requestId", &BlockMsg::request_id), json::field("workflowId", &BlockMsg::workflow_id),
      json::field("nodeId", &BlockMsg::node_id), json::field("reason", &BlockMsg::reason));
  return r;
}
const json::Record<DispatchMsg>& DispatchMsg::json_record() {
  using D = DispatchMsg;
  static const auto r = json::record<D>(
      "DispatchMsg", json::field("workflowId", &D::workflow_id), json::field("nodeId", &D::node_id),
      json::field("projectId", &D::project_id), json::field("node", &D::node),
      json::field("context", &D::context).defaulted());
  return r;
}
const json::Record<AbortMsg>& AbortMsg::json_record() {
  static const auto r = json::record<AbortMsg>("AbortMsg", json::field("workflowId", &AbortMsg::workflow_id),
                                               json::field("nodeId", &AbortMsg::node_id));
  return r;
}
const json::Record<AckMsg>& AckMsg::json_record() {
  static const auto r = json::record<AckMsg>("AckMsg", json::field("requestId", &AckMsg::request_id),
                                             json::field("version", &AckMsg::version));
  return r;
}
const json::Record<NackMsg>& NackMsg::json_record() {
  static const auto r = json::record<NackMsg>("NackMsg", json::field("requestId", &NackMsg::request_id),
                                              json::field("code", &NackMsg::code),
                                              json::field("message", &NackMsg::message));
  return r;
}

std::string_view host_kind_word(HostKind k) {
  switch (k) {
    case HostKind::Hello: return "hello";
    case HostKind::Claim: return "claim";
    case HostKind::Heartbeat: return "heartbeat";
    case HostKind::Complete: return "complete";
    case HostKind::Block: return "block";
    case HostKind::Unblock: return "unblock";
    case HostKind::Release: return "release";
  }
  return "heartbeat";
}

std::string HostMessage::request_id() const {
  return std::visit(
      [](const auto& b) -> std::string {
        if constexpr (requires { b.request_id; }) return b.request_id;
        else return {};
      },
      body);
}

std::string write_host_message(const HostMessage& m) {
  json::Object o;
  o.push_back("type", std::string(host_kind_word(m.kind)));
  json::Value members = std::visit([](const auto& b) { return json::to_value(b); }, m.body);
  if (auto* obj = members.get_object())
    for (auto& [k, v] : *obj) o.push_back(k, std::move(v));
  return json::write(json::Value(std::move(o)));
}

Result<HubMessage> read_hub_message(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error().text());
  const json::Value* type = v->find("type");
  if (!v->is_object()) return fail("a hub message is a JSON object");
  if (!type) return fail("missing field `type`");
  const std::string* word = type->get_string();
  if (!word) return fail("invalid type: `type` is not a string");
  auto take = [&]<class R>() -> Result<HubMessage> {
    auto r = json::from_value<R>(*v);
    if (!r) return fail(r.error().message);
    return HubMessage(std::move(*r));
  };
  if (*word == "dispatch") return take.template operator()<DispatchMsg>();
  if (*word == "abort") return take.template operator()<AbortMsg>();
  if (*word == "ack") return take.template operator()<AckMsg>();
  if (*word == "nack") return take.template operator()<NackMsg>();
  return fail("unknown variant `" + *word + "`, expected one of `dispatch`, `abort`, `ack`, `nack`");
}

std::string node_prompt(const DispatchMsg& d) {
  if (const json::Value* p = d.node.find("prompt"))
    if (const std::string* s = p->get_string()) return *s;
  return {};
}

std::uint32_t dispatch_attempt(const DispatchMsg& d) {
  std::uint64_t n = 0;
  if (const json::Value* a = d.node.find("attempts"); a && a->get_u64(n) && n < 0xFFFFFFFFull)
    return static_cast<std::uint32_t>(n + 1);
  return 1;
}

std::optional<std::string> dispatch_zevireru_project(const DispatchMsg& d) {
  if (d.project_id) return d.project_id;
  if (const json::Value* p = d.context.find("projectId"))
    if (const std::string* s = p->get_string()) return *s;
  return std::nullopt;
}

std::string new_request_id() { return machine_token::random_hex(8); }

}  // namespace rez::executor_host
