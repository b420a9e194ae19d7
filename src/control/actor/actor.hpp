#pragma once
// Who acts in the current request or job: the client name, the agent run
// and work order it belongs to, and the document format it prefers.
//
// Two sets of slots answer the lookups. The request slots are installed by
// the router around a request's handler (RequestScope); the thread slots by
// enter_scope() and by paths::spawn for blocking work. Nothing here is a
// credential: only an agent seat's name comes from a verified grant.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/http.hpp"

namespace rez::actor {

struct RunContext {
  std::string run;
  std::optional<std::string> work_order;
  bool operator==(const RunContext&) const = default;
};

struct Actor {
  std::string name = "unknown";
  std::optional<RunContext> run;
  std::uint8_t doc_format = 2;
  bool operator==(const Actor&) const = default;
};

// What the actor middleware reads from one request.
struct RequestActor {
  std::string client = "unknown";
  std::optional<std::string> grant_id;
  std::optional<RunContext> run;
  std::uint8_t doc_format = 2;
};

// The agent seat the gate (or the grant decision) recorded, if any.
struct AgentSeat {
  std::string grant_id;
  std::string agent;
};

// The middleware's reading of a request: never fails, every malformed header
// degrades to its default.
RequestActor from_request(const http::Headers& headers, const AgentSeat* agent);

// The actor middleware: reads the caller, runs next inside the request's
// slots and gives next's answer unchanged. It never refuses.
http::Response middleware(const http::Request& request, const AgentSeat* agent,
                          const std::function<http::Response()>& next);

// "mcp", "cli" and "ui" give themselves (case-sensitive); anything else "unknown".
std::string_view client_kind(std::string_view header);
// Trimmed; none when empty, over 64 characters, or holding anything but
// ASCII letters, digits, '-', '.', ':' and '_'.
std::optional<std::string> valid_id(std::string_view header);

// Installs a request's slots on this thread for the span of its handler.
class RequestScope {
 public:
  explicit RequestScope(const RequestActor* actor);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  const RequestActor* prev_;
};

std::string current_name();
// Whether the caller is anything but the window itself (client "ui"):
// an agent, a tool or a remote client.
bool client_is_not_ui();
std::optional<RunContext> current_run();
std::uint8_t doc_format();
Actor current();
// The agent-grant id of the request whose handler runs on this thread.
std::optional<std::string> current_task_grant_id();

// Puts back the thread slots that enter_scope replaced.
class ActorGuard {
 public:
  ActorGuard(ActorGuard&& o) noexcept;
  ActorGuard& operator=(ActorGuard&&) = delete;
  ActorGuard(const ActorGuard&) = delete;
  ~ActorGuard();

 private:
  friend ActorGuard enter_scope(const Actor& a);
  ActorGuard() = default;
  std::optional<std::string> name_;
  std::optional<RunContext> run_;
  std::uint8_t format_ = 255;
  bool active_ = false;
};

// Replaces the thread run slot, format byte and name slot with the actor's.
[[nodiscard]] ActorGuard enter_scope(const Actor& a);

// Raw thread slots, for the spawn helper.
namespace thread_slots {
std::optional<RunContext>& run();
std::uint8_t& format();
}  // namespace thread_slots

}  // namespace rez::actor
