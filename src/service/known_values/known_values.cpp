#include "service/known_values/known_values.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace rez::known_values {

namespace {

constexpr std::string_view kRedacted = "[vault:redacted]";

struct Known {
  std::shared_mutex mu;
  std::vector<std::string> values;  // longest first
  std::atomic<std::size_t> count{0};
};

Known& known() {
  static Known* k = new Known();  // lives as long as the threads that log
  return *k;
}

}  // namespace


void note_known_value(std::string value) {
  if (value.empty()) return;
  auto& k = known();
  std::unique_lock lk(k.mu);
  if (std::find(k.values.begin(), k.values.end(), value) != k.values.end()) return;
  auto at = std::find_if(k.values.begin(), k.values.end(), [&](const std::string& v) { return v.size() < value.size(); });
  k.values.insert(at, std::move(value));
  k.count.store(k.values.size(), std::memory_order_release);
}

void forget_known_value(std::string_view value) {
  auto& k = known();
  std::unique_lock lk(k.mu);
  std::erase(k.values, value);
  k.count.store(k.values.size(), std::memory_order_release);
}

void forget_all_known_values() {
  auto& k = known();
  std::unique_lock lk(k.mu);
  k.values.clear();
  k.count.store(0, std::memory_order_release);
}

bool holds_known_values() { return known().count.load(std::memory_order_acquire) != 0; }

std::string redact_known_values(std::string_view text) {
  auto& k = known();
  if (k.count.load(std::memory_order_acquire) == 0) return std::string(text);
  // One search of the text per value; only the places found are compared
  // with each other. Left to right, the longest value at a place wins and
  // the scan goes on after it, so matches never overlap.
  std::vector<std::pair<std::size_t, std::size_t>> hits;  // place, length
  {
    std::shared_lock lk(k.mu);
    for (const auto& v : k.values)
      for (auto at = text.find(v); at != std::string_view::npos; at = text.find(v, at + 1)) hits.emplace_back(at, v.size());
  }
  if (hits.empty()) return std::string(text);
  std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [at, len] : hits) {
    if (at < copied) continue;
    out.append(text.substr(copied, at - copied));
    out.append(kRedacted);
    copied = at + len;
  }
  out.append(text.substr(copied));
  return out;
}

namespace {

// The longest end of `text` that is the start of a known value, and not
// the whole of it.
std::size_t open_tail(std::string_view text) {
  auto& k = known();
  std::shared_lock lk(k.mu);
  std::size_t best = 0;
  for (const auto& v : k.values)
    for (std::size_t n = std::min(v.size() - 1, text.size()); n > best; --n)
      if (text.ends_with(std::string_view(v).substr(0, n))) {
        best = n;
        break;
      }
  return best;
}

// Where a known value found in `text` runs across `at`, the end of the
// longest such value; else `at`.
std::size_t past_matches(std::string_view text, std::size_t at) {
  auto& k = known();
  std::shared_lock lk(k.mu);
  std::size_t end = at;
  for (const auto& v : k.values) {
    const std::size_t from = at >= v.size() ? at - v.size() + 1 : 0;
    for (auto hit = text.find(v, from); hit != std::string_view::npos && hit < at; hit = text.find(v, hit + 1))
      end = std::max(end, hit + v.size());
  }
  return end;
}

}  // namespace

std::string StreamRedactor::feed(std::string_view piece) {
  held_.append(piece);
  if (!holds_known_values()) return std::exchange(held_, std::string());
  std::size_t split = held_.size() - open_tail(held_);
  // Never cut through a value already whole in the text.
  split = past_matches(held_, split);
  std::string shown = redact_known_values(std::string_view(held_).substr(0, split));
  held_.erase(0, split);
  return shown;
}

std::string StreamRedactor::flush() { return redact_known_values(std::exchange(held_, std::string())); }

std::string redacted_line(std::string_view text, std::size_t limit) {
  const std::string clean = redact_known_values(text);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::string line;
  line.reserve(clean.size());
  bool gap = false;
  for (const char ch : clean) {
    if (blank(ch)) {
      gap = !line.empty();
      continue;
    }
    if (gap) line.push_back(' ');
    gap = false;
    line.push_back(ch);
  }
  if (line.size() <= limit) return line;
  std::size_t at = limit < 3 ? 0 : limit - 3;
  while (at > 0 && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) --at;
  line.resize(at);
  line += "...";
  return line;
}

}  // namespace rez::known_values
