#include "project/projects/projects.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/json_file/json_file.hpp"
#include "base/text/text.hpp"
#include "service/bus/bus.hpp"
#include "v2/project_records/ids.hpp"
#include "storedb/db_client/db.hpp"
#include "v2/project/document.hpp"

namespace rez::projects {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_plain(const fs::path& file) {
  auto text = json_file::read_text(file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Metas as they are read: a deque, so that growing it never moves (or
// copies) the large metas already in it.
using Gathered = std::deque<project::Meta>;

// Sorted by id (stable) and normalised.
std::vector<project::Meta> sorted_metas(Gathered metas) {
  // Sorted through their places: a meta is large to move about.
  std::vector<std::size_t> order(metas.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return metas[a].id < metas[b].id; });
  std::vector<project::Meta> sorted;
  sorted.reserve(metas.size());
  for (std::size_t i : order) sorted.push_back(project::normalize_meta(std::move(metas[i])));
  return sorted;
}

// The database road: rows of rez.projects in id order, those that do not
// read left out (a missing table reads as none).
template <class FromValue>
Result<std::vector<project::Meta>> collect_rows(Result<std::vector<json::Value>> rows, FromValue&& from_value) {
  if (!rows) return std::unexpected(rows.error());
  Gathered metas;
  for (const auto& v : *rows)
    if (auto m = from_value(v)) metas.push_back(std::move(*m));
  return sorted_metas(std::move(metas));
}

// One pass over the root: each entry's meta by the reader given, unreadable
// entries left out.
template <class FromStore, class FromText>
Result<std::vector<project::Meta>> collect(const fs::path& root, FromStore&& from_store, FromText&& from_text) {
  Gathered metas;
  std::error_code ec;
  if (!fs::exists(root, ec)) return std::vector<project::Meta>{};
  fs::directory_iterator it(root, ec);
  if (ec) return fail(ec.message());
  // Each name's project file is looked up from the open root, not through
  // the whole path again.
  struct RootFd {
    int fd;
    ~RootFd() {
      if (fd >= 0) ::close(fd);
    }
  } root_fd{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  store::RegistryPtr registry;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    const std::string name = text::lossy_utf8(it->path().filename().native());
    if (root_fd.fd >= 0 ? store::projects::has_project_file_at(root_fd.fd, name)
                        : store::projects::has_project_file(root, name)) {
      // One registry for the whole pass (the root's machine database).
      if (!registry) {
        auto r = store::open_cached(root);
        if (!r) continue;
        registry = *r;
      }
      if (auto m = from_store(*store::with_project(registry, name))) metas.push_back(std::move(*m));
      continue;
    }
    auto text = read_plain(it->path() / "project.json");
    if (!text) continue;
    if (auto m = from_text(*text)) metas.push_back(std::move(*m));
  }
  if (ec) return fail(ec.message());
  return sorted_metas(std::move(metas));
}

}  // namespace

Result<std::vector<project::Meta>> list(const fs::path& root) {
  if (db::pool_present())
    return collect_rows(db::pg_docs_ordered("rez.projects", "id"),
                        [](const json::Value& v) -> std::optional<project::Meta> {
                          auto p = project::project_from_value(v);
                          if (!p) return std::nullopt;
                          return std::move(p->meta);
                        });
  return collect(
      root,
      [](store::StoreHandle& h) -> std::optional<project::Meta> {
        auto p = v2_project::read_project_json(h);
        if (!p) return std::nullopt;
        return std::move(p->meta);
      },
      [](const std::string& text) -> std::optional<project::Meta> {
        auto p = project::read_project(text);
        if (!p) return std::nullopt;
        return std::move(p->meta);
      });
}

namespace {

struct Listing {
  fs::path root;
  std::shared_ptr<const Result<std::vector<project::Meta>>> metas;
  bool kept = false;
};
thread_local Listing* t_listing = nullptr;

Result<std::vector<project::Meta>> list_meta_now(const fs::path& root);

// The folder road's listing of one root kept between requests. The root
// and each of its folders are watched (inotify): the root's entries
// coming, going or changing, a project's document or marker, or the
// machine database under .rez changing make it stale; so does a project
// save or deletion in this process (the projects generation). A change is
// in the queue by the time the call that made it returns, so a listing
// asked for after a write sees it.
class KeptListing {
 public:
  // The listing is shared: the caller copies it with no lock held.
  std::shared_ptr<const Result<std::vector<project::Meta>>> get(const fs::path& root) {
    std::lock_guard lk(m_);
    const std::uint64_t generation = bus::projects_generation();
    if (auto kept = reuse(root, generation)) return kept;
    ++counts_.made;
    // Watched before the listing reads: a change while it reads is told
    // after it and makes the next look stale.
    fresh_ = watch(root);
    root_ = root;
    generation_ = generation;
    metas_ = std::make_shared<const Result<std::vector<project::Meta>>>(list_meta_now(root));
    if (!*metas_) fresh_ = false;
    return metas_;
  }
  std::shared_ptr<const Result<std::vector<project::Meta>>> peek(const fs::path& root) {
    std::unique_lock lk(m_, std::try_to_lock);
    return lk.owns_lock() ? reuse(root, bus::projects_generation()) : nullptr;
  }
  KeptCounts counts() {
    std::lock_guard lk(m_);
    return counts_;
  }

