/*
 * Stores the runs of automations in one SQLite table and reads them back as typed rows. A caller
 * gets a database from open, which makes the table and prunes it, then passes that handle to the
 * other functions. Reads build their SQL on one shared column list and go through one row decoder,
 * while writes mostly go through a helper that returns the count of changed rows. A run moves from
 * unfinished to finished once: the statements that change or discard a run by id match only
 * unfinished rows, and the trimming deletes only finished ones.
 */
#include "automations/ledger/ledger.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <mutex>
#include <set>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "control/machine_token/machine_token.hpp"
#include "store/handle/handle.hpp"

namespace rez::ledger {

namespace sdb = store::store_db;

namespace {

// Indexed by the RunStatus value, so the order must match the enum. These words are stored in the
// table and appear in the SQL below, so renaming one would make existing rows unreadable as that
// status.
constexpr std::array<std::string_view, 8> kStatus = {"queued",  "running",   "waiting",   "succeeded",
                                                     "failed",  "skipped",   "cancelled", "interrupted"};
// Indexed by the SkipReason value, in the order of that enum; row_of turns a position in this list
// back into the enum.
constexpr std::array<std::string_view, 8> kReason = {"precheck", "missed", "concurrency", "cooldown",
                                                     "cap",      "inactive-hours", "disabled", "unavailable"};
// Limit in bytes of the serialized JSON text of a payload, not of the value it holds.
constexpr std::size_t kPayloadBytes = 16384;
constexpr std::int64_t kKeepRuns = 100;
// 30 days in milliseconds: 30 * 86,400,000.
constexpr std::int64_t kKeepMs = 2'592'000'000;

// Each statement has IF NOT EXISTS, so running it again is harmless, but editing a column here
// does not alter a table that already exists. AUTOINCREMENT never hands out a seq twice, even
// after deletes, which keeps the newest-first order and the page cursors valid. The slot index is
// partial: one automation can have many runs without a slot_key, but only one per key. Deleting a
// run frees its slot.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS automation_runs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  automation_id TEXT NOT NULL,
  automation_name TEXT NOT NULL,
  project TEXT,
  trigger_kind TEXT NOT NULL,
  trigger_by TEXT NOT NULL,
  params TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL,
  reason TEXT,
  started_ms INTEGER NOT NULL,
  ended_ms INTEGER,
  summary TEXT,
  error TEXT,
  links TEXT NOT NULL DEFAULT '[]',
  evidence TEXT NOT NULL DEFAULT '[]',
  payload TEXT,
  payload_truncated INTEGER NOT NULL DEFAULT 0,
  note TEXT,
  slot_key TEXT,
  deleted_ms INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS automation_runs_slot ON automation_runs(automation_id, slot_key)
  WHERE slot_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS automation_runs_by_automation ON automation_runs(automation_id, seq DESC);
CREATE INDEX IF NOT EXISTS automation_runs_by_status ON automation_runs(status);
)";

// The order is a contract with row_of, which reads by position: seq is 0 and deleted_ms is 19. Add
// new columns at the end or renumber there. slot_key is not read back.
constexpr std::string_view kColumns =
    "seq, id, automation_id, automation_name, project, trigger_kind, trigger_by, params, status, reason, "
    "started_ms, ended_ms, summary, error, links, evidence, payload, payload_truncated, note, deleted_ms";
// This list and the next one must together name each status once and agree with finished(), since
// the SQL guards and the C++ checks are used side by side.
constexpr std::string_view kUnfinished = "status IN ('queued','running','waiting')";
constexpr std::string_view kFinished = "status IN ('succeeded','failed','skipped','cancelled','interrupted')";

// The clause goes into the SQL as it is, so values belong in bound parameters and not in this
// text.
std::string select(std::string_view where_and_order) {
  return "SELECT " + std::string(kColumns) + " FROM automation_runs " + std::string(where_and_order);
}

std::unexpected<LedgerError> db_error(const sdb::StoreDbError& e) {
  return std::unexpected(LedgerError{LedgerError::Kind::Database, sdb::error_display(e)});
}

// Missing text and text that does not parse both become JSON null, so the caller decides on a
// fallback instead of handling an error.
json::Value lenient(const std::optional<std::string>& text) {
  if (!text) return json::Value();
  auto v = json::parse(*text);
  return v ? std::move(*v) : json::Value();
}

// Decodes one row selected with kColumns. Damaged values are replaced instead of reported: params
// that are not an object become {}, an unknown status reads as failed, an unknown reason stays
// unset, and bad links or evidence entries are dropped one by one.
RunRow row_of(sdb::Stmt& s) {
  RunRow r;
  r.seq = s.int64(0);
  r.id = s.text(1);
  r.automation_id = s.text(2);
  r.automation_name = s.text(3);
  r.project = s.opt_text(4);
  r.trigger_kind = s.text(5);
  r.trigger_by = s.text(6);
  r.params = lenient(s.text(7));
  if (!r.params.is_object()) r.params = json::Value(json::Object{});
  r.status = status_named(s.text(8)).value_or(RunStatus::Failed);
  if (auto reason = s.opt_text(9))
    for (std::size_t i = 0; i < kReason.size(); ++i)
      if (kReason[i] == *reason) r.reason = static_cast<SkipReason>(i);
  r.started_ms = s.int64(10);
  r.ended_ms = s.opt_int64(11);
  r.summary = s.opt_text(12);
  r.error = s.opt_text(13);
  if (json::Value links = lenient(s.opt_text(14)); links.is_array())
    for (const auto& l : links.as_array())
      if (auto link = json::from_value<RunLink>(l)) r.links.push_back(std::move(*link));
  if (json::Value ev = lenient(s.opt_text(15)); ev.is_array())
    for (const auto& e : ev.as_array())
      if (e.is_string()) r.evidence.push_back(e.as_string());
  // Read before column 16, because it decides whether the payload text is parsed at all.
  r.payload_truncated = s.int64(17) != 0;
  if (auto p = s.opt_text(16)) {
    // A truncated payload is JSON cut in the middle, so it is handed out as a plain string. The
    // same happens to text that fails to parse. Since lenient gives null for both a failure and a
    // real null, the stored text is compared with "null" to tell them apart.
    auto v = r.payload_truncated ? std::nullopt : std::optional<json::Value>(lenient(p));
    r.payload = v && !(v->is_null() && *p != "null") ? std::move(*v) : json::Value(*p);
  }
  r.note = s.opt_text(18);
  r.deleted = !s.is_null(19);
  return r;
}

// Runs a query and decodes each row; sql must come from select() so that the columns line up with
// row_of. If a step fails, the rows gathered so far are dropped and only the error is returned.
Done<std::vector<RunRow>> rows(sdb::StoreDb& db, const std::string& sql,
                               const std::function<void(sdb::Stmt&)>& bind) {
  auto got = sdb::read(db, [&](sdb::Conn& c) -> sdb::DbResult<std::vector<RunRow>> {
    std::vector<RunRow> out;
    auto st = sdb::each_row(c, sql, bind, [&](sdb::Stmt& s) { out.push_back(row_of(s)); });
    if (!st) return sdb::db_fail(st.error());
    return out;
  });
  if (!got) return db_error(got.error());
  return std::move(*got);
}

// Takes the first row and ignores further ones, so the query must match one row at most or fix the
// order itself. No row is an empty optional, not an error.
Done<std::optional<RunRow>> one(sdb::StoreDb& db, const std::string& sql, const std::function<void(sdb::Stmt&)>& bind) {
  auto got = rows(db, sql, bind);
  if (!got) return std::unexpected(got.error());
  if (got->empty()) return std::optional<RunRow>();
  return std::optional<RunRow>(std::move(got->front()));
}

// Returns how many rows the statement changed. The count is read inside the write callback, on the
// connection that has just run the statement, so it belongs to this statement.
Done<std::int64_t> write_changes(sdb::StoreDb& db, const std::string& sql, const std::function<void(sdb::Stmt&)>& bind) {
  auto got = sdb::write(db, [&](sdb::Conn& c) -> sdb::DbResult<std::int64_t> {
    auto st = sdb::each_row(c, sql, bind, [](sdb::Stmt&) {});
    if (!st) return sdb::db_fail(st.error());
    return c.changes();
  });
  if (!got) return db_error(got.error());
  return *got;
}

// Cuts to 16384 bytes without splitting a UTF-8 character and reports the cut through the flag.
// Bytes of the form 10xxxxxx continue a character, so the cut steps back over them: if a
// three-byte character starts at 16382, byte 16384 is its last one and the text ends at 16382. No
// "..." is added; the flag is stored in its own column.
std::string cut_payload(std::string text, bool& truncated) {
  truncated = false;
  if (text.size() <= kPayloadBytes) return text;
  std::size_t at = kPayloadBytes;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  truncated = true;
  return text;
}

}  // namespace

