#pragma once
// GET /api/projects/:id/design and POST /api/projects/:id/design/seed, and
// the two steps other modules share with them: the design routes' error
// reply and the project's code folder.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "v2/project_records/records.hpp"

namespace rez::api {
class Routes;
}
namespace rez::state {
struct ControlPlaneState;
}

namespace rez::design_file {

// The status with the body {"error": message}, the message as given (moved
// in when it is owned, copied when it is borrowed).
api::Failure error_reply(std::uint16_t status, std::string message);

// The folder that holds the project's code (repofs::resolve_root, with the
// worktree the window views it in); 400 with the resolver's sentence.
Result<std::filesystem::path, api::Failure> code_root(const state::ControlPlaneState& state,
                                                      const project::Project& project);

void router(api::Routes& routes);

}  // namespace rez::design_file
