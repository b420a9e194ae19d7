/*
 * Keeps one SQLite database behind small typed functions: settings, per-project facts, trusted
 * peers, and the rules, queue and log of change events. The row functions run a callback through
 * read or write on a StoreDb, and pass database failures back as error values. The open function
 * must come first, since it sets aside a file that is not a database, brings the tables to the
 * expected shape and hands back the pool the others need. An outbox row starts in enqueue_outbox,
 * is listed by due_outbox, taken by claim_outbox and settled by set_outbox_state, after which
 * prune_change_log may delete it.
 */
#include "store/machine/machine.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <system_error>

#include "base/clock/clock.hpp"
#include "store/digest/digest.hpp"

namespace rez::store::store_db {

namespace {

// Row handler for statements that yield no rows the caller wants; query takes a row callback even
// for plain writes.
auto no_rows = [](Stmt&) {};

// Runs a single statement as a write and reports success or failure alone. An UPDATE or DELETE
// that matches no row still counts as success, so use exec_changes where that difference matters.
template <class B>
DbStatus exec_write(StoreDb& db, std::string_view sql, B&& b) {
  return write(db, [&](Conn& c) { return query(c, sql, false, b, no_rows); });
}

// Like exec_write, but yields how many rows the statement touched. An INSERT OR IGNORE that was
// skipped gives 0, which is how the callers tell a new row from a duplicate.
template <class B>
DbResult<std::int64_t> exec_changes(StoreDb& db, std::string_view sql, B&& b) {
  return write(db, [&](Conn& c) -> DbResult<std::int64_t> {
    if (auto st = query(c, sql, false, b, no_rows); !st) return db_fail(st.error());
    // The count belongs to the connection's latest write, so it is read inside the same callback,
    // before another statement can run on that connection.
    return c.changes();
  });
}

// Fetches column 0 as optional text. A missing row and a stored NULL both come back as an empty
// OptText inside a successful result; a database failure is the error side of the result instead.
template <class B>
DbResult<OptText> one_text(StoreDb& db, std::string_view sql, B&& b) {
  return read(db, [&](Conn& c) -> DbResult<OptText> {
    OptText out;
    // Once a value is held, later rows are ignored. The queries passed in look up by primary key,
    // so at most one row arrives anyway.
    if (auto st = query(c, sql, false, b, [&](Stmt& s) { if (!out) out = s.opt_text(0); }); !st)
      return db_fail(st.error());
    return out;
  });
}

}  // namespace

DbResult<OptText> get_setting(StoreDb& db, const std::string& key) {
  return one_text(db, "SELECT value FROM settings WHERE key = ?1", [&](Stmt& s) { s.bind(1, key); });
}

// Upsert on the primary key: a second call with the same key replaces the value and leaves a
// single row.
DbStatus put_setting(StoreDb& db, const std::string& key, const std::string& value) {
  return exec_write(db,
                    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = "
                    "excluded.value",
                    [&](Stmt& s) { s.bind(1, key).bind(2, value); });
}

// Unlike put_setting, this leaves an existing device_id row as it is and still reports success. A
// caller therefore has to read the setting again to learn which id is stored, as device_id does.
DbStatus insert_device_id(StoreDb& db, const std::string& id) {
  return exec_write(db, "INSERT OR IGNORE INTO settings (key, value) VALUES ('device_id', ?1)",
                    [&](Stmt& s) { s.bind(1, id); });
}

DbResult<OptText> get_repo_path(StoreDb& db, const std::string& project) {
  return one_text(db, "SELECT path FROM repo_map WHERE project = ?1", [&](Stmt& s) { s.bind(1, project); });
}

// An empty optional removes the mapping, because the path column is NOT NULL and cannot hold "no
// path". An empty string is a value like any other and is stored.
DbStatus set_repo_path(StoreDb& db, const std::string& project, const OptText& path) {
  if (!path) return exec_write(db, "DELETE FROM repo_map WHERE project = ?1", [&](Stmt& s) { s.bind(1, project); });
  return exec_write(db,
                    "INSERT INTO repo_map (project, path) VALUES (?1, ?2) ON CONFLICT (project) DO UPDATE SET path = "
                    "excluded.path",
                    [&](Stmt& s) { s.bind(1, project).bind(2, *path); });
}

DbResult<OptText> get_zevireru_link(StoreDb& db, const std::string& project) {
  return one_text(db, "SELECT zevireru_project_id FROM zevireru_link WHERE project = ?1",
                  [&](Stmt& s) { s.bind(1, project); });
}

// Works like set_repo_path: an empty optional deletes the link, anything else inserts or replaces
// it. Deleting a link that does not exist succeeds.
DbStatus set_zevireru_link(StoreDb& db, const std::string& project, const OptText& id) {
  if (!id) return exec_write(db, "DELETE FROM zevireru_link WHERE project = ?1", [&](Stmt& s) { s.bind(1, project); });
  return exec_write(db,
                    "INSERT INTO zevireru_link (project, zevireru_project_id) VALUES (?1, ?2) ON CONFLICT (project) "
                    "DO UPDATE SET zevireru_project_id = excluded.zevireru_project_id",
                    [&](Stmt& s) { s.bind(1, project).bind(2, *id); });
}

namespace {
// Runs a two-column query into a map from the first column to the second. Both callers select the
// primary key first, so emplace, which keeps the first entry for a repeated key, drops nothing.
// The map sorts by key, so the queries need no ORDER BY.
DbResult<std::map<std::string, std::string>> all_pairs(StoreDb& db, std::string_view sql) {
  return read(db, [&](Conn& c) -> DbResult<std::map<std::string, std::string>> {
    std::map<std::string, std::string> out;
    auto st = query(c, sql, true, [](Stmt&) {}, [&](Stmt& s) { out.emplace(s.text(0), s.text(1)); });
    if (!st) return db_fail(st.error());
    return out;
  });
}
}  // namespace

DbResult<std::map<std::string, std::string>> all_repo_paths(StoreDb& db) {
  return all_pairs(db, "SELECT project, path FROM repo_map");
}

DbResult<std::map<std::string, std::string>> all_zevireru_links(StoreDb& db) {
  return all_pairs(db, "SELECT project, zevireru_project_id FROM zevireru_link");
}

// Writes the whole row: on conflict, each column but the id takes the new value, so an empty
// optional in r clears what was stored. Callers must fill in the fields they want to keep. The
// placeholder numbers follow the column list, so a new column has to be added to the insert list,
// the update list and the binds.
DbStatus upsert_project_row(StoreDb& db, const ProjectRow& r) {
  return exec_write(db,
                    "INSERT INTO projects (id, title, type, group_id, parent_id, format, path, mtime, hash, archived, meta) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (id) DO UPDATE SET title = "
                    "excluded.title, type = excluded.type, group_id = excluded.group_id, parent_id = excluded.parent_id, "
                    "format = excluded.format, path = excluded.path, mtime = excluded.mtime, hash = excluded.hash, "
                    "archived = excluded.archived, meta = excluded.meta",
                    [&](Stmt& s) {
                      s.bind(1, r.id).bind(2, r.title).bind(3, r.type).bind(4, r.group_id).bind(5, r.parent_id);
                      s.bind(6, r.format).bind(7, r.path).bind(8, r.mtime).bind(9, r.hash);
                      // SQLite has no boolean type; the flag goes into the INTEGER column as 1 or
                      // 0.
                      s.bind(10, std::int64_t{r.archived ? 1 : 0}).bind(11, r.meta);
                    });
}

// Runs the deletes in one transaction, so readers see the project's rows either in place or gone
// from these tables together. Rows in sync_state are not touched.
DbStatus forget_project_rows(StoreDb& db, const std::string& project) {
  return write(db, [&](Conn& c) -> DbStatus {
    auto tx = Tx::begin(c);
    if (!tx) return db_fail(tx.error());
    // The statements share one bind callback, so each must take the project as ?1. The first
    // failure returns before the commit is reached.
    for (const char* sql : {"DELETE FROM projects WHERE id = ?1", "DELETE FROM repo_map WHERE project = ?1",
                            "DELETE FROM zevireru_link WHERE project = ?1", "DELETE FROM rev WHERE project = ?1",
                            "DELETE FROM questions WHERE project = ?1"})
      if (auto st = query(c, sql, false, [&](Stmt& s) { s.bind(1, project); }, no_rows); !st) return st;
    return tx->commit();
  });
}

// Moves the counter on by one; the first call for a project without a counter returns 1.
DbResult<std::int64_t> next_rev(StoreDb& db, const std::string& project) { return add_rev(db, project, 1); }

// The insert carries `by` as its counter, and on conflict the stored counter is raised by that
// same value. With 5 stored and by = 3 the result is 8; with no row the result is 3. Doing this in
// one statement, with RETURNING, avoids a gap between reading and writing in which two callers
// could get the same number.
DbResult<std::int64_t> add_rev(StoreDb& db, const std::string& project, std::int64_t by) {
  return write(db, [&](Conn& c) -> DbResult<std::int64_t> {
    std::int64_t out = 0;
    auto st = query(
        c,
        "INSERT INTO rev (project, counter) VALUES (?1, ?2) ON CONFLICT (project) DO UPDATE SET counter = counter + "
        "excluded.counter RETURNING counter",
        false, [&](Stmt& s) { s.bind(1, project).bind(2, by); }, [&](Stmt& s) { out = s.int64(0); });
    if (!st) return db_fail(st.error());
    return out;
  });
}

// An empty optional means the project has no counter row, which is different from a stored 0.
DbResult<std::optional<std::int64_t>> get_rev(StoreDb& db, const std::string& project) {
  return read(db, [&](Conn& c) -> DbResult<std::optional<std::int64_t>> {
    std::optional<std::int64_t> out;
    auto st = query(c, "SELECT counter FROM rev WHERE project = ?1", false, [&](Stmt& s) { s.bind(1, project); },
                    [&](Stmt& s) { out = s.int64(0); });
    if (!st) return db_fail(st.error());
    return out;
  });
}

// Overwrites the counter whatever it held, so it can also move it backwards; add_rev is the
// relative form and init_rev the one that respects an existing value.
DbStatus set_rev(StoreDb& db, const std::string& project, std::int64_t counter) {
  return exec_write(db,
                    "INSERT INTO rev (project, counter) VALUES (?1, ?2) ON CONFLICT (project) DO UPDATE SET counter = "
                    "excluded.counter",
                    [&](Stmt& s) { s.bind(1, project).bind(2, counter); });
}

// With 7 stored, a call with counter = 1 leaves 7 and still succeeds.
DbStatus init_rev(StoreDb& db, const std::string& project, std::int64_t counter) {
  return exec_write(db, "INSERT OR IGNORE INTO rev (project, counter) VALUES (?1, ?2)",
                    [&](Stmt& s) { s.bind(1, project).bind(2, counter); });
}

DbResult<std::optional<SyncStateRow>> get_sync_state(StoreDb& db, const std::string& project) {
  return read(db, [&](Conn& c) -> DbResult<std::optional<SyncStateRow>> {
    std::optional<SyncStateRow> out;
    auto st = query(
        c, "SELECT project, target, state, error, last_sync_at FROM sync_state WHERE project = ?1", false,
        [&](Stmt& s) { s.bind(1, project); },
        [&](Stmt& s) { out = SyncStateRow{s.text(0), s.opt_text(1), s.opt_text(2), s.opt_text(3), s.opt_text(4)}; });
    if (!st) return db_fail(st.error());
    return out;
  });
}

// Columns are updated by different rules. An empty target or last_sync_at keeps the stored value
// through coalesce, while state and error are overwritten, so an empty error clears the old one.
// For example, recording a failure without a time keeps the last_sync_at of the earlier sync. The
// branch is set to 'main' on the first insert and left alone by later updates.
DbStatus upsert_sync_state(StoreDb& db, const std::string& project, const OptText& target, const std::string& state,
                           const OptText& error, const OptText& last_sync_at) {
  return exec_write(
      db,
      "INSERT INTO sync_state (project, target, branch, state, error, last_sync_at) VALUES (?1, ?2, 'main', ?3, ?4, "
      "?5) ON CONFLICT (project) DO UPDATE SET target = coalesce(excluded.target, target), state = excluded.state, "
      "error = excluded.error, last_sync_at = coalesce(excluded.last_sync_at, last_sync_at)",
      [&](Stmt& s) { s.bind(1, project).bind(2, target).bind(3, state).bind(4, error).bind(5, last_sync_at); });
}

// Returns the public key and the optional role. An empty outer optional means the peer is not in
// the table; an empty inner one means it is there without a role.
DbResult<std::optional<std::pair<std::string, OptText>>> get_trust(StoreDb& db, const std::string& peer) {
  return read(db, [&](Conn& c) -> DbResult<std::optional<std::pair<std::string, OptText>>> {
    std::optional<std::pair<std::string, OptText>> out;
    auto st = query(c, "SELECT public_key, role FROM trust WHERE peer = ?1", false,
                    [&](Stmt& s) { s.bind(1, peer); }, [&](Stmt& s) { out.emplace(s.text(0), s.opt_text(1)); });
    if (!st) return db_fail(st.error());
    return out;
  });
}

DbResult<std::vector<TrustRow>> list_trust(StoreDb& db) {
  return read(db, [&](Conn& c) -> DbResult<std::vector<TrustRow>> {
    std::vector<TrustRow> out;
    auto st = query(c, "SELECT peer, public_key, role FROM trust ORDER BY peer", false, [](Stmt&) {},
                    [&](Stmt& s) { out.push_back(TrustRow{s.text(0), s.text(1), s.opt_text(2)}); });
    if (!st) return db_fail(st.error());
    return out;
  });
}

// Replaces key and role together for a known peer, so the previous key is gone after the call.
DbStatus put_trust(StoreDb& db, const std::string& peer, const std::string& public_key, const std::string& role) {
  return exec_write(db,
                    "INSERT INTO trust (peer, public_key, role) VALUES (?1, ?2, ?3) ON CONFLICT (peer) DO UPDATE SET "
                    "public_key = excluded.public_key, role = excluded.role",
                    [&](Stmt& s) { s.bind(1, peer).bind(2, public_key).bind(3, role); });
}

// True when a row was removed, false when the peer was not there.
DbResult<bool> delete_trust(StoreDb& db, const std::string& peer) {
  auto n = exec_changes(db, "DELETE FROM trust WHERE peer = ?1", [&](Stmt& s) { s.bind(1, peer); });
  if (!n) return db_fail(n.error());
  return *n > 0;
}

// Swaps the project's question rows for the given list in one transaction, so readers do not see
// the emptied table half way. The old rows are deleted first because questions missing from the
// new list must disappear. An empty list is valid: it clears the project and still sets the
// indexed marker.
DbStatus replace_questions(StoreDb& db, const std::string& project, const std::vector<QuestionMirrorRow>& rows) {
  return write(db, [&](Conn& c) -> DbStatus {
    auto tx = Tx::begin(c);
    if (!tx) return db_fail(tx.error());
    if (auto st = query(c, "DELETE FROM questions WHERE project = ?1", false, [&](Stmt& s) { s.bind(1, project); },
                        no_rows);
        !st)
      return st;
    // Prepared once and reused for the whole list. OR REPLACE means that if an id occurs twice in
    // rows, the later entry wins instead of failing the transaction.
    auto ins = c.prepare(
        "INSERT OR REPLACE INTO questions (project, id, status, title, updated_at, hlc) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6)");
    if (!ins) return db_fail(ins.error());
    for (const auto& r : rows) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset, so
      // this must precede the binds.
      ins->reset();
      ins->bind(1, project).bind(2, r.id).bind(3, r.status).bind(4, r.title).bind(5, r.updated_at).bind(6, r.hlc);
      if (auto st = ins->run(); !st) return st;
    }
    // The marker is written in the same transaction as the rows, so it cannot be committed without
    // them. It lets questions_indexed tell "indexed, no questions" from "not indexed yet"; the key
    // prefix here must stay the same as the one used there.
    if (auto st = query(
            c, "INSERT INTO settings (key, value) VALUES (?1, '1') ON CONFLICT (key) DO UPDATE SET value = '1'", false,
            [&](Stmt& s) { s.bind(1, "questions_indexed:" + project); }, no_rows);
        !st)
      return st;
    return tx->commit();
  });
}

