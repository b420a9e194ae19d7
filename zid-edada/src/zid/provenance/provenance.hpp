#pragma once
// Actor texts (<prefix>:<name>, a registry actor prefix, else the scanner's
// name) and locators (objects of one of the registry's locator shapes).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::provenance {

struct Actor {
  std::string prefix, name;
  bool operator==(const Actor&) const = default;
};

// Trimmed; a text without a known prefix is the scanner's ("scan", the
// whole text). Refuses an empty text and a known prefix with no name.
Result<Actor> parse_actor(std::string_view text);
// prefix:name, or the text unchanged when parse_actor refuses it.
std::string normalize_actor(std::string_view text);
// The registry actor's confidence; 1.0 for a prefix it does not list.
double actor_confidence(std::string_view prefix);
// The text without one leading "scan:".
std::string_view strip_scan_prefix(std::string_view text);
// The id of the first registry locator whose required members are all
// present and not null; none for a non-object or an empty object.
std::optional<std::string> locator_shape(const json::Value& locator);
// Nothing when the locator is null, an empty object or fits its shape's
// fields; the refusal otherwise.
std::optional<std::string> check_locator(const json::Value& locator);

}  // namespace rez::provenance
