#pragma once
// The /api/skills routes: the bank listed or ranked, with a project's view
// of it; one skill read, written or removed. Each handler takes the
// projects root, the decoded query record and the request's other parts and
// gives the whole answer;
// failures are {"error": sentence} with 404 for a sentence naming something
// that does not exist ("no such") and 400 otherwise.
#include <filesystem>
#include <optional>
#include <string_view>

#include "net/http/http.hpp"
#include "project/skills/queries.hpp"

namespace rez::state {
struct ControlPlaneState;
}
namespace rez::api {
class Routes;
}

namespace rez::skills {

// GET /api/skills?q=&projectId=
http::Response list_route(const std::filesystem::path& root, const SkillsQuery& query);
// GET /api/skills/:slug?projectId=
http::Response get_route(const std::filesystem::path& root, std::string_view slug, const ProjectIdQuery& query);
// DELETE /api/skills/:slug?projectId=
http::Response remove_route(const std::filesystem::path& root, std::string_view slug, const ProjectIdQuery& query);
// POST /api/skills?projectId= with the skill as its JSON body.
http::Response put_route(const std::filesystem::path& root, const ProjectIdQuery& query,
                         std::optional<std::string_view> content_type, std::string_view body);

// Binds the four routes over the service's projects root.
void router(api::Routes& routes);

}  // namespace rez::skills
