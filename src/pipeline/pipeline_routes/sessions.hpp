#pragma once
// The manual-test session routes of the pipeline.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "control/api/adapter.hpp"
#include "pipeline/test_sessions/records.hpp"

namespace rez::pipeline_routes {

void session_routes(api::Routes& routes);

// Starts rez-release.yml for a passed session on the machine's Git server
// (one dispatch at a time); the outcome, accepted or refused, is kept on
// the session's `resume`.
Result<test_sessions::Session> dispatch_release(const std::filesystem::path& root, std::string_view project_id,
                                                std::string_view sid);

// The open sessions whose Inbox question was answered, decided as the
// answer says: a pass only from the person, its steps still to try marked
// passed first, then the release started; a pass that cannot be applied
// leaves a notice. The ids decided, in file order.
Result<std::vector<std::string>> apply_inbox_answers(const std::filesystem::path& root, std::string_view project_id);

}  // namespace rez::pipeline_routes
