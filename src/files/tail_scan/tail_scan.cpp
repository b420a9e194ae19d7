/*
 * Finds the newest matching record in a text that grows at its end. The readers that take a whole
 * text rest on one backward walk over its lines, which hands each line to a callback and stops
 * when that answers true; a callback answers false to pass to the older line and stores its result
 * in a local of the reader before answering true. The hand-off search walks a list of lines
 * already split, by the same newest-first rule. Nothing is kept between calls, and results are
 * owned values that outlive the text.
 */
#include "files/tail_scan/tail_scan.hpp"

#include "base/json/parse.hpp"

namespace rez::tail_scan {

namespace {

// Passes null through, so lookups can be nested: at(at(&v, "message"), "usage") is null when
// either step is missing, with no check in between.
const json::Value* at(const json::Value* v, std::string_view key) { return v ? v->find(key) : nullptr; }

bool is_text(const json::Value* v, std::string_view want) {
  const std::string* s = v ? v->get_string() : nullptr;
  return s && *s == want;
}

// A token count: a JSON integer from 0 up; anything else is absent.
std::optional<std::uint64_t> count(const json::Value* v) {
  std::uint64_t n = 0;
  // Absent is kept apart from 0, since the callers differ: the Claude sum takes absent as 0, while
  // the Codex reader passes over a line whose input count is absent but accepts a count of 0.
  if (!v || !v->is_integer() || !v->get_u64(n)) return std::nullopt;
  return n;
}

// The newest line that parses as a JSON object and that `take` accepts.
bool each_object_newest_first(std::string_view text, const std::function<bool(const json::Value&)>& take) {
  // A last line still being written does not parse as a rule, so it is skipped and the complete
  // record before it is found.
  return each_line_newest_first(text, [&](std::string_view line) {
    auto v = json::parse(line);
    return v && v->is_object() && take(*v);
  });
}

}  // namespace

// Traced on "a\nb\n": end starts at 3, the newline at 1 gives "b", then end is 1, no newline is
// left and "a" is the last line visited.
bool each_line_newest_first(std::string_view text, const std::function<bool(std::string_view line)>& take) {
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;  // the empty line after a final newline
  for (;;) {
    // With end at 0, end - 1 would wrap round and search the whole text again, so a text that
    // begins with a newline would never finish.
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // An empty text has no lines, but "\n" has one empty line, which is visited.
    if (!(start == 0 && end == 0 && text.empty()) && take(line)) return true;
    if (nl == std::string_view::npos) return false;
    end = nl;
  }
}

std::optional<json::Value> latest_handoff(const std::vector<std::string_view>& lines,
                                          const std::optional<std::string>& session,
                                          const std::optional<std::string>& seat) {
  // Also guards the match below, which reads *seat without a check when no session is given.
  if (!session && !seat) return std::nullopt;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto v = json::parse(*it);
    if (!v || !v->is_object()) continue;
    const json::Value* h = v->find("handoff");
    if (!h || !h->is_string()) continue;
    if (const json::Value* fork = v->find("fork"); fork && fork->get_bool() && *fork->get_bool()) continue;
    const json::Value* from = v->find("from");
    if (!from || !from->is_object()) continue;
    // A given session decides alone; the seat is not tried when it fails to match. The pointers h
    // and from point into *v, so they must not be used once it is moved out.
    if (session ? is_text(from->find("session"), *session) : is_text(from->find("seat"), *seat)) return std::move(*v);
  }
  return std::nullopt;
}

std::optional<json::Value> last_assistant_record(std::string_view text) {
  std::optional<json::Value> out;
  each_object_newest_first(text, [&](const json::Value& v) {
    if (!is_text(v.find("type"), "assistant")) return false;
    // Copied, because the callback sees a const record that is gone once it returns.
    out = v;
    return true;
  });
  return out;
}

std::optional<std::uint64_t> claude_context_usage(std::string_view text) {
  std::optional<std::uint64_t> out;
  each_object_newest_first(text, [&](const json::Value& v) {
    if (!is_text(v.find("type"), "assistant")) return false;
    const json::Value* usage = at(at(&v, "message"), "usage");
    if (!usage) return false;
    // For input 10, cache read 2000 and cache creation 300 the sum is 2310; output tokens are not
    // part of it.
    std::uint64_t sum = 0;
    for (const char* k : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"})
      sum += count(at(usage, k)).value_or(0);
    if (sum == 0) return false;
    out = sum;
    return true;
  });
  return out;
}

std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> codex_context_usage(std::string_view text) {
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> out;
  each_object_newest_first(text, [&](const json::Value& v) {
    const json::Value* payload = v.find("payload");
    if (!payload || !payload->is_object() || !is_text(payload->find("type"), "token_count")) return false;
    const json::Value* info = payload->find("info");
    if (!info) return false;
    auto tokens = count(at(at(info, "last_token_usage"), "input_tokens"));
    if (!tokens) return false;
    // A missing window leaves the second value empty; older lines are not searched for one.
    out = std::pair{*tokens, count(at(info, "model_context_window"))};
    return true;
  });
  return out;
}

bool codex_rate_limits(std::string_view text, time::Instant fallback,
                       const std::function<bool(const json::Value& payload, time::Instant at)>& read) {
  return each_line_newest_first(text, [&](std::string_view line) {
    // A plain text search spares parsing most lines. It also lets through a line that has the
    // quoted word outside the payload, so `read` must check what it is given.
    if (line.find("\"rate_limits\"") == std::string_view::npos) return false;
    auto v = json::parse(line);
    if (!v || !v->is_object()) return false;
    time::Instant when = fallback;
    if (const json::Value* ts = v->find("timestamp"); ts && ts->get_string())
      if (auto t = time::parse_timestamp(*ts->get_string())) when = *t;
    const json::Value* payload = v->find("payload");
    return payload && read(*payload, when);
  });
}

std::optional<std::string> last_sse_data(std::string_view text) {
  std::optional<std::string> out;
  each_line_newest_first(text, [&](std::string_view line) {
    if (!line.starts_with("data:")) return false;
    out = std::string(line.substr(5));
    return true;
  });
  return out;
}

std::optional<json::Value> last_json_line(std::string_view text) {
  std::optional<json::Value> out;
  each_line_newest_first(text, [&](std::string_view line) {
    auto v = json::parse(line);
    if (!v) return false;
    out = std::move(*v);
    return true;
  });
  return out;
}

Within last_json_line_within(std::string_view text, std::size_t n) {
  Within w;
  std::size_t seen = 0;
  each_line_newest_first(text, [&](std::string_view line) {
    // Checked before counting, so UsedUp means that a further line exists beyond the n allowed. A
    // text of exactly n lines without a match ends as RanOut, the default. Lines that do not
    // parse, blank ones included, use up the allowance too.
    if (seen == n) {
      w.stop = Within::Stop::UsedUp;
      // True here just ends the walk; value stays empty.
      return true;
    }
    ++seen;
    auto v = json::parse(line);
    if (!v) return false;
    w.stop = Within::Stop::Found;
    w.value = std::move(*v);
    return true;
  });
  return w;
}

}  // namespace rez::tail_scan
