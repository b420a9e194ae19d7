#include "service/known_values/known_values.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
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
  std::shared_lock lk(k.mu);
  std::string out;
  std::size_t copied = 0, i = 0;
  while (i < text.size()) {
    const std::string* hit = nullptr;
    for (const auto& v : k.values) {  // longest first: the first that fits wins
      if (v.size() <= text.size() - i && v[0] == text[i] && std::memcmp(v.data(), text.data() + i, v.size()) == 0) {
        hit = &v;
        break;
      }
    }
    if (!hit) {
      ++i;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out.append(kRedacted);
    i += hit->size();
    copied = i;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace rez::known_values
