#pragma once
// How often automatic checkpoints are taken, as the settings name it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace rez::checkpoints {

enum class CheckpointCadence : std::uint8_t { Off, Step, Turn };

// "off", "step" or "turn", exactly; none for any other text (each caller
// has its own default).
std::optional<CheckpointCadence> parse_cadence(std::string_view word);

}  // namespace rez::checkpoints
