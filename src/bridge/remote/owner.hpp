#pragma once
// The owner of remote access: the account signed in on this machine.
#include <optional>
#include <string>
#include <string_view>

namespace rez::remote {

// Records `sub` (none: nobody) as the owner in remote.json, written only
// when it differs; a failure is "[remote] owner sub: <error>" on standard
// error.
void set_owner_sub(const std::optional<std::string>& sub);

// Whether the account's token may go to the host directory at `base`:
// https, or plain http to this machine.
bool directory_address_ok(std::string_view base);

// Asks the account's host directory at `base` (the identity service's
// address) to forget this machine: DELETE <base>/hosts/<host id> with the
// session token as bearer, 10 s at most. A failure is
// "[remote] directory leave: <error>" on standard error; nothing else.
void leave_directory(std::string_view base, const std::string& session_token);

}  // namespace rez::remote
