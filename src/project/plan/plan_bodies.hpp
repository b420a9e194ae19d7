#pragma once
// The request bodies of the plan's routes (steps, blocks).
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::project {

// POST /api/projects/:id/steps
struct StepBody {
  std::string title;
  std::optional<std::string> after;
  static const json::Record<StepBody>& json_record();
};

// PATCH /api/projects/:id/steps/:step_id; a null title reads as absent.
struct StepPatchBody {
  std::optional<std::string> title;
  json::Patch<std::string> eyebrow;
  static const json::Record<StepPatchBody>& json_record();
};

// POST /api/projects/:id/steps/:step_id/move
struct MoveStepBody {
  std::uint64_t to = 0;
  static const json::Record<MoveStepBody>& json_record();
};

// POST /api/projects/:id/steps/:step_id/narration
struct NarrationBody {
  json::Patch<std::string> short_text;  // "short"
  json::Patch<std::string> long_text;   // "long"
  static const json::Record<NarrationBody>& json_record();
};

// POST /api/projects/:id/blocks; props keep their order, a repeated key its
// last value.
struct BlockBody {
  std::string step_id;
  std::string type;
  json::OrderedMap<json::Value> props;
  std::optional<std::string> after;
  static const json::Record<BlockBody>& json_record();
};

// POST /api/projects/:id/blocks/:block_id/move
struct MoveBody {
  std::optional<std::string> step_id;
  std::optional<std::string> after;
  static const json::Record<MoveBody>& json_record();
};

}  // namespace rez::project
