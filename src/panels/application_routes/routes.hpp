#pragma once
// The application routes: the list of applications, one project's place in
// them, marks, members and linked sources.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "governance/agent_grants/grant.hpp"
#include "v2/project_records/records.hpp"

namespace rez::api {
class Routes;
}

namespace rez::application_routes {

// Whether a grant held to some projects reaches the application: its own
// project or one of its members.
bool grant_reaches_application(const agent_grants::AgentGrant& grant, std::span<const project::Meta> metas,
                               std::string_view application_id);

void router(api::Routes& routes);

}  // namespace rez::application_routes
