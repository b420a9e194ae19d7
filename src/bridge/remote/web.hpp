#pragma once
// The web client on the serve listener: what no route takes is a file of
// the built client (REZ_WEB_DIST), index.html for a client route.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/http.hpp"

namespace rez::remote {

// REZ_WEB_DIST trimmed, when not blank.
std::optional<std::filesystem::path> web_dist_dir();
// The relative file a request path names: none for "..", NUL, a backslash,
// "//", an empty segment or one that begins with "."; "index.html" for "/".
std::optional<std::string> sanitize_asset_path(std::string_view path);
// Whether the last segment has no "." (a page of the client).
bool is_route_path(std::string_view rel);
std::string_view content_type_for(std::string_view path);
// 200 with the file; index.html also carries the policy and no-store.
http::Response static_response(const std::string& rel, std::string bytes);

// REZ_WEB_DEV_URL without trailing '/', when it is an http(s) URL.
std::optional<std::string> web_dev_url();
// The page at base + target (path and query) from the client's development
// server, its status and content type kept, HTML with the development
// policy; 502 with a sentence when it cannot be reached.
http::Response proxy_web_dev(const std::string& base, std::string_view target);

// GET and HEAD only (405 otherwise); /api and /api/... 404 "no such route";
// 400 "bad path"; a missing file 404 with an empty body. Without
// REZ_WEB_DIST the development server of REZ_WEB_DEV_URL when it is set.
http::Response static_files(const http::Request& req);

}  // namespace rez::remote
