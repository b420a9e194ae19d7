#pragma once
// What remote access tells the request gate: which grant a remote token
// opens, noting its use, signed URLs of remote seats, the owner's subject.
#include <functional>
#include <memory>
#include <string>

#include "control/gate/gate.hpp"

namespace rez::remote {

std::shared_ptr<gate::RemoteAccess> gate_access();

// Writes lastSeenAt of the grant at most once a minute per grant (the first
// use in a process always), on the blocking pool.
void note_grant_seen(const std::string& grant_id);

// Called with a grant's id once its revocation is written (the remote
// socket closes that grant's sessions).
using RevokeHook = std::function<void(const std::string& grant_id)>;
void on_grant_revoked(RevokeHook hook);
void grant_revoked(const std::string& grant_id);

}  // namespace rez::remote
