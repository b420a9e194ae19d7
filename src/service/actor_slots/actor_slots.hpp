#pragma once
// Who acts in the current request or job, as the slots of this thread hold
// it: the client name, the agent run and work order it belongs to, and the
// document format it prefers. The bus stamps its events with the name and
// the spawn helper carries the run and format into blocking work; reading a
// request's headers into these records is the control floor's (control/actor).
//
// Two sets of slots answer the lookups. The request slots are installed by
// the router around a request's handler (RequestScope); the thread slots by
// enter_scope() and by paths::spawn for blocking work. Nothing here is a
// credential: only an agent seat's name comes from a verified grant.
#include <cstdint>
#include <optional>
#include <string>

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

// The credential the gate verified, as far as who may decide and who wrote
// something go. Headers never change it.
enum class Credential : std::uint8_t {
  None,      // no seat was recorded (a public route)
  Person,    // the machine token, or the owner's signed URL or sign-in
  Terminal,  // the terminal credential the service's own children hold
  Agent,     // an agent grant
  Other,     // remote access, or another account's sign-in
};

// What the actor middleware reads from one request.
struct RequestActor {
  std::string client = "unknown";
  std::optional<std::string> grant_id;
  std::optional<RunContext> run;
  std::uint8_t doc_format = 2;
  Credential credential = Credential::None;
};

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
// Whether the caller is anything but the window itself (caller_is_window):
// an agent, a tool or a remote client.
bool client_is_not_ui();
std::optional<RunContext> current_run();
std::uint8_t doc_format();
Actor current();
// The agent-grant id of the request whose handler runs on this thread.
std::optional<std::string> current_task_grant_id();
// The verified credential of the request whose handler runs on this thread;
// None outside one.
Credential current_credential();
// Whether that caller is the person: the machine token (the window or the
// owner's own tools), never the terminal credential or a grant, whatever
// its headers say; a tool the person runs that calls itself the MCP server
// is not the person either.
bool caller_is_person();
// Whether that caller is the window: the machine token saying it is the
// window (x-rez-client: ui). Never the terminal credential or a grant,
// whatever they say; false outside a request's handler (on another thread
// the request's slots are not there to ask).
bool caller_is_window();
// The same of a request's reading, wherever it is asked.
bool is_window(const RequestActor& a);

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