std::string_view status_name(RunStatus s) { return kStatus[static_cast<std::size_t>(s)]; }
std::string_view reason_name(SkipReason r) { return kReason[static_cast<std::size_t>(r)]; }
std::optional<RunStatus> status_named(std::string_view name) {
  for (std::size_t i = 0; i < kStatus.size(); ++i)
    if (kStatus[i] == name) return static_cast<RunStatus>(i);
  return std::nullopt;
}
// Relies on the enum order: the three unfinished statuses come before Succeeded, and everything
// from it on is an end state.
bool finished(RunStatus s) { return static_cast<int>(s) >= static_cast<int>(RunStatus::Succeeded); }

const json::Record<RunLink>& RunLink::json_record() {
  static const auto r = json::record<RunLink>("RunLink", json::field("kind", &RunLink::kind),
                                              json::field("ref", &RunLink::ref), json::field("label", &RunLink::label));
  return r;
}

// The meaning of text depends on the kind: a run id, a status name, a cursor or the database's own
// sentence.
std::string LedgerError::message() const {
  switch (kind) {
    case Kind::SlotTaken: return "that slot already has a run";
    case Kind::NoSuchRun: return "no such run: " + text;
    case Kind::AlreadyFinished: return "the run is already " + text;
    case Kind::BadCursor:
      return "cursor: \"" + text + "\" is not a cursor this ledger gave (use the nextCursor of the previous page)";
    case Kind::Database: break;
  }
  return "the run ledger failed: " + text;
}

