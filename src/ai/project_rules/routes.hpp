#pragma once
// The rules view of a project (GET /api/projects/:id/rules) and the
// person's trust in one rule's exact text (PUT /api/projects/:id/rules/trust,
// the window's only).
#include <filesystem>

#include "base/json/value.hpp"
#include "v2/project_records/records.hpp"

namespace rez::api {
class Routes;
}

namespace rez::project_rules {

// Blocks: loads the rules and asks git which it tracks.
json::Value view(const std::filesystem::path& repo_root, const project::guards::Settings& settings);
void router(api::Routes& routes);

}  // namespace rez::project_rules
