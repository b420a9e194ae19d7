/*
 * Keeps one registry per projects root and, inside it, one handle per project id, so callers in
 * the process share an index, a clock and a parts cache. The openers in projects check the name,
 * then go through open_cached and with_project; the index is opened later, by the first
 * shared_index call. Closing empties a handle but leaves it usable, while forgetting also takes it
 * out of its registry. Mutexes here guard short lookups and copies, and hooks run after the lock
 * is released.
 */
#include "store/handle/handle.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "store/atomic/atomic.hpp"
#include "store/machine/machine.hpp"
#include "store/text/names.hpp"
#include "store/watch/store_watch.hpp"
#include "store/watch/watch.hpp"
#include "base/fault/fault.hpp"

namespace rez::store {

namespace {

// Keys are root_key results; looking up a raw path could miss a registry that is already open.
struct Registries {
  std::mutex m;
  std::map<fs::path, RegistryPtr> by_root;  // paths compared by components
};
Registries& registries() {
  // Never destroyed: a registry and its handles point at each other and
  // live as long as the process (pool threads may still use them at exit).
  static Registries* r = new Registries();
  return *r;
}

// The mutex guards all three lists. Runners copy a list and unlock before calling it: the mutex is
// not recursive, so a hook that added another hook would otherwise block on itself.
struct Hooks {
  std::mutex m;
  std::vector<std::function<void(StoreHandle&)>> close, warm;
  std::vector<std::pair<std::string, std::function<void(StoreHandle&)>>> revalidate;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

std::uint64_t now_ms() {
  // A clock before 1970 counts as 0. Cast directly, -1 would become 18446744073709551615 and stamp
  // records in the far future.
  auto ms = rez::clock::now_unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// Purely lexical after fs::absolute: "/srv/x/../p/" becomes "/srv/p". Symbolic links are not
// resolved, so a link and its target are two keys. If the absolute path cannot be found, the given
// one is normalized as it stands.
fs::path root_key(const fs::path& root) {
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  if (ec) abs = root;
  abs = abs.lexically_normal();
  // A path ending in a separator has no filename, and its parent_path is the same folder without
  // the separator. The root path itself is left alone.
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

// The lock is held while the machine database opens, so two first callers cannot both open the
// same root. The registry enters the map only after the database and the device id are both there;
// a failure caches nothing and the next call tries again.
Result<RegistryPtr, std::string> open_cached(const fs::path& given) {
  const fs::path root = root_key(given);
  auto& r = registries();
  std::lock_guard lk(r.m);
  if (auto it = r.by_root.find(root); it != r.by_root.end()) return it->second;
  auto db = machine::open_at_root(root);
  if (!db) return std::unexpected("open " + root.string() + ": " + store_db::error_display(db.error()));
  auto device = machine::device_id(**db);
  if (!device) return std::unexpected("open " + root.string() + ": " + store_db::error_display(device.error()));
  auto reg = std::make_shared<StoreRegistry>();
  reg->root = root;
  reg->device_id = *device;
  reg->machine_db = *db;
  r.by_root[root] = reg;
  return reg;
}

// Neither checks the id nor looks for the folder; open_store and open_project_at do their checks
// first. Making a handle opens no index.
HandlePtr with_project(const RegistryPtr& registry, const std::string& project_id) {
  HandlePtr h;
  {
    std::lock_guard lk(registry->m);
    auto& slot = registry->handles[project_id];
    if (!slot) slot = std::make_shared<StoreHandle>(project_id, registry->root / project_id, registry->device_id, registry);
    h = slot;
  }
  h->last_use = rez::clock::now_unix_ms();
  h->asleep = false;
  // The watcher over this root arms the project it is told of.
  store_watch::note_open(registry->root, project_id, h->last_open);
  return h;
}

void forget_project(const RegistryPtr& registry, const std::string& project_id) {
  HandlePtr h;
  {
    std::lock_guard lk(registry->m);
    auto it = registry->handles.find(project_id);
    if (it == registry->handles.end()) return;
    // The local pointer keeps the handle alive past the erase. Closing waits until the mutex is
    // free, because a close hook that looked into this registry would block on it.
    h = std::move(it->second);
    registry->handles.erase(it);
  }
  store_handle::close(*h);
  h->watcher_mark = false;
  watch::forget_folder(h->folder);
  store_watch::forget(registry->root, project_id);
}

// The registry leaves the map first, so an open_cached call from here on builds a new one instead
// of joining the one being emptied.
void forget_root(const fs::path& given) {
  RegistryPtr reg;
  {
    auto& r = registries();
    std::lock_guard lk(r.m);
    auto it = r.by_root.find(root_key(given));
    if (it == r.by_root.end()) return;
    reg = std::move(it->second);
    r.by_root.erase(it);
  }
  std::vector<std::string> ids;
  {
    std::lock_guard lk(reg->m);
    // Ids are copied because forget_project locks the same mutex and erases from this map, which
    // would break the iteration.
    for (const auto& [id, h] : reg->handles) ids.push_back(id);
  }
  for (const auto& id : ids) forget_project(reg, id);
}

// A snapshot: the returned pointers keep their handles alive even if a project is forgotten
// meanwhile.
std::vector<HandlePtr> open_projects(const RegistryPtr& registry) {
  std::lock_guard lk(registry->m);
  std::vector<HandlePtr> out;
  out.reserve(registry->handles.size());
  for (const auto& [id, h] : registry->handles) out.push_back(h);
  return out;
}

void revalidate_all(StoreHandle& h) {
  std::vector<std::function<void(StoreHandle&)>> steps;
  {
    auto& k = hooks();
    std::lock_guard lk(k.m);
    for (const auto& [name, f] : k.revalidate) steps.push_back(f);
  }
  for (auto& f : steps) f(h);
}

bool is_counter_ids() {
  return env::raw("REZ_STORE_IDS") == "counter";
}

// REZ_STORE_FORMAT wins when it is exactly "1" or "2"; other values fall through to the root's
// .rez/format file. There, a lone "1" after trimming gives false, so "1\n" means the older layout,
// while "10", an empty file or no file gives true.
bool store_format(const fs::path& root) {
  if (const auto v = env::raw("REZ_STORE_FORMAT"); v && (*v == "1" || *v == "2")) return *v == "2";
  std::ifstream in(root / ".rez" / "format", std::ios::binary);
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    auto t = rez::text::trim(text);
    if (rez::text::char_count(t) == 1) return t != "1";
  }
  return true;
}

}  // namespace rez::store

namespace rez::store::store_handle {

Result<lock::FolderLock, std::string> lock_folder(StoreHandle& h) {
  auto g = lock::acquire(h.folder, std::chrono::seconds(30));
  if (!g) return std::unexpected(g.error().text());
  return std::move(*g);
}

// The lock spans the opening, so concurrent first callers get the same index. A failure leaves
// h.index empty, and a later call tries again.
Result<index::IndexPtr, std::string> shared_index(StoreHandle& h) {
  std::lock_guard lk(h.index_m);
  if (h.index) return h.index;
  auto idx = index::open(h.registry->root, h.project_id);
  if (!idx) return std::unexpected("open the index of " + h.project_id + ": " + store_db::error_display(idx.error()));
  h.index = *idx;
  return h.index;
}

void clear_parts_cache(PartsCache& cache) {
  std::lock_guard lk(cache.m);
  cache.by_id.clear();
  cache.by_path.clear();
  cache.loaded.clear();
}

// The order is parts cache, hooks, then index, so a hook can still use the open index. The handle
// stays valid, and the next shared_index opens the index again.
void close(StoreHandle& h) {
  clear_parts_cache(h.parts);
  std::vector<std::function<void(StoreHandle&)>> close_hooks;
  {
    auto& k = hooks();
    std::lock_guard lk(k.m);
    close_hooks = k.close;
  }
  for (auto& f : close_hooks) f(h);
  // Declared outside the locked block, so that if this is the last holder the index is released
  // after index_m is free. Other holders of the pointer keep the index open.
  index::IndexPtr dropped;
  {
    std::lock_guard lk(h.index_m);
    dropped = std::move(h.index);
    h.index.reset();
  }
}

// The first call feeds the clock the highest stamp in the index, so new stamps sort after those
// written by earlier runs. With a wall time 5 seconds ahead and counter 7 in the index, the first
// stamp keeps that wall time and takes counter 8. The flag belongs to the handle, so close does
// not cause a second seeding.
std::string next_stamp(StoreHandle& h) {
  std::call_once(h.seeded, [&] {
    auto idx = shared_index(h);
    if (!idx) return;
    auto top = index::max_hlc(**idx);
    if (top && *top) hlc::observe(h.clock, **top);
  });
  return hlc::tick(h.clock, now_ms());
}

void observe_stamp(StoreHandle& h, std::string_view text) { hlc::observe_unless_far_ahead(h.clock, text, now_ms()); }

// Opens nothing: a project without a handle in some registry gives nullopt. The registries are
// copied out first, so the global mutex is never held together with a registry's own. If two roots
// hold the same id, the first root in path order answers.
std::optional<std::pair<std::string, std::string>> stamp_for_project(const std::optional<std::string>& project_id) {
  if (!project_id) return std::nullopt;
  std::vector<RegistryPtr> all;
  {
    auto& r = registries();
    std::lock_guard lk(r.m);
    for (auto& [root, reg] : r.by_root) all.push_back(reg);
  }
  for (auto& reg : all) {
    HandlePtr h;
    {
      std::lock_guard lk(reg->m);
      auto it = reg->handles.find(*project_id);
      if (it != reg->handles.end()) h = it->second;
    }
    if (h) return std::make_pair(hlc::tick(h->clock, now_ms()), reg->device_id);
  }
  return std::nullopt;
}

void warm(StoreHandle& h) {
  std::vector<std::function<void(StoreHandle&)>> steps;
  {
    auto& k = hooks();
    std::lock_guard lk(k.m);
    steps = k.warm;
  }
  for (auto& s : steps) {
    try {
      s(h);
    } catch (...) {
      fault::caught("store warm-up");  // a part that fails to load while warming is left cold
    }
  }
}

// Not deduplicated, unlike add_revalidate_step: a hook added twice runs twice.
void add_close_hook(std::function<void(StoreHandle&)> hook) {
  auto& k = hooks();
  std::lock_guard lk(k.m);
  k.close.push_back(std::move(hook));
}

void add_revalidate_step(const std::string& name, std::function<void(StoreHandle&)> step) {
  auto& k = hooks();
  std::lock_guard lk(k.m);
  for (const auto& [n, f] : k.revalidate)
    if (n == name) return;
  k.revalidate.emplace_back(name, std::move(step));
}

void add_warm_step(std::function<void(StoreHandle&)> step) {
  auto& k = hooks();
  std::lock_guard lk(k.m);
  k.warm.push_back(std::move(step));
}

}  // namespace rez::store::store_handle

namespace rez::store::projects {

// The slug check comes before the path is built, so reserved names such as "workspace" and names
// with separators never reach the disk. Errors, including a missing file, read as false.
bool has_project_file(const fs::path& root, std::string_view name) {
  if (!store::is_valid_slug(name)) return false;
  std::error_code ec;
  return fs::is_regular_file(root / std::string(name) / "rez.json", ec);
}

bool has_project_file_at(int root_fd, std::string_view name) {
  if (!store::is_valid_slug(name)) return false;
  std::string rel(name);
  rel += "/rez.json";
  struct stat sb;
  // With flags 0 a symbolic link is followed, which matches is_regular_file in has_project_file.
  return ::fstatat(root_fd, rel.c_str(), &sb, 0) == 0 && S_ISREG(sb.st_mode);
}

bool in_project_folder(const fs::path& path) {
  fs::path p = path.parent_path();
  for (int i = 0; i < 6 && !p.empty(); ++i) {
    std::error_code ec;
    if (fs::is_regular_file(p / "rez.json", ec)) return true;
    // The filesystem root is its own parent, so climbing further would only repeat the same check.
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return false;
}

Result<bool, std::string> write_in_project(const fs::path& path, std::string_view bytes) {
  if (!in_project_folder(path)) return false;
  auto r = atomic::write_one(path, bytes);
  if (!r) return std::unexpected("write " + path.string() + ": " + r.error().text());
  return true;
}

// Does not ask for a rez.json, so a project that is still to be created can be opened;
// open_project_at does ask.
Result<HandlePtr, std::string> open_store(const fs::path& root, const std::string& id) {
  if (!store::is_valid_slug(id))
    return std::unexpected("project id '" + id +
                           "' may only contain lowercase letters, digits, '-' and '_', and not be one of workspace, "
                           "session, rez (the projects folder keeps those)");
  auto reg = open_cached(root);
  if (!reg) return std::unexpected(reg.error());
  return with_project(*reg, id);
}

// An empty optional means there is no such project and is not an error; the error side is kept for
// a registry that fails to open.
Result<std::optional<HandlePtr>, std::string> open_project_at(const fs::path& root, const std::string& name) {
  if (!has_project_file(root, name)) return std::optional<HandlePtr>();
  auto reg = open_cached(root);
  if (!reg) return std::unexpected(reg.error());
  return std::optional<HandlePtr>(with_project(*reg, name));
}

}  // namespace rez::store::projects
