/*
 * Keeps three process-wide sets of keys under one mutex, and works out free names for successor
 * seats. A run goes through claim, then ends in finish or release, which takes the key out of the
 * running set again. Failure does not block claim, so callers that must not retry ask has_failed
 * first. The sets live in memory only, so a restart of the process forgets them.
 */
#include "orchestration/session_handoff_fresh/keys.hpp"

#include <algorithm>
#include <mutex>
#include <set>

namespace rez::session_handoff_fresh {

namespace {
// The transparent comparator lets a string_view be looked up without building a string. Each
// access below takes m first.
struct Sets {
  std::mutex m;
  std::set<std::string, std::less<>> running, handed_off, failed;
};
Sets& sets() {
  // Allocated once and not deleted, so a background task that still runs while the process exits
  // can use it.
  static Sets* s = new Sets();
  return *s;
}
}  // namespace

Claim claim(std::string_view key) {
  auto& s = sets();
  std::lock_guard lk(s.m);
  if (s.running.contains(key)) return Claim::Running;
  if (s.handed_off.contains(key)) return Claim::HandedOff;
  // The checks and this insert happen under one lock, so of two callers with the same key just one
  // gets Claimed.
  s.running.emplace(key);
  return Claim::Claimed;
}

void finish(std::string_view key, bool handed_off) {
  auto& s = sets();
  std::lock_guard lk(s.m);
  // A key that is not running is no error: it still joins the set chosen by handed_off.
  if (auto it = s.running.find(key); it != s.running.end()) s.running.erase(it);
  (handed_off ? s.handed_off : s.failed).emplace(key);
}

void release(std::string_view key) {
  auto& s = sets();
  std::lock_guard lk(s.m);
  if (auto it = s.running.find(key); it != s.running.end()) s.running.erase(it);
}

bool is_running(std::string_view key) {
  auto& s = sets();
  std::lock_guard lk(s.m);
  return s.running.contains(key);
}
bool was_handed_off(std::string_view key) {
  auto& s = sets();
  std::lock_guard lk(s.m);
  return s.handed_off.contains(key);
}
bool has_failed(std::string_view key) {
  auto& s = sets();
  std::lock_guard lk(s.m);
  return s.failed.contains(key);
}
void clear_failed(std::string_view key) {
  auto& s = sets();
  std::lock_guard lk(s.m);
  if (auto it = s.failed.find(key); it != s.failed.end()) s.failed.erase(it);
}
void forget_handed_off(std::string_view key) {
  auto& s = sets();
  std::lock_guard lk(s.m);
  if (auto it = s.handed_off.find(key); it != s.handed_off.end()) s.handed_off.erase(it);
  // Clears the failed mark too, so a caller needs no separate clear_failed.
  if (auto it = s.failed.find(key); it != s.failed.end()) s.failed.erase(it);
}
std::vector<std::string> running_keys() {
  auto& s = sets();
  std::lock_guard lk(s.m);
  // A copy in sorted order; it may be out of date as soon as the lock is released.
  return {s.running.begin(), s.running.end()};
}

std::string fresh_seat_name(std::string_view base, char letter, const std::function<bool(std::string_view)>& taken) {
  std::string_view stem = base;
  const std::string mark = std::string("-") + letter;
  if (auto at = base.rfind(mark); at != std::string_view::npos) {
    std::string_view digits = base.substr(at + mark.size());
    // Only a mark followed by nothing but digits is taken off: "alpha-f3" gives "alpha", while
    // "alpha-fix" stays whole.
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      stem = base.substr(0, at);
  }
  for (int n = 2; n <= 99; ++n) {
    const std::string suffix = mark + std::to_string(n);
    // For "-f2" the stem keeps at most 29 characters, for "-f10" at most 28. Dashes left at the
    // cut are then dropped, so the name has no double dash.
    std::string s(stem.substr(0, std::min(stem.size(), 32 - suffix.size())));
    while (!s.empty() && s.back() == '-') s.pop_back();
    std::string candidate = s + suffix;
    if (!taken || !taken(candidate)) return candidate;
  }
  return std::string(stem.substr(0, 30)) + mark;
}

std::optional<std::string> free_variant(std::string_view base, int start, int end,
                                        const std::function<bool(std::string_view)>& taken) {
  // With start 2 and end 4 it tries base-2 and base-3; start at or past end gives none. Here
  // `taken` must be callable, as it is not tested first.
  for (int n = start; n < end; ++n) {
    std::string candidate = std::string(base) + "-" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace rez::session_handoff_fresh
