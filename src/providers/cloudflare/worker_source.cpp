/*
 * Fetches a deployed Worker's bundle from Cloudflare and turns its multipart body into a JSON list
 * of modules, with text inlined up to fixed limits. worker_source drives the path: credentials,
 * cache lookup, request, boundary, split into parts, summary, cache store. Errors return before
 * the store, so a failed fetch is tried again on the next call. The cache is one process-wide list
 * behind a mutex that is held for list operations and not during the request, so two simultaneous
 * misses may both fetch.
 */
#include "providers/cloudflare/worker_source.hpp"

#include <list>
#include <mutex>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "providers/cloudflare/r2.hpp"

namespace rez::cloudflare {

namespace {

constexpr std::size_t kMostSources = 64;
// Both text limits count the raw bytes of module bodies, before JSON escaping: 8 << 20 is
// 8,388,608.
constexpr std::size_t kModuleText = std::size_t{8} << 20;
constexpr std::size_t kAnswerText = std::size_t{16} << 20;

struct SourceEntry {
  std::string key;
  std::chrono::steady_clock::time_point stored;
  json::Value answer;
};
std::mutex g_source_mu;
std::list<SourceEntry> g_sources;  // most recently used first

// Returns the text between the quotes of name="...", or nothing when the parameter or its closing
// quote is absent.
std::optional<std::string> header_param(std::string_view line, std::string_view name) {
  const std::string needle = std::string(name) + "=\"";
  const auto at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const auto from = at + needle.size();
  const auto end = line.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(from, end - from));
}

std::optional<json::Value> source_cache_get(const std::string& key) {
  std::lock_guard lk(g_source_mu);
  for (auto it = g_sources.begin(); it != g_sources.end(); ++it)
    if (it->key == key) {
      // An entry exactly 60 seconds old is already a miss. It stays in the list until a new answer
      // for its key replaces it or newer entries push it out.
      if (cache_now() - it->stored >= std::chrono::seconds(60)) return std::nullopt;
      // splice relinks the node without copying the answer, so the entry just hit becomes the
      // front one.
      g_sources.splice(g_sources.begin(), g_sources, it);
      return g_sources.front().answer;
    }
  return std::nullopt;
}

void source_cache_put(std::string key, const json::Value& answer) {
  std::lock_guard lk(g_source_mu);
  // Removing the old entry keeps one entry per key. It must happen before key is moved into the
  // new entry, because the comparison still reads it.
  std::erase_if(g_sources, [&](const SourceEntry& e) { return e.key == key; });
  g_sources.push_front(SourceEntry{std::move(key), cache_now(), answer});
  while (g_sources.size() > kMostSources) g_sources.pop_back();
}

}  // namespace

Result<RawAnswer, ErrorAnswer> fetch_script_content(const Client& c, const std::string& name,
                                                    const std::optional<std::string>& dispatch) {
  // Worker name and namespace both pass through segment before they enter the address; when it
  // refuses one, no request is made.
  auto script = segment(name, "worker name");
  if (!script) return std::unexpected(std::move(script.error()));
  std::string url;
  if (dispatch) {
    auto ns = segment(*dispatch, "dispatch namespace");
    if (!ns) return std::unexpected(std::move(ns.error()));
    url = c.account_url() + "/workers/dispatch/namespaces/" + *ns + "/scripts/" + *script + "/content";
  } else {
    url = c.account_url() + "/workers/scripts/" + *script + "/content/v2";
  }
  auto a = c.raw("GET", url);
  if (!a) return std::unexpected(std::move(a.error()));
  if (a->status == 404) return std::unexpected(json_error(404, "no such worker: " + name));
  if (a->status < 200 || a->status > 299) {
    // A refusal's body need not be JSON: when it doesn't parse, api_error works from an empty
    // value and the status.
    auto parsed = json::parse(a->body);
    ApiErrorText why = api_error(parsed ? *parsed : json::Value(), a->status);
    return std::unexpected(ErrorAnswer{502, json::Object{{"error", why.message}, {"code", why.code}}});
  }
  return std::move(*a);
}

