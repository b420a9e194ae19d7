#pragma once
// The two hosts' pull-request clients behind the one interface: the
// machine's Git server (its own client) and GitHub (the one GitHub client,
// the person's token).
#include "repo/pulls/host.hpp"

namespace rez::pulls {

// The server from the Git server's settings, GitHub's token from the one
// token lookup, and the hosts made over their clients.
HostSide real_host_side();

}  // namespace rez::pulls
