#pragma once
// What the move out of the database reads: everything one project holds in
// the `rez` schema, and the workspace-level rows with the counts of the
// tables the move leaves behind, each in one read-only repeatable-read
// snapshot on a database worker thread. Nothing here writes.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::db {
class CachedClient;
}

namespace rez::from_pg {

// One project's rows.
struct ProjectRows {
  std::string id;
  json::Value doc;  // the project document
  std::optional<json::Value> state, recipe, checks;
  std::map<std::string, json::Value> parts;    // part name -> document
  std::map<std::string, json::Value> records;  // collection -> records document
  std::vector<std::pair<std::int64_t, json::Value>> changelog;  // seq order, `ts` filled in
  std::map<std::string, std::string> artifacts;  // path -> text
  std::map<std::string, std::string> assets;     // path -> bytes
  std::int64_t podcasts = 0;
  json::Value to_json() const;
};
using ProjectSnapshot = ProjectRows;

// The rows that belong to the whole workspace.
struct RootSnapshot {
  std::optional<json::Value> workspace, session;
  std::vector<json::Value> memory;  // id order
  std::vector<json::Value> rules;   // creation order
  std::map<std::string, std::int64_t> left;  // tables the move does not copy
  json::Value to_json() const;
};
using WorkspaceSnapshot = RootSnapshot;

// The nine part documents: part name and table, in reading order.
struct PartTable {
  const char* part;
  const char* table;
};
const std::vector<PartTable>& part_tables();
// The tables counted and left behind, with why.
const std::vector<std::pair<const char*, const char*>>& left_tables();

// --- reads on the caller's connection (inside its transaction) -------------
Result<std::set<std::string>> schema_tables(db::CachedClient& c);
Result<std::optional<json::Value>> read_doc(db::CachedClient& c, const std::set<std::string>& tables,
                                            const std::string& table, const std::string& key_column,
                                            const std::string& key);
Result<std::optional<json::Value>> read_singleton_doc(db::CachedClient& c, const std::set<std::string>& tables,
                                                      const std::string& table);
Result<ProjectRows> snapshot_project(db::CachedClient& c, const std::string& id);
Result<RootSnapshot> snapshot_workspace(db::CachedClient& c);
Result<std::vector<std::string>> list_project_ids(db::CachedClient& c);

// A new object with `ts`, `tool`, `actor`, `args` copied (null when absent).
json::Value changelog_fields(const json::Value& entry);

// --- the rows' fingerprint and size -------------------------------------------
std::string rows_fingerprint(const ProjectRows& rows);
std::uint64_t rows_count(const ProjectRows& rows);

// Reads one project's rows on the shared connection (refused while the
// database is being migrated by another thread).
Result<ProjectRows> read_project(const std::string& id);

}  // namespace rez::from_pg

namespace rez::db {
// The jobs over the snapshots, on the shared connection.
Result<std::vector<std::string>> pg_project_ids();
Result<from_pg::RootSnapshot> pg_root_snapshot();
Result<from_pg::ProjectRows> pg_project_rows(const std::string& id);
}  // namespace rez::db
