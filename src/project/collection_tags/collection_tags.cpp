#include "project/collection_tags/collection_tags.hpp"

#include <system_error>

#include "base/clock/clock.hpp"
#include "base/hash/hash.hpp"

namespace rez::api {

namespace {

bool has_view_index(std::optional<std::string_view> query) {
  if (!query) return false;
  std::string_view rest = *query;
  while (true) {
    auto amp = rest.find('&');
    if (rest.substr(0, amp) == "view=index") return true;
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

bool could_leave_folder(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name.find("..") != std::string_view::npos;
}

}  // namespace

CollectionDeps collection_deps(std::string_view col, std::optional<std::string_view> query) {
  CollectionDeps d;
  d.resource = "c/" + std::string(col) + "?" + std::string(query.value_or(""));
  auto single = [&](std::string name, std::string file) {
    d.first = {name};
    d.files = {std::move(file)};
  };
  if (col == "prd") single("prd", "prd.json");
  else if (col == "tasks" && has_view_index(query)) single("tasks", "tasks.json");
  else if (col == "tasks") {
    d.first = {"tasks", "outline", "state", "project"};
    d.second = {"tasks", "state", "project"};
    d.files = {"tasks.json", "outline_edges.json", "state.json", "project.json"};
  } else if (col == "scope") single("scope", "scope.json");
  else if (col == "brainstorm") single("brainstorm", "brainstorm.json");
  else if (col == "technology") single("project", "project.json");
  else if (col == "outline_edges") single("outline", "outline_edges.json");
  else {
    d.first = {"records:" + std::string(col), "project"};
    if (!could_leave_folder(col)) d.files.push_back("records/" + std::string(col) + ".json");
    d.files.push_back("project.json");
  }
  return d;
}

std::uint64_t project_files_stamp(const std::filesystem::path& dir, const std::vector<std::string>& files) {
  if (change_tracker::database_pool_configured()) return 0;
  hash::Hasher h;
  for (const auto& name : files) {
    std::error_code ec;
    auto p = dir / name;
    auto t = std::filesystem::last_write_time(p, ec);
    std::uint64_t mtime = ec ? 0 : static_cast<std::uint64_t>(t.time_since_epoch().count());
    auto size = ec ? 0 : std::filesystem::file_size(p, ec);
    h.write_str(name);
    h.write_u64(mtime);
    h.write_u64(ec ? 0 : static_cast<std::uint64_t>(size));
  }
  return h.finish();
}

std::string collection_read_tag(const change_tracker::Tracker& tracker, const std::atomic<std::uint64_t>& counter,
                                const std::filesystem::path& project_dir, std::string_view collection,
                                std::optional<std::string_view> query) {
  CollectionDeps d = collection_deps(collection, query);
  std::vector<std::string_view> first(d.first.begin(), d.first.end());
  std::vector<std::string_view> second(d.second.begin(), d.second.end());
  std::uint64_t count = counter.load(std::memory_order_acquire);
  hash::Hasher h;
  h.write_str(d.resource);
  h.write_str(tracker.identity());
  h.write_u64(count);
  h.write_u64(tracker.stamp_sum(first));
  h.write_u64(tracker.stamp_sum(second));
  h.write_u64(project_files_stamp(project_dir, d.files));
  if (change_tracker::database_pool_configured())
    h.write_u64(static_cast<std::uint64_t>(clock::now_unix_secs() / 30));
  char buf[17];
  return "W/\"" + std::string(hash::to_hex16(h.finish(), buf)) + "\"";
}

}  // namespace rez::api