// Counts the statuses 'open' and 'deferred'; a NULL or other status is left out. An unknown
// project gives 0, not an error, as count(*) yields a row even without matches.
DbResult<std::int64_t> open_question_count(StoreDb& db, const std::string& project) {
  return read(db, [&](Conn& c) -> DbResult<std::int64_t> {
    std::int64_t n = 0;
    auto st = query(c, "SELECT count(*) FROM questions WHERE project = ?1 AND status IN ('open', 'deferred')", false,
                    [&](Stmt& s) { s.bind(1, project); }, [&](Stmt& s) { n = s.int64(0); });
    if (!st) return db_fail(st.error());
    return n;
  });
}

// Lists projects that have at least one question row, so a project indexed with an empty list does
// not appear.
DbResult<std::vector<std::string>> question_projects(StoreDb& db) {
  return read(db, [&](Conn& c) -> DbResult<std::vector<std::string>> {
    std::vector<std::string> out;
    auto st = query(c, "SELECT DISTINCT project FROM questions ORDER BY project", true, [](Stmt&) {},
                    [&](Stmt& s) { out.push_back(s.text(0)); });
    if (!st) return db_fail(st.error());
    return out;
  });
}

// ---- change events ----

DbResult<OptText> get_change_rule(StoreDb& db, const std::string& id) {
  return one_text(db, "SELECT rule FROM change_rules WHERE id = ?1", [&](Stmt& s) { s.bind(1, id); });
}

