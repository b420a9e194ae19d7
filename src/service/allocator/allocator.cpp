/*
 * Builds a memory report whose one measured value is the MALLOC_ARENA_MAX setting, parsed strictly
 * so that a malformed setting reads as absent.
 */
#include "service/allocator/allocator.hpp"

#include <charconv>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::allocator {

const json::Record<MemoryReport>& MemoryReport::json_record() {
  static const auto r = json::record<MemoryReport>("MemoryReport", json::field("allocator", &MemoryReport::allocator),
                                                   json::field("arenaMax", &MemoryReport::arenaMax),
                                                   json::field("process", &MemoryReport::process),
                                                   json::field("malloc", &MemoryReport::malloc));
  return r;
}

std::optional<std::int64_t> whole_number(std::string_view text) {
  text = text::trim(text);
  // from_chars takes a minus sign but no plus, so the plus is dropped here; "+-5" has to be
  // refused by hand or it would read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, n);
  // Text left over or a value past 64 bits gives none: "12k" stops at the k.
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return n;
}

MemoryReport memory_report() {
  MemoryReport r;
  if (auto v = env::raw("MALLOC_ARENA_MAX")) r.arenaMax = whole_number(*v);
  return r;
}

}  // namespace rez::allocator
