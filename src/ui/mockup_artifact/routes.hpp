#pragma once
// The mockup artifact routes: POST /api/projects/:id/mockup-artifact (the
// window's snapshots), GET …/mockup-artifacts, POST …/mockup-artifact/request
// (an agent's request, answered once the window made the artifact).
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::api {
class Routes;
}
namespace rez::mockup_artifact {

void router(api::Routes& routes);

// "mq-" and 8 characters of the id alphabet.
std::string new_request_id();
// The window's reason for not making a waiting request's artifact; the
// first one of the request's own project is kept.
void record_failure(std::string_view request_id, std::string_view project_id, std::string message);
// Hands the make answer to the waiting request of that project; false when
// none waits for it.
bool deliver_result(std::string_view request_id, std::string_view project_id, json::Value answer);

}  // namespace rez::mockup_artifact
