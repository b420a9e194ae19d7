#pragma once
// The canvas routes under /api/projects/:id/canvases.
#include <cstdint>
#include <string>

#include "control/errors/errors.hpp"

namespace rez::api {
class Routes;
}
namespace rez::canvas {
void router(api::Routes& routes);
// The canvas routes' error answer: {"error": message} with the status.
api::Failure error_response(std::uint16_t status, std::string message);
}  // namespace rez::canvas
