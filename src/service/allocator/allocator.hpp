#pragma once
// The memory report of the service process. This build runs on the
// platform's own allocator and adds no process or allocator figures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::allocator {

struct MemoryReport {
  std::string allocator = "system";
  std::optional<std::int64_t> arenaMax;  // MALLOC_ARENA_MAX as a whole number
  json::Value process = json::Object{};
  json::Value malloc;  // null
  static const json::Record<MemoryReport>& json_record();
};

// Surrounding white space removed, an optional sign, then decimal digits
// only; none otherwise.
std::optional<std::int64_t> whole_number(std::string_view text);

MemoryReport memory_report();

}  // namespace rez::allocator
