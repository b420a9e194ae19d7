#pragma once
// Settling a conflict record: the view of what is live now, and keeping the
// live side, taking the kept one or putting a merged text in place. The live
// file changes first, then the record is marked resolved; the record file
// stays, so the resolution syncs like any other change.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "sync/conflicts/records.hpp"

namespace rez::sync::field_path {

// Cut at every "."; an empty segment stays (it matches an empty key only).
std::vector<std::string> segments(std::string_view field);
// A map entry by key, a list element by its "id" text.
const json::Value* lookup(const json::Value& value, const std::vector<std::string>& segments);
// Sets (or, with none, removes) the value at the path; true when it changed.
bool set(json::Value& value, const std::vector<std::string>& segments, std::optional<json::Value> new_value);

}  // namespace rez::sync::field_path

namespace rez::sync::conflict {

struct LiveView {
  bool exists = false;
  std::optional<std::string> text;
  std::optional<std::string> body;
  std::optional<json::Value> value;
};

struct ResolveAction {
  enum class Kind { Keep, Take, Merged };
  Kind kind = Kind::Keep;
  std::string text;  // Merged only
  static ResolveAction keep() { return {Kind::Keep, {}}; }
  static ResolveAction take() { return {Kind::Take, {}}; }
  static ResolveAction merged(std::string t) { return {Kind::Merged, std::move(t)}; }
};

// Each call gives a fresh stamp text.
using StampSource = std::function<std::string()>;

LiveView show_live(ConflictFiles& files, const ConflictRecord& record);

// An error text, or none once the live file is settled and the record marked.
std::optional<std::string> resolve(ConflictFiles& files, const ConflictRecord& record, const ResolveAction& action,
                                   const StampSource& next_stamp, std::uint64_t now_ms);

}  // namespace rez::sync::conflict
