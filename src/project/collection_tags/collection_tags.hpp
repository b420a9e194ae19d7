#pragma once
// What the entity tag of a collection read (GET /api/projects/:id/c/:col)
// depends on, and the tag itself.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/change_tracker/change_tracker.hpp"

namespace rez::api {

struct CollectionDeps {
  std::string resource;                  // "c/<name>?<query>"
  std::vector<std::string> first;   // names of the first stamp sum
  std::vector<std::string> second;  // names of the second stamp sum
  std::vector<std::string> files;        // files of the project folder
};

// The dependencies of a read of the collection with this query text.
CollectionDeps collection_deps(std::string_view collection, std::optional<std::string_view> query);

// A stamp of the named files of the project folder (their write times and
// sizes); 0 while the store lives in a shared database pool.
std::uint64_t project_files_stamp(const std::filesystem::path& project_dir, const std::vector<std::string>& files);

// The weak entity tag of a collection read, in the form and hash order of
// the other polled routes' tags, with the project stamp taken over the
// collection's own files.
std::string collection_read_tag(const change_tracker::Tracker& tracker, const std::atomic<std::uint64_t>& counter,
                                const std::filesystem::path& project_dir, std::string_view collection,
                                std::optional<std::string_view> query);

}  // namespace rez::api