DbResult<std::vector<std::pair<std::string, std::string>>> list_change_rules(StoreDb& db) {
  return read(db, [&](Conn& c) -> DbResult<std::vector<std::pair<std::string, std::string>>> {
    std::vector<std::pair<std::string, std::string>> out;
    auto st = query(c, "SELECT id, rule FROM change_rules ORDER BY id", false, [](Stmt&) {},
                    [&](Stmt& s) { out.emplace_back(s.text(0), s.text(1)); });
    if (!st) return db_fail(st.error());
    return out;
  });
}

// New rules get a NULL project. An update changes the rule text alone and leaves the project
// column as it is.
DbStatus put_change_rule(StoreDb& db, const std::string& id, const std::string& rule) {
  return exec_write(db,
                    "INSERT INTO change_rules (id, project, rule) VALUES (?1, NULL, ?2) ON CONFLICT (id) DO UPDATE SET "
                    "rule = excluded.rule",
                    [&](Stmt& s) { s.bind(1, id).bind(2, rule); });
}

DbResult<bool> delete_change_rule(StoreDb& db, const std::string& id) {
  auto n = exec_changes(db, "DELETE FROM change_rules WHERE id = ?1", [&](Stmt& s) { s.bind(1, id); });
  if (!n) return db_fail(n.error());
  return *n > 0;
}

