#pragma once
// The agent grants of this machine: agent-grants.json in the per-user
// configuration folder, the process-wide cache in front of it, the token
// form, the read-only lookups, and every change (mint, revoke, pane, last
// use). Only a token's SHA-256 is stored; the token is shown once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "governance/agent_grants/grant.hpp"
#include "governance/standing_order/standing_order.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "net/http/http.hpp"

namespace rez::agent_grants {

using GrantList = std::vector<AgentGrant>;
using SharedList = std::shared_ptr<const GrantList>;

inline constexpr std::string_view kFileName = "agent-grants.json";
inline constexpr std::string_view kLooseFile =
    "agent-grants.json has loose permissions; refusing to use it (chmod 600)";
inline constexpr std::int64_t kMinTtlSecs = 60;
inline constexpr std::int64_t kMaxTtlSecs = 31'622'400;  // 366 days

// $XDG_CONFIG_HOME (else ~/.config) / rez-platform / agent-grants.json.
std::filesystem::path grants_path();

// "'<name>' is not a usable agent name. …" unless the name is 1 to 32
// characters: a lowercase ASCII letter, then lowercase letters, digits,
// '_' or '-'.
Status check_agent_name(std::string_view name);

// ---- lookups (the cached list; copies; nothing is written) ------------------

// The cached list, loaded when the cache is empty (a missing, unreadable or
// loose file reads as no grants and leaves the cache empty).
SharedList load_cached();
std::optional<SharedList> cached_for_path(const std::filesystem::path& path);
void forget_cache();

GrantList list_all();
std::optional<AgentGrant> find_grant(std::string_view id);
// The newest live grant of the agent that is not a seat's.
std::optional<AgentGrant> find_live_grant(std::string_view agent);
// "lead", or the agent of a live grant that is not a seat's.
bool name_taken(std::string_view name);
bool agent_has_live_grant(std::string_view agent);
// The live grant a token belongs to: its shape is checked first, then the
// hash compared in constant time.
std::optional<AgentGrant> find_by_token(std::string_view token);
// The same lookup without a copy: the grant and its standing order as the
// cached list holds them (kept alive while held).
struct HeldGrant {
  std::shared_ptr<const AgentGrant> grant;
  std::shared_ptr<const standing_order::StandingOrder> order;
  std::int64_t live_at = 0;  // the Unix second the grant was found live at
};
std::optional<HeldGrant> find_held_by_token(std::string_view token);
// The grant token of a request: X-REZ-Token, else "Authorization: bearer"
// (the scheme word in any case, one space), visible ASCII and tabs only,
// trimmed and beginning with the grant prefix.
std::optional<std::string> token_from_headers(const http::Headers& headers);

// Not revoked and not ended at now.
bool live_at(const AgentGrant& g, std::int64_t now);

// ---- changes (the grants write lock, the file read afresh, written whole) -----

struct Minted {
  AgentGrant grant;
  std::string token;  // shown once; never stored or logged
};

Result<Minted> mint(std::string_view agent, const std::vector<std::string>& toolsets,
                    const std::vector<std::string>& projects, std::optional<std::int64_t> ttl_secs,
                    const standing_order::StandingOrder& order, json::Object extra);
// Appends a made grant to the file under the grants write lock: a grant
// made from another (its "parent") needs that grant live, else "no pane
// grant <parent>", and has its end moved to a second before the parent's at
// the latest; ended seat grants a week past their end are dropped first.
// A failed write empties the cache, so the next reader loads the file.
Status add(AgentGrant& grant, std::int64_t now);
Result<Minted> mint_plain(std::string_view agent, const std::vector<std::string>& toolsets,
                          const std::vector<std::string>& projects, std::optional<std::int64_t> ttl_secs,
                          const standing_order::StandingOrder& order);

// Revokes the grant and, at any depth, every grant made from it. An unknown
// id fails "no such agent grant: <id>"; a revoked one succeeds again.
Status revoke(std::string_view id);
// Every grant of the seat (pane) and its descendants; the number newly
// revoked. Nothing is read or written when the cache holds no unrevoked one.
Result<std::uint64_t> revoke_by_seat(std::string_view seat);
Result<std::uint64_t> revoke_by_pane(std::string_view pane);
// Ties a pane-seat grant to its pane: "no pane grant <id>" otherwise.
Status attach_pane(std::string_view id, std::string_view pane);
// Why a renewal or a new standing order was not made, besides a failure
// with its text (a validation message, a file or permission message).
struct ChangeRefusal {
  enum class Kind { Failed, NotFound, NotSeatGrant, Ended } kind = Kind::Failed;
  std::string text;  // with Failed
};
template <class T>
using Changed = Result<T, ChangeRefusal>;

struct Renewal {
  AgentGrant grant;
  bool renewed = false;  // its expiry moved
};
// A seat grant whose end is nearer than half the lifetime gets the end
// now + lifetime, at most a second before its parent's; nothing is written
// when it is not due or would not move.
Changed<Renewal> renew_seat_grant(std::string_view id, std::int64_t lifetime_secs);
// Replaces a live grant's standing order (validated first).
Changed<AgentGrant> set_standing_order(std::string_view id, const standing_order::StandingOrder& order);

// lastSeenAt of the grant, written at most once a minute per grant by this
// process; failures are dropped.
void touch_last_seen(std::string_view id);

// The grant as callers see it: every named field but tokenHash, then the
// extra members in their order.
json::Value grant_view(const AgentGrant& g);

// Lowercase hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);

// REZ_SEAT_GRANT_TTL_SECS held to 60..86400, else 86400.
std::int64_t seat_grant_ttl_secs();

}  // namespace rez::agent_grants

namespace rez::grant_meta {
// The grant's standingOrder read as the three lists (a list left out is
// empty); the empty order when it is missing or not of that form.
standing_order::StandingOrder standing_order(const agent_grants::AgentGrant& g);
}  // namespace rez::grant_meta
