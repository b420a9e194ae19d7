#pragma once
// What a restored agent terminal does when the service starts again: the
// workspace settings terminal.restore.agents and terminal.restore.history.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace rez::terminal_restore {

enum class AgentsRestoreMode : std::uint8_t { Ask = 0, Lazy = 1, Auto = 2, Off = 3 };

// "lazy", "auto" or "off", exactly; anything else (also "ask") is ask.
AgentsRestoreMode parse_agents_mode(std::string_view word);
std::string_view mode_word(AgentsRestoreMode mode);

// The two settings of one restore, read from the root's workspace document:
// the history switch (replay saved screens) and the mode. A document that
// cannot be read gives no history and "ask".
struct Settings {
  bool history = false;
  AgentsRestoreMode mode = AgentsRestoreMode::Ask;
  // terminal.restore.agents as the document gives it; "ask" when it cannot be read.
  std::string agents_text = "ask";
};
Settings read_settings(const std::filesystem::path& root);
// The mode alone.
AgentsRestoreMode agents_mode(const std::filesystem::path& root);

}  // namespace rez::terminal_restore
