#include "control/etag/etag.hpp"

#include <cstdio>

#include "control/auth/auth.hpp"
#include "base/clock/clock.hpp"
#include "base/hash/hash.hpp"
#include "service/bus/bus.hpp"

namespace rez::etag {
std::string weak_tag(std::string_view resource, const change_tracker::Tracker& tracker, std::uint64_t counter,
                     std::span<const std::string_view> files, std::span<const std::string_view> list,
                     const std::filesystem::path* project) {
  hash::Hasher h;
  h.write_str(resource);
  h.write_str(tracker.identity());
  h.write_u64(counter);
  h.write_u64(tracker.stamp_sum(files));
  h.write_u64(tracker.stamp_sum(list));
  h.write_u64(project ? change_tracker::project_stamp(*project) : 0);
  if (change_tracker::database_pool_configured())
    h.write_u64(static_cast<std::uint64_t>(clock::now_unix_secs() / 30));
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h.finish()));
  return std::string("W/\"") + buf + "\"";
}

std::uint64_t bus_mark(const std::optional<std::string>& project, const std::vector<std::string>& entities) {
  hash::Hasher h;
  h.write_str(bus::process_bus().epoch());
  h.write_u64(bus::revision(project, entities));
  return h.finish();
}

bool matches(const http::Headers& headers, std::string_view tag) {
  auto v = auth::visible_header(headers, "if-none-match");
  if (!v) return false;
  auto strip = [](std::string_view s) {
    while (s.starts_with("W/")) s.remove_prefix(2);
    return s;
  };
  std::string_view want = strip(tag);
  std::string_view rest = *v;
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = auth::trim(rest.substr(0, comma));
    if (piece == "*" || strip(piece) == want) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

http::Response not_modified(std::string_view tag) {
  auto r = http::Response::empty(304);
  r.headers.set("etag", std::string(tag));
  r.headers.set("cache-control", "no-cache");
  return r;
}

http::Response json_with_tag(std::string_view tag, std::string json_body) {
  auto r = http::Response::json_text(200, std::move(json_body));
  r.headers.set("etag", std::string(tag));
  r.headers.set("cache-control", "no-cache");
  return r;
}

}  // namespace rez::etag
