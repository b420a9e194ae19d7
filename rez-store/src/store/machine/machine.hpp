/*
 * Declares two layers over one database: the machine namespace opens it and manages the device
 * identity, while store_db holds row types and functions that work on an already open StoreDb.
 * Failures travel in DbStatus or DbResult, and an optional inside a successful DbResult means that
 * nothing was found. The machine namespace is opened a second time at the end because its inline
 * wrappers need the store_db declarations above them.
 */
#pragma once
// The machine database of a projects root (`.rez/rez.sqlite`): this machine's
// identity and settings, per-project facts, trusted peers, and the
// change-event rules, outbox and delivery log.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/db/db.hpp"

namespace rez::store::machine {

using store_db::DbPtr;
using store_db::DbResult;
using store_db::DbStatus;
using store_db::StoreDb;

// Creates the file if needed and may drop and rebuild some tables, depending on the stored
// version. A file that is not a database is renamed, so success does not imply that earlier data
// is still present.
DbResult<DbPtr> open(const std::filesystem::path& path);
DbResult<DbPtr> open_at_root(const std::filesystem::path& root);
// Not a pure read: the first call on a new database generates and stores the id.
DbResult<std::string> device_id(StoreDb& db);
// The result tells whether the id differs from the stored one; a new public key under the same id
// gives false.
DbResult<bool> set_device_identity(StoreDb& db, const std::string& id, const std::string& public_key);
// True once replace_questions has committed for the project, even with an empty list.
DbResult<bool> questions_indexed(StoreDb& db, const std::string& project);

}  // namespace rez::store::machine