// Queues a payload for a rule, with no attempts yet and due at next_at. The unique index on
// rule_id and the payload's event.id makes a repeat of the same event for the same rule a skipped
// insert, reported as false. Rows that are no longer queued count too, until they are pruned. A
// payload without an event id indexes as NULL, which SQLite treats as distinct, so such payloads
// are not deduplicated.
DbResult<bool> enqueue_outbox(StoreDb& db, const std::string& rule_id, const std::string& payload,
                              std::int64_t next_at) {
  auto n = exec_changes(db,
                        "INSERT OR IGNORE INTO change_outbox (rule_id, payload, attempts, next_at, state) VALUES (?1, "
                        "?2, 0, ?3, 'queued')",
                        [&](Stmt& s) { s.bind(1, rule_id).bind(2, payload).bind(3, next_at); });
  if (!n) return db_fail(n.error());
  return *n > 0;
}

// Lists queued rows whose time has come, oldest id first, without reserving them. Another worker
// may see the same rows, so claim_outbox has to succeed before one is worked on. The attempts
// value is the count before that claim.
DbResult<std::vector<OutboxRow>> due_outbox(StoreDb& db, std::int64_t now_ms, std::int64_t limit) {
  return read(db, [&](Conn& c) -> DbResult<std::vector<OutboxRow>> {
    std::vector<OutboxRow> out;
    auto st = query(
        c,
        "SELECT id, rule_id, payload, attempts FROM change_outbox WHERE state = 'queued' AND next_at <= ?1 ORDER BY "
        "id LIMIT ?2",
        true, [&](Stmt& s) { s.bind(1, now_ms).bind(2, limit); },
        [&](Stmt& s) { out.push_back(OutboxRow{s.int64(0), s.text(1), s.text(2), s.int64(3)}); });
    if (!st) return db_fail(st.error());
    return out;
  });
}

