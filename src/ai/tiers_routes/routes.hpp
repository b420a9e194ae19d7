#pragma once
// The tier routes under /api/ai/tiers: the tiers in force with each agent's
// share, a tier set or added, a role bound to a tier; every change journaled
// in ai-tiers-journal.jsonl beside the workspace document with who and why.
#include <filesystem>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}

namespace rez::tiers_routes {

void router(api::Routes& routes);
// The journal beside the workspace document of the projects root.
std::filesystem::path journal_path(const std::filesystem::path& root);
// The tiers answer; the loader's sentence when the workspace does not read.
Result<json::Value> tiers_answer(const std::filesystem::path& root);

}  // namespace rez::tiers_routes
