#include "terminals/terminal_restore/terminal_restore.hpp"

namespace rez::terminal_restore {

AgentsRestoreMode parse_agents_mode(std::string_view word) {
  if (word == "lazy") return AgentsRestoreMode::Lazy;
  if (word == "auto") return AgentsRestoreMode::Auto;
  if (word == "off") return AgentsRestoreMode::Off;
  return AgentsRestoreMode::Ask;
}

}  // namespace rez::terminal_restore
