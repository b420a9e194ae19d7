#include "control/actor/actor.hpp"

#include "control/auth/auth.hpp"
#include "control/doc_format/doc_format.hpp"

namespace rez::actor {
namespace {

thread_local const RequestActor* t_request = nullptr;
thread_local std::optional<std::string> t_name;
thread_local std::optional<RunContext> t_run;
thread_local std::uint8_t t_format = 255;

}  // namespace

namespace thread_slots {
std::optional<RunContext>& run() { return t_run; }
std::uint8_t& format() { return t_format; }
}  // namespace thread_slots

std::string_view client_kind(std::string_view h) {
  if (h == "mcp" || h == "cli" || h == "ui") return h;
  return "unknown";
}

std::optional<std::string> valid_id(std::string_view h) {
  h = auth::trim(h);
  if (h.empty() || h.size() > 64) return std::nullopt;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == ':' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(h);
}

RequestActor from_request(const http::Headers& h, const AgentSeat* agent, Credential credential) {
  RequestActor a;
  a.credential = agent ? Credential::Agent : credential;
  if (agent) {
    a.client = "agent:" + agent->agent;
    a.grant_id = agent->grant_id;
  } else if (auto c = auth::visible_header(h, "x-rez-client")) {
    a.client = std::string(client_kind(*c));
    // A program the service started speaks as a tool, whatever it claims.
    if (a.client == "ui" && credential == Credential::Terminal) a.client = "cli";
  }
  if (a.client == "mcp" || a.client.starts_with("agent:")) {
    if (auto run = auth::visible_header(h, "x-rez-run")) {
      if (auto id = valid_id(*run)) {
        RunContext rc{*id, std::nullopt};
        if (auto wo = auth::visible_header(h, "x-rez-work-order")) rc.work_order = valid_id(*wo);
        a.run = std::move(rc);
      }
    }
    if (auto f = auth::visible_header(h, "x-rez-doc-format")) a.doc_format = doc_format::parse_flag(*f);
  }
  return a;
}

http::Response middleware(const http::Request& request, const AgentSeat* agent,
                          const std::function<http::Response()>& next) {
  RequestActor a = from_request(request.headers, agent);
  RequestScope scope(&a);
  return next();
}

RequestScope::RequestScope(const RequestActor* actor) : prev_(t_request) { t_request = actor; }
RequestScope::~RequestScope() { t_request = prev_; }

std::string current_name() {
  if (t_name) return *t_name;
  if (t_request) return t_request->client;
  return "unknown";
}

bool client_is_not_ui() { return current_name() != "ui"; }

std::optional<RunContext> current_run() {
  if (t_run) return t_run;
  if (!t_name && t_request) return t_request->run;
  return std::nullopt;
}

std::uint8_t doc_format() {
  if (t_format != 255) return t_format;
  if (t_request) return t_request->doc_format;
  return 2;
}

Actor current() { return Actor{current_name(), current_run(), doc_format()}; }

std::optional<std::string> current_task_grant_id() {
  if (t_request) return t_request->grant_id;
  return std::nullopt;
}

Credential current_credential() { return t_request ? t_request->credential : Credential::None; }

bool caller_is_person() {
  return t_request && t_request->credential == Credential::Person && t_request->client != "mcp";
}

ActorGuard enter_scope(const Actor& a) {
  ActorGuard g;
  g.run_ = std::exchange(t_run, a.run);
  g.format_ = std::exchange(t_format, a.doc_format);
  g.name_ = std::exchange(t_name, a.name);
  g.active_ = true;
  return g;
}

ActorGuard::ActorGuard(ActorGuard&& o) noexcept
    : name_(std::move(o.name_)), run_(std::move(o.run_)), format_(o.format_), active_(o.active_) {
  o.active_ = false;
}

ActorGuard::~ActorGuard() {
  if (!active_) return;
  t_run = std::move(run_);
  t_format = format_;
  t_name = std::move(name_);
}

bool usable_agent_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 32 && name[0] >= 'a' && name[0] <= 'z';
  for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  return ok;
}

}  // namespace rez::actor
