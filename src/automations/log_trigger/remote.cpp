#include "automations/log_trigger/remote.hpp"

#include <openssl/sha.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/json/write.hpp"
#include "providers/cloudflare/client.hpp"
#include "providers/cloudflare/cloudflare.hpp"

namespace rez::log_trigger {

namespace {

json::Value filter(std::string key, std::string op, std::string value) {
  return json::Value(
      json::Object{{"key", std::move(key)}, {"operation", std::move(op)}, {"type", "string"}, {"value", std::move(value)}});
}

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

std::optional<RemoteLogLine> parse_event(const json::Value& e) {
  const json::Value* meta = e.is_object() ? e.find("$metadata") : nullptr;
  if (!meta) return std::nullopt;
  RemoteLogLine l;
  const json::Value* id = meta->is_object() ? meta->find("id") : nullptr;
  l.id = id && id->is_string() ? id->as_string() : hex_sha256(json::write(e));
  if (const json::Value* t = e.find("timestamp"); t && t->is_number()) {
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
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

Result<LogRead> WorkerReader::read(std::int64_t now) {
  auto creds = cloudflare::credentials();
  if (!creds) return fail("Cloudflare is not configured: set its account and API token in Settings");
  auto client = cloudflare::Client::make(*creds);
  if (!client) return fail("the Cloudflare client cannot be made here");
  const std::int64_t from = newest_.value_or(now) - 120'000;
  auto events = cloudflare::worker_events(*client, build_query(worker_, min_level_, from, now));
  if (!events) {
    const json::Value* e = events.error().body.find("error");
    return fail("the logs of " + worker_ + " could not be read: " +
                (e && e->is_string() ? e->as_string() : std::string("Cloudflare refused")));
  }
  LogRead out;
  // Newest first in the answer; handed on oldest first.
  const auto& list = events->as_array();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    auto l = parse_event(*it);
    if (!l || !seen_.insert(l->id).second) continue;
    if (l->timestamp && (!newest_ || *l->timestamp > *newest_)) newest_ = l->timestamp;
    out.lines.push_back(LogLine{l->timestamp, std::move(l->message), l->level});
  }
  if (seen_.size() > 5000) seen_.clear();  // the overlap is two minutes; the oldest ids are long out of range
  if (out.lines.empty()) {
    if (++empty_polls_ >= 10 && !noted_) {
      noted_ = true;
      out.note = "no lines from '" + worker_ +
                 "' yet: if it should have some, enable `observability` for that Worker (Workers Logs keeps 3 days on "
                 "Free, 7 on Paid)";
    }
  } else {
    empty_polls_ = 0;
  }
  return out;
}

}  // namespace rez::log_trigger