// Takes a row by moving its due time to hold_until_ms, with the checks and the change in one
// UPDATE. Say next_at is 1000: a claim at 1500 holding until 61500 changes one row and returns
// true, while a second claim at 1600 finds 61500 > 1600 and returns false. The state stays
// 'queued', so a claim that is not settled falls due again at 61500.
DbResult<bool> claim_outbox(StoreDb& db, std::int64_t id, std::int64_t now_ms, std::int64_t hold_until_ms) {
  auto n = exec_changes(db,
                        "UPDATE change_outbox SET attempts = attempts + 1, next_at = ?3 WHERE id = ?1 AND state = "
                        "'queued' AND next_at <= ?2",
                        [&](Stmt& s) { s.bind(1, id).bind(2, now_ms).bind(3, hold_until_ms); });
  if (!n) return db_fail(n.error());
  return *n == 1;
}

// Applies no check on the current state, and an unknown id succeeds without effect. Passing
// 'queued' schedules another try at next_at; with another state, next_at becomes the age that
// prune_change_log compares.
DbStatus set_outbox_state(StoreDb& db, std::int64_t id, const std::string& state, std::int64_t next_at) {
  return exec_write(db, "UPDATE change_outbox SET state = ?2, next_at = ?3 WHERE id = ?1",
                    [&](Stmt& s) { s.bind(1, id).bind(2, state).bind(3, next_at); });
}

