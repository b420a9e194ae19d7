#pragma once
// What a restored agent terminal does when the service starts again: the
// workspace setting terminal.restore.agents.
#include <cstdint>
#include <string_view>

namespace rez::terminal_restore {

enum class AgentsRestoreMode : std::uint8_t { Ask = 0, Lazy = 1, Auto = 2, Off = 3 };

// "lazy", "auto" or "off", exactly; anything else (also "ask") is ask.
AgentsRestoreMode parse_agents_mode(std::string_view word);

}  // namespace rez::terminal_restore
