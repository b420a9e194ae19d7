#pragma once
// The agent grant of the request being handled, the grant a seat started
// from a request narrows from, and the lifetime of a seat's grant.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "governance/agent_grants/grant.hpp"
#include "base/result/result.hpp"

namespace rez::grants {

struct TaskGrant {
  std::string id;
  // What the grant speaks for: its seat, else its agent; "grant-<id>" when
  // the grant is no longer in the grant list.
  std::string name;
  std::optional<agent_grants::AgentGrant> grant;  // none once it is gone
};

// The grant of the current request (the id the actor middleware keeps),
// looked up; none outside such a request.
std::optional<TaskGrant> current_task_grant();

// Who asks for a seat, as the request tells: an agent name (the owner's
// asAgent), a text carried into the result, and the grant the request runs
// under.
struct Caller {
  std::optional<std::string> agent;
  std::optional<std::string> carried;
  std::optional<std::string> grant_id;
};
struct Resolved {
  agent_grants::AgentGrant grant;
  std::optional<std::string> carried;
};
// The grant a seat's own grant is narrowed from: the explicit id, else the
// caller's grant, else the live grant of the caller's agent name; none when
// the request names no grant and no agent. Refusals are sentences.
Result<std::optional<Resolved>> resolve_grant(const std::optional<Caller>& caller,
                                              const std::optional<std::string>& grant_id,
                                              const std::optional<std::string>& project);

}  // namespace rez::grants