std::string truncate_bytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // Leaves three bytes for the dots, then steps back to the start of a character. With n = 200 and
  // a longer text, at most 197 bytes are kept, fewer if byte 197 falls inside a character.
  std::size_t at = n < 3 ? 0 : n - 3;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return std::string(s.substr(0, at)) + "...";
}

json::Value row_json(const RunRow& r) {
  auto opt = [](const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); };
  json::Array links;
  for (const auto& l : r.links) links.push_back(json::to_value(l));
  json::Array evidence;
  for (const auto& e : r.evidence) evidence.push_back(e);
  // Negative times are shown as the Unix epoch.
  const auto at = [](std::int64_t ms) { return time::rfc3339_ms_from_unix_ms(ms < 0 ? 0 : ms); };
  return json::Value(json::Object{
      {"id", r.id},
      {"automationId", r.automation_id},
      {"automationName", r.automation_name},
      {"scope", json::Object{{"project", opt(r.project)}}},
      {"trigger", json::Object{{"kind", r.trigger_kind}, {"by", r.trigger_by}}},
      {"params", r.params},
      {"status", std::string(status_name(r.status))},
      {"reason", r.reason ? json::Value(std::string(reason_name(*r.reason))) : json::Value()},
      {"startedAt", at(r.started_ms)},
      {"endedAt", r.ended_ms ? json::Value(at(*r.ended_ms)) : json::Value()},
      {"summary", opt(r.summary)},
      {"error", opt(r.error)},
      {"links", std::move(links)},
      {"evidence", std::move(evidence)},
      {"payload", r.payload ? *r.payload : json::Value()},
      {"payloadTruncated", r.payload_truncated},
      {"note", opt(r.note)},
      {"deleted", r.deleted},
  });
}

