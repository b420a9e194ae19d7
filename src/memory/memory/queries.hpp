#pragma once
// The query record of the memory routes: every note (GET /api/memory),
// ranked recall (GET /api/memory/recall) and the briefing before work
// (GET /api/memory/briefing). The three share it; each reads the keys it
// needs.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::memory {

struct MemoryQuery {
  std::optional<std::string> q;  // the words to recall by
  std::optional<std::string> scope;
  std::optional<std::string> kind;
  std::optional<std::string> tag;
  std::optional<std::uint64_t> limit;
  std::optional<bool> include_superseded;  // a strict boolean
  std::optional<std::string> project;
  static constexpr bool kQuery = true;
  static const json::Record<MemoryQuery>& json_record();
};

}  // namespace rez::memory
