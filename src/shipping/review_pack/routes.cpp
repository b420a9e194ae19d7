/*
 * Serves one GET route that composes a task's review pack and returns both forms in one JSON
 * object, or turns the failure into an HTTP error.
 */
#include "shipping/review_pack/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "shipping/review_pack/review_pack.hpp"

namespace rez::review_pack {

namespace {

Result<json::Value, api::Failure> get_review_pack(api::Context& cx, const api::Project& p, const api::Param<"tid">& tid) {
  auto pack = compose(cx.state().root, p.id, tid.value);
  if (!pack) {
    // The status depends on the opening words of compose's message, so both must change together.
    // It is read before the message is moved out below.
    const auto status = pack.error().message.starts_with("no task") ? 404 : 400;
    return std::unexpected(api::error_body(static_cast<std::uint16_t>(status), std::move(pack.error().message)));
  }
  return json::Value(json::Object{{"markdown", std::move(pack->markdown)}, {"json", std::move(pack->json)}});
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/projects/:id/tasks/:tid/review-pack", &get_review_pack); }

}  // namespace rez::review_pack