Done<void> ensure_schema(sdb::StoreDb& db) {
  auto st = sdb::write(db, [](sdb::Conn& c) { return c.exec(kSchema); });
  if (!st) return db_error(st.error());
  return {};
}

// The table is made and pruned once per database path in a process; later calls only return the
// handle. The mutex is held through that setup, so a second thread opening the same path waits
// until the table exists.
Done<DbPtr> open(const std::filesystem::path& root) {
  static std::mutex mu;
  static std::set<std::string> ready;
  // The store's own handle on the machine database of the root, which the
  // process keeps: one writer for every user of the file.
  auto registry = store::open_cached(root);
  if (!registry) return std::unexpected(LedgerError{LedgerError::Kind::Database, registry.error()});
  DbPtr db_ptr = (*registry)->machine_db;
  if (!db_ptr) return std::unexpected(LedgerError{LedgerError::Kind::Database, "the machine database is not open"});
  auto* db = &db_ptr;
  const std::string key = (*db)->path().string();
  std::lock_guard lk(mu);
  // The path is added only after the schema succeeded, so a failed setup is tried again on the
  // next open. The result of prune is ignored on purpose: old rows left behind do not stop the
  // ledger from being used.
  if (!ready.contains(key)) {
    if (auto ok = ensure_schema(**db); !ok) return std::unexpected(ok.error());
    (void)prune(**db, clock::now_unix_ms());
    ready.insert(key);
  }
  return db_ptr;
}

// Adds the run and trims the automation's old ones in a single transaction, then reads the row
// back so the caller sees the stored, already cut values. An empty result means the slot was
// taken.
Done<std::optional<RunRow>> insert(sdb::StoreDb& db, const NewRun& run) {
  const std::string id = "run_" + machine_token::random_hex(6);
  bool truncated = false;
  std::optional<std::string> payload;
  if (run.payload) payload = cut_payload(json::write(*run.payload), truncated);
  // Anything but an object is stored as {}, matching what row_of would give back.
  const std::string params = run.params.is_object() ? json::write(run.params) : "{}";
  // A run can be recorded as already over, for example a skipped one. It then gets its start time
  // as its end time, so a finished run is not left without an end.
  const bool over = finished(run.status);
  bool slot_taken = false;
  auto st = sdb::write(db, [&](sdb::Conn& c) -> sdb::DbStatus {
    auto tx = sdb::Tx::begin(c);
    if (!tx) return sdb::db_fail(tx.error());
    auto ins = sdb::each_row(
        c,
        "INSERT INTO automation_runs (id, automation_id, automation_name, project, trigger_kind, trigger_by, params, "
        "status, reason, started_ms, ended_ms, summary, error, payload, payload_truncated, note, slot_key) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
        [&](sdb::Stmt& s) {
          s.bind(1, id).bind(2, run.automation_id).bind(3, truncate_bytes(run.automation_name, 200));
          s.bind(4, run.project).bind(5, run.trigger_kind).bind(6, truncate_bytes(run.trigger_by, 120));
          s.bind(7, params).bind(8, status_name(run.status));
          // The status and reason are stored as words, not as enum numbers.
          if (run.reason) s.bind(9, reason_name(*run.reason)); else s.bind_null(9);
          s.bind(10, run.started_ms);
          if (over) s.bind(11, run.started_ms); else s.bind_null(11);
          auto cut = [](const std::optional<std::string>& t, std::size_t n) {
            return t ? std::optional<std::string>(truncate_bytes(*t, n)) : std::nullopt;
          };
          s.bind(12, cut(run.summary, 2048)).bind(13, cut(run.error, 2048)).bind(14, payload);
          s.bind(15, std::int64_t{truncated ? 1 : 0}).bind(16, cut(run.note, 500)).bind(17, run.slot_key);
        },
        [](sdb::Stmt&) {});
    if (!ins) {
      // 19 is SQLITE_CONSTRAINT, the code SQLite gives when a unique index refuses a row. With a
      // slot_key it is taken as the normal answer that the slot has a run, so it is flagged here
      // and not passed on as an error. The callback leaves before the trim and the commit.
      if (ins.error().kind == sdb::StoreDbError::Kind::Sqlite && ins.error().code == 19 && run.slot_key) {
        slot_taken = true;
        return {};
      }
      return sdb::db_fail(ins.error());
    }
    // Keeps the newest 100 runs of this automation. Unfinished runs count toward the 100 but are
    // not deleted, however old. The run just added has the highest seq, so it is among the kept
    // ones even if it is already finished.
    auto trim = sdb::each_row(
        c,
        "DELETE FROM automation_runs WHERE automation_id = ?1 AND " + std::string(kFinished) +
            " AND seq NOT IN (SELECT seq FROM automation_runs WHERE automation_id = ?1 ORDER BY seq DESC LIMIT ?2)",
        [&](sdb::Stmt& s) { s.bind(1, run.automation_id).bind(2, kKeepRuns); }, [](sdb::Stmt&) {});
    if (!trim) return sdb::db_fail(trim.error());
    return tx->commit();
  });
  if (!st) return db_error(st.error());
  if (slot_taken) return std::optional<RunRow>();
  auto back = get(db, id);
  if (!back) return std::unexpected(back.error());
  // The read happens after the transaction, so another writer may have removed the row in between.
  if (!*back) return std::unexpected(LedgerError{LedgerError::Kind::NoSuchRun, id});
  return back;
}

