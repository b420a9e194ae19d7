#pragma once
// The fixed answers of the terminals API: a started terminal and one
// terminal's detail.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::terminals {

// POST /api/terminals: the terminal as started; `wait` only when the start
// asked to wait for the program's end.
struct SpawnAnswer {
  bool ok = true;
  json::Value terminal;
  bool keep_open = false;
  std::optional<std::string> split;
  std::optional<json::Value> wait;
  static const json::Record<SpawnAnswer>& json_record();
};

// GET /api/terminals/:id.
struct TerminalDetail {
  json::Value terminal, screen, watchers;  // screen, watchers: null when none
  std::optional<std::string> status;
  std::optional<std::int64_t> last_output_at;
  static const json::Record<TerminalDetail>& json_record();
};

}  // namespace rez::terminals
