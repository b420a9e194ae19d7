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

// The first attached device of a session's target, of the serials adb
// lists in its order, or why there is none.
Result<std::string> device_for_target(std::string_view target, const std::vector<std::string>& serials);

// Puts the session's APK on the given device, else on one of its target;
// every device outcome (skipped, failed, installed) is kept on the session's
// `device`. An error only when the session cannot be read or written.
Result<test_sessions::Session> install_on_device(const std::filesystem::path& root, std::string_view project_id,
                                                 std::string_view sid, const std::optional<std::string>& serial);

// Starts rez-release.yml for a passed session on the machine's Git server
// (one dispatch at a time); the outcome, accepted or refused, is kept on
// the session's `resume`.
Result<test_sessions::Session> dispatch_release(const std::filesystem::path& root, std::string_view project_id,
                                                std::string_view sid);

// Decides an open session (a pass needs every step passed or skipped, a
// fail a failed step or a note) and files its manual report on the release
// record of its version: the decided session and the record as changed
// (null when there is none). An error only when the decision is refused.
struct Finished {
  test_sessions::Session session;
  json::Value release;
};
Result<Finished> finish(const std::filesystem::path& root, std::string_view project_id, std::string_view sid, bool pass,
                        std::string_view note, std::string_view by);

// The open sessions whose Inbox question was answered, decided as the
// answer says: a pass only from the person, its steps still to try marked
// passed first, then the release started; a pass that cannot be applied
// leaves a notice. The ids decided, in file order.
Result<std::vector<std::string>> apply_inbox_answers(const std::filesystem::path& root, std::string_view project_id);

}  // namespace rez::pipeline_routes
