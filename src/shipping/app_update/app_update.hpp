#pragma once
// Whether a newer build of this system exists: the install site's release
// list read afresh on each ask, its version against this build's by
// Semantic Versioning precedence, and how to install it. Blocking; nothing
// is cached and nothing runs on a timer.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "pipeline/version/version.hpp"

namespace rez::app_update {

// The release list's size limit; a list of one byte more is refused.
inline constexpr std::size_t kListLimit = 1048576;

// The version reading the update check uses (the one version parser).
inline std::optional<version::Version> parse_version(std::string_view text) { return version::parse_version(text); }

// The install site's address cleaned for use: https, or http on this
// machine; no user, password, query or fragment; no trailing "/".
Result<std::string> release_list_base(std::string_view site);

// Whether a redirect to `url` may be followed: https anywhere, http only to
// localhost, 127.0.0.1 or [::1].
bool redirect_allowed(std::string_view url);

// GET <base>/releases/rez-zevireru.json as JSON (15 s in all, at most 3
// redirects, at most 1 MiB), or the sentence why not.
Result<json::Value> fetch_release_list(const std::string& base);

// This build (`current`) against the list: {current, latest, state, newer,
// install:{page, command}, notes?, date?}, or the sentence why not.
Result<json::Value> compare(std::string_view current, const json::Value& list, std::string_view base);

// The whole check for a site address (REZ_SITE or the built-in one).
Result<json::Value> check(std::string_view site, std::string_view current);

}  // namespace rez::app_update
