#pragma once
// The feature code's own writes through the record collections.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "project/collections/fields.hpp"

namespace rez::project {
struct Project;
struct CollectionSpec;
}  // namespace rez::project

namespace rez::features {

// Makes the project declare "features", given the collections that apply
// to it (its own list, else its layout preset's, as the layout resolves
// them); true when it added the declaration (the caller saves the document).
bool ensure_declared(project::Project& project, std::vector<project::CollectionSpec> resolved);

// One record patched from the copy the caller read: the patch's base is
// that copy's `updatedAt`, so a stale copy ends in the collection's conflict.
collections::RecordResult<json::Value> patch_feature(const std::filesystem::path& root, std::string_view project_id,
                                                     const json::Value& record, json::Object patch);

// The text a writer of the tree reports for a failed write: a record changed
// by someone else since it was read is "a feature changed during the scan: "
// and the record as it stands; any other failure its own text.
std::string scan_change_message(const api::RecordError& error);

}  // namespace rez::features

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace rez::features {

// One writer of a project's feature tree at a time: the feature scan takes
// it or refuses, the naming pass's applies and the application scan's
// write-back wait for it a while.
class TreeWriter {
 public:
  static std::optional<TreeWriter> try_take(std::string_view project_id);
  static std::optional<TreeWriter> take_within(std::string_view project_id, std::chrono::milliseconds wait);
  TreeWriter(TreeWriter&&) = default;
  TreeWriter& operator=(TreeWriter&&) = default;

 private:
  explicit TreeWriter(std::unique_lock<std::timed_mutex> held, std::shared_ptr<std::timed_mutex> m)
      : mutex_(std::move(m)), held_(std::move(held)) {}
  std::shared_ptr<std::timed_mutex> mutex_;
  std::unique_lock<std::timed_mutex> held_;
};

// The sentence of a scan that finds another writer at work.
std::string scan_running(std::string_view project_id);

}  // namespace rez::features
