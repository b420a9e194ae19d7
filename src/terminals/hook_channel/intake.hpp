#pragma once
// One hook event of an agent program turned into the session's live status:
// its entry, sub-agent roster, tab binding, and a status transition for the
// window when the status changed to done, waiting, error or interrupted.
#include <optional>
#include <string>
#include <string_view>

#include "terminals/hook_channel/registry.hpp"
#include "base/json/value.hpp"

namespace rez::hooks {

// An event it cannot use changes nothing; nothing is answered.
void ingest_event(const json::Value& event, const std::optional<std::string>& tab);

// A session keeps the first tab it was reported from.
void adopt_tab(StatusEntry& e, const std::optional<std::string>& tab);

// Whether the session's transcript names a title other than the one last
// reported for it (the person's, else the one the program generated).
bool refresh_title(const StatusEntry& e);

// The application event that announces changed agent statuses; it carries
// no data (its payload is null), and only the hook intake sends it.
inline constexpr std::string_view kStatusesEntity = "agent-statuses";

}  // namespace rez::hooks
