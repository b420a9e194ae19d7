#pragma once
// GET /api/projects/:id/state: the project's state document with the step it
// is on, its open prompts and its lane, read through the summary cache.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"
#include "project/project_state/state_doc.hpp"

namespace rez::api {
class Routes;
}

namespace rez::project_cache {

struct StateAnswer {
  project_state::ProjectState state;
  std::uint64_t step_count = 0;
  std::uint64_t current_step = 0;  // as stored, also past the last step
  std::optional<std::string> current_step_id;     // null once current_step >= step_count
  std::optional<std::string> current_step_title;  // the same
  std::uint64_t open_prompts = 0;                  // open or deferred questions
  project_state::Lane lane = project_state::Lane::Full;  // full when not set
  static const json::Record<StateAnswer>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::project_cache