 private:
  // The kept listing when nothing it read has changed since (under m_).
  std::shared_ptr<const Result<std::vector<project::Meta>>> reuse(const fs::path& root, std::uint64_t generation) {
    drain();
    if (fd_ < 0 || !fresh_ || root != root_ || generation != generation_) return nullptr;
    ++counts_.reused;
    return metas_;
  }
  static constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                         IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  // What a folder's events are looked at for: the root's count whatever
  // they name; a project folder's only for the two files a listing reads
  // in it; .rez's for the machine database.
  enum class Scope { Every, ProjectFiles, MachineDb };

  void drain() {
    if (fd_ < 0) return;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (!fresh_) continue;
        if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          fresh_ = false;
          continue;
        }
        auto w = watched_.find(e->wd);
        if (w == watched_.end()) continue;
        const std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
        if (w->second == Scope::Every ||
            (w->second == Scope::ProjectFiles && (name == "project.json" || name == "rez.json")) ||
            (w->second == Scope::MachineDb && name.starts_with("rez.sqlite")))
          fresh_ = false;
      }
    }
  }

  // A fresh queue watching the root and its folders; false when one of
  // them could not be watched (the listing is then not kept).
  bool watch(const fs::path& root) {
    if (fd_ >= 0) ::close(fd_);
    watched_.clear();
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    const int top = ::inotify_add_watch(fd_, root.c_str(), kMask | IN_ONLYDIR);
    if (top < 0) return false;
    watched_[top] = Scope::Every;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (!it->is_directory(kind)) continue;
      const int wd = ::inotify_add_watch(fd_, it->path().c_str(), kMask | IN_ONLYDIR);
      if (wd < 0) return false;
      watched_[wd] = it->path().filename() == ".rez" ? Scope::MachineDb : Scope::ProjectFiles;
    }
    return !ec;
  }

  std::mutex m_;
  int fd_ = -1;
  bool fresh_ = false;
  fs::path root_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<const Result<std::vector<project::Meta>>> metas_;
  std::map<int, Scope> watched_;
  KeptCounts counts_;
};

KeptListing& kept_listing() {
  static KeptListing* k = new KeptListing();
  return *k;
}

}  // namespace

ListingScope::ListingScope(Reuse reuse) {
  if (t_listing) return;
  t_listing = new Listing();
  t_listing->kept = reuse == Reuse::Kept;
  outer_ = true;
}

ListingScope::~ListingScope() {
  if (!outer_) return;
  delete t_listing;
  t_listing = nullptr;
}

KeptCounts kept_counts() { return kept_listing().counts(); }

std::shared_ptr<const Result<std::vector<project::Meta>>> kept_if_fresh(const fs::path& root) {
  return db::pool_present() ? nullptr : kept_listing().peek(root);
}

std::shared_ptr<const Result<std::vector<project::Meta>>> list_meta_shared(const fs::path& root) {
  if (!t_listing) return std::make_shared<const Result<std::vector<project::Meta>>>(list_meta_now(root));
  if (!t_listing->metas || t_listing->root != root) {
    t_listing->root = root;
    t_listing->metas = t_listing->kept && !db::pool_present()
                           ? kept_listing().get(root)
                           : std::make_shared<const Result<std::vector<project::Meta>>>(list_meta_now(root));
  }
  return t_listing->metas;
}

Result<std::vector<project::Meta>> list_meta(const fs::path& root) {
  return t_listing ? *list_meta_shared(root) : list_meta_now(root);
}

namespace {

Result<std::vector<project::Meta>> list_meta_now(const fs::path& root) {
  if (db::pool_present())
    return collect_rows(db::pg_values_ordered("rez.projects", "id", "meta"),
                        [](const json::Value& v) -> std::optional<project::Meta> {
                          auto m = project::meta_from_value(v);
                          if (!m) return std::nullopt;
                          return std::move(*m);
                        });
  // This machine's fields of every store, read once for the whole listing.
  std::optional<v2_project::MachineFields> fields;
  return collect(
      root,
      [&](store::StoreHandle& h) -> std::optional<project::Meta> {
        if (!fields) fields = v2_project::machine_fields(*h.registry);
        auto m = v2_project::read_meta_with(h, *fields);
        if (!m) return std::nullopt;
        return std::move(*m);
      },
      [](const std::string& text) -> std::optional<project::Meta> {
        auto m = project::read_meta_only(text);
        if (!m) return std::nullopt;
        return std::move(*m);
      });
}

}  // namespace

Result<store::HandlePtr> create_project_store(const fs::path& root, std::string_view id) {
  auto h = store::projects::open_store(root, std::string(id));
  if (!h) return fail(h.error());
  std::error_code ec;
  fs::create_directories((*h)->folder, ec);
  if (ec) return fail("create " + (*h)->folder.string() + ": " + ec.message());
  return std::move(*h);
}


}  // namespace rez::projects
