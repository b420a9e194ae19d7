#pragma once
// The owner of remote access: the account signed in on this machine.
#include <optional>
#include <string>

namespace rez::remote {

// Records `sub` (none: nobody) as the owner in remote.json, written only
// when it differs; a failure is "[remote] owner sub: <error>" on standard
// error.
void set_owner_sub(const std::optional<std::string>& sub);

}  // namespace rez::remote
