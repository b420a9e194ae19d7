#pragma once
// The deployment routes: a project's deploy targets (replaced whole, and
// those it could add), the actions on its this-machine apps (deploy, latest
// job, logs, control, sharing), the machine runtime's state and update, the
// deployments view and the GitHub overview.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::deployments {

// GET /api/projects/:id/deploy/targets/:tid/logs: the logs of a target
// that runs on this machine.
struct TargetLogsQuery {
  std::optional<std::string> source;   // app (the journal), build (the last build) or job (the latest job)
  std::optional<std::uint64_t> lines;  // the number of lines wanted
  static constexpr bool kQuery = true;
  static const json::Record<TargetLogsQuery>& json_record();
};

// DELETE /api/projects/:id/deploy/targets/:tid/expose: stop sharing the app.
struct UnexposeQuery {
  std::optional<std::string> mode;  // tailnet, funnel, quick or domain; none stops every mode
  static constexpr bool kQuery = true;
  static const json::Record<UnexposeQuery>& json_record();
};

// GET /api/machine/roror: the machine runtime's state.
struct RororQuery {
  std::optional<std::string> check;  // "1" also asks for the newest release
  static constexpr bool kQuery = true;
  static const json::Record<RororQuery>& json_record();
};

// GET /api/projects/:id/deployments and GET /api/projects/:id/github/overview.
struct ScopeQuery {
  std::optional<std::string> scope;  // self, tree or all
  std::optional<std::string> fresh;  // "1" bypasses the short-lived cache
  static constexpr bool kQuery = true;
  static const json::Record<ScopeQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::deployments
