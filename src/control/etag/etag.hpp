#pragma once
// Weak entity tags of polled read routes and the If-None-Match test.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "control/change_tracker/change_tracker.hpp"
#include "net/http/http.hpp"

namespace rez::etag {

// W/"<16 hex digits>" over the resource key, the tracker's identity, the
// write counter, the two stamp sums, the project stamp, and (while a
// database pool is configured) the current 30-second step.
std::string weak_tag(std::string_view resource, const change_tracker::Tracker& tracker, std::uint64_t counter,
                     std::span<const std::string_view> files, std::span<const std::string_view> list,
                     const std::filesystem::path* project);

// The change bus's part of a tag: its epoch (a new run of the service
// never answers an old tag) and the project's revision over the entities
// (a change another writer published moves it).
std::uint64_t bus_mark(const std::optional<std::string>& project, const std::vector<std::string>& entities);

// Whether the request's If-None-Match matches the tag (weak comparison).
bool matches(const http::Headers& headers, std::string_view tag);

// 304 without a body / 200 with a JSON body, each with ETag and
// Cache-Control: no-cache.
http::Response not_modified(std::string_view tag);
http::Response json_with_tag(std::string_view tag, std::string json_body);

}  // namespace rez::etag
