#pragma once
// Conditional JSON answers of polled lists: the list's weak entity tag, the
// 304 a request that already holds it gets, and the 200 that carries it.
//
// A handler builds the list's etag::EtagInput and takes its tag before it
// reads anything; when the request's If-None-Match is that tag it answers
// not_modified, else it reads the list and answers json_with_etag with the
// same tag. A write landing meanwhile moves the next tag, so a list is never
// newer than the tag it goes out with.
#include <filesystem>
#include <string>
#include <string_view>

#include "control/etag/etag.hpp"
#include "net/http/http.hpp"

namespace rez::answers {

// The tag of the input over the process's change bus, the store generation
// and, for a project, the fingerprint of its listed files under the root.
std::string etag_for(const std::filesystem::path& root, const etag::EtagInput& input);

// Whether the request's If-None-Match is exactly the tag's text.
bool matches(const http::Headers& request, std::string_view tag);

// 304 with no body and the caching headers.
http::Response not_modified(std::string_view tag);
// 200 with Content-Type "application/json", the JSON text and the caching
// headers.
http::Response json_with_etag(std::string_view tag, std::string json);
// Sets ETag to the tag when it is a valid header value (no byte below 32
// other than tab, and no 127; else no ETag), then Cache-Control to
// "no-cache"; each replaces a header of its name already there.
void add_cache_headers(http::Response& answer, std::string_view tag);

}  // namespace rez::answers
