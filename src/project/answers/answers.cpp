/*
 * Derives a polled list's entity tag from change notices, the store generation and file
 * fingerprints, and builds the 200 and 304 answers that carry it. Both builders go through
 * add_cache_headers, so the two answers cannot differ in their caching headers.
 */
#include "project/answers/answers.hpp"

#include <algorithm>

#include "control/change_tracker/change_tracker.hpp"
#include "project/project_cache/project_cache.hpp"
#include "service/bus/bus.hpp"

namespace rez::answers {

namespace {

bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    // Without the cast, a byte such as 0x80 would be negative where char is signed and be refused
    // as below 32.
    const auto b = static_cast<unsigned char>(c);
    return (b < 32 && b != '\t') || b == 127;
  });
}

}  // namespace

std::string etag_for(const std::filesystem::path& root, const etag::EtagInput& input) {
  // The generation is read before the files: a store-wide change that lands
  // between the two leaves a tag that no longer holds.
  const std::uint64_t generation = change_tracker::store_generation();
  const std::uint64_t files =
      input.project ? project_cache::files_fingerprint(root, *input.project, std::span<const std::string>(input.files))
                    : 0;
  return etag::compute(bus::process_bus(), generation, files, input);
}

bool matches(const http::Headers& request, std::string_view tag) {
  // A list of tags or `*` does not match either, which costs a full answer but never gives a wrong
  // 304.
  const auto sent = request.get("if-none-match");
  return sent && *sent == tag;
}

http::Response not_modified(std::string_view tag) {
  auto r = http::Response::empty(304);
  add_cache_headers(r, tag);
  return r;
}

http::Response json_with_etag(std::string_view tag, std::string json) {
  auto r = http::Response::json_text(200, std::move(json));
  add_cache_headers(r, tag);
  return r;
}

void add_cache_headers(http::Response& answer, std::string_view tag) {
  if (valid_header_value(tag)) answer.headers.set("etag", std::string(tag));
  answer.headers.set("cache-control", "no-cache");
}

}  // namespace rez::answers
