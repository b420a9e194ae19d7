#pragma once
// The check a process document passes before it is stored: stage ids
// usable and unique, labels not blank, collection rules complete, every
// stage's checks declared, checks with a script and a known kind, and an
// accessibility floor of the accepted words. The first problem is the
// sentence.
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::processes {

Status validate(const project::ProcessSpec& spec);

}  // namespace rez::processes
