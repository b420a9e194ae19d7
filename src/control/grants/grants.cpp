/*
 * Finds the agent grant that a request or a new seat stands on, and reads from the environment how
 * long a seat's grant lives. Grants are looked up in the agent_grants store, by id where there is
 * one and otherwise by agent name. A grant that is missing, expired or too narrow comes back as an
 * error text, never as a quiet fall back to the owner.
 */
#include "control/grants/grants.hpp"

#include <cstdlib>
#include <limits>

#include "agents/agent_grants/store.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"

namespace rez::grants {
namespace {

constexpr std::int64_t kDefaultSeatTtl = 86'400;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<TaskGrant> current_task_grant() {
  auto id = actor::current_task_grant_id();
  if (!id) return std::nullopt;
  // An id the store does not know still gives a result, with an empty grant and the name "grant-"
  // plus the id.
  TaskGrant t{*id, "grant-" + *id, agent_grants::find_grant(*id)};
  if (t.grant) t.name = grant_meta::seat(*t.grant).value_or(t.grant->agent);
  return t;
}

std::int64_t seat_grant_ttl_secs() {
  const auto raw = env::raw("REZ_SEAT_GRANT_TTL_SECS");
  if (!raw) return kDefaultSeatTtl;
  std::string_view s = trim_blanks(*raw);
  if (s.empty() || !text::valid_utf8(s)) return kDefaultSeatTtl;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kDefaultSeatTtl;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultSeatTtl;
    // Tested before multiplying, since signed overflow is undefined. After 922337203685477580 a 7
    // still fits, but an 8 gives the default.
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return kDefaultSeatTtl;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  // Readable numbers are clamped, not rejected: 5 and -5 give 60, 100000 gives 86400.
  return std::clamp<std::int64_t>(v, 60, kDefaultSeatTtl);
}

Result<std::optional<Resolved>> resolve_grant(const std::optional<Caller>& caller,
                                              const std::optional<std::string>& grant_id,
                                              const std::optional<std::string>& project) {
  std::optional<std::string> id = grant_id;
  // Once there is an id the agent name is not tried, so a dead grant cannot be replaced by another
  // live one.
  if (!id && caller) id = caller->grant_id;
  std::optional<agent_grants::AgentGrant> g;
  if (id) {
    g = agent_grants::find_grant(*id);
    if (!g || !agent_grants::live_at(*g, clock::now_unix_secs()))
      return fail("the grant this request carries is no longer valid");
  } else {
    const std::string name(caller && caller->agent ? trim_blanks(*caller->agent) : std::string_view());
    // Success without a grant, which callers must tell from an error.
    if (name.empty()) return std::optional<Resolved>();
    if (auto ok = agent_grants::check_agent_name(name); !ok) return std::unexpected(ok.error());
    g = agent_grants::find_live_grant(name);
    if (!g)
      return fail("agent '" + name +
                  "' has no live grant on this Rez, so there is nothing to narrow a seat's grant from; the seat is "
                  "not started with the owner's token instead");
  }
  const std::string target(project ? trim_blanks(*project) : std::string_view());
  if (!target.empty() && !agent_grants::covers_project(*g, target))
    return fail("the grant of agent '" + g->agent + "' does not reach project '" + target + "'");
  return std::optional<Resolved>(Resolved{std::move(*g), caller ? caller->carried : std::nullopt});
}

}  // namespace rez::grants
