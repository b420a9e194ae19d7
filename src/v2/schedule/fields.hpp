#pragma once
// A plan item's schedule and custom fields: five optional keys at the top
// level of the item's own JSON object ("start", "end", "duration",
// "baseline", "fields"). Reading is forgiving key by key: a value of the
// wrong type leaves that key absent instead of failing the item; only a key
// given twice in the item's text makes it unreadable.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::schedule {

// A saved start and end beside the item's current ones; either may be none,
// and other keys are passed over.
struct Baseline {
  std::optional<std::string> start;
  std::optional<std::string> end;
  bool operator==(const Baseline&) const = default;
  static const json::Record<Baseline>& json_record();
};

struct PlanItemFields {
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<double> duration;
  std::optional<Baseline> baseline;
  json::Object fields;  // absent and empty are the same
  bool operator==(const PlanItemFields&) const = default;
  // The five keys as the flattened part of an item's own record: read key
  // by key as forgivingly as read_item, written as write_into writes them.
  static const json::Record<PlanItemFields>& json_record();
};

// From an item already parsed (a repeated key kept its last value there).
PlanItemFields from_object(const json::Object& item);
// From an item's JSON text: the item's other keys are passed over; a
// repeated one of the five fails with "duplicate field `k`" and its place.
Result<PlanItemFields, json::ReadError> read_item(std::string_view text);
// Reads the TextIn at an item object (used inside an item's own reader).
bool read_item(json::TextIn& in, PlanItemFields& out);

// A baseline from the value of "baseline"; none when it does not read.
std::optional<Baseline> baseline_from_value(const json::Value& v);

// Writes the present ones into the item object, in their order: "start",
// "end", "duration", "baseline", "fields" (only when it has members).
void write_into(const PlanItemFields& f, json::Object& item);
json::Value to_value(const Baseline& b);

}  // namespace rez::schedule
