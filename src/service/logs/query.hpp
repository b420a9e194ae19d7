#pragma once
// Reading, posting and clearing the service log: what the log routes do,
// free of HTTP. A query searches the ring and, for a `since` older than the
// ring's oldest row, yesterday's and today's day files; a post records rows
// from producers outside the service; a clear empties the ring and deletes
// the day files.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "service/logs/logs.hpp"

namespace rez::logs {

inline constexpr std::size_t kDefaultLimit = 200;
inline constexpr std::size_t kMaxLimit = 2000;
inline constexpr std::size_t kMaxPostEntries = 50;

// The query of a log search as sent, the query record of GET /api/logs:
// every member optional text, `limit` and `since` included, which the
// filter reads itself; only a repeated key fails to decode.
struct LogsQuery {
  std::optional<std::string> level, source, scope, q, since, project_id, limit;
  static constexpr bool kQuery = true;
  static const json::Record<LogsQuery>& json_record();
};

// A query checked: limit 1 to 2,000, level and source read.
struct LogFilter {
  std::optional<std::string> scope, q, since, project_id;
  std::size_t limit = kDefaultLimit;
  std::optional<Level> level;
  std::optional<Source> source;
};

// The checks in order, the first failure's sentence: "unknown level '{}'",
// "unknown source '{}'", "limit must be a number". A limit of 0 is 1, one
// above 2,000 is 2,000.
Result<LogFilter, std::string> filter_of(const LogsQuery& q);

// A `since` as rows are compared with it: milliseconds since 1970 become a
// row time; a time ending in "Z" without a fraction gets ".000"; any other
// text is compared as it is (trimmed).
std::string normalize_since(std::string_view since);

// Whether a row passes every condition the filter holds (since normalized).
bool matches(const Entry& row, const LogFilter& f, const std::optional<std::string>& since);

struct Found {
  std::vector<Entry> rows;  // newest first, at most the limit
  std::size_t total = 0;    // the rows that matched before the limit
};
// The search itself; it may read the day files (blocking).
Found query(const LogFilter& f);

// One row posted by a producer outside the service.
struct PostEntry {
  std::string level, source, scope, message;
  std::optional<json::Value> detail;
  std::optional<std::string> project_id, tab_id, route;
  std::optional<std::uint16_t> status;
  static const json::Record<PostEntry>& json_record();
};
struct PostBody {
  std::vector<PostEntry> entries;
  static const json::Record<PostBody>& json_record();
};

struct Posted {
  std::size_t accepted = 0;
  std::optional<std::string> refusal;  // set: the call is refused with it
};
// Records the entries in order. More than 50 are refused whole ("at most 50
// entries per call"); an entry with an unknown level or source, or posing
// as the service, stops the loop with its sentence and the entries before
// it stay recorded.
Posted post(const PostBody& body);

// Empties the ring, then deletes the log folder's "*.jsonl" files.
void clear();

}  // namespace rez::logs
