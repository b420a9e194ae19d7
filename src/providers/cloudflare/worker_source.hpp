#pragma once
// A deployed Worker's source: the bundle Cloudflare holds for the script
// (its multipart content answer) as a list of modules with their names,
// content types and sizes, textual ones inlined within limits (8 MiB a
// module, 16 MiB an answer). Answers are kept 60 s per script, namespace,
// account and token, at most 64 of them (the least recently used goes).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/cloudflare/client.hpp"

namespace rez::cloudflare {

struct MultipartPart {
  std::string name;
  std::optional<std::string> content_type;
  std::string body;
};
std::optional<std::string> multipart_boundary(std::string_view content_type);
std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary);
// {modules, truncated}
json::Value summarize_modules(const std::vector<MultipartPart>& parts);

// The script's bundle as Cloudflare holds it (…/content/v2, or the
// namespace's …/content): 404 "no such worker: <name>", another status
// outside 2xx Cloudflare's refusal (502).
Result<RawAnswer, ErrorAnswer> fetch_script_content(const Client& c, const std::string& name,
                                                    const std::optional<std::string>& dispatch);
// The answer {name, modules, truncated}, from the cache while it is fresh.
Result<json::Value, ErrorAnswer> worker_source(const std::string& name, const std::optional<std::string>& dispatch);
inline Result<json::Value, ErrorAnswer> fetch_worker_source(const std::string& name,
                                                           const std::optional<std::string>& dispatch) {
  return worker_source(name, dispatch);
}
inline json::Value bundle_modules(const std::vector<MultipartPart>& parts) { return summarize_modules(parts); }
// How many answers the cache holds (for tests).
std::size_t worker_source_cache_size();

}  // namespace rez::cloudflare
