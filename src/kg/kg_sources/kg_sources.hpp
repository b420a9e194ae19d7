#pragma once
// The knowledge-graph sources in their fixed run order, and the
// descriptions the status answer lists: id, label, the node kinds each
// writes, and where its data belongs for an export.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::kg_sources {

// What an import needs to rebuild a source's share of the graph.
enum class Exportable : std::uint8_t { Bundle, Repo, Zevireru, Ephemeral };
// "bundle", "repo", "zevireru", "ephemeral".
std::string_view exportable_word(Exportable e);

struct SourceInfo {
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> kinds;
  Exportable exportable;
};

// The 19 sources, in run order.
std::span<const SourceInfo> registry();
// {id, label, kinds, exportable} per source, in run order.
json::Array descriptors();

}  // namespace rez::kg_sources
