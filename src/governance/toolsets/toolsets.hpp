#pragma once
// The built-in catalogue of tool sets an agent grant can name, and the
// small list rules shared by everything that holds tool-set names.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rez::toolsets {

struct ToolSet {
  std::string_view id;
  std::string_view label;
};

// Every tool set of the catalogue, in catalogue order ("core" first).
std::span<const ToolSet> builtin_catalogue();
// Their ids, in catalogue order.
std::vector<std::string> parse_builtin_catalogue();
bool is_known(std::string_view id);

// Sorted ascending by bytes, repeats removed.
std::vector<std::string> sorted_unique(std::vector<std::string> names);

}  // namespace rez::toolsets
