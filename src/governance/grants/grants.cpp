/*
 * Finds the grant a request runs under and the grant a new seat's grant may be narrowed from. The
 * first is looked up by the id the actor keeps; the second is picked by id or agent name, then
 * checked for life and project reach. Nothing is cached here, so each call asks the grant store
 * again.
 */
#include "governance/grants/grants.hpp"

#include <cstdlib>
#include <limits>

#include "governance/agent_grants/store.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"

namespace rez::grants {
namespace {



}  // namespace

std::optional<TaskGrant> current_task_grant() {
  auto id = actor::current_task_grant_id();
  if (!id) return std::nullopt;
  // No live_at check is made here, unlike in resolve_grant, so a grant in the result does not
  // prove that it is still live.
  TaskGrant t{*id, "grant-" + *id, agent_grants::find_grant(*id)};
  if (t.grant) t.name = grant_meta::seat(*t.grant).value_or(t.grant->agent);
  return t;
}

Result<std::optional<Resolved>> resolve_grant(const std::optional<Caller>& caller,
                                              const std::optional<std::string>& grant_id,
                                              const std::optional<std::string>& project) {
  std::optional<std::string> id = grant_id;
  if (!id && caller) id = caller->grant_id;
  std::optional<agent_grants::AgentGrant> g;
  if (id) {
    // An id that fails is refused at once; the agent name is not tried in its place.
    g = agent_grants::find_grant(*id);
    if (!g || !agent_grants::live_at(*g, clock::now_unix_secs()))
      return fail("the grant this request carries is no longer valid");
  } else {
    const std::string name(caller && caller->agent ? text::trim_ascii(*caller->agent) : std::string_view());
    // No id and no name is an empty result, not a refusal, and the project is then not looked at.
    if (name.empty()) return std::optional<Resolved>();
    if (auto ok = agent_grants::check_agent_name(name); !ok) return std::unexpected(ok.error());
    g = agent_grants::find_live_grant(name);
    if (!g)
      return fail("agent '" + name +
                  "' has no live grant on this Rez, so there is nothing to narrow a seat's grant from; the seat is "
                  "not started with the owner's token instead");
  }
  // Past this point g holds a grant on every path. A blank project counts as none and skips the
  // reach check.
  const std::string target(project ? text::trim_ascii(*project) : std::string_view());
  if (!target.empty() && !agent_grants::covers_project(*g, target))
    return fail("the grant of agent '" + g->agent + "' does not reach project '" + target + "'");
  return std::optional<Resolved>(Resolved{std::move(*g), caller ? caller->carried : std::nullopt});
}

}  // namespace rez::grants