Done<std::optional<RunRow>> get(sdb::StoreDb& db, std::string_view id) {
  return one(db, select("WHERE id = ?1"), [&](sdb::Stmt& s) { s.bind(1, id); });
}

// Newest by seq, that is by order of insertion, not by started_ms. Runs of any status count,
// skipped ones included.
Done<std::optional<RunRow>> latest(sdb::StoreDb& db, std::string_view automation_id) {
  return one(db, select("WHERE automation_id = ?1 ORDER BY seq DESC LIMIT 1"),
             [&](sdb::Stmt& s) { s.bind(1, automation_id); });
}

// Oldest first, unlike page, which gives the newest first.
Done<std::vector<RunRow>> list_unfinished(sdb::StoreDb& db) {
  return rows(db, select("WHERE " + std::string(kUnfinished) + " ORDER BY seq"), [](sdb::Stmt&) {});
}

Done<std::vector<RunRow>> unfinished_of(sdb::StoreDb& db, std::string_view automation_id) {
  return rows(db, select("WHERE automation_id = ?1 AND " + std::string(kUnfinished) + " ORDER BY seq"),
              [&](sdb::Stmt& s) { s.bind(1, automation_id); });
}

// Changes an unfinished run and returns it as stored. Fields not set in the update keep their
// value, and a run that has ended is refused with its status name.
Done<RunRow> update(sdb::StoreDb& db, std::string_view id, const RunUpdate& u, std::int64_t now_ms) {
  auto current = get(db, id);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected(LedgerError{LedgerError::Kind::NoSuchRun, std::string(id)});
  if (finished((*current)->status))
    return std::unexpected(LedgerError{LedgerError::Kind::AlreadyFinished, std::string(status_name((*current)->status))});
  // Without a new status the current one is written again, so an update may only add a summary or
  // links.
  const RunStatus next = u.status.value_or((*current)->status);
  std::optional<std::string> links, evidence;
  if (u.links) {
    json::Array a;
    // Entries past the first 20 links, and below past the first 50 pieces of evidence, are dropped
    // without an error.
    for (std::size_t i = 0; i < u.links->size() && i < 20; ++i) a.push_back(json::to_value((*u.links)[i]));
    links = json::write(json::Value(std::move(a)));
  }
  if (u.evidence) {
    json::Array a;
    for (std::size_t i = 0; i < u.evidence->size() && i < 50; ++i) a.push_back((*u.evidence)[i]);
    evidence = json::write(json::Value(std::move(a)));
  }
  // COALESCE keeps the old value where the parameter is null, so an update can replace a field but
  // not clear it. The lists are replaced whole, not appended to. The status check is repeated in
  // the WHERE clause because another writer may end the run between the read above and this
  // statement; that finish then stands.
  auto changed = write_changes(
      db,
      "UPDATE automation_runs SET status = ?2, reason = COALESCE(?3, reason), ended_ms = COALESCE(?4, ended_ms), "
      "summary = COALESCE(?5, summary), error = COALESCE(?6, error), links = COALESCE(?7, links), "
      "evidence = COALESCE(?8, evidence) WHERE id = ?1 AND " + std::string(kUnfinished),
      [&](sdb::Stmt& s) {
        s.bind(1, id).bind(2, status_name(next));
        if (u.reason) s.bind(3, reason_name(*u.reason)); else s.bind_null(3);
        // The end time is set only by the update that moves the run to a finished status.
        if (finished(next)) s.bind(4, now_ms); else s.bind_null(4);
        s.bind(5, u.summary ? std::optional<std::string>(truncate_bytes(*u.summary, 2048)) : std::nullopt);
        s.bind(6, u.error ? std::optional<std::string>(truncate_bytes(*u.error, 2048)) : std::nullopt);
        s.bind(7, links).bind(8, evidence);
      });
  if (!changed) return std::unexpected(changed.error());
  auto back = get(db, id);
  if (!back) return std::unexpected(back.error());
  if (!*back) return std::unexpected(LedgerError{LedgerError::Kind::NoSuchRun, std::string(id)});
  // No row changed although the run exists: it ended after the first read. The error carries the
  // status it has now.
  if (*changed == 0)
    return std::unexpected(LedgerError{LedgerError::Kind::AlreadyFinished, std::string(status_name((*back)->status))});
  return std::move(**back);
}

