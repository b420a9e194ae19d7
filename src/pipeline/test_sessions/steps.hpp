#pragma once
// What a manual-test session goes through once it is open: its build put on
// a device, its decision with the manual report on the release record, the
// Inbox answers that decide it, and the release workflow's start.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "pipeline/test_sessions/records.hpp"

namespace rez::test_sessions {

// The first attached device of a session's target, of the serials adb
// lists in its order, or why there is none.
Result<std::string> device_for_target(std::string_view target, const std::vector<std::string>& serials);

// Puts the session's APK on the given device, else on one of its target;
// every device outcome (skipped, failed, installed) is kept on the session's
// `device`. An error only when the session cannot be read or written.
Result<Session> install_on_device(const std::filesystem::path& root, std::string_view project_id, std::string_view sid,
                                  const std::optional<std::string>& serial);

// Starts rez-release.yml for a passed session on the machine's Git server
// (one dispatch at a time); the outcome, accepted or refused, is kept on
// the session's `resume`.
Result<Session> dispatch_release(const std::filesystem::path& root, std::string_view project_id, std::string_view sid);

// Files a decided session's manual report on the release record of its
// version: the record as changed, or null (no such record, or refused).
// Filled by the service with the releases collection's writer; unset, no
// report is filed.
using ReportFiler = std::function<json::Value(const std::filesystem::path& root, std::string_view project_id,
                                              const Session& session, std::string_view note)>;
void set_report_filer(ReportFiler filer);

// Decides an open session (a pass needs every step passed or skipped, a
// fail a failed step or a note) and files its manual report: the decided
// session and the release record as changed (null when there is none). An
// error only when the decision is refused.
struct Finished {
  Session session;
  json::Value release;
};
Result<Finished> finish(const std::filesystem::path& root, std::string_view project_id, std::string_view sid, bool pass,
                        std::string_view note, std::string_view by);

// The open sessions whose Inbox question was answered, decided as the
// answer says: a pass only from the person, its steps still to try marked
// passed first, then the release started; a pass that cannot be applied
// leaves a notice. The ids decided, in file order.
Result<std::vector<std::string>> apply_inbox_answers(const std::filesystem::path& root, std::string_view project_id);

}  // namespace rez::test_sessions
