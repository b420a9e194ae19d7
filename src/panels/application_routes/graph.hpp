#pragma once
// The application graph as the code-graph service keeps it: the routes
// forward to its /v1/projects/<application>/app routes and relay the
// answer; the overview adds whether the graph still matches git.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "project/application/sources.hpp"

namespace rez::api {
class Routes;
}

namespace rez::application_routes {

// The part of the request target after the first "?", as it came.
std::string raw_query(std::string_view target);
// A path segment: A-Z a-z 0-9 - . _ ~ stay, every other byte is %XX; a
// segment that is "." or ".." has its dots written as %2E.
std::string encode_segment(std::string_view s);
// {state, head, generationCommit}: the first git source's HEAD (git
// rev-parse HEAD, 5 s at most) against the generation's commit.
json::Value freshness_of(std::span<const application::EffectiveSource> sources,
                         const std::optional<std::string>& generation_commit);

// The service's answer as the caller gets it: the text whole when it is
// JSON, with its top-level `protocol` member taken out of an object; none
// when the text is not JSON.
std::optional<std::string> without_protocol(std::string_view answer);

void graph_routes(api::Routes& routes);

}  // namespace rez::application_routes
