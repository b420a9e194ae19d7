#include "control/release_notes/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/release_notes/notes.hpp"
#include "control/release_notes/queries.hpp"
#include "service/daemon/daemon.hpp"

namespace rez::release_notes {

namespace {

// The catalogue is in memory: the search runs where the request was read.
Result<json::Value, api::Failure> get_release_notes(api::Context&, const ReleaseNotesQuery& q) {
  const auto& c = catalogue();
  if (!c) return std::unexpected(api::error_body(500, c.error().message));
  return answer(*c, q, daemon::kVersion);
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/release-notes", &get_release_notes, api::Runs::WhereRead); }

}  // namespace rez::release_notes