// The earliest due time among queued rows, which may lie in the past. With nothing queued, min()
// still yields one row holding NULL, hence opt_int64 and an empty result.
DbResult<std::optional<std::int64_t>> next_outbox_due(StoreDb& db) {
  return read(db, [&](Conn& c) -> DbResult<std::optional<std::int64_t>> {
    std::optional<std::int64_t> out;
    auto st = query(c, "SELECT min(next_at) FROM change_outbox WHERE state = 'queued'", false, [](Stmt&) {},
                    [&](Stmt& s) { out = s.opt_int64(0); });
    if (!st) return db_fail(st.error());
    return out;
  });
}

// Appends a log entry and returns its new id. The optional arguments may be empty, for instance
// http_status when there was no HTTP answer to record.
DbResult<std::int64_t> insert_delivery(StoreDb& db, std::optional<std::int64_t> outbox_id, const std::string& event_id,
                                       const std::string& rule_id, const std::string& at, const std::string& status,
                                       std::optional<std::int64_t> http_status, const OptText& error,
                                       std::optional<std::int64_t> duration_ms) {
  return write(db, [&](Conn& c) -> DbResult<std::int64_t> {
    auto st = query(c,
                    "INSERT INTO change_deliveries (outbox_id, event_id, rule_id, at, status, http_status, error, "
                    "duration_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                    false,
                    [&](Stmt& s) {
                      s.bind(1, outbox_id).bind(2, event_id).bind(3, rule_id).bind(4, at).bind(5, status);
                      s.bind(6, http_status).bind(7, error).bind(8, duration_ms);
                    },
                    no_rows);
    if (!st) return db_fail(st.error());
    // The last row id is kept per connection, so it is read within the same write callback as the
    // insert.
    return c.last_insert_rowid();
  });
}

// Status and time of the rule's newest log entry. Ordering by the AUTOINCREMENT id follows
// insertion order and does not depend on the `at` text.
DbResult<std::optional<std::pair<std::string, std::string>>> last_delivery(StoreDb& db, const std::string& rule_id) {
  return read(db, [&](Conn& c) -> DbResult<std::optional<std::pair<std::string, std::string>>> {
    std::optional<std::pair<std::string, std::string>> out;
    auto st = query(c, "SELECT status, at FROM change_deliveries WHERE rule_id = ?1 ORDER BY id DESC LIMIT 1", false,
                    [&](Stmt& s) { s.bind(1, rule_id); }, [&](Stmt& s) { out.emplace(s.text(0), s.text(1)); });
    if (!st) return db_fail(st.error());
    return out;
  });
}

// Newest entries first. An empty rule_id binds NULL and switches the filter off, so entries of
// different rules come back mixed. The event_id column may be NULL while DeliveryRow holds a plain
// string, so COALESCE turns NULL into an empty string.
DbResult<std::vector<DeliveryRow>> list_deliveries(StoreDb& db, const OptText& rule_id, std::int64_t limit) {
  return read(db, [&](Conn& c) -> DbResult<std::vector<DeliveryRow>> {
    std::vector<DeliveryRow> out;
    auto st = query(
        c,
        "SELECT id, COALESCE(event_id, ''), rule_id, at, status, http_status, error, duration_ms FROM "
        "change_deliveries WHERE (?1 IS NULL OR rule_id = ?1) ORDER BY id DESC LIMIT ?2",
        true, [&](Stmt& s) { s.bind(1, rule_id).bind(2, limit); },
        [&](Stmt& s) {
          out.push_back(DeliveryRow{s.int64(0), s.text(1), s.text(2), s.text(3), s.text(4), s.opt_int64(5),
                                    s.opt_text(6), s.opt_int64(7)});
        });
    if (!st) return db_fail(st.error());
    return out;
  });
}

// The log's cutoff is compared as text, so it must use the same sortable time format as the stored
// `at` values; the outbox cutoff is in milliseconds. Both comparisons are strict, so a row exactly
// at its cutoff stays.
DbStatus prune_change_log(StoreDb& db, const std::string& deliveries_cutoff, std::int64_t outbox_cutoff_ms) {
  return write(db, [&](Conn& c) -> DbStatus {
    if (auto st = query(c, "DELETE FROM change_deliveries WHERE at < ?1", false,
                        [&](Stmt& s) { s.bind(1, deliveries_cutoff); }, no_rows);
        !st)
      return st;
    // Queued rows are kept however old they are. Once a settled row is deleted, the unique index
    // no longer blocks its event from being queued again for that rule.
    return query(c, "DELETE FROM change_outbox WHERE state <> 'queued' AND next_at < ?1", false,
                 [&](Stmt& s) { s.bind(1, outbox_cutoff_ms); }, no_rows);
  });
}

}  // namespace rez::store::store_db

