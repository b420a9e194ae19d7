/*
 * Reads a Cloudflare Worker's logs by polling the telemetry query and passes on lines not seen
 * before. workers_source checks the name and API base and builds the state; poll then builds a
 * query from the cursor, sends it, parses the events and updates that state. The WorkersLogSource
 * carries everything between polls: cursor, remembered ids and quiet count. Windows overlap on
 * purpose, so a late line is still found, and the remembered ids keep the overlap from passing a
 * line on twice. Refusals become sentences for the user, and they return before the state is
 * touched.
 */
#include "automations/log_trigger/remote.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "service/daemon/http_client.hpp"
#include "providers/cloudflare/client.hpp"
#include "providers/cloudflare/cloudflare.hpp"

namespace rez::log_trigger {

namespace {

json::Value filter(std::string key, std::string op, std::string value) {
  return json::Value(
      json::Object{{"key", std::move(key)}, {"operation", std::move(op)}, {"type", "string"}, {"value", std::move(value)}});
}

// Lower-case hex, two digits a byte, so 64 characters. The high nibble goes first.
std::string hex_sha256(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Lowers ASCII letters in its own copy, then maps several spellings to one level, such as "fatal"
// to Error. An unknown word gives none rather than a guess, and poll lets a line without a level
// through.
std::optional<LogLevel> remote_level(std::string w) {
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (w == "debug" || w == "trace") return LogLevel::Debug;
  if (w == "info" || w == "log") return LogLevel::Info;
  if (w == "warn" || w == "warning") return LogLevel::Warn;
  if (w == "error" || w == "fatal" || w == "critical") return LogLevel::Error;
  return std::nullopt;
}

}  // namespace

// The level list starts at error and widens as the minimum drops. With no minimum it is error and
// warn, the same as for Warn; Info adds info and log, and Debug adds debug as well. Newest first
// matters together with the limit: when more than 500 events match, the newest are the ones asked
// for.
json::Value build_query(const std::string& worker, std::optional<LogLevel> min_level, std::int64_t from,
                        std::int64_t to) {
  std::vector<std::string> levels{"error"};
  if (!min_level || *min_level <= LogLevel::Warn) levels.push_back("warn");
  if (min_level && *min_level <= LogLevel::Info) {
    levels.push_back("info");
    levels.push_back("log");
  }
  if (min_level && *min_level == LogLevel::Debug) levels.push_back("debug");
  std::string joined;
  for (const auto& l : levels) joined += (joined.empty() ? "" : "|") + l;
  // A single level is compared by equality. Several become an anchored pattern such as
  // ^(error|warn)$, where the anchors keep a longer word containing a level from matching.
  json::Value level = levels.size() == 1 ? filter("$metadata.level", "eq", levels[0])
                                         : filter("$metadata.level", "regex", "^(" + joined + ")$");
  return json::Value(json::Object{
      {"queryId", "rez-automation-log-watch"},
      {"view", "events"},
      {"limit", 500},
      {"timeframe", json::Object{{"from", from}, {"to", to}}},
      {"parameters", json::Object{{"datasets", json::Array{json::Value("cloudflare-workers")}},
                                  {"filters", json::Array{filter("$metadata.service", "eq", worker), std::move(level)}},
                                  {"filterCombination", "and"},
                                  {"orderBy", json::Object{{"value", "timestamp"}, {"order", "desc"}}}}}});
}

// Takes the event apart leniently: a field of the wrong type counts as absent. Without a message
// there is nothing for a trigger to match, so such an event gives no line.
std::optional<RemoteLogLine> parse_event(const json::Value& e) {
  const json::Value* meta = e.is_object() ? e.find("$metadata") : nullptr;
  if (!meta) return std::nullopt;
  RemoteLogLine l;
  const json::Value* id = meta->is_object() ? meta->find("id") : nullptr;
  // An event without an id gets the hash of its whole JSON, so the same event read again in an
  // overlapping window has the same id. Two events with identical content therefore count as one.
  l.id = id && id->is_string() ? id->as_string() : hex_sha256(json::write(e));
  if (const json::Value* t = e.find("timestamp"); t && t->is_number()) {
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    // The order matters: exact integers first, then values too large for a signed 64-bit integer,
    // which are clamped to its maximum, then doubles. NaN and out-of-range doubles are handled
    // before the cast, because casting them would be undefined behaviour. A time of 1.5e19 ends as
    // the maximum.
    if (t->get_i64(i))
      l.timestamp = i;
    else if (t->get_u64(u))
      l.timestamp = std::numeric_limits<std::int64_t>::max();
    else if (t->get_f64(d))
      l.timestamp = std::isnan(d) ? 0
                    : d >= 9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::max()
                    : d <= -9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::min()
                                                 : static_cast<std::int64_t>(d);
  }
  if (const json::Value* lv = meta->is_object() ? meta->find("level") : nullptr; lv && lv->is_string())
    l.level = remote_level(lv->as_string());
  const json::Value* err = meta->is_object() ? meta->find("error") : nullptr;
  const json::Value* msg = meta->is_object() ? meta->find("message") : nullptr;
  const json::Value* source = e.find("source");
  // The first string found wins: the metadata's error, its message, the source's message, then the
  // source itself. A source object without a message string is written out as JSON, so {"a":1}
  // becomes the text of the line.
  if (err && err->is_string())
    l.message = err->as_string();
  else if (msg && msg->is_string())
    l.message = msg->as_string();
  else if (source && source->is_object()) {
    const json::Value* m = source->find("message");
    l.message = m && m->is_string() ? m->as_string() : json::write(*source);
  } else if (source && source->is_string())
    l.message = source->as_string();
  if (l.message.empty()) return std::nullopt;
  return l;
}

bool is_worker_name(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

Result<WorkersLogSource> workers_source(const std::string& worker, std::optional<LogLevel> min_level,
                                        CredentialSource credentials) {
  if (!is_worker_name(worker))
    return fail("'" + worker + "' is not a Worker's name (letters, digits, dots, dashes and underscores)");
  auto base = cloudflare::api_base();
  if (!base) return std::unexpected(base.error());
  auto http = daemon::HttpClient::make(std::chrono::seconds(5), std::chrono::seconds(20), std::size_t{16} << 20,
                                       daemon::TlsSettings{});
  if (!http) return fail("could not make an HTTP client: the HTTP library could not be loaded");
  WorkersLogSource s;
  s.worker = worker;
  s.api_base = std::move(*base);
  s.http = std::make_shared<const daemon::HttpClient>(std::move(*http));
  s.credentials = std::move(credentials);
  s.min_level = min_level;
  return s;
}

namespace {

// The id is put unescaped into the path of the request URL, so characters with a meaning there,
// such as a slash or question mark, must be refused. Unlike a Worker's name, it may not hold a
// dot.
bool is_account_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// Cloudflare's own message: errors[0].message, else `error`, else
// `message`; its first 240 characters.
std::optional<std::string> cloudflare_message(const json::Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  const json::Value* found = nullptr;
  if (const json::Value* errors = answer.find("errors"); errors && errors->is_array() && !errors->as_array().empty())
    if (const json::Value& first = errors->as_array()[0]; first.is_object())
      if (const json::Value* m = first.find("message"); m && m->is_string()) found = m;
  // These keys are tried only while nothing was found, so errors[0] keeps precedence. A message
  // that is not a string, such as 7, is passed over and the next place is tried.
  for (const char* key : {"error", "message"})
    if (!found)
      if (const json::Value* m = answer.find(key); m && m->is_string()) found = m;
  if (!found) return std::nullopt;
  return std::string(text::truncate_chars(found->as_string(), 240));
}

// The set answers "seen before" and the deque keeps the order of arrival, so both must hold the
// same ids. A known id returns early and keeps its place. With 4,000 ids held, a new one pushes
// out the oldest from both.
void remember(WorkersLogSource& s, const std::string& id) {
  if (!s.recent_ids.insert(id).second) return;
  s.recent.push_back(id);
  while (s.recent.size() > kRecentIds) {
    s.recent_ids.erase(s.recent.front());
    s.recent.pop_front();
  }
}

}  // namespace

// Also serves a 2xx answer whose body says success is false; that falls to the default, as in
// "Cloudflare answered 200". A null answer leaves out the detail.
std::string refusal_sentence(long status, const json::Value& answer) {
  const auto message = cloudflare_message(answer);
  const std::string detail = message ? ": " + *message : std::string();
  switch (status) {
    case 401:
      return "Cloudflare did not accept the token (401)" + detail + "; check CLOUDFLARE_API_TOKEN";
    case 403:
      return "Cloudflare says this token may not read Workers logs (403)" + detail +
             "; it needs read access to Workers observability for this Worker";
    case 404:
      return "Cloudflare does not know that account or Worker (404)" + detail;
    case 429:
      return "Cloudflare is rate limiting this token (429); REZ waits for the next poll";
    default:
      return "Cloudflare answered " + std::to_string(status) + detail;
  }
}

// Everything that can fail comes before the first change to the source, so a failed poll can be
// repeated from the same cursor. Credentials are asked for on each poll, so a changed token takes
// effect without rebuilding the source.
Result<WorkerPoll> poll(WorkersLogSource& s, std::int64_t now) {
  if (!s.credentials) return fail("this Worker source has no credentials to read with");
  auto creds = s.credentials();
  if (!creds) return std::unexpected(creds.error());
  if (!is_account_id(creds->account_id)) return fail("CLOUDFLARE_ACCOUNT_ID is not an account id");
  // Starts two minutes before the cursor, to catch lines that arrive late. Times are in
  // milliseconds: a cursor of 880,000 asks from 760,000.
  const std::int64_t from = (s.cursor ? *s.cursor : now) - 120'000;
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = s.api_base + "/accounts/" + creds->account_id + "/workers/observability/telemetry/query";
  x.body = json::write(build_query(s.worker, s.min_level, from, now));
  x.headers.emplace_back("Authorization", "Bearer " + creds->api_token);
  x.headers.emplace_back("Content-Type", "application/json");
  auto a = s.http->environment_proxy().send(x);
  if (!a) {
    // The token never reaches the sentence, even where a proxy echoed it.
    std::string why = a.error().text;
    // The check for an empty token is needed: an empty search text matches everywhere, and the
    // loop would not end.
    for (auto at = why.find(creds->api_token); !creds->api_token.empty() && at != std::string::npos;
         at = why.find(creds->api_token, at))
      why.replace(at, creds->api_token.size(), "[token]");
    return fail("could not reach Cloudflare: " + why);
  }
  // A body that is not JSON becomes null, so a refusal with a plain-text body still gets its
  // sentence from the status.
  auto parsed = json::parse(a->body);
  const json::Value answer = parsed ? std::move(*parsed) : json::Value(nullptr);
  const json::Value* success = answer.is_object() ? answer.find("success") : nullptr;
  // A 2xx status is not enough: an explicit success of false is a refusal too. A missing success
  // field is accepted.
  if (a->status < 200 || a->status > 299 || (success && success->is_bool() && !success->as_bool()))
    return fail(refusal_sentence(a->status, answer));

  std::vector<RemoteLogLine> got;
  if (const json::Value* result = answer.is_object() ? answer.find("result") : nullptr; result && result->is_object())
    if (const json::Value* events = result->find("events"); events && events->is_object())
      if (const json::Value* list = events->find("events"); list && list->is_array())
        for (const json::Value& e : list->as_array())
          if (auto l = parse_event(e)) got.push_back(std::move(*l));
  if (!got.empty()) s.ever_seen = true;
  // The query asks for newest first, but lines are handed on oldest first. A line without a time
  // sorts as 0, ahead of dated ones, and equal times keep the answer's order.
  std::stable_sort(got.begin(), got.end(), [](const RemoteLogLine& a, const RemoteLogLine& b) {
    return a.timestamp.value_or(0) < b.timestamp.value_or(0);
  });

  const bool had_cursor = s.cursor.has_value();
  WorkerPoll out;
  std::optional<std::int64_t> latest;
  for (RemoteLogLine& l : got) {
    const std::int64_t at = l.timestamp.value_or(0);
    if (!latest || at > *latest) latest = at;
    // Must be asked before remember, which would make the id known. Lines of the first poll and
    // lines below the minimum are remembered too, though not passed on. The move comes last
    // because it empties the line.
    const bool fresh = !s.recent_ids.contains(l.id);
    remember(s, l.id);
    if (fresh && had_cursor && (!l.level || !s.min_level || *l.level >= *s.min_level))
      out.lines.push_back(std::move(l));
  }
  // The cursor moves up to two minutes before now even when nothing came, so a quiet Worker's
  // window does not grow from poll to poll. A newer line moves it further, and the old cursor
  // keeps it from going back.
  std::int64_t cursor = now - 120'000;
  if (latest) cursor = std::max(cursor, *latest);
  if (s.cursor) cursor = std::max(cursor, *s.cursor);
  s.cursor = cursor;

  // Counts polls in a row that passed nothing on, the first poll excepted. The hint needs ten of
  // them and a source that has had no parsable event at all, even one below the minimum level.
  if (!had_cursor || !out.lines.empty()) {
    s.quiet_polls = 0;
  } else if (++s.quiet_polls >= 10 && !s.warned && !s.ever_seen) {
    s.warned = true;
    out.warning = "no lines from '" + s.worker +
                  "' yet: if it should have some, enable `observability` for that Worker (Workers Logs keeps 3 days "
                  "on Free, 7 on Paid)";
  }
  return out;
}

}  // namespace rez::log_trigger
