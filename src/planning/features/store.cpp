// The feature code's own writes.
#include "planning/features/store.hpp"

#include <algorithm>

#include "base/json/write.hpp"
#include "planning/features/readers.hpp"
#include "project/collections/feature_spec.hpp"
#include "project/collections/writes.hpp"
#include "v2/project_records/records.hpp"

namespace rez::features {

// Declares the features collection in a project, patches single records, words failed writes, and
// hands out a lock that admits one tree writer per project. ensure_declared changes only the
// project object in memory. patch_feature sends the read copy's timestamp along as the base of the
// write. It does not take the lock, so a caller that needs the tree to itself holds a TreeWriter
// around its writes.
bool ensure_declared(project::Project& project, std::vector<project::CollectionSpec> resolved) {
  if (std::any_of(resolved.begin(), resolved.end(), [](const project::CollectionSpec& c) { return c.id == COLLECTION; }))
    return false;
  // A project without its own list gets the resolved one first, because a list holding only the
  // new entry would hide the collections it had until then.
  if (project.collections.empty()) project.collections = std::move(resolved);
  project.collections.push_back(canonical_spec());
  return true;
}

collections::RecordResult<json::Value> patch_feature(const std::filesystem::path& root, std::string_view project_id,
                                                     const json::Value& record, json::Object patch) {
  const json::Value* updated = record.find("updatedAt");
  patch.set("baseUpdatedAt", updated && updated->is_string() ? updated->as_string() : std::string());
  return collections::patch(root, project_id, COLLECTION, record_id(record), patch);
}

std::string scan_change_message(const api::RecordError& error) {
  if (error.kind == api::RecordError::Kind::Conflict) return "a feature changed during the scan: " + json::write(error.record);
  return error.text;
}

}  // namespace rez::features

#include <map>

namespace rez::features {

namespace {

// Entries stay for the life of the process, so one project id keeps yielding the same mutex;
// `lock` guards only the map.
std::shared_ptr<std::timed_mutex> writer_mutex_store(std::string_view project_id) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<std::timed_mutex>, std::less<>> by_project;
  std::lock_guard held(lock);
  auto& m = by_project[std::string(project_id)];
  if (!m) m = std::make_shared<std::timed_mutex>();
  return m;
}

}  // namespace

std::optional<TreeWriter> TreeWriter::try_take(std::string_view project_id) {
  auto m = writer_mutex_store(project_id);
  std::unique_lock<std::timed_mutex> held(*m, std::try_to_lock);
  if (!held.owns_lock()) return std::nullopt;
  // `held` points at the mutex itself, not at `m`, so both can be moved; the writer then keeps the
  // mutex alive while locked.
  return TreeWriter(std::move(held), std::move(m));
}

std::optional<TreeWriter> TreeWriter::take_within(std::string_view project_id, std::chrono::milliseconds wait) {
  auto m = writer_mutex_store(project_id);
  std::unique_lock<std::timed_mutex> held(*m, wait);
  if (!held.owns_lock()) return std::nullopt;
  return TreeWriter(std::move(held), std::move(m));
}

std::string scan_running(std::string_view project_id) {
  return "a feature scan of " + std::string(project_id) + " is already running";
}

}  // namespace rez::features
