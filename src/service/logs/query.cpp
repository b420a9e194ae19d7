/*
 * Searches, fills and empties the service log. Search text becomes a checked LogFilter in
 * filter_of; query then gathers rows from the ring and, when needed, two day files, and keeps
 * those that matches accepts. Times are compared as text, which works because row times share one
 * fixed-width form that normalize_since brings the caller's time into.
 */
#include "service/logs/query.hpp"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::logs {

namespace {

// An optional "+" and decimal digits only, within 64 bits.
std::optional<std::uint64_t> unsigned_number(std::string_view t) {
  // from_chars takes no plus sign, so one is removed here; a minus sign or a second plus still
  // fails.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Both checks are needed: a number beyond 64 bits sets the error, while "12x" only stops early.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// The rows of one day file that parse; a missing or unreadable file has none.
void read_day(const std::filesystem::path& file, const std::unordered_set<std::string>& skip, std::vector<Entry>& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a line break the rest is the last line, and it is still parsed.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto row = json::read<Entry>(line);
    // A row also held by the ring is skipped here, so the ring's copy wins; its repeat count may
    // be newer than the one in the file.
    if (!row || skip.contains(row->id)) continue;
    out.push_back(std::move(*row));
  }
}

}  // namespace

Result<LogFilter, std::string> filter_of(const LogsQuery& q) {
  LogFilter f;
  if (q.level) {
    f.level = parse_level(*q.level);
    if (!f.level) return fail_with("unknown level '" + *q.level + "'");
  }
  if (q.source) {
    f.source = parse_source(*q.source);
    if (!f.source) return fail_with("unknown source '" + *q.source + "'");
  }
  if (q.limit) {
    auto n = unsigned_number(*q.limit);
    if (!n) return fail_with(std::string("limit must be a number"));
    // Clamped in 64 bits before the conversion, so a huge number cannot wrap to a small one.
    f.limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, kMaxLimit));
  }
  f.scope = q.scope;
  f.q = q.q;
  f.since = q.since;
  f.project_id = q.project_id;
  return f;
}

std::string normalize_since(std::string_view since) {
  std::string_view t = text::trim(since);
  if (auto ms = unsigned_number(t)) return time::iso_from_ms(*ms);
  // "12:00:00Z" becomes "12:00:00.000Z". Unpadded it would sort after "12:00:00.000Z", since "."
  // comes before "Z", and rows of that very second would be lost.
  if (t.ends_with('Z') && t.substr(0, t.size() - 1).find('.') == std::string_view::npos)
    return std::string(t.substr(0, t.size() - 1)) + ".000Z";
  return std::string(t);
}

bool matches(const Entry& row, const LogFilter& f, const std::optional<std::string>& since) {
  if (f.level && row.level != *f.level) return false;
  if (f.source && row.source != source_name(*f.source)) return false;
  if (f.scope && row.scope != *f.scope) return false;
  // Both sides are optional, so a row without a project fails any project filter.
  if (f.project_id && row.project_id != f.project_id) return false;
  if (since && row.ts < *since) return false;
  // The text may occur in the message or the scope, in any letter case; an empty one matches every
  // row.
  if (f.q) {
    const std::string needle = text::to_lower(*f.q);
    if (text::to_lower(row.message).find(needle) == std::string::npos &&
        text::to_lower(row.scope).find(needle) == std::string::npos)
      return false;
  }
  return true;
}

Found query(const LogFilter& f) {
  std::optional<std::string> since;
  if (f.since) since = normalize_since(*f.since);
  std::vector<Entry> rows = ring_snapshot();
  // The front row is the ring's oldest. Files are read only when the ring is empty or starts too
  // late.
  if (since && (rows.empty() || *since < rows.front().ts)) {
    std::unordered_set<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.insert(r.id);
    const std::int64_t now = clock::now_unix_ms();
    const auto today = static_cast<std::uint64_t>(now < 0 ? 0 : now);
    const auto dir = log_dir();
    // Yesterday and today are the only days read, however old since is. The comparison stops the
    // unsigned subtraction from wrapping.
    for (std::uint64_t at : {today >= 86'400'000 ? today - 86'400'000 : 0, today})
      read_day(dir / ("app-" + time::day_from_ms(at) + ".jsonl"), ids, rows);
  }
  Found out;
  std::vector<Entry> kept;
  for (auto& r : rows)
    if (matches(r, f, since)) kept.push_back(std::move(r));
  out.total = kept.size();
  // File rows were appended after the ring's, so sorting must come before the cut to keep the
  // newest. Rows of equal time stay in the order they were gathered.
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.ts > b.ts; });
  if (kept.size() > f.limit) kept.resize(f.limit);
  out.rows = std::move(kept);
  return out;
}

const json::Record<LogsQuery>& LogsQuery::json_record() {
  using Q = LogsQuery;
  static const auto r = json::record<Q>(
      "LogsQuery", json::field("level", &Q::level), json::field("source", &Q::source), json::field("scope", &Q::scope),
      json::field("q", &Q::q), json::field("since", &Q::since), json::field("projectId", &Q::project_id),
      json::field("limit", &Q::limit));
  return r;
}

const json::Record<PostEntry>& PostEntry::json_record() {
  static const auto r = json::record<PostEntry>(
      "PostEntry", json::field("level", &PostEntry::level), json::field("source", &PostEntry::source),
      json::field("scope", &PostEntry::scope), json::field("message", &PostEntry::message),
      json::field("detail", &PostEntry::detail), json::field("projectId", &PostEntry::project_id),
      json::field("tabId", &PostEntry::tab_id), json::field("route", &PostEntry::route),
      json::field("status", &PostEntry::status));
  return r;
}

const json::Record<PostBody>& PostBody::json_record() {
  static const auto r = json::record<PostBody>("PostBody", json::field("entries", &PostBody::entries));
  return r;
}

Posted post(const PostBody& body) {
  Posted out;
  if (body.entries.size() > kMaxPostEntries) {
    out.refusal = "at most 50 entries per call";
    return out;
  }
  // Entries are checked one by one as they are recorded: if the third of five is bad, accepted is
  // 2 and refusal is set.
  for (const auto& e : body.entries) {
    auto level = parse_level(e.level);
    if (!level) {
      out.refusal = "unknown level '" + e.level + "'";
      return out;
    }
    auto source = parse_source(e.source);
    if (!source) {
      out.refusal = "unknown source '" + e.source + "'";
      return out;
    }
    // A producer outside the service cannot pose as the service.
    if (*source == Source::Service) {
      out.refusal = "source must be ui, mcp, cli, or hook";
      return out;
    }
    // Stores the source's standard name, so a posted " UI" is found by the exact comparison in
    // matches.
    write_entry(*level, source_name(*source), e.scope, e.message,
                More{.detail = e.detail, .project_id = e.project_id, .tab_id = e.tab_id, .route = e.route,
                     .status = e.status});
    ++out.accepted;
  }
  return out;
}

void clear() {
  // Rows recorded before the clear but still queued for their file would
  // reach it after the files are deleted: they are written first.
  (void)flush(std::chrono::seconds(2));
  // The flush waits two seconds at most and its result is ignored, so the clear goes ahead either
  // way.
  clear_ring();
  delete_all_files(log_dir());
}

}  // namespace rez::logs

REZ_QUERY_RECORD(rez::logs::LogsQuery);
REZ_JSON_RECORD(rez::logs::PostEntry);
REZ_JSON_RECORD(rez::logs::PostBody);