namespace rez::store::store_db {

// Filled by position from the query in get_sync_state, so fields must not be reordered without
// changing the SELECT.
struct SyncStateRow {
  std::string project;
  std::optional<std::string> target, state, error, last_sync_at;
};

// One question as passed to replace_questions. The project is not a field, since it is given once
// for the whole list.
struct QuestionMirrorRow {
  std::string id;
  std::optional<std::string> status, title, updated_at, hlc;
};

struct TrustRow {
  std::string peer, public_key;
  std::optional<std::string> role;
};

// A queued change event as due_outbox lists it; attempts does not yet include the claim that may
// follow.
struct OutboxRow {
  std::int64_t id = 0;
  std::string rule_id, payload;
  std::int64_t attempts = 0;
};

// One log entry. An empty event_id may stand for a NULL in the table, whereas the optional fields
// keep NULL distinct.
struct DeliveryRow {
  std::int64_t id = 0;
  std::string event_id, rule_id, at, status;
  std::optional<std::int64_t> http_status;
  std::optional<std::string> error;
  std::optional<std::int64_t> duration_ms;
};

using OptText = std::optional<std::string>;

// A project's row in the machine's project index.
struct ProjectRow {
  std::string id, title;
  OptText type, group_id, parent_id;
  // Matches the column default in the schema, so a row written without setting it and one
  // defaulted by SQL agree.
  std::int64_t format = 2;
  std::string path;
  std::int64_t mtime = 0;  // project.json's modification time, ns since 1970 (0: unknown)
  std::string hash;
  bool archived = false;
  OptText meta;  // the meta as compact JSON
};

DbResult<OptText> get_setting(StoreDb& db, const std::string& key);
DbStatus put_setting(StoreDb& db, const std::string& key, const std::string& value);
DbStatus insert_device_id(StoreDb& db, const std::string& id);
DbResult<OptText> get_repo_path(StoreDb& db, const std::string& project);
// An empty path deletes the mapping; set_zevireru_link treats an empty id in the same way.
DbStatus set_repo_path(StoreDb& db, const std::string& project, const OptText& path);
DbResult<OptText> get_zevireru_link(StoreDb& db, const std::string& project);
DbStatus set_zevireru_link(StoreDb& db, const std::string& project, const OptText& id);
// Every row of repo_map and of zevireru_link: project -> path, project -> id.
DbResult<std::map<std::string, std::string>> all_repo_paths(StoreDb& db);
DbResult<std::map<std::string, std::string>> all_zevireru_links(StoreDb& db);
// Replaces the complete row, so fields left at their defaults overwrite stored values.
DbStatus upsert_project_row(StoreDb& db, const ProjectRow& row);
// Deletes the project's rows of projects, repo_map, zevireru_link, rev and questions.
DbStatus forget_project_rows(StoreDb& db, const std::string& project);
// The same as add_rev with a step of 1.
DbResult<std::int64_t> next_rev(StoreDb& db, const std::string& project);
// The counter moved on by `by` in one write (a missing one starts at 0); the new value.
DbResult<std::int64_t> add_rev(StoreDb& db, const std::string& project, std::int64_t by);
DbResult<std::optional<std::int64_t>> get_rev(StoreDb& db, const std::string& project);
DbStatus set_rev(StoreDb& db, const std::string& project, std::int64_t counter);
// Sets the counter only when the project has none.
DbStatus init_rev(StoreDb& db, const std::string& project, std::int64_t counter);
DbResult<std::optional<SyncStateRow>> get_sync_state(StoreDb& db, const std::string& project);
// An empty target or last_sync_at keeps the stored value, but an empty error clears it.
DbStatus upsert_sync_state(StoreDb& db, const std::string& project, const OptText& target, const std::string& state,
                           const OptText& error, const OptText& last_sync_at);
DbResult<std::optional<std::pair<std::string, OptText>>> get_trust(StoreDb& db, const std::string& peer);
DbResult<std::vector<TrustRow>> list_trust(StoreDb& db);
DbStatus put_trust(StoreDb& db, const std::string& peer, const std::string& public_key, const std::string& role);
DbResult<bool> delete_trust(StoreDb& db, const std::string& peer);
// The list must be complete: stored questions of the project that are not in rows are removed.
DbStatus replace_questions(StoreDb& db, const std::string& project, const std::vector<QuestionMirrorRow>& rows);
DbResult<std::int64_t> open_question_count(StoreDb& db, const std::string& project);
DbResult<std::vector<std::string>> question_projects(StoreDb& db);

// Change events.
DbResult<OptText> get_change_rule(StoreDb& db, const std::string& id);
DbResult<std::vector<std::pair<std::string, std::string>>> list_change_rules(StoreDb& db);
DbStatus put_change_rule(StoreDb& db, const std::string& id, const std::string& rule);
DbResult<bool> delete_change_rule(StoreDb& db, const std::string& id);
// False means the rule already has a row for the same event id and nothing was queued.
DbResult<bool> enqueue_outbox(StoreDb& db, const std::string& rule_id, const std::string& payload, std::int64_t next_at);
DbResult<std::vector<OutboxRow>> due_outbox(StoreDb& db, std::int64_t now_ms, std::int64_t limit);
// Call this before working on a row from due_outbox, and go on only if it returns true. Choose
// hold_until_ms later than the work can take, as the row becomes claimable again at that time.
DbResult<bool> claim_outbox(StoreDb& db, std::int64_t id, std::int64_t now_ms, std::int64_t hold_until_ms);
DbStatus set_outbox_state(StoreDb& db, std::int64_t id, const std::string& state, std::int64_t next_at);
// Empty when nothing is queued; rows held by a claim are still queued and count with their hold
// time.
DbResult<std::optional<std::int64_t>> next_outbox_due(StoreDb& db);
DbResult<std::int64_t> insert_delivery(StoreDb& db, std::optional<std::int64_t> outbox_id, const std::string& event_id,
                                       const std::string& rule_id, const std::string& at, const std::string& status,
                                       std::optional<std::int64_t> http_status, const OptText& error,
                                       std::optional<std::int64_t> duration_ms);
DbResult<std::optional<std::pair<std::string, std::string>>> last_delivery(StoreDb& db, const std::string& rule_id);
// An empty rule_id lists entries across rules. SQLite reads a negative limit as no limit.
DbResult<std::vector<DeliveryRow>> list_deliveries(StoreDb& db, const OptText& rule_id, std::int64_t limit);
// The first cutoff is text in the format of the `at` column, the second a number on the scale of
// next_at.
DbStatus prune_change_log(StoreDb& db, const std::string& deliveries_cutoff, std::int64_t outbox_cutoff_ms);

}  // namespace rez::store::store_db

namespace rez::store::machine {
// Forwards unchanged, so callers in the machine namespace get the keep-or-clear rules of
// upsert_sync_state.
inline DbStatus record_sync_state(StoreDb& db, const std::string& project, const store_db::OptText& target,
                                  const std::string& state, const store_db::OptText& error,
                                  const store_db::OptText& last_sync_at) {
  return store_db::upsert_sync_state(db, project, target, state, error, last_sync_at);
}
// Forwards unchanged to insert_delivery and returns the new log entry's id.
inline DbResult<std::int64_t> record_delivery(StoreDb& db, std::optional<std::int64_t> outbox_id,
                                              const std::string& event_id, const std::string& rule_id,
                                              const std::string& at, const std::string& status,
                                              std::optional<std::int64_t> http_status, const store_db::OptText& error,
                                              std::optional<std::int64_t> duration_ms) {
  return store_db::insert_delivery(db, outbox_id, event_id, rule_id, at, status, http_status, error, duration_ms);
}
}  // namespace rez::store::machine