// Pages run from newest to oldest, using seq as the cursor instead of an offset, so runs added
// between two calls do not shift the next page.
Done<RunPage> page(sdb::StoreDb& db, const RunQuery& q) {
  // Keeps the limit between 1 and 100: 0 becomes 1 and 500 becomes 100.
  const std::int64_t limit = q.limit == 0 ? 1 : std::min<std::int64_t>(q.limit, 100);
  // Without a cursor, the largest value lets the seq < ?1 condition pass for the first page.
  std::int64_t cursor = std::numeric_limits<std::int64_t>::max();
  if (q.cursor) {
    std::string_view t = *q.cursor;
    // from_chars does not accept a leading plus sign, so one is removed first.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), cursor);
    // The whole text must be a number that fits in 64 bits: "12x" stops before the end and a
    // number that is too long sets ec, so both are refused.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || (t.front() == '-' && t.size() == 1))
      return std::unexpected(LedgerError{LedgerError::Kind::BadCursor, *q.cursor});
  }
  // A null parameter switches its filter off, so one statement serves every mix of filters.
  auto got = rows(db,
                  select("WHERE seq < ?1 AND (?2 IS NULL OR automation_id = ?2) AND (?3 IS NULL OR project = ?3) "
                         "AND (?4 IS NULL OR status = ?4) ORDER BY seq DESC LIMIT ?5"),
                  [&](sdb::Stmt& s) {
                    s.bind(1, cursor).bind(2, q.automation).bind(3, q.project);
                    if (q.status) s.bind(4, status_name(*q.status)); else s.bind_null(4);
                    // One row more than asked for shows whether another page exists without a
                    // count query. With limit 50, 51 rows are read; if the 51st arrives it is
                    // dropped and the seq of the 50th becomes the cursor, and the next page starts
                    // just below it.
                    s.bind(5, limit + 1);
                  });
  if (!got) return std::unexpected(got.error());
  RunPage p;
  p.runs = std::move(*got);
  if (static_cast<std::int64_t>(p.runs.size()) > limit) {
    p.runs.resize(static_cast<std::size_t>(limit));
    p.next_cursor = std::to_string(p.runs.back().seq);
  }
  return p;
}

// Only succeeded and failed runs are read, so skipped, cancelled, interrupted and unfinished ones
// neither count nor end the streak. Newest first, failed, skipped, failed, succeeded gives 2. The
// result does not go above 50.
Done<std::uint32_t> failure_streak(sdb::StoreDb& db, std::string_view automation_id) {
  auto got = rows(db,
                  select("WHERE automation_id = ?1 AND status IN ('succeeded','failed') ORDER BY seq DESC LIMIT 50"),
                  [&](sdb::Stmt& s) { s.bind(1, automation_id); });
  if (!got) return std::unexpected(got.error());
  std::uint32_t n = 0;
  for (const auto& r : *got) {
    if (r.status == RunStatus::Succeeded) break;
    ++n;
  }
  return n;
}

