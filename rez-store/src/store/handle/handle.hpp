#pragma once
// The open store of one project folder: its write lock, its shared record
// index and its hybrid clock; the registry of open stores per projects root;
// and the probes that tell project folders and open their handles.
#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "store/db/db.hpp"
#include "store/index/index.hpp"
#include "store/lock/lock.hpp"
#include "store/text/hlc.hpp"

namespace rez::store {

namespace fs = std::filesystem;

struct StoreRegistry;

// Loaded project parts, filled by the project layout's readers.
struct PartsCache {
  std::mutex m;
  std::map<std::string, std::any> by_id;
  std::map<std::string, std::any> by_path;
  std::vector<std::any> loaded;
};

struct StoreHandle {
  StoreHandle(std::string id, fs::path folder, std::string device, std::shared_ptr<StoreRegistry> registry)
      : project_id(std::move(id)), folder(std::move(folder)), clock(std::move(device)), registry(std::move(registry)) {}
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;

  const std::string project_id;
  const fs::path folder;
  hlc::Hlc clock;
  const std::shared_ptr<StoreRegistry> registry;
  std::mutex index_m;
  index::IndexPtr index;  // guarded by index_m
  PartsCache parts;
  std::mutex readers_m;
  std::map<std::string, std::any> readers;  // guarded by readers_m
  std::atomic<std::int64_t> last_use{0};
  std::atomic<std::int64_t> last_open{0};  // when the store watcher was last told of a use (ms)
  std::once_flag seeded;
  std::atomic<bool> asleep{false};
  std::atomic<bool> watcher_mark{false};
};
using HandlePtr = std::shared_ptr<StoreHandle>;

struct StoreRegistry {
  fs::path root;
  std::string device_id;
  store_db::DbPtr machine_db;
  std::mutex m;
  std::map<std::string, HandlePtr> handles;  // guarded by m
};
using RegistryPtr = std::shared_ptr<StoreRegistry>;

// The process's registry of a projects root, made on first use (opening the
// root's machine database); "open {path}: {error}" when it cannot be opened.
Result<RegistryPtr, std::string> open_cached(const fs::path& root);
// The registry's handle of a project id, made on first use; records the use.
HandlePtr with_project(const RegistryPtr& registry, const std::string& project_id);
// Closes and drops the project's handle, if one is open; holders of the old
// handle keep a closed one and the next with_project makes a new one.
void forget_project(const RegistryPtr& registry, const std::string& project_id);
// Closes every handle of the root's registry and lets the registry go (its
// machine database closes with its last holder): for a folder of projects
// made for the while that is about to be removed.
void forget_root(const fs::path& root);
// The handles open at this moment.
std::vector<HandlePtr> open_projects(const RegistryPtr& registry);
// One spelling of a folder: absolute, lexically normal, no trailing
// separator. The key of a root in the process's registries, so two
// spellings of one folder share one registry.
fs::path root_key(const fs::path& root);

// Reads every file of the project that has a reader (part folders, tasks,
// record collections), so that the files that do not read are listed.
void revalidate_all(StoreHandle& h);

bool is_counter_ids();
// True when new projects are made in layout v2.
bool store_format(const fs::path& root);

}  // namespace rez::store

namespace rez::store::store_handle {

Result<lock::FolderLock, std::string> lock_folder(StoreHandle& h);
Result<index::IndexPtr, std::string> shared_index(StoreHandle& h);
void close(StoreHandle& h);
std::string next_stamp(StoreHandle& h);
void observe_stamp(StoreHandle& h, std::string_view text);
// A new stamp of the open store of that project, and the registry's device id.
std::optional<std::pair<std::string, std::string>> stamp_for_project(const std::optional<std::string>& project_id);
void warm(StoreHandle& h);
void clear_parts_cache(PartsCache& cache);

// The readers of other parts of the system hook in here: what close drops
// from their process-wide caches, and what warm reads. Hooks run in the
// order they were added; their failures are theirs to ignore.
void add_close_hook(std::function<void(StoreHandle&)> hook);
void add_warm_step(std::function<void(StoreHandle&)> step);
// A reader of one kind of project file that revalidate_all runs; added once
// per name (a second add under the same name is ignored).
void add_revalidate_step(const std::string& name, std::function<void(StoreHandle&)> step);

}  // namespace rez::store::store_handle

namespace rez::store::projects {

bool has_project_file(const fs::path& root, std::string_view name);
// The same, with the root given as an open folder (a listing of many
// projects looks each name up from there, not from the whole path).
bool has_project_file_at(int root_fd, std::string_view name);
bool in_project_folder(const fs::path& path);
// true when written through the store, false when the path is not inside a
// project (nothing written), or "write {path}: {error}".
Result<bool, std::string> write_in_project(const fs::path& path, std::string_view bytes);
Result<HandlePtr, std::string> open_store(const fs::path& root, const std::string& id);
Result<std::optional<HandlePtr>, std::string> open_project_at(const fs::path& root, const std::string& name);

}  // namespace rez::store::projects
