/*
 * Reads a project's terminal restore settings from its workspace configuration and converts the
 * agents mode between word and enum.
 */
#include "terminals/terminal_restore/terminal_restore.hpp"

#include "project/config/store.hpp"

namespace rez::terminal_restore {

AgentsRestoreMode parse_agents_mode(std::string_view word) {
  if (word == "lazy") return AgentsRestoreMode::Lazy;
  if (word == "auto") return AgentsRestoreMode::Auto;
  if (word == "off") return AgentsRestoreMode::Off;
  // Matching is exact, so "Lazy" or an empty word also gives Ask.
  return AgentsRestoreMode::Ask;
}

std::string_view mode_word(AgentsRestoreMode mode) {
  switch (mode) {
    case AgentsRestoreMode::Lazy: return "lazy";
    case AgentsRestoreMode::Auto: return "auto";
    case AgentsRestoreMode::Off: return "off";
    case AgentsRestoreMode::Ask: break;
  }
  return "ask";
}

Settings read_settings(const std::filesystem::path& root) {
  Settings s;
  auto w = config::load_workspace(config::store_for(root));
  // A workspace that does not load yields the default settings, not an error.
  if (!w) return s;
  s.history = w->terminal.restore.history;
  // The text is kept as written, since an unknown word is lost in the mode.
  s.agents_text = w->terminal.restore.agents;
  s.mode = parse_agents_mode(s.agents_text);
  return s;
}

AgentsRestoreMode agents_mode(const std::filesystem::path& root) { return read_settings(root).mode; }

}  // namespace rez::terminal_restore
