#pragma once
// The filter of the catalogue list: its check of the filter values and its
// test of one catalogue item against them.
#include <optional>
#include <string>

namespace rez::catalog {

inline constexpr const char* kKinds[] = {"skill", "mcp", "plugin", "agent", "memory",
                                         "hook", "connector", "output-style", "profile"};
inline constexpr const char* kAgents[] = {"claude", "codex", "antigravity", "gemini"};

struct Filter {
  std::optional<std::string> kind;
  std::optional<std::string> source;
  std::optional<std::string> agent;
  std::optional<std::string> cli;   // used when agent is absent
  std::optional<std::string> q;
  std::optional<std::string> text;  // used when q is absent
  std::optional<bool> loads;
  std::optional<std::string> project;  // widens the scan; not a test of an item
};

// The fields of a catalogue item the filter reads.
struct ItemView {
  std::string kind;
  std::string agent;
  std::string source;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> path;
  bool loads = false;
};

// Nothing when the filter is acceptable, else the error for the caller.
std::optional<std::string> check_filter(const Filter& f);
bool filter_matches(const Filter& f, const ItemView& item);

}  // namespace rez::catalog
