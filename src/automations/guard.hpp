#pragma once
// Whether a triggered run of an automation may start now, waits in the
// queue or is skipped (with the ledger's reason word and sentence), and the
// small helpers of the automation store: the content hash of a definition,
// the repository folder that holds a project's automations, and the
// `updatedAt` stamp of a changed definition.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::automations {

// A window of the day: "HH:MM" texts and weekday numbers (1 Monday .. 7 Sunday).
struct ActiveHours {
  std::string from;
  std::string to;
  std::vector<int> days;
};

// What the guard reads of a definition.
struct GuardInput {
  std::string concurrency = "skip";  // "skip" or "queue"
  std::uint64_t cooldown_sec = 0;
  std::optional<std::uint64_t> max_per_day;
  std::optional<ActiveHours> active_hours;
  std::string action_kind;
  // The schedule trigger's own window, when the trigger is a schedule with one.
  std::optional<ActiveHours> schedule_hours;
};

// What the engine knows of this run. `outside` tells whether an instant
// (Unix milliseconds; none: this machine's clock now) lies outside a window.
struct RunContext {
  bool hours_apply = false;
  std::function<bool(const ActiveHours&, std::optional<std::int64_t>)> outside;
  std::optional<std::int64_t> schedule_ms;
  std::optional<std::int64_t> last_start_ms;
  std::int64_t now_ms = 0;
  std::uint32_t running = 0;
  bool waiting = false;
  std::uint32_t started_last_day = 0;
};

enum class Admit { Run, Queue, Skip };
struct Admission {
  Admit admit = Admit::Run;
  std::string reason;    // "concurrency", "cooldown", "cap", "inactive-hours"
  std::string sentence;  // for the ledger
};

// The first rule that applies: active hours, a run going with "skip", the
// cooldown, the 24-hour cap (6 for agent actions, 24 for others, unless
// maxPerDay), run now, one already waiting, else queue.
Admission admit_run(const GuardInput& def, const RunContext& ctx);

// "09:00 to 17:00 on mon, wed": the days sorted, repeats and numbers
// outside 1..7 left out; no " on" part without days.
std::string window_text(const ActiveHours& w);

// Whether the window, read as this machine's local time, leaves out the
// instant: days (empty: every day) and from..to (a window past midnight
// runs into the next day). A window whose times do not read as HH:MM
// leaves nothing out.
bool outside_local(const ActiveHours& w, std::optional<std::int64_t> unix_ms);

// The ledger row the engine last wrote, as far as a skip compares.
struct LedgerRow {
  std::string automation_id;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> sentence;
};
// True exactly when the row is a skip of that automation with that reason
// and sentence: the engine does not record the same skip twice in a row.
bool same_skip(const std::optional<LedgerRow>& row, std::string_view id, std::string_view reason,
               std::string_view sentence);

// SHA-256 (64 lowercase hex digits) of the definition as canonical JSON
// (members in byte order at every depth, no white space) without its
// top-level `updatedAt` and `createdAt`.
std::string definition_hash(const json::Value& definition);

// The repository folder of a project, or the sentence why it has none.
Result<std::filesystem::path> project_repo_dir(std::string_view project_id, const std::optional<std::string>& repo);

// The larger of now and one millisecond after the previous stamp (when it
// reads as RFC 3339), as YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string next_stamp(const std::optional<std::string>& previous, std::int64_t now_ms);
std::string next_stamp(const std::optional<std::string>& previous);

}  // namespace rez::automations