namespace rez::store::machine {

namespace fs = std::filesystem;
using namespace rez::store::store_db;

namespace {

// Run on each open, so every statement uses IF NOT EXISTS. That also means an edit to a column
// here does not reach a table that already exists. The change_outbox_once index is what
// enqueue_outbox relies on for duplicates, and automation_runs_slot applies its uniqueness to rows
// with a slot_key alone. The CHECK on automation_engine limits that table to a single row.
const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', type TEXT, group_id TEXT, parent_id TEXT, format INTEGER NOT NULL DEFAULT 2, path TEXT NOT NULL DEFAULT '', mtime INTEGER NOT NULL DEFAULT 0, hash TEXT NOT NULL DEFAULT '', archived INTEGER NOT NULL DEFAULT 0, meta TEXT) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS repo_map (project TEXT PRIMARY KEY, path TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS zevireru_link (project TEXT PRIMARY KEY, zevireru_project_id TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS rev (project TEXT PRIMARY KEY, counter INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS questions (project TEXT NOT NULL, id TEXT NOT NULL, status TEXT, title TEXT, updated_at TEXT, hlc TEXT, PRIMARY KEY (project, id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS questions_status ON questions (status, updated_at);
CREATE TABLE IF NOT EXISTS sync_state (project TEXT PRIMARY KEY, target TEXT, branch TEXT, last_pull_sha TEXT, last_push_sha TEXT, last_sync_at TEXT, state TEXT, error TEXT) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sync_outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, project TEXT NOT NULL, kind TEXT NOT NULL, payload TEXT);
CREATE TABLE IF NOT EXISTS blob_queue (sha256 TEXT NOT NULL, project TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'queued', PRIMARY KEY (sha256, project)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS trust (peer TEXT PRIMARY KEY, public_key TEXT NOT NULL, role TEXT) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS change_rules (id TEXT PRIMARY KEY, project TEXT, rule TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS change_outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, rule_id TEXT NOT NULL, payload TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, next_at INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL DEFAULT 'queued');
CREATE UNIQUE INDEX IF NOT EXISTS change_outbox_once ON change_outbox (rule_id, json_extract(payload, '$.event.id'));
CREATE INDEX IF NOT EXISTS change_outbox_due ON change_outbox (state, next_at);
CREATE TABLE IF NOT EXISTS change_deliveries (id INTEGER PRIMARY KEY AUTOINCREMENT, outbox_id INTEGER, event_id TEXT, rule_id TEXT NOT NULL, at TEXT NOT NULL, status TEXT NOT NULL, http_status INTEGER, error TEXT, duration_ms INTEGER);
CREATE INDEX IF NOT EXISTS change_deliveries_rule ON change_deliveries (rule_id, at);
CREATE TABLE IF NOT EXISTS dodezidov_sync (project TEXT NOT NULL, document TEXT NOT NULL, hash TEXT, status TEXT, PRIMARY KEY (project, document)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS automation_runs (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, automation_id TEXT NOT NULL, automation_name TEXT NOT NULL, project TEXT, trigger_kind TEXT NOT NULL, trigger_by TEXT NOT NULL, params TEXT NOT NULL DEFAULT '{}', status TEXT NOT NULL, reason TEXT, started_ms INTEGER NOT NULL, ended_ms INTEGER, summary TEXT, error TEXT, links TEXT NOT NULL DEFAULT '[]', evidence TEXT NOT NULL DEFAULT '[]', payload TEXT, payload_truncated INTEGER NOT NULL DEFAULT 0, note TEXT, slot_key TEXT, deleted_ms INTEGER);
CREATE UNIQUE INDEX IF NOT EXISTS automation_runs_slot ON automation_runs (automation_id, slot_key) WHERE slot_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS automation_runs_by_automation ON automation_runs (automation_id, seq DESC);
CREATE INDEX IF NOT EXISTS automation_runs_by_status ON automation_runs (status);
CREATE TABLE IF NOT EXISTS automation_engine (id INTEGER PRIMARY KEY CHECK (id = 1), alive_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS automation_starts (run_id TEXT PRIMARY KEY, automation_id TEXT NOT NULL, started_ms INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS automation_starts_by_automation ON automation_starts (automation_id, started_ms);
)SQL";

}  // namespace

// Opens or creates the database, repairs its layout and returns a pool built around the writer
// connection. A file that SQLite does not recognise as a database is renamed and replaced by a new
// one; other errors, such as a locked file, are returned and leave the file in place.
DbResult<DbPtr> open(const fs::path& path) {
  std::int64_t version = 0;
  auto w = open_writer(path);
  // SQLite may open a file without reading it, so the damage can first show when the version is
  // read. Folding both failures into v lets one branch handle either case.
  DbResult<std::int64_t> v = w ? user_version(**w) : DbResult<std::int64_t>(db_fail(w.error()));
  if (!v) {
    // The reference points into v, not w, so it stays valid when w is replaced below.
    const auto& e = v.error();
    if (e.kind != StoreDbError::Kind::Sqlite || e.code != SQLITE_NOTADB) return db_fail(e);
    w = DbResult<ConnPtr>(db_fail(e));  // closes the connection to the damaged file
    // The time in the name keeps a file set aside earlier from being overwritten. If the rename
    // fails, the function stops here and does not create a new database over the old file.
    fs::path aside = path;
    aside += ".unreadable-" + std::to_string(rez::clock::now_unix_ms());
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) return db_fail(StoreDbError::io(ec.message()));
    // The log and shared-memory files belong to the file just moved; left behind, they would sit
    // beside the new database under its name. A file that is not there is no error, and ec is not
    // examined.
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path p = path;
      p += suffix;
      fs::remove(p, ec);
    }
    w = open_writer(path);
    if (!w) return db_fail(w.error());
    version = 0;
  } else {
    version = *v;
  }
  Conn& c = **w;
  // From version 2 up, these tables are dropped so that the schema below creates them afresh; with
  // IF NOT EXISTS alone they would keep their old columns. Their rows are lost, while tables such
  // as settings and trust keep theirs.
  if (version >= 2) {
    for (const char* t : {"projects", "rev", "questions", "dodezidov_sync"}) {
      if (auto st = c.exec(std::string("DROP TABLE IF EXISTS ") + t); !st) return db_fail(st.error());
    }
  }
  if (auto st = c.exec(kSchema); !st) return db_fail(st.error());
  // Stamped after the schema has succeeded: if an earlier step fails, the old number remains and
  // the next open repeats the work. A new file starts at version 0 and gets its 1 here too.
  if (version != 1) {
    if (auto st = set_user_version(c, 1); !st) return db_fail(st.error());
  }
  if (!has_fts5(c)) return db_fail(StoreDbError::message("this SQLite was built without FTS5; the search index needs it"));
  // Ownership of the writer moves into the pool, so w must not be used after this.
  return open_pool(path, std::move(*w), 3);
}

DbResult<DbPtr> open_at_root(const fs::path& root) { return open(machine_path(root)); }

// Returns the stored id, or makes one on first use. The new id is the first 8 hex digits, so 32
// bits, of a SHA-256 over 32 random bytes.
DbResult<std::string> device_id(StoreDb& db) {
  auto got = get_setting(db, "device_id");
  if (!got) return db_fail(got.error());
  if (*got) return **got;
  std::array<std::uint8_t, 32> raw{};
  rez::store::digest::random_bytes(raw);
  std::string fresh = rez::store::digest::sha256_hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()))
                          .substr(0, 8);
  // Another process may have stored an id since the first read. The insert then changes nothing,
  // and the second read returns the id that won, so both callers end up with the same one.
  if (auto st = insert_device_id(db, fresh); !st) return db_fail(st.error());
  auto again = get_setting(db, "device_id");
  if (!again) return db_fail(again.error());
  return *again ? **again : fresh;
}

// Stores the id and public key, and returns whether the id changed. The old id has to be read
// before the writes, or the comparison would see the new value.
DbResult<bool> set_device_identity(StoreDb& db, const std::string& id, const std::string& public_key) {
  auto prev = get_setting(db, "device_id");
  if (!prev) return db_fail(prev.error());
  if (auto st = put_setting(db, "device_id", id); !st) return db_fail(st.error());
  if (auto st = put_setting(db, "device_public", public_key); !st) return db_fail(st.error());
  // No previous id counts as a change. Replacing "a1" with "b2" gives true; storing "a1" again
  // gives false, even if the public key is different.
  return !*prev || **prev != id;
}

// Tests whether the marker exists, not what it contains; replace_questions is what sets it.
DbResult<bool> questions_indexed(StoreDb& db, const std::string& project) {
  auto v = get_setting(db, "questions_indexed:" + project);
  if (!v) return db_fail(v.error());
  return v->has_value();
}

}  // namespace rez::store::machine
