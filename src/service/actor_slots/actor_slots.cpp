/*
 * Answers who acts on this thread from two layers of thread-local slots: a borrowed pointer to the
 * request's record, and values set by enter_scope or through thread_slots. Name, run and format
 * are looked up in the thread slots first, then in the request, then fall to a default; the
 * credential, the grant id and the person and window checks read the request alone. Both guards
 * put back what they replaced, so scopes must end in reverse order, on the thread that opened
 * them.
 */
#include "service/actor_slots/actor_slots.hpp"

#include <utility>

namespace rez::actor {
namespace {

thread_local const RequestActor* t_request = nullptr;
thread_local std::optional<std::string> t_name;
thread_local std::optional<RunContext> t_run;
// 255 means not set and lets doc_format fall through to the request.
thread_local std::uint8_t t_format = 255;

}  // namespace

namespace thread_slots {
std::optional<RunContext>& run() { return t_run; }
std::uint8_t& format() { return t_format; }
}  // namespace thread_slots

RequestScope::RequestScope(const RequestActor* actor) : prev_(t_request) { t_request = actor; }
RequestScope::~RequestScope() { t_request = prev_; }

std::string current_name() {
  if (t_name) return *t_name;
  if (t_request) return t_request->client;
  return "unknown";
}

bool client_is_not_ui() { return !caller_is_window(); }

std::optional<RunContext> current_run() {
  if (t_run) return t_run;
  // A scope that set a name but no run means "no run", so the request's run must not show through.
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

bool is_window(const RequestActor& a) { return a.credential == Credential::Person && a.client == "ui"; }

bool caller_is_window() { return t_request && is_window(*t_request); }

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

}  // namespace rez::actor
