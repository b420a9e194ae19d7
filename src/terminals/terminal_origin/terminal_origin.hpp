#pragma once
// Where a terminal the service started comes from, as the terminal-event
// watcher keeps it for the terminal's life: its label, id, title and one
// word for its kind, derived once from the spawn settings.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace rez::terminal_origin {

// The spawn settings this reads (the terminal code owns the rest).
struct SpawnFacts {
  std::string id;
  std::filesystem::path cwd;
  std::string label;
  std::string title;
  std::optional<std::string> seat, run_name, other_name;  // consulted in this order for the title
  std::optional<std::string> view;                         // "dock" for the dock
  bool run = false;
  std::optional<std::string> passed_through;
  std::optional<std::string> target;  // "ssh:..." for a terminal on another machine
  std::uint32_t generation = 0;
};

struct TerminalOrigin {
  std::string label;
  std::string id;
  std::string title;
  std::string kind;  // ssh, orchestration, seat, run, tab or pane
  std::optional<std::string> passed_through;
  std::optional<std::string> target;
  std::uint32_t generation = 0;
};

// orchestration_node: the environment given to the terminal's process
// holds REZ_ORCH_NODE (the service's own environment does not count).
TerminalOrigin describe(const SpawnFacts& spawn, bool orchestration_node);

}  // namespace rez::terminal_origin
