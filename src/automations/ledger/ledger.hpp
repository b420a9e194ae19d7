#pragma once
// The run ledger: one row per run of an automation, from the moment it is
// queued to the moment it ends, in the machine database of the projects
// root (`automation_runs`). Values are cut to fixed byte limits on the way
// in; JSON columns read leniently, so a damaged row never fails a list.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "store/db/db.hpp"

namespace rez::ledger {

// queued, running and waiting are the unfinished ones.
enum class RunStatus { Queued, Running, Waiting, Succeeded, Failed, Skipped, Cancelled, Interrupted };
enum class SkipReason { Precheck, Missed, Concurrency, Cooldown, Cap, InactiveHours, Disabled, Unavailable };
std::string_view status_name(RunStatus s);
std::optional<RunStatus> status_named(std::string_view name);
std::string_view reason_name(SkipReason r);
bool finished(RunStatus s);

struct RunLink {
  std::string kind, ref, label;
  bool operator==(const RunLink&) const = default;
  static const json::Record<RunLink>& json_record();
};

// A run as every read gives it; seq and started_ms are the ledger's own.
struct RunRow {
  std::int64_t seq = 0;
  std::string id, automation_id, automation_name;
  std::optional<std::string> project;
  std::string trigger_kind, trigger_by;
  json::Value params;
  RunStatus status = RunStatus::Failed;
  std::optional<SkipReason> reason;
  std::int64_t started_ms = 0;
  std::optional<std::int64_t> ended_ms;
  std::optional<std::string> summary, error, note;
  std::vector<RunLink> links;
  std::vector<std::string> evidence;
  std::optional<json::Value> payload;
  bool payload_truncated = false;
  bool deleted = false;
};
// The run's answer form: id, automationId, automationName, scope, trigger,
// params, status, reason, startedAt, endedAt, summary, error, links,
// evidence, payload, payloadTruncated, note, deleted.
json::Value row_json(const RunRow& r);

struct NewRun {
  std::string automation_id, automation_name, trigger_kind, trigger_by;
  json::Value params = json::Value(json::Object{});
  std::optional<std::string> project, summary, error, note, slot_key;
  std::optional<json::Value> payload;
  std::int64_t started_ms = 0;
  RunStatus status = RunStatus::Queued;
  std::optional<SkipReason> reason;
};

struct RunUpdate {
  std::optional<std::string> summary, error;
  std::optional<std::vector<RunLink>> links;
  std::optional<std::vector<std::string>> evidence;
  std::optional<RunStatus> status;
  std::optional<SkipReason> reason;
};

struct RunQuery {
  std::optional<std::string> cursor, automation, project;
  std::optional<RunStatus> status;
  std::uint32_t limit = 50;
};
struct RunPage {
  std::vector<RunRow> runs;
  std::optional<std::string> next_cursor;
};

struct LedgerError {
  enum class Kind { SlotTaken, NoSuchRun, AlreadyFinished, BadCursor, Database };
  Kind kind = Kind::Database;
  std::string text;  // the run id, the status name, the cursor or the database's sentence
  std::string message() const;
};
template <class T>
using Done = Result<T, LedgerError>;

using store::store_db::DbPtr;

// At most n bytes, cut on a character boundary with "..." when longer.
std::string truncate_bytes(std::string_view s, std::size_t n);

// The machine database of the projects root with the ledger's table; the
// first open in a process prunes it.
Done<DbPtr> open(const std::filesystem::path& root);
// The table made on an open database (the tests' own database).
Done<void> ensure_schema(store::store_db::StoreDb& db);

// The new run; none when its slot already has a run.
Done<std::optional<RunRow>> insert(store::store_db::StoreDb& db, const NewRun& run);
Done<RunRow> update(store::store_db::StoreDb& db, std::string_view id, const RunUpdate& u, std::int64_t now_ms);
Done<std::optional<RunRow>> get(store::store_db::StoreDb& db, std::string_view id);
Done<std::optional<RunRow>> latest(store::store_db::StoreDb& db, std::string_view automation_id);
Done<std::vector<RunRow>> list_unfinished(store::store_db::StoreDb& db);
Done<std::vector<RunRow>> unfinished_of(store::store_db::StoreDb& db, std::string_view automation_id);
Done<RunPage> page(store::store_db::StoreDb& db, const RunQuery& q);
// Failed runs in a row, newest first, up to the newest success (of at most 50).
Done<std::uint32_t> failure_streak(store::store_db::StoreDb& db, std::string_view automation_id);
Done<bool> slot_taken(store::store_db::StoreDb& db, std::string_view automation_id, std::string_view slot_key);
Done<bool> discard(store::store_db::StoreDb& db, std::string_view id);
// The unfinished runs of those statuses ended as interrupted.
Done<std::int64_t> interrupt(store::store_db::StoreDb& db, const std::vector<RunStatus>& statuses,
                             std::int64_t ended_ms, std::string_view summary);
Done<std::int64_t> mark_deleted(store::store_db::StoreDb& db, std::string_view automation_id, std::int64_t at_ms);
// Finished runs older than 30 days, and every automation's beyond its newest 100.
Done<std::int64_t> prune(store::store_db::StoreDb& db, std::int64_t now_ms);

}  // namespace rez::ledger
