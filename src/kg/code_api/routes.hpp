#pragma once
// The code-graph routes: the engine status of a project and of the machine,
// the Razud build of a project, the pinned install, and the Code map tab's
// control, report and state.
#include <cstdint>
#include <string>

#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"

namespace rez::code_api {

void router(api::Routes& routes);

// The code-graph routes' error body: {"error": sentence} under the status.
inline api::Refusal error_reply(std::uint16_t status, std::string sentence) {
  return api::error_refusal(status, std::move(sentence));
}

}  // namespace rez::code_api
