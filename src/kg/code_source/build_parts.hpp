#pragma once
// Parts of the code source's build that stand apart from the graph batch:
// its cursor (each indexed file's content hash) and the reference links
// from the places that use a name to the symbols that define it.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace rez::code_source {

// The previous cursor's "files" (entries that are not texts dropped; no
// cursor or no "files" gives none).
std::map<std::string, std::string> cursor_files(const json::Value* previous);
// {"files": {path: hash, ...}} with the paths in ascending order.
json::Value cursor_value(const std::map<std::string, std::string>& files);

struct ReferenceLink {
  std::string from;
  std::string to;
  float weight = 1.0f;
  bool operator==(const ReferenceLink&) const = default;
};
// For each (referencing node id, name), in order: the symbols bearing the
// name (sorted, each once, the referencing node left out), at most three,
// each linked with weight 1 / the number kept.
std::vector<ReferenceLink> reference_links(std::map<std::string, std::vector<std::string>> names,
                                           const std::vector<std::pair<std::string, std::string>>& references);

}  // namespace rez::code_source
