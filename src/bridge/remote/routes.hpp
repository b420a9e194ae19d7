#pragma once
// The /api/remote routes: the serve settings and listener, access grants and
// their links, the hosts this workbench knows, hello, whoami and signing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "bridge/remote/settings.hpp"

namespace rez::api {
class Routes;
}

namespace rez::remote {

// {id, name, scope, createdAt, lastSeenAt, revokedAt, canShowLink}: never
// the token nor its hash.
json::Value grant_view(const Grant& g);
// {id, name, url, auth: "grant"|"account", addedAt, lastSeenAt}: never the
// token.
json::Value host_view(const KnownHost& h);
// {hostId, hostName, serve, listening: {bound, urls}|null, ownerSub: bool}.
json::Value serve_state_json(const RemoteFile& f);

// GET /api/remote/ptys lists the terminals through this: the terminals'
// listing records, installed by the control plane (none: an empty list).
using TerminalLister = std::function<json::Array()>;
void set_terminal_lister(TerminalLister lister);

// GET /api/remote/account-hosts reads the signed-in account's host
// directory through this: the account's token (none: nobody is signed in)
// and the identity service's base address, installed by the control plane.
struct AccountDirectory {
  std::function<Result<std::optional<std::string>>()> token;
  std::function<std::string()> base_url;
};
void set_account_directory(AccountDirectory d);
// Announces this host ({id, name, urls, zevireru}) to the signed-in
// account's directory with POST <base>/hosts, on the blocking pool; skips
// with "[remote] directory: no reachable URL to advertise, skipping" when
// the settings give no address for the port, and quietly when nobody is
// signed in.
void announce_to_directory(const ServeSettings& serve, std::uint16_t port);

void router(api::Routes& routes);

}  // namespace rez::remote
