#pragma once
// The loop "secrets-sync": a pass at once, then whenever 30 s went by or the
// sync was woken (a vault change, a target change), whichever comes first;
// a pass runs the sync on the blocking pool when it is enabled. Brings in
// Asio: include only where loops are started.
#include "service/loops/supervise.hpp"

namespace rez::secrets_sync {

loops::Body sync_loop();

}  // namespace rez::secrets_sync
