#pragma once
// The scopes (a project id or "@machine"), their paths, the table of open
// graph stores, the job frame around every route's database work, the
// graph-file replay and the node and edge views with provenance.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/server.hpp"
#include "zid/replay/replay.hpp"
#include "zid/sqlite/rows.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

namespace rez::zavava_server {

using StorePtr = std::shared_ptr<sqlite_store::GraphStore>;

inline constexpr std::string_view kMachineScope = "@machine";
inline constexpr std::chrono::seconds kStoreIdle{600};
inline constexpr std::chrono::seconds kCheckInterval{600};
inline constexpr std::chrono::seconds kFailedCheckHold{30};
inline constexpr std::chrono::seconds kCheckWait{30};
inline constexpr std::size_t kTableSize = 16;

bool is_project_id(std::string_view id);
Outcome<fs::path> project_dir(const ZavavaState& s, std::string_view id);
Outcome<fs::path> files_dir(const ZavavaState& s, std::string_view id);
fs::path db_path(const ZavavaState& s, std::string_view id);
ApiError unknown_project(std::string_view id);
ApiError graph_busy(std::string_view id, std::string_view reason);

// The scope's open store, opened on first use (with create: made when
// missing); none when the scope has no database and may not get one.
Outcome<std::optional<StorePtr>> project_store(ZavavaState& s, std::string_view id, bool create);
Outcome<StorePtr> opened_store(ZavavaState& s, std::string_view id);
// Read look-up: unknown_project when there is no database.
Outcome<StorePtr> read_store(ZavavaState& s, std::string_view id);
// The scope can hold a graph: its graph-files folder.
Outcome<fs::path> ensure_scope(ZavavaState& s, std::string_view id);
// ensure_scope, then opened_store.
Outcome<StorePtr> store_for_write(ZavavaState& s, std::string_view id);

// The frame of every job: the stores it touched are held in use until it
// ends, get a 500's text for their damage report, and the table keeps the
// file times this run left.
Answer run_job(ZavavaState& s, const std::function<Outcome<Answer>()>& job);

// Replays the scope's graph files into its store: none when it has none.
Outcome<std::optional<replay::ReplayReport>> replay_files(ZavavaState& s, std::string_view id,
                                                          sqlite_store::GraphStore& store);
// One pass over the open stores whose graph files changed.
std::vector<std::pair<std::string, replay::ReplayReport>> replay_changed(ZavavaState& s);

// The stored node and edge as the routes show them, with provenance.
json::Value node_view(const sqlite::StoredNode& n);
json::Value edge_view(const sqlite::StoredEdge& e);

}  // namespace rez::zavava_server
