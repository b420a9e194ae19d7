// The routes of a project's documents kept beside its records: the
// technology stack's choice of a layer and the removal of a layer.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "project/collections/technology.hpp"
#include "v2/project_records/records.hpp"
#include "project/collections/route_handlers.hpp"

namespace rez::project::collection_routes {

// The record is a function-local static, built on the first call and handed back by reference
// afterwards. `rejected` is defaulted, so a body may leave it out.
const json::Record<TechBody>& TechBody::json_record() {
  static const auto r = json::record<TechBody>(
      "TechBody", json::field("layer", &TechBody::layer), json::field("choice", &TechBody::choice),
      json::field("why", &TechBody::why), json::field("rejected", &TechBody::rejected).defaulted(),
      json::field("status", &TechBody::status));
  return r;
}

}  // namespace rez::project::collection_routes

REZ_JSON_RECORD(rez::project::collection_routes::TechBody);

namespace rez::project {

namespace {

using Answer = Result<json::Value, api::Failure>;

}  // namespace

namespace collection_routes {

Answer set_technology_answer(api::Context& cx, const TechBody& body, const api::Param<"id">& path_id) {
  collections::TechLayerChoice c{body.layer, body.choice, body.why, body.rejected, std::nullopt};
  // The status reaches the choice through its JSON form, as text. When none was sent, `c.status`
  // stays empty and the collection write settles it.
  if (body.status) {
    const json::Value s = json::to_value(*body.status);
    if (s.is_string()) c.status = s.as_string();
  }
  // Both refusals, a bad choice (400) and an unknown project (404), come back as an error here and
  // leave through `from_text`. `*out` is read only after that check.
  auto out = collections::set_technology(cx.state().root, path_id.value, c);
  if (!out) return std::unexpected(api::Failure(api::from_text(std::move(out.error()))));
  return std::move(*out);
}

Answer remove_technology_answer(api::Context& cx, const api::Param<"id">& path_id,
                                const api::Param<"layer">& path_layer) {
  // The layer goes on exactly as the path gives it, with no trimming or change of case, so `Data`
  // does not remove the layer `data`.
  auto out = collections::remove_technology_layer(cx.state().root, path_id.value, path_layer.value);
  if (!out) return std::unexpected(api::Failure(api::from_text(std::move(out.error()))));
  return std::move(*out);
}

}  // namespace collection_routes

}  // namespace rez::project
