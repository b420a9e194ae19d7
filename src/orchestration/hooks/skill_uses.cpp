#include "orchestration/hooks/skill_uses.hpp"

#include "seats/claude_sessions/claude_sessions.hpp"
#include "orchestration/skill_health/skill_health.hpp"
#include "base/clock/clock.hpp"

namespace rez::hooks {

void record_skill_uses(const std::filesystem::path& projects_root, const json::Value& event, const HookContext& who) {
  auto project = [&]() -> std::optional<std::string> {
    const json::Value* cwd = event.find("cwd");
    if (!cwd || !cwd->is_string()) return std::nullopt;
    auto m = claude_sessions::project_for_cwd(cwd->as_string(), claude_sessions::project_roots(projects_root));
    if (!m) return std::nullopt;
    return m->project_id;
  };
  auto done = skill_health::record_hook_event(event, {who.seat, who.orch, who.node}, project, clock::now_unix_ms());
  // Most events end no skill use: the file's place is found only for one that does.
  if (!done.empty()) skill_health::append_uses(skill_health::uses_path(), done);
}

}  // namespace rez::hooks
