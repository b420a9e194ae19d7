#include "project/projects/projects.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>

#include "base/json_file/json_file.hpp"
#include "base/text/text.hpp"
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
  std::optional<Result<std::vector<project::Meta>>> metas;
};
thread_local Listing* t_listing = nullptr;

Result<std::vector<project::Meta>> list_meta_now(const fs::path& root);

}  // namespace

ListingScope::ListingScope() {
  if (t_listing) return;
  t_listing = new Listing();
  outer_ = true;
}

ListingScope::~ListingScope() {
  if (!outer_) return;
  delete t_listing;
  t_listing = nullptr;
}

Result<std::vector<project::Meta>> list_meta(const fs::path& root) {
  if (!t_listing) return list_meta_now(root);
  if (!t_listing->metas || t_listing->root != root) {
    t_listing->root = root;
    t_listing->metas = list_meta_now(root);
  }
  return *t_listing->metas;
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
