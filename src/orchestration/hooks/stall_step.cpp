/*
 * Narrows a seat's hook payloads down to finished tool calls and passes these to the stall watch,
 * unless the seat is unknown, has no project or its project's guard is off.
 */
#include "orchestration/hooks/stall_step.hpp"

#include <string>

#include "seats/seats/seats.hpp"
#include "orchestration/stall_watch/stall_watch.hpp"
#include "ai/guards/is_on.hpp"
#include "project/project_store/project.hpp"

namespace rez::hooks {

void stall_watch_step(const std::filesystem::path& root, std::string_view seat, const json::Value& payload,
                      const std::optional<loopguard::HookObservation>& event) {
  if (!event) return;
  const json::Value* name = payload.find("hook_event_name");
  // A failed call counts as well as a successful one. Other events end here, before the seat and
  // its project are looked up.
  if (!name || !name->is_string() || (name->as_string() != "PostToolUse" && name->as_string() != "PostToolUseFailure"))
    return;
  auto entry = seats::find_entry(seat);
  if (!entry || !entry->project) return;
  project::guards::Settings settings;
  if (auto meta = project::get_meta(root, *entry->project); meta && meta->guards) settings = *meta->guards;
  if (!guards::is_on(settings, "stall-watch", true)) return;
  stall_watch::record_event(payload, *event, seat);
}

}  // namespace rez::hooks
