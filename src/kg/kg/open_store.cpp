/*
 * Chooses the store behind a project's knowledge graph and hands it out as a shared pointer. An
 * opener first checks the id and waits for a pending start-up decision, then tries the service
 * client, the database and the project's folder in that order. File and database stores are cached
 * in process-wide maps under their own locks, while a service store is a new object on each call.
 * On the service path the store's meta tells whether the old file graph still has to be copied in,
 * and that copy reads through the same cached file store.
 */
#include "kg/kg/open_store.hpp"

#include <map>
#include <mutex>
#include <system_error>

#include "kg/kg/backend.hpp"
#include "kg/pg_store/pg_store.hpp"
#include "kg/zavava/import.hpp"
#include "kg/zavava/store.hpp"
#include "service/logs/logs.hpp"
#include "storedb/db_client/db.hpp"
#include "v2/project_records/ids.hpp"
#include "zid/file_store/folder.hpp"
#include "zid/file_store/store.hpp"

namespace rez::kg {

namespace fs = std::filesystem;

namespace {

// The process's open file stores, one per kg folder: a store owns its
// folder's files (opening one sweeps the folder's temporaries), so every
// reader of a project shares the one opened first.
struct FileStoresOpen {
  std::mutex mu;
  std::map<fs::path, std::shared_ptr<graph_store::GraphStore>> open;
};

FileStoresOpen& file_stores_open() {
  static FileStoresOpen s;
  return s;
}

// Drops the cached store of a folder that has gone, so a project made again under the same id gets
// a fresh one. Callers that still hold the old pointer keep it alive.
void forget_file_store_open(const fs::path& folder) {
  auto& stores = file_stores_open();
  std::lock_guard lock(stores.mu);
  stores.open.erase(folder);
}

Result<std::shared_ptr<graph_store::GraphStore>> file_store_open(const fs::path& folder, std::string_view project) {
  if (auto gone = file_store::project_gone(folder)) return fail(*gone);
  auto& stores = file_stores_open();
  // The lock is held across the lookup and the open, so two threads cannot both open the same
  // folder. A failed open is not cached and the next call tries again.
  std::lock_guard lock(stores.mu);
  if (auto it = stores.open.find(folder); it != stores.open.end()) return it->second;
  auto store = file_store::FileStore::open(folder, std::string(project));
  if (!store) return std::unexpected(store.error());
  std::shared_ptr<graph_store::GraphStore> shared(std::move(*store));
  stores.open.emplace(folder, shared);
  return shared;
}

// The process's database stores, one per project, so every reader shares
// the vectors one of them read; all are dropped when the database changes.
struct PgStoresOpen {
  std::mutex mu;
  std::uint64_t connection = 0;
  std::map<std::string, std::shared_ptr<pg_store::PgStore>, std::less<>> open;
};

std::shared_ptr<graph_store::GraphStore> pg_store_open(const fs::path& folder, std::string_view project) {
  static PgStoresOpen stores;
  std::lock_guard lock(stores.mu);
  // A changed generation empties the whole map before the lookup, so no store made for an earlier
  // connection is handed out.
  if (const auto now = db::connection_generation(); now != stores.connection) {
    stores.open.clear();
    stores.connection = now;
  }
  if (auto it = stores.open.find(project); it != stores.open.end()) return it->second;
  std::error_code ec;
  // Looked up when the store is made and then kept with it: a nodes file that appears later does
  // not alter a cached store.
  const bool file_index = fs::is_regular_file(folder / "nodes.jsonl", ec);
  auto store = std::make_shared<pg_store::PgStore>(std::string(project), file_index);
  stores.open.emplace(std::string(project), store);
  return store;
}

std::string no_folder_open(std::string_view project) {
  return "project '" + std::string(project) + "' has no folder (deleted?): its knowledge index is not opened";
}

// The file-store graph of a project copied into the service, when it has
// one that was never copied (or whose copy did not finish).
void import_files_open(const fs::path& folder, std::string_view project, graph_store::GraphStore& target) {
  std::error_code ec;
  const fs::path nodes = folder / "nodes.jsonl";
  // On an error `file_size` returns the largest value rather than 0, so `ec` is tested after it.
  // Nothing is marked here, so the next open looks again.
  if (!fs::is_regular_file(nodes, ec) || fs::file_size(nodes, ec) == 0 || ec) return;
  auto old = file_store_open(folder, project);
  Result<bool> copied = old ? zavava::import_old_store(**old, "files", target) : std::unexpected(old.error());
  // A failed copy is logged and not returned: the caller still gets the service store, and an
  // unfinished mark in its meta makes a later open try again.
  if (!copied) {
    logs::warn("zavava", "the old knowledge graph of '" + std::string(project) +
                             "' was not copied into the daemon: " + copied.error().message);
  } else if (*copied) {
    logs::info_with_details("zavava",
                            "copied the files knowledge graph of '" + std::string(project) + "' into the daemon");
  }
}

}  // namespace

Result<std::shared_ptr<graph_store::GraphStore>> open_store(const fs::path& root, std::string_view project_id) {
  // The id becomes a directory name below, so it is checked before a path is built from it.
  if (!project::validate_id(project_id)) return fail("'" + std::string(project_id) + "' is not a project id");
  const fs::path project_dir = root / std::string(project_id);
  const fs::path folder = project_dir / "kg";
  if (auto waited = wait_started(std::chrono::seconds(10)); !waited) return std::unexpected(waited.error());
  std::error_code ec;
  const bool present = fs::is_directory(project_dir, ec);
  if (!present) forget_file_store_open(folder);
  if (auto client = zavava_client()) {
    if (!present) return fail(no_folder_open(project_id));
    auto store = std::make_shared<zavava::ZavavaStore>(std::string(project_id), std::move(client));
    auto meta = store->meta();
    if (!meta) return std::unexpected(meta.error());
    // No mark means no copy was tried; the suffix means one began and did not finish. A mark such
    // as "files" or "files (importing)" therefore tells a finished copy from a broken one.
    if (!meta->imported_from || meta->imported_from->ends_with(" (importing)"))
      import_files_open(folder, project_id, *store);
    return std::shared_ptr<graph_store::GraphStore>(std::move(store));
  }
  if (db::pool_present()) return pg_store_open(folder, project_id);
  if (!present) return fail(no_folder_open(project_id));
  return file_store_open(folder, project_id);
}

}  // namespace rez::kg
