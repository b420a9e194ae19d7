// GET /api/skills-health?projectId=&days=&name=: the report over the uses
// of the chosen window (days clamped to 1 through 365, 30 when not given).
#include "orchestration/skill_health/routes.hpp"

#include <algorithm>

#include "orchestration/skill_health/queries.hpp"
#include "orchestration/skill_health/skill_health.hpp"
#include "base/clock/clock.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/skills/skills.hpp"

namespace rez::skill_health {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// Turns the query into a time window and wires the real sources into build_report. When days is
// absent, ReportQuery's own default of 30 stands; 0 or a negative count becomes 1, and 1000
// becomes 365.
Result<json::Value, api::Failure> report(api::Context& cx, const SkillsHealthQuery& query) {
  ReportQuery q;
  q.project_id = query.project_id;
  q.name = query.name;
  if (query.days) q.days = std::clamp<std::int64_t>(*query.days, 1, 365);
  // Uses the clamped count, so it must follow the clamp: 30 days reach back 2,592,000,000 ms from
  // now.
  q.since = clock::now_unix_ms() - q.days * kDayMs;
  const fs::path root = cx.state().root;
  Sources sources;
  sources.uses = [] { return read_uses(uses_path()); };
  sources.orchestration = &fetch_orchestration;
  sources.bank = [root] {
    std::vector<std::pair<std::string, std::string>> out;
    // A bank that cannot be listed yields an empty one: no skill is then reported as unused, and
    // skill rows are not measurable.
    auto listed = skills::list(skills::shared_bank(root));
    if (listed)
      for (auto& s : *listed) out.emplace_back(std::move(s.slug), std::move(s.text));
    return out;
  };
  return build_report(sources, q);
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/skills-health", &report); }

}  // namespace rez::skill_health
