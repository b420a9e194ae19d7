#pragma once
// The built-in catalogue of tool sets an agent grant, a role or a loadout
// can name, and the small list rules shared by everything that holds
// tool-set names. The catalogue is one JSON document built into the
// program; only each set's id is read from it.
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::toolsets {

// One set of the catalogue; its label and the catalogue's other keys are
// passed over.
struct ToolSetEntry {
  std::string id;
  static const json::Record<ToolSetEntry>& json_record();
};

// The catalogue document: its sets in catalogue order.
struct ToolSetsDoc {
  std::vector<ToolSetEntry> sets;
  static const json::Record<ToolSetsDoc>& json_record();
};

// The built-in catalogue's text.
std::string_view builtin_catalogue_text();
// The ids of a catalogue text, in its order; empty when it does not read.
std::vector<std::string> catalogue_ids(std::string_view text);
// The built-in catalogue's ids, in catalogue order ("core" first).
std::vector<std::string> parse_builtin_catalogue();
bool is_known(std::string_view id);

// Sorted ascending by bytes, repeats removed.
std::vector<std::string> sorted_unique(std::vector<std::string> names);

}  // namespace rez::toolsets
