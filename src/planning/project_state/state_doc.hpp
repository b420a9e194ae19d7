#pragma once
// A project's state document (state.json in the project folder): the run
// state of its process (current step, checks, verdicts, feedback, the last
// verification results, ...). Kept as a JSON object whose sections the
// areas that own them read.
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::project_state {

// The state document of a project; a missing document reads as an empty
// object. Fails for a project id that is not a slug (it would name a path
// outside the projects root) and for a document that is not a JSON object.
Result<json::Object, std::string> load(const state::ControlPlaneState& st, std::string_view project_id);

}  // namespace rez::project_state
