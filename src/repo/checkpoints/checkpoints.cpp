#include "repo/checkpoints/checkpoints.hpp"

namespace rez::checkpoints {

std::optional<CheckpointCadence> parse_cadence(std::string_view word) {
  if (word == "off") return CheckpointCadence::Off;
  if (word == "step") return CheckpointCadence::Step;
  if (word == "turn") return CheckpointCadence::Turn;
  return std::nullopt;
}

}  // namespace rez::checkpoints