std::size_t worker_source_cache_size() {
  std::lock_guard lk(g_source_mu);
  return g_sources.size();
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  // ASCII lowering keeps the length, so offsets found in lower fit content_type too. The boundary
  // is cut from the original text because its letter case matters.
  const std::string lower = text::ascii_lower(content_type);
  if (lower.find("multipart/") == std::string::npos) return std::nullopt;
  const auto at = lower.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = content_type.substr(at + 9);
  if (rest.starts_with('"')) {
    const auto end = rest.find('"', 1);
    return end == std::string_view::npos ? std::nullopt : std::optional<std::string>(rest.substr(1, end - 1));
  }
  rest = rest.substr(0, rest.find_first_of("; \t"));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Finds all delimiters first, then takes the bytes between two neighbours as one part. The closing
// delimiter only ends the last part, so n delimiters give at most n - 1 parts, and text before the
// first or after the last is dropped.
std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary) {
  const std::string delim = "--" + std::string(boundary);
  std::vector<std::size_t> at;
  for (std::size_t from = 0; from <= body.size();) {
    const auto found = body.find(delim, from);
    if (found == std::string_view::npos) break;
    at.push_back(found);
    from = found + delim.size();
  }
  std::vector<MultipartPart> parts;
  for (std::size_t i = 0; i + 1 < at.size(); ++i) {
    std::string_view seg = body.substr(at[i] + delim.size(), at[i + 1] - at[i] - delim.size());
    // These two line breaks belong to the framing. At most one goes at each end, so a module's own
    // final newline stays.
    if (seg.starts_with("\r\n")) seg.remove_prefix(2);
    if (seg.ends_with("\r\n")) seg.remove_suffix(2);
    const auto blank = seg.find("\r\n\r\n");
    if (blank == std::string_view::npos) continue;
    MultipartPart p;
    // Only the header text is repaired to UTF-8; the body keeps its exact bytes, as wasm needs.
    const std::string head = text::lossy_utf8(seg.substr(0, blank));
    p.body = std::string(seg.substr(blank + 4));
    std::size_t from = 0;
    while (from <= head.size()) {
      const auto nl = head.find("\r\n", from);
      const std::string_view line = std::string_view(head).substr(from, nl == std::string::npos ? std::string::npos : nl - from);
      const std::string lower = text::ascii_lower(line);
      if (lower.size() >= 20 && lower.starts_with("content-disposition:")) {
        // The filename wins over the field name: name="a"; filename="index.js" gives index.js.
        auto n = header_param(line, "filename");
        if (!n) n = header_param(line, "name");
        if (n) p.name = *n;
      } else if (lower.size() >= 13 && lower.starts_with("content-type:")) {
        p.content_type = std::string(text::trim(line.substr(line.find(':') + 1)));
      }
      if (nl == std::string::npos) break;
      from = nl + 2;
    }
    parts.push_back(std::move(p));
  }
  return parts;
}

json::Value summarize_modules(const std::vector<MultipartPart>& parts) {
  json::Array modules;
  std::size_t total = 0;
  bool truncated = false;
  for (const auto& p : parts) {
    json::Object m{{"name", p.name},
                   {"contentType", p.content_type ? json::Value(*p.content_type) : json::Value(nullptr)},
                   {"size", static_cast<std::uint64_t>(p.body.size())}};
    const std::string type = text::ascii_lower(p.content_type.value_or(""));
    // The wasm test overrules the others; a type such as application/wasm+module would otherwise
    // count as text through its +module.
    const bool textual = type.find("wasm") == std::string::npos &&
                         (type.find("javascript") != std::string::npos || type.starts_with("text/") ||
                          type.find("json") != std::string::npos || type.find("+module") != std::string::npos);
    if (textual) {
      // total counts inlined text only. With 12 MiB inlined, a 6 MiB module keeps its row and size
      // but loses its text (18 > 16), while a later 3 MiB one still fits.
      if (p.body.size() > kModuleText || total + p.body.size() > kAnswerText || !text::valid_utf8(p.body)) {
        truncated = true;
      } else {
        m.push_back("text", p.body);
        total += p.body.size();
      }
    }
    modules.push_back(json::Value(std::move(m)));
  }
  return json::Value(json::Object{{"modules", json::Value(std::move(modules))}, {"truncated", truncated}});
}

// The cache key marks the namespace with 1 or 0, so an empty namespace and none at all are kept
// apart.
Result<json::Value, ErrorAnswer> worker_source(const std::string& name, const std::optional<std::string>& dispatch) {
  auto cred = credentials();
  if (!cred) return std::unexpected(not_configured());
  // The account and token are part of the key: another account never sees
  // this one's scripts.
  const std::string key = cache_key(*cred) + "\n" + name + "\n" + (dispatch ? "1" + *dispatch : "0");
  if (auto hit = source_cache_get(key)) return std::move(*hit);
  auto c = Client::make(*cred);
  if (!c) return std::unexpected(std::move(c.error()));
  auto a = fetch_script_content(*c, name, dispatch);
  if (!a) return std::unexpected(std::move(a.error()));
  std::optional<std::string> boundary;
  if (a->content_type && visible_header_value(*a->content_type)) boundary = multipart_boundary(*a->content_type);
  // Reached for an absent or unusable content type as well as for one that names no boundary.
  if (!boundary) return std::unexpected(json_error(502, "Cloudflare's response was not a multipart bundle"));
  json::Value summary = summarize_modules(parse_multipart(a->body, *boundary));
  json::Value answer(json::Object{{"name", name},
                                  {"modules", *summary.find("modules")},
                                  {"truncated", *summary.find("truncated")}});
  source_cache_put(key, answer);
  return answer;
}

}  // namespace rez::cloudflare
