#pragma once
// The check a process document passes before it is stored.
#include "base/result/result.hpp"
#include "project/project_records/records.hpp"

namespace rez::processes {

// The stage ids, floors and seeds are checked once orchestrations read the
// process; until then every document is accepted.
inline Status validate(const project::ProcessSpec&) { return {}; }

}  // namespace rez::processes
