#pragma once
// The tier routes under /api/ai/tiers: the tiers in force with each agent's
// share, a tier set or added, a role bound to a tier; every change journaled
// in ai-tiers-journal.jsonl beside the workspace document with who and why.
#include <filesystem>
#include <functional>
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}
namespace rez::http {
class Headers;
}

namespace rez::tiers_routes {

void router(api::Routes& routes);
// The journal beside the workspace document of the projects root.
std::filesystem::path journal_path(const std::filesystem::path& root);
// The tiers answer; the loader's sentence when the workspace does not read.
Result<json::Value> tiers_answer(const std::filesystem::path& root);

// Who changes a tier, as the journal's author: the window is the person,
// the command line and the terminal credential the person at a terminal, a
// grant or a caller naming an agent that agent. The composition installs
// the seat grants' reading of a request; without one a change is refused
// with 503 and nothing is written.
using AuthorReader = std::function<std::string(const http::Headers& headers)>;
void set_author_reader(AuthorReader reader);

}  // namespace rez::tiers_routes
