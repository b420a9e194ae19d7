#pragma once
// The manual-test session routes of the pipeline.
#include "control/api/adapter.hpp"

namespace rez::pipeline_routes {

void session_routes(api::Routes& routes);

}  // namespace rez::pipeline_routes
