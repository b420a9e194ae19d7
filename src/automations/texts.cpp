/*
 * Backs the small text and bookkeeping helpers that automation actions share. The summary helpers
 * pass their text through the known-values redaction, and a loop's step record is built on the
 * same path. The notice functions work on one process-wide map behind a mutex, so they may be
 * called from different threads. The template renderer keeps no state: it walks the text once and
 * either returns the finished text or refuses it.
 */
#include "automations/texts.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::automations {

namespace {

bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The mutex guards the map. The transparent std::less<> lets a string_view key be looked up
// without building a string.
struct Notices {
  std::mutex mu;
  std::map<std::string, std::int64_t, std::less<>> at;
};
Notices& notices() {
  static Notices n;
  return n;
}
constexpr std::size_t kNoticeCap = 5000;

}  // namespace

std::string summary_line(std::string_view text, std::size_t limit) { return known_values::redacted_line(text, limit); }

StepRecord loop_step_record(std::string_view name, std::string_view detail) {
  return StepRecord{"loop", std::string(name), summary_line(detail, 80)};
}

// The ranges are compared by hand, so the answer does not depend on the process locale as
// std::isalnum would.
bool is_plain_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void notice_set(std::string key, std::int64_t at_ms) {
  auto& n = notices();
  std::lock_guard lk(n.mu);
  // Full: every time is forgotten at once, and the map starts again.
  if (n.at.size() >= kNoticeCap) n.at.clear();
  n.at[std::move(key)] = at_ms;
}

std::optional<std::int64_t> notice_since(std::string_view key) {
  auto& n = notices();
  std::lock_guard lk(n.mu);
  if (auto it = n.at.find(key); it != n.at.end()) return it->second;
  return std::nullopt;
}

void notice_clear(std::string_view key) {
  auto& n = notices();
  std::lock_guard lk(n.mu);
  if (auto it = n.at.find(key); it != n.at.end()) n.at.erase(it);
}

std::optional<std::string> render(std::string_view text, const json::Value& params, const json::Value* payload,
                                  std::string* error) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("}}", open + 2);
    // An opening pair without a closing one is not an error: the loop ends with `at` still before
    // it, and the tail is copied as written.
    if (close == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    std::string_view name = text.substr(open + 2, close - open - 2);
    while (!name.empty() && blank(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
    while (!name.empty() && blank(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
    // The payload is tested first, so a parameter that is itself called "payload" is not reached.
    // A null payload gives an empty text.
    if (name == "payload") {
      out += payload ? json::write(*payload) : std::string();
    } else if (const json::Value* v = params.find(name)) {
      out += v->is_string() ? v->as_string() : json::write(*v);
    } else {
      // The text built so far is dropped on refusal; the caller gets the reason only if it passed
      // `error`.
      if (error) *error = "{{" + std::string(name) + "}} names no parameter of this run";
      return std::nullopt;
    }
    // The search goes on in the source text, not in `out`, so braces inside an inserted value are
    // not expanded again.
    at = close + 2;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace rez::automations
