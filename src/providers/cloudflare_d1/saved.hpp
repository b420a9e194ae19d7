#pragma once
// The D1 console's saved queries: one file on this machine
// ($XDG_CONFIG_HOME/rez-zevireru/cloud/d1-queries.json), a JSON object from
// D1 database id to that database's queries in the order they were first
// saved, keys sorted, mode 0600, always replaced whole. A file that does
// not parse is never overwritten: the changes refuse instead.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::d1 {

std::filesystem::path queries_dir();
std::filesystem::path queries_path();

// database id -> its queries, each {id, name, sql, updatedAt}.
using SavedQueries = std::map<std::string, json::Array>;

struct SavedFailure {
  int status = 500;
  std::string message;
};
// The file's map (empty when there is no file), or 500 "d1-queries.json
// does not parse (…) — fix or move the file; it is not overwritten".
Result<SavedQueries, SavedFailure> load_queries();
Result<void, SavedFailure> save_queries(const SavedQueries& all);
inline std::filesystem::path saved_queries_path() { return queries_path(); }
inline Result<SavedQueries, SavedFailure> load_saved_queries() { return load_queries(); }
inline Result<void, SavedFailure> save_saved_queries(const SavedQueries& all) { return save_queries(all); }
// "q-" and 16 lower-case hex digits from the system's random source.
Result<std::string, SavedFailure> new_query_id();

// The three changes of the routes, each under one process-wide lock from
// the load to the save; each answers the database's list after it.
json::Array list_queries(const std::string& database);  // [] for a file that does not parse
Result<json::Array, SavedFailure> put_query(const std::string& database, const std::optional<std::string>& id,
                                            const std::string& name, const std::string& sql);
Result<json::Array, SavedFailure> delete_query(const std::string& database, const std::string& id);

}  // namespace rez::d1
