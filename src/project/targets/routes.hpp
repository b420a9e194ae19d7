#pragma once
// The targets routes: the schema of the targets file, the view, one change,
// the whole-file write, and the candidates for one command.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}

namespace rez::targets_routes {

// GET /api/projects/:id/targets: the resolved targets of one checkout and
// application.
struct TargetsQuery {
  std::optional<std::string> worktree;  // the checkout whose targets are resolved
  std::optional<std::string> app;       // the application whose targets are resolved
  static constexpr bool kQuery = true;
  static const json::Record<TargetsQuery>& json_record();
};

// GET /api/projects/:id/targets/candidates: the candidates for one command.
struct CandidatesQuery {
  std::optional<std::string> for_command;  // `for`: run, build, test, lint, typecheck or style
  std::optional<std::string> app;          // the application; none: the whole checkout
  std::optional<std::string> worktree;     // the checkout
  static constexpr bool kQuery = true;
  static const json::Record<CandidatesQuery>& json_record();
};

// An answer that failed: its status and body ({"error": sentence}, or the
// sentence itself when it is a JSON object).
struct Refused {
  std::uint16_t status = 400;
  json::Value body;
};
// 404 when the sentence holds "no such" or "No such file", else 400.
Refused by_text(const std::string& sentence);

void router(api::Routes& routes);

}  // namespace rez::targets_routes
