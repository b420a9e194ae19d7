#pragma once
// The query record of GET /api/skills-health: keep one project's uses or
// one skill's or sub-agent's, over how many days back. `days` is signed:
// a negative count decodes, and the report holds it to 1 to 365.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::skill_health {

struct SkillsHealthQuery {
  std::optional<std::string> project_id;
  std::optional<std::int64_t> days;
  std::optional<std::string> name;
  static constexpr bool kQuery = true;
  static const json::Record<SkillsHealthQuery>& json_record();
};

}  // namespace rez::skill_health
