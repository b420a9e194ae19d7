#pragma once
// The manual-test session routes of the pipeline.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/api/adapter.hpp"
#include "pipeline/test_sessions/records.hpp"

namespace rez::pipeline_routes {

void session_routes(api::Routes& routes);
// POST …/sessions/:sid/capture and …/sessions/:sid/install.
void device_routes(api::Routes& routes);

}  // namespace rez::pipeline_routes