// The answer holds only for the moment of the read; the unique index decides when insert runs. A
// slot counts as taken only as long as its row exists, so a discarded or pruned run leaves it
// free.
Done<bool> slot_taken(sdb::StoreDb& db, std::string_view automation_id, std::string_view slot_key) {
  auto got = sdb::read(db, [&](sdb::Conn& c) -> sdb::DbResult<bool> {
    bool found = false;
    auto st = sdb::each_row(
        c, "SELECT 1 FROM automation_runs WHERE automation_id = ?1 AND slot_key = ?2",
        [&](sdb::Stmt& s) { s.bind(1, automation_id).bind(2, slot_key); }, [&](sdb::Stmt&) { found = true; });
    if (!st) return sdb::db_fail(st.error());
    return found;
  });
  if (!got) return db_error(got.error());
  return *got;
}

// Removes a run that has not ended, which also frees its slot. False means either that no run has
// this id or that the run is already finished.
Done<bool> discard(sdb::StoreDb& db, std::string_view id) {
  auto n = write_changes(db, "DELETE FROM automation_runs WHERE id = ?1 AND " + std::string(kUnfinished),
                         [&](sdb::Stmt& s) { s.bind(1, id); });
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Done<std::int64_t> interrupt(sdb::StoreDb& db, const std::vector<RunStatus>& statuses, std::int64_t ended_ms,
                             std::string_view summary) {
  std::string names;
  for (RunStatus s : statuses)
    if (!finished(s)) names += (names.empty() ? "'" : ",'") + std::string(status_name(s)) + "'";
  // With no unfinished status given there is nothing to end, and the database is not touched.
  if (names.empty()) return std::int64_t{0};
  return write_changes(db,
                       "UPDATE automation_runs SET status = 'interrupted', ended_ms = ?1, summary = ?2 WHERE status IN (" +
                           names + ")",
                       [&](sdb::Stmt& s) { s.bind(1, ended_ms).bind(2, truncate_bytes(summary, 2048)); });
}

// The rows stay; readers see them with deleted set. Runs already marked keep their first time, and
// the count covers only those newly marked.
Done<std::int64_t> mark_deleted(sdb::StoreDb& db, std::string_view automation_id, std::int64_t at_ms) {
  return write_changes(db, "UPDATE automation_runs SET deleted_ms = ?2 WHERE automation_id = ?1 AND deleted_ms IS NULL",
                       [&](sdb::Stmt& s) { s.bind(1, automation_id).bind(2, at_ms); });
}

// Deletes by age first, then by number, in two separate writes: if the second fails, the first
// still holds. Age is measured from the start of the run, not from its end.
Done<std::int64_t> prune(sdb::StoreDb& db, std::int64_t now_ms) {
  auto old = write_changes(db, "DELETE FROM automation_runs WHERE started_ms < ?1 AND " + std::string(kFinished),
                           [&](sdb::Stmt& s) { s.bind(1, now_ms - kKeepMs); });
  if (!old) return std::unexpected(old.error());
  // The runs of each automation are numbered from the newest, counting unfinished ones too, and
  // finished runs numbered above 100 go. With 103 runs, the three oldest are deleted unless they
  // are still unfinished.
  auto over = write_changes(
      db,
      "DELETE FROM automation_runs WHERE " + std::string(kFinished) +
          " AND seq IN (SELECT seq FROM (SELECT seq, ROW_NUMBER() OVER (PARTITION BY automation_id ORDER BY seq DESC) "
          "AS n FROM automation_runs) WHERE n > ?1)",
      [&](sdb::Stmt& s) { s.bind(1, kKeepRuns); });
  if (!over) return std::unexpected(over.error());
  return *old + *over;
}

}  // namespace rez::ledger

REZ_JSON_RECORD(rez::ledger::RunLink);
